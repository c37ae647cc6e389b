#pragma once
// A UDP socket with a receive thread that queues every arriving datagram, so that one arriving
// while nobody reads is not lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "net/UDPSocket.h"
#include "threads/ActiveObj.h"
#include "threads/Mutex.h"

namespace tovrel {

// The receive thread starts with the first successful Bind, BindRange, SetPeer or Connect and
// ends at Close (within Stop's 1000 ms). Reads, sends and Close belong to the owner thread; the
// receive thread only appends to the queue.
//
// With a peer set, the receive thread drops on arrival every datagram that fails the peer check,
// so nobody else's traffic takes room in the queue. The queue holds at most kMaxQueued datagrams;
// while it is full, new arrivals are dropped, as the network would drop them.
class BufferedUDPSocket : public UDPSocket, public ActiveObj {
 public:
  static constexpr int kDefaultCapacity = 256;
  // The most datagrams that wait in the queue.
  static constexpr std::size_t kMaxQueued = 1000;
  // How long Close waits for the receive thread.
  static constexpr unsigned kStopWaitMs = 1000;

  BufferedUDPSocket();
  // Closes, waits for the receive thread to end (beyond Close's limit if it must) and frees
  // every queued datagram.
  ~BufferedUDPSocket() override;

  // The UDPSocket operation; on success pauses 10 ms and starts the receive thread (a running
  // thread is left alone). The result is the base operation's.
  bool Bind(std::uint16_t port) override;
  bool BindRange(std::uint16_t low, std::uint16_t high) override;
  bool SetPeer(const std::string& host, std::uint16_t port) override;
  bool Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
               std::uint16_t high) override;
  // Shuts the socket down, which ends the receive thread's wait, waits up to kStopWaitMs for the
  // thread, drops what is still queued and wakes every reader (which then returns -1).
  void Close() override;

  // -1 at once when closed. Otherwise waits at most `ms` (kWaitForever: no limit) for a queued
  // datagram; -1 when none came or the socket was closed meanwhile. Copies min(capacity, length)
  // bytes (the rest of a longer datagram is lost) and returns that count with the source.
  // With EnableUnreachableReports, the peer's host reporting the peer's port unreachable is
  // queued in its turn and taken as kPeerUnreachable with the peer as the source.
  int ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address, std::uint16_t& port,
                      std::uint32_t ms) override;
  // ReceiveFromWait without a time limit.
  int ReceiveFrom(std::uint8_t* buffer, int capacity, std::string& address,
                  std::uint16_t& port) override;
  // As ReceiveFromWait, but with a peer set only datagrams that pass the peer check are
  // delivered (one queued before the peer was set or held may still be another's: it is dropped and
  // the wait goes on until `ms` has passed in all). -1 when nothing came in time or when closed.
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  // As ReceiveWait, to the microsecond.
  int ReceiveWaitMicros(std::uint8_t* buffer, int capacity, std::uint64_t us) override;
  // ReceiveWait without a time limit.
  int Receive(std::uint8_t* buffer, int capacity) override;

  // The largest datagram accepted, in bytes; longer ones are dropped whole. Applies to every
  // datagram that arrives after the call. Any thread.
  void SetCapacity(int bytes) { capacity_.store(bytes); }
  int Capacity() const { return capacity_.load(); }
  // Datagrams that arrived and were dropped since construction: longer than the capacity, from
  // another source while a peer is set, or while the queue was full. Any thread.
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Of those, the datagrams from the peer (or from anyone while no peer is set) that were longer
  // than the capacity, and the length of the last one. Any thread.
  std::uint64_t TooLong() const { return tooLong_.load(); }
  int LastTooLongBytes() const { return lastTooLong_.load(); }

 protected:
  // The receive thread: moves datagrams into the queue while running.
  void Run() override;

 private:
  struct Datagram {
    std::string address;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
    // No datagram: the host of `address` reported `port` unreachable (the peer's only).
    bool unreachable = false;
  };
  // The queue lock as a standard lockable, for the condition variable.
  struct QueueLockable {
    Mutex& mutex;
    void lock() { mutex.Lock(); }
    void unlock() { mutex.Unlock(); }
  };

  // Starts the receive thread after a successful bind or peer change.
  void StartReceiving();
  // ReceiveFromWait with its wait in microseconds (nothing: without limit).
  int TakeDatagram(std::uint8_t* buffer, int capacity, std::string& address, std::uint16_t& port,
                   std::optional<std::chrono::microseconds> wait);
  // ReceiveWait with its wait in microseconds (nothing: without limit).
  int TakeFromPeer(std::uint8_t* buffer, int capacity,
                   std::optional<std::chrono::microseconds> wait);

  std::atomic<int> capacity_{kDefaultCapacity};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> tooLong_{0};
  std::atomic<int> lastTooLong_{0};
  Mutex queueLock_;
  std::deque<Datagram> queue_;         // guarded by queueLock_, at most kMaxQueued long
  unsigned closes_ = 0;                // guarded by queueLock_; counts Close calls, to wake readers
  std::condition_variable_any ready_;  // a datagram was queued, or the socket was closed
};

}  // namespace tovrel
