/*
 * Lists the serial ports from a process-wide cache and turns COM names into numbers, leaving
 * device access to the platform functions.
 */
#include "serial/ComPorts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/SerialPort.h"

namespace tovrel {
namespace {

constexpr int kNumberedPorts = 31;

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<std::string> ListComPorts(const std::string& configuredPort) {
  std::vector<std::string> ports;
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    static std::vector<std::string> cache;
    if (cache.empty()) cache = platform::ListSerialDevices();
    // Copied under the lock, so the configured port added below goes into the caller's list and
    // not into the cache.
    ports = cache;
  }
  if (!configuredPort.empty() &&
      std::find(ports.begin(), ports.end(), configuredPort) == ports.end() &&
      platform::SerialPortExists(configuredPort)) {
    ports.push_back(configuredPort);
  }
  return ports;
}

int ComPortNumber(const std::string& name) {
  // Built once, on the first call; the keys have no leading zeros, so "COM01" gives 0.
  static const std::map<std::string, int> numbers = [] {
    std::map<std::string, int> table;
    for (int n = 1; n <= kNumberedPorts; ++n) table["COM" + std::to_string(n)] = n;
    return table;
  }();
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

std::string ComPortWarning(const std::string& portName) {
  return platform::SerialPortWarning(portName);
}

}  // namespace tovrel
