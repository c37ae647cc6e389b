#pragma once
// A UDP socket with a receive thread that queues every arriving datagram, so that one arriving
// while nobody reads is not lost.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/ActiveObj.h"
#include "net/Mutex.h"
#include "net/Semaphore.h"
#include "net/UDPSocket.h"

namespace tovrel {

// The receive thread starts with the first successful Bind, BindRange, SetPeer or Connect and
// ends at Close (within Stop's 1000 ms). Reads, sends and Close belong to the owner thread; the
// receive thread only appends to the queue.
class BufferedUDPSocket : public UDPSocket, public ActiveObj {
 public:
  static constexpr int kDefaultCapacity = 256;
  // The ready count never exceeds this; further datagrams stay queued (see ReceiveFromWait).
  static constexpr unsigned kMaxReady = 1000;
  // How long Close waits for the receive thread.
  static constexpr unsigned kStopWaitMs = 1000;

  BufferedUDPSocket();
  // Closes (stopping the thread) and frees every queued datagram.
  ~BufferedUDPSocket() override;

  // The UDPSocket operation; on success pauses 10 ms and starts the receive thread (a running
  // thread is left alone). The result is the base operation's.
  bool Bind(std::uint16_t port) override;
  bool BindRange(std::uint16_t low, std::uint16_t high) override;
  bool SetPeer(const std::string& host, std::uint16_t port) override;
  bool Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
               std::uint16_t high) override;
  // Shuts the socket down, which ends the receive thread's wait, and waits up to kStopWaitMs
  // for the thread.
  void Close() override;

  // Waits at most `ms` (kWaitForever: no limit) for a queued datagram from any source; -1 when
  // none came. Copies min(capacity, length) bytes (the rest of a longer datagram is lost) and
  // returns that count with the source.
  int ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address, std::uint16_t& port,
                      std::uint32_t ms) override;
  // ReceiveFromWait without a time limit.
  int ReceiveFrom(std::uint8_t* buffer, int capacity, std::string& address,
                  std::uint16_t& port) override;
  // As ReceiveFromWait, but with a peer set only datagrams that pass the peer check are
  // delivered; others are dropped and the wait goes on until `ms` has passed in all. -1 when
  // nothing came in time.
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  // ReceiveWait without a time limit.
  int Receive(std::uint8_t* buffer, int capacity) override;

  // The largest datagram accepted, in bytes; longer ones are dropped whole. Applies to every
  // datagram that arrives after the call. Any thread.
  void SetCapacity(int bytes) { capacity_.store(bytes); }
  int Capacity() const { return capacity_.load(); }

 protected:
  // The receive thread: moves datagrams into the queue while running.
  void Run() override;

 private:
  struct Datagram {
    std::string address;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
  };

  // Starts the receive thread after a successful bind or peer change.
  void StartReceiving();

  std::atomic<int> capacity_{kDefaultCapacity};
  std::deque<Datagram> queue_;  // guarded by queueLock_
  Mutex queueLock_;
  Semaphore ready_{0, kMaxReady};
};

}  // namespace tovrel
