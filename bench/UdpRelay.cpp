/*
 * Relays UDP datagrams between a client and a server on loopback, with four threads. Two receiver
 * threads block on the sockets, record the addresses and counts they share under one mutex, and
 * hand each datagram to the delay line of its direction. Each delay line decides on loss and a
 * send time, and its own thread sends from the opposite socket when that time comes. Shutdown runs
 * the other way: the sockets are shut down, the receivers joined, and only then do the delay lines
 * go.
 */
#include "UdpRelay.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/UdpSocket.h"

namespace tovrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCapacity = 65536;  // larger than any datagram

// TFTP read and write requests begin with these opcodes (big-endian 16 bits).
bool IsTftpRequest(const std::vector<std::uint8_t>& d) {
  // The size is checked first, so an empty or one-byte datagram is never indexed. Bytes 00 01 and
  // 00 02 match; 00 03 (data) does not, and follows the transfer's port.
  return d.size() >= 2 && d[0] == 0 && (d[1] == 1 || d[1] == 2);
}

// One direction: datagrams held until their time, then sent from `out`.
class DelayLine {
 public:
  DelayLine(platform::UdpSocketHandle& out, const RelayOptions& o, std::uint64_t seed)
      : out_(out), options_(o), random_(seed) {
    // Started in the body, when the members that Run() uses are all constructed.
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayLine() {
    {
      // Setting the flag under the mutex keeps Run() from missing the wake-up between its test of
      // stop_ and its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Takes one datagram that arrived now for `ip`:`port`; false when it is dropped.
  bool Take(std::vector<std::uint8_t> bytes, std::string ip, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A draw of 0.03 with 5 percent loss gives 3 < 5 and drops; 0.05 gives 5 and passes. At 0
    // percent no draw is taken, so the same seed yields other jitter than with loss on.
    if (options_.lossPct > 0 && unit(random_) * 100.0 < options_.lossPct) return false;
    const double ms = options_.oneWayMs + options_.jitterMs * unit(random_);
    Clock::time_point due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double, std::milli>(ms));
    // With 10 ms delay and 5 ms jitter, a datagram at 0 ms may be due at 15 and one at 1 ms at 11;
    // the second is raised to 15.
    if (!held_.empty()) due = std::max(due, held_.back().due);  // no overtaking
    held_.push_back({due, std::move(bytes), std::move(ip), port});
    wake_.notify_all();
    return true;
  }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::string ip;
    std::uint16_t port;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (held_.empty()) {
        wake_.wait(lock);
        continue;
      }
      if (Clock::now() < held_.front().due) {
        // New datagrams are only appended and only this thread removes them, so the front element
        // stays valid while the mutex is released here.
        wake_.wait_until(lock, held_.front().due);
        continue;
      }
      Held h = std::move(held_.front());
      held_.pop_front();
      // The datagram is already out of the queue, so Take() can go on adding others during the
      // send.
      lock.unlock();
      out_.SendTo(h.bytes.data(), h.bytes.size(), h.ip, h.port);
      lock.lock();
    }
  }

  platform::UdpSocketHandle& out_;
  const RelayOptions options_;
  std::mt19937_64 random_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Held> held_;
  bool stop_ = false;
  std::thread thread_;
};

class UdpRelayImpl : public UdpRelay {
 public:
  // The seeds differ per direction and between relays: seed 1 gives 3 and 4, seed 2 gives 5 and 6.
  UdpRelayImpl(const RelayOptions& options, std::unique_ptr<platform::UdpSocketHandle> front,
               std::unique_ptr<platform::UdpSocketHandle> back, std::uint16_t port)
      : options_(options),
        front_(std::move(front)),
        back_(std::move(back)),
        port_(port),
        serverPort_(options.serverPort),
        toServer_(*back_, options, options.seed * 2 + 1),
        toClient_(*front_, options, options.seed * 2 + 2) {
    fromClient_ = std::thread([this] { FromClient(); });
    fromServer_ = std::thread([this] { FromServer(); });
  }
  ~UdpRelayImpl() override {
    // Shutdown makes the blocked receives return a negative value, which ends both loops; without
    // it the joins would hang.
    front_->Shutdown();
    back_->Shutdown();
    fromClient_.join();
    fromServer_.join();
  }

