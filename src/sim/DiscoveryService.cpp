/*
 * Runs the discovery engine on real UDP sockets, with one thread per socket and one for the
 * repeats. The threads share modem_, which is used only under mutex_; a received datagram wakes
 * the timer thread, as it may have changed the next due time. Start opens the sockets before any
 * thread runs, Interrupt asks the threads to end, and Stop also waits for them. The log sink can
 * be called from several threads, at times with mutex_ held, so it must not call Violations or
 * Stop.
 */
#include "sim/DiscoveryService.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/Clock.h"

namespace tovrel::sim {
namespace {

constexpr std::size_t kReceiveCapacity = 65536;  // larger than any UDP datagram

}  // namespace

// log_ takes a copy because the same sink is then moved into modem_; this needs log_ to be
// declared before modem_.
DiscoveryService::DiscoveryService(DiscoveryModemConfig config, DiscoveryModem::LogSink log)
    : log_(log), modem_(std::move(config), std::move(log)) {}

DiscoveryService::~DiscoveryService() { Stop(); }

std::optional<std::string> DiscoveryService::BroadcastListenAddress(const std::string& ip) {
  // No second socket is needed here, since one bound to all addresses receives broadcasts as well;
  // they then reach the engine with toBroadcast false.
  if (ip == "0.0.0.0") return std::nullopt;
  if (ip.rfind("127.", 0) == 0) return std::string("127.255.255.255");
  return std::string();
}

Status DiscoveryService::Start(const std::string& ip, std::uint16_t port) {
  // Every socket on the shared port allows the others. A port picked by the system is picked
  // before the sharing is allowed, so that it is one no other service uses; the sharing is
  // allowed right after, for the simulators that join this one.
  auto open = [](std::unique_ptr<platform::UdpSocketHandle>& socket, std::uint16_t p,
                 const std::string& address) -> Status {
    auto opened = platform::OpenUdpSocket();
    if (!opened) return opened.status();
    socket = std::move(opened.value());
    const std::string bindTo = address == "0.0.0.0" ? std::string() : address;
    if (p == 0) {
      if (Status s = socket->Bind(0, bindTo); !s) return s;
      return socket->EnableReuseAddress();
    }
    if (Status s = socket->EnableReuseAddress(); !s) return s;
    return socket->Bind(p, bindTo);
  };
  std::optional<std::string> listen = BroadcastListenAddress(ip);
  std::uint16_t shared = port;
  if (listen) {
    if (Status s = open(broadcast_, port, *listen); !s) {
      return Status::Error(fmt::format("cannot listen for broadcasts on {}:{}: {}",
                                       listen->empty() ? "0.0.0.0" : *listen, port, s.message()));
    }
    std::string ignored;
    // With port 0 the system has just picked a number, say 50123; reading it back lets own_ bind
    // to the same one.
    if (Status s = broadcast_->LocalAddress(ignored, shared); !s) return s;
  }
  if (Status s = open(own_, shared, ip); !s) return s;
  if (Status s = own_->LocalAddress(address_, port_); !s) return s;
  // Both sockets must be ready by now, because the broadcast thread also answers through own_.
  ownThread_ = std::thread([this] { Serve(*own_, false); });
  if (broadcast_) broadcastThread_ = std::thread([this] { Serve(*broadcast_, true); });
  timerThread_ = std::thread([this] { RunTimers(); });
  return Status::Ok();
}

void DiscoveryService::Interrupt() {
  // The flag is set before the sockets are shut down, so that Serve takes the failing receive for
  // the end and logs no error.
  if (stop_.exchange(true)) return;
  if (own_) own_->Shutdown();
  if (broadcast_) broadcast_->Shutdown();
  // RunTimers holds this lock from its test of stop_ until it waits, so the wake-up cannot fall
  // between the two and be lost.
  std::lock_guard<std::mutex> lock(mutex_);
  timerChanged_.notify_all();
}

void DiscoveryService::Stop() {
  Interrupt();
  for (std::thread* t : {&ownThread_, &broadcastThread_, &timerThread_}) {
    if (t->joinable()) t->join();
  }
}

unsigned DiscoveryService::Violations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return modem_.Violations();
}

// Called with mutex_ held.
void DiscoveryService::SendAll(const std::vector<DiscoveryModem::Datagram>& out) {
  for (const auto& d : out) {
    // Answers leave from the modem's own address, also those to a broadcast request.
    if (own_->SendTo(d.bytes.data(), d.bytes.size(), d.ip, d.port) < 0 && log_) {
      log_(fmt::format("discovery: cannot send {} bytes to {}:{}", d.bytes.size(), d.ip, d.port));
    }
  }
}

void DiscoveryService::Serve(platform::UdpSocketHandle& socket, bool broadcast) {
  std::vector<std::uint8_t> buffer(kReceiveCapacity);
  while (!stop_.load()) {
    std::string ip;
    std::uint16_t port = 0;
    int n = socket.ReceiveFromWithin(buffer.data(), buffer.size(), ip, port, -1);
    if (n < 0) {
      if (!stop_.load() && log_) log_("discovery: receiving failed, the service ends");
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    SendAll(
        modem_.Receive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                       ip, port, broadcast, platform::TickMs()));
    timerChanged_.notify_all();
  }
}

void DiscoveryService::RunTimers() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    std::optional<std::uint64_t> due = modem_.NextTimerMs();
    if (!due) {
      timerChanged_.wait(lock);
      continue;
    }
    std::uint64_t now = platform::TickMs();
    // Each wake-up, even a spurious one, leads back to the loop's start, where the due time is
    // computed anew.
    if (*due > now) {
      timerChanged_.wait_for(lock, std::chrono::milliseconds(*due - now));
      continue;
    }
    SendAll(modem_.OnTimer(now));
  }
}

}  // namespace tovrel::sim
