/*
 * Translates between port names and numbers. COM numbers follow from the name, while a device path
 * enters a table shared by the process when first seen. Entries are never removed, so a number
 * stays valid.
 */
#include "ppp/PPPPorts.h"

#include <map>
#include <mutex>
#include <vector>

#include "serial/ComPorts.h"

namespace tovrel {
namespace {

constexpr int kComNumbers = 31;

struct DevicePathTable {
  std::mutex mutex;
  std::map<std::string, int> numbers;
  std::vector<std::string> paths;  // path of number kFirstDevicePathNumber + index
};

DevicePathTable& Table() {
  static DevicePathTable table;
  return table;
}

}  // namespace

int PPPPortNumber(const std::string& name) {
  if (int n = ComPortNumber(name); n != 0) return n;
  if (name.size() < 2 || name.front() != '/') return 0;
  DevicePathTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A known path inserts nothing and yields its old number; new ones get 33, 34 and so on. Both
  // containers must grow together under the lock, or numbers and indexes part.
  auto [it, added] =
      table.numbers.emplace(name, kFirstDevicePathNumber + static_cast<int>(table.paths.size()));
  if (added) table.paths.push_back(name);
  return it->second;
}

std::string PPPPortName(int number) {
  if (number >= 1 && number <= kComNumbers) return "COM" + std::to_string(number);
  if (number < kFirstDevicePathNumber) return {};
  DevicePathTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto index = static_cast<std::size_t>(number - kFirstDevicePathNumber);
  return index < table.paths.size() ? table.paths[index] : std::string();
}

}  // namespace tovrel