  std::string Address() const override { return fmt::format("127.0.0.1:{}", port_); }
  std::uint16_t Port() const override { return port_; }
  RelayCounts Counts() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  void FromClient() {
    std::vector<std::uint8_t> buffer(kCapacity);
    std::optional<Clock::time_point> last;
    for (;;) {
      std::string ip;
      std::uint16_t port = 0;
      int n = front_->ReceiveFrom(buffer.data(), buffer.size(), ip, port);
      if (n < 0) return;  // shut down
      const Clock::time_point now = Clock::now();
      std::vector<std::uint8_t> d(buffer.begin(), buffer.begin() + n);
      std::uint16_t to;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Overwritten by every datagram, so answers go to whichever address sent last.
        clientIp_ = ip;
        clientPort_ = port;
        // Measured on arrival, so datagrams dropped afterwards count as well; the first one has
        // nothing to be measured against.
        if (last) {
          counts_.longestClientSilenceMs =
              std::max(counts_.longestClientSilenceMs,
                       std::chrono::duration<double, std::milli>(now - *last).count());
        }
        to = IsTftpRequest(d) ? options_.serverPort : serverPort_;
      }
      last = now;
      const bool passed = toServer_.Take(std::move(d), options_.serverIp, to);
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts a datagram as passed once it is queued, which is before it is sent.
      ++(passed ? counts_.toServer : counts_.toServerDropped);
    }
  }

  void FromServer() {
    std::vector<std::uint8_t> buffer(kCapacity);
    for (;;) {
      std::string ip;
      std::uint16_t port = 0;
      int n = back_->ReceiveFrom(buffer.data(), buffer.size(), ip, port);
      if (n < 0) return;
      std::string clientIp;
      std::uint16_t clientPort;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Learned even before a client is known; later datagrams other than requests go to this
        // port.
        serverPort_ = port;
        clientIp = clientIp_;
        clientPort = clientPort_;
      }
      // Such a datagram appears in neither count.
      if (clientIp.empty()) continue;  // nobody to answer yet
      const bool passed =
          toClient_.Take({buffer.begin(), buffer.begin() + n}, clientIp, clientPort);
      std::lock_guard<std::mutex> lock(mutex_);
      ++(passed ? counts_.toClient : counts_.toClientDropped);
    }
  }

  const RelayOptions options_;
  std::unique_ptr<platform::UdpSocketHandle> front_;  // faces the client
  std::unique_ptr<platform::UdpSocketHandle> back_;   // faces the server
  const std::uint16_t port_;
  mutable std::mutex mutex_;  // guards what follows up to the delay lines
  std::string clientIp_;
  std::uint16_t clientPort_ = 0;
  std::uint16_t serverPort_;
  RelayCounts counts_;
  // Declared after the sockets they refer to, so they are destroyed, and their threads joined,
  // before the sockets.
  DelayLine toServer_;
  DelayLine toClient_;
  std::thread fromClient_;
  std::thread fromServer_;
};

// Binds to port 0 so that the system picks a free one, then reads it back into `port`, which is
// meaningful only on success.
Result<std::unique_ptr<platform::UdpSocketHandle>> BoundSocket(std::uint16_t& port) {
  auto opened = platform::OpenUdpSocket();
  if (!opened) return opened.status();
  if (Status s = opened.value()->Bind(0, "127.0.0.1"); !s) return s;
  std::string ip;
  if (Status s = opened.value()->LocalAddress(ip, port); !s) return s;
  return std::move(opened.value());
}

}  // namespace

Result<std::unique_ptr<UdpRelay>> UdpRelay::Start(const RelayOptions& options) {
  std::uint16_t port = 0;
  std::uint16_t backPort = 0;
  // Both sockets must be bound before the relay object exists, since its constructor starts
  // receiving at once. Only the front port is published.
  auto front = BoundSocket(port);
  if (!front) return Result<std::unique_ptr<UdpRelay>>::Error("relay: " + front.message());
  auto back = BoundSocket(backPort);
  if (!back) return Result<std::unique_ptr<UdpRelay>>::Error("relay: " + back.message());
  return std::unique_ptr<UdpRelay>(
      new UdpRelayImpl(options, std::move(front.value()), std::move(back.value()), port));
}

}  // namespace tovrel::bench
