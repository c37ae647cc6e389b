#pragma once
// The socket interface that the updaters talk to: UDP, and later the PPP link and TCP.

#include <cstdint>
#include <string>

namespace tovrel {

// Wait without a time limit.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// A receive result (nothing received, as every result <= 0): the peer's host reported the
// peer's port unreachable, so nothing listens there. Only from a socket asked for such reports
// (UDPSocket::EnableUnreachableReports).
inline constexpr int kPeerUnreachable = -2;

class SocketBase {
 public:
  // Closes the socket if it is open.
  virtual ~SocketBase() = default;
  // Releases the socket; the class's own opening operations may open it again.
  virtual void Close() = 0;
  // Sends one datagram to the peer; the count sent, or -1 with no peer, closed, or on failure.
  virtual int Send(const std::uint8_t* bytes, int length) = 0;
  // Waits at most `ms` for one datagram and copies at most `capacity` bytes of it; its length
  // (> 0), or <= 0 when nothing arrived in time or on error.
  virtual int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) = 0;
  // As ReceiveWait without a time limit.
  virtual int Receive(std::uint8_t* buffer, int capacity) = 0;
  // The bound local address and port; false when the platform cannot tell.
  virtual bool GetLocalAddress(std::string& address, std::uint16_t& port) = 0;
  virtual bool IsOpen() const = 0;
  // Open and with a peer to talk to.
  virtual bool IsConnected() const = 0;
  // As ReceiveWait, waiting at most `us` microseconds, for a caller that paces with waits
  // shorter than or between whole milliseconds. This one waits the whole milliseconds that
  // cover `us`; a socket that can wait more finely overrides it. (Last, so that the eight
  // operations above keep their order.)
  virtual int ReceiveWaitMicros(std::uint8_t* buffer, int capacity, std::uint64_t us) {
    const std::uint64_t ms = (us + 999) / 1000;
    return ReceiveWait(buffer, capacity,
                       ms >= kWaitForever ? kWaitForever - 1 : static_cast<std::uint32_t>(ms));
  }
  // True when the socket decides by a rule of its own how long a receive waits (the PPP link
  // waits its line's receive time, whatever it is asked), so that a caller must hand each
  // receive its whole wait and take a time-out as the end of that wait; cut into slices, every
  // slice would last the socket's time. False: a receive waits what it is asked, and a caller
  // may wait in slices.
  virtual bool SetsItsOwnWait() const { return false; }
};

}  // namespace tovrel
