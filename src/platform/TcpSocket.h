#pragma once
// IPv4 stream sockets with readiness waits: the connections of the mail client and of the
// simulated modem's mail gateway.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

// One stream socket: unconnected, listening or connected. Used by one thread at a time, except
// that Shutdown may come from any thread.
class TcpSocketHandle {
 public:
  // Closes the socket.
  virtual ~TcpSocketHandle() = default;
  // Binds to `port` on `address` (dotted decimal; empty: every local address).
  virtual Status Bind(std::uint16_t port, const std::string& address = std::string()) = 0;
  // Connects to `ip` (dotted decimal) and `port`, waiting at most `timeoutMs` (< 0: as long as
  // the system tries). The error says where to and why ("connection refused").
  virtual Status Connect(const std::string& ip, std::uint16_t port, int timeoutMs) = 0;
  virtual Status Listen(int backlog) = 0;
  // Waits at most `timeoutMs` (< 0: without limit) for a connection and accepts it. The new
  // connection, owned by the caller; null on time-out; an error on failure or after Shutdown.
  virtual Result<std::unique_ptr<TcpSocketHandle>> Accept(int timeoutMs) = 0;
  // Sends all `length` bytes, waiting while the send buffer is full: `length`, or -1 when the
  // connection failed or was shut down.
  virtual int Send(const std::uint8_t* bytes, std::size_t length) = 0;
  // 1 when data (or the peer's end of the stream) is readable, 0 on time-out, -1 on failure or
  // after Shutdown. `timeoutMs` < 0 waits without limit.
  virtual int WaitReadable(int timeoutMs) = 0;
  // Takes what has arrived, at most `capacity` bytes, waiting without limit until something
  // does: the count, 0 when the peer closed the stream, -1 on failure or after Shutdown.
  virtual int Receive(std::uint8_t* buffer, std::size_t capacity) = 0;
  // Ends both directions; every blocked and later wait, send and receive fails. Any thread.
  virtual void Shutdown() = 0;
  virtual Status LocalAddress(std::string& ip, std::uint16_t& port) = 0;
  // The connected peer; an error when there is none.
  virtual Status PeerAddress(std::string& ip, std::uint16_t& port) = 0;
  // The platform's socket-option call with these arguments; its result (0 on success).
  virtual int SetOption(int level, int option, const void* value, std::size_t length) = 0;
};

Result<std::unique_ptr<TcpSocketHandle>> OpenTcpSocket();

}  // namespace tovrel::platform
