#pragma once
// The discovery engine on sockets: requests come to the modem's own address or through the
// broadcast address, answers go out from the modem's own address, repeats run on a timer.
// Several simulators on one machine answer one search, each from its own address: each binds
// its address and the broadcast address with the port shared.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Status.h"
#include "platform/UdpSocket.h"
#include "sim/DiscoveryModem.h"

namespace tovrel::sim {

class DiscoveryService {
 public:
  DiscoveryService(DiscoveryModemConfig config, DiscoveryModem::LogSink log);
  // Stops.
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Binds `ip`:`port` (port 0 picks a free one) and, on the same port, the broadcast address
  // of loopback (127.255.255.255) for a loopback `ip`, every address for another, nothing more
  // for 0.0.0.0; then serves on threads of its own.
  Status Start(const std::string& ip, std::uint16_t port);
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }
  // Any thread, more than once: makes the threads end.
  void Interrupt();
  // The owner's thread: Interrupt, and wait for the threads.
  void Stop();
  unsigned Violations();

  // The address whose broadcasts reach a service bound to `ip`; empty: every address;
  // nothing when `ip` itself is the wildcard.
  static std::optional<std::string> BroadcastListenAddress(const std::string& ip);

 private:
  void Serve(platform::UdpSocketHandle& socket, bool broadcast);
  void RunTimers();
  void SendAll(const std::vector<DiscoveryModem::Datagram>& out);

  DiscoveryModem::LogSink log_;
  std::mutex mutex_;  // guards modem_
  std::condition_variable timerChanged_;
  DiscoveryModem modem_;
  std::unique_ptr<platform::UdpSocketHandle> own_, broadcast_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread ownThread_, broadcastThread_, timerThread_;
};

}  // namespace tovrel::sim
