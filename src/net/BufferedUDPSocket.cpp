#include "net/BufferedUDPSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/Clock.h"
#include "platform/UdpSocket.h"

namespace tovrel {
namespace {

// Large enough for any IPv4 datagram, so the length of every arrival is known exactly.
constexpr std::size_t kLargestDatagram = 65536;
// The pause after a successful bind or peer change before the receive thread starts.
constexpr unsigned kStartPauseMs = 10;

}  // namespace

BufferedUDPSocket::BufferedUDPSocket() = default;

BufferedUDPSocket::~BufferedUDPSocket() {
  BufferedUDPSocket::Close();
  // Close waits a bounded time; the queue that a late thread would still fill goes away here.
  Stop(kInfinite);
}

void BufferedUDPSocket::StartReceiving() {
  if (IsRunning()) return;
  platform::SleepMs(kStartPauseMs);
  Start();
}

bool BufferedUDPSocket::Bind(std::uint16_t port) {
  if (!UDPSocket::Bind(port)) return false;
  StartReceiving();
  return true;
}

bool BufferedUDPSocket::BindRange(std::uint16_t low, std::uint16_t high) {
  if (!UDPSocket::BindRange(low, high)) return false;
  StartReceiving();
  return true;
}

bool BufferedUDPSocket::SetPeer(const std::string& host, std::uint16_t port) {
  if (!UDPSocket::SetPeer(host, port)) return false;
  StartReceiving();
  return true;
}

bool BufferedUDPSocket::Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
                                std::uint16_t high) {
  if (!UDPSocket::Connect(host, port, low, high)) return false;
  StartReceiving();
  return true;
}

void BufferedUDPSocket::Close() {
  // Clear running first, so the thread leaves its loop as soon as the shutdown wakes it.
  Stop(0);
  UDPSocket::Close();
  Stop(kStopWaitMs);
  {
    QueueLockable lockable{queueLock_};
    std::lock_guard<QueueLockable> lock(lockable);
    queue_.clear();
    ++closes_;
  }
  ready_.notify_all();
}

void BufferedUDPSocket::Run() {
  auto handle = Handle();
  if (!handle) return;
  std::vector<std::uint8_t> scratch(kLargestDatagram);
  while (IsRunning()) {
    Datagram record;
    int n = handle->ReceiveFrom(scratch.data(), scratch.size(), record.address, record.port);
    if (n == platform::kPortUnreachable) {
      // Only the peer's: reports about other destinations mean nothing to the reader. It is
      // about where this socket sends, whichever source it holds to.
      if (!IsPeer(record.address, record.port)) continue;
      record.unreachable = true;
      n = 0;
    } else if (n < 0) {
      // The socket was closed or replaced under this thread: nothing more can arrive here.
      if (Handle() != handle) return;
      continue;
    }
    // Too long, or from someone other than the peer: dropped here, so that no flood of it can
    // stand between the peer's datagrams and their reader.
    if (!record.unreachable && !PassesPeerFilter(record.address, record.port, scratch.data(),
                                                 static_cast<std::size_t>(n))) {
      ++dropped_;
      continue;
    }
    if (n > capacity_.load()) {
      ++dropped_;
      lastTooLong_.store(n);
      ++tooLong_;
      continue;
    }
    record.bytes.assign(scratch.begin(), scratch.begin() + n);
    bool queued = false;
    {
      QueueLockable lockable{queueLock_};
      std::lock_guard<QueueLockable> lock(lockable);
      if (queue_.size() < kMaxQueued) {
        queue_.push_back(std::move(record));
        queued = true;
      }
    }
    if (queued) {
      ready_.notify_one();
    } else {
      ++dropped_;
    }
  }
}

int BufferedUDPSocket::ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address,
                                       std::uint16_t& port, std::uint32_t ms) {
  if (ms == kWaitForever) return TakeDatagram(buffer, capacity, address, port, std::nullopt);
  return TakeDatagram(buffer, capacity, address, port, std::chrono::milliseconds(ms));
}

int BufferedUDPSocket::TakeDatagram(std::uint8_t* buffer, int capacity, std::string& address,
                                    std::uint16_t& port,
                                    std::optional<std::chrono::microseconds> wait) {
  Datagram record;
  {
    QueueLockable lockable{queueLock_};
    std::unique_lock<QueueLockable> lock(lockable);
    const unsigned closes = closes_;
    // Checked under the lock: a Close after this point bumps the count and wakes the wait.
    if (!IsOpen()) return -1;
    auto ready = [&] { return !queue_.empty() || closes_ != closes; };
    if (!wait) {
      ready_.wait(lock, ready);
    } else if (!ready_.wait_for(lock, *wait, ready)) {
      return -1;
    }
    if (closes_ != closes) return -1;
    record = std::move(queue_.front());
    queue_.pop_front();
  }
  if (record.unreachable) {
    address = std::move(record.address);
    port = record.port;
    return kPeerUnreachable;
  }
  std::size_t n = std::min(record.bytes.size(), static_cast<std::size_t>(std::max(capacity, 0)));
  if (n > 0) std::memcpy(buffer, record.bytes.data(), n);
  address = std::move(record.address);
  port = record.port;
  return static_cast<int>(n);
}

int BufferedUDPSocket::ReceiveFrom(std::uint8_t* buffer, int capacity, std::string& address,
                                   std::uint16_t& port) {
  return ReceiveFromWait(buffer, capacity, address, port, kWaitForever);
}

int BufferedUDPSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  if (ms == kWaitForever) return TakeFromPeer(buffer, capacity, std::nullopt);
  return TakeFromPeer(buffer, capacity, std::chrono::milliseconds(ms));
}

int BufferedUDPSocket::ReceiveWaitMicros(std::uint8_t* buffer, int capacity, std::uint64_t us) {
  return TakeFromPeer(buffer, capacity, std::chrono::microseconds(us));
}

int BufferedUDPSocket::TakeFromPeer(std::uint8_t* buffer, int capacity,
                                    std::optional<std::chrono::microseconds> wait) {
  using Clock = std::chrono::steady_clock;
  const bool checkPeer = !PeerHost().empty();
  const Clock::time_point deadline =
      Clock::now() + wait.value_or(std::chrono::microseconds::zero());
  for (;;) {
    std::optional<std::chrono::microseconds> left;
    if (wait) {
      left = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()),
                      std::chrono::microseconds::zero());
    }
    std::string address;
    std::uint16_t port = 0;
    int n = TakeDatagram(buffer, capacity, address, port, left);
    if (n == kPeerUnreachable && IsPeer(address, port)) return n;
    if (n == kPeerUnreachable) continue;  // about a peer of before
    if (n < 0) return -1;
    if (!checkPeer || PassesPeerCheck(address, port, buffer, static_cast<std::size_t>(n))) {
      NoteSource(address, port);
      return n;
    }
    // From a host that is not the peer: dropped; keep waiting for the rest of the time.
  }
}

int BufferedUDPSocket::Receive(std::uint8_t* buffer, int capacity) {
  return ReceiveWait(buffer, capacity, kWaitForever);
}

}  // namespace tovrel
