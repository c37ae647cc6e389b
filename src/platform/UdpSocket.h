#pragma once
// IPv4 datagram sockets with readiness waits, and host-name lookup.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

// A receive result: the host of the address and port given as the source reported that port
// unreachable (nothing listens there) for a datagram sent from this socket. Only after
// EnableUnreachableReports.
inline constexpr int kPortUnreachable = -2;

class UdpSocketHandle {
 public:
  // Closes the socket.
  virtual ~UdpSocketHandle() = default;
  // Binds to `port` on `address` (dotted decimal; empty: every local address). On failure,
  // `*inUse` (when given) says whether the port was already taken.
  virtual Status Bind(std::uint16_t port, const std::string& address = std::string(),
                      bool* inUse = nullptr) = 0;
  virtual Status EnableBroadcast() = 0;
  // Lets other sockets bind the same address and port (before Bind); several of them all get
  // a copy of each broadcast datagram.
  virtual Status EnableReuseAddress() = 0;
  // Sends one datagram to `ip` (dotted decimal); the count sent, or -1 on failure.
  virtual int SendTo(const std::uint8_t* bytes, std::size_t length, const std::string& ip,
                     std::uint16_t port) = 0;
  // 1 when a datagram is readable, 0 on time-out, -1 on failure or after Shutdown.
  // `timeoutMs` < 0 waits without limit.
  virtual int WaitReadable(int timeoutMs) = 0;
  // Takes one datagram (blocking until one arrives or Shutdown); its length, or -1 on failure,
  // after Shutdown, or when the datagram did not fit in `capacity` (it is then discarded);
  // kPortUnreachable as described there.
  virtual int ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::string& sourceIp,
                          std::uint16_t& sourcePort) = 0;
  // Makes every blocked and later WaitReadable/ReceiveFrom return -1; safe from any thread.
  virtual void Shutdown() = 0;
  virtual Status LocalAddress(std::string& ip, std::uint16_t& port) = 0;
  // From now on, ReceiveFrom and ReceiveFromWithin also end with kPortUnreachable, the source
  // set to the address and port that the host reported unreachable. An error where the
  // platform cannot tell; the socket then works as before.
  virtual Status EnableUnreachableReports() {
    return Status::Error("this platform does not report unreachable ports");
  }

  // Asks for a receive buffer of `bytes`; the system may grant less (its limit for users).
  virtual Status SetReceiveBuffer(std::size_t bytes) {
    (void)bytes;
    return Status::Error("this platform cannot size the receive buffer");
  }
  // How many datagrams the system dropped for this socket because its receive buffer was full;
  // nothing where the platform cannot tell.
  virtual std::optional<std::uint64_t> ReceiveDrops() { return std::nullopt; }

  // As ReceiveFrom, waiting at most `timeoutMs` (< 0: without limit): the datagram's length,
  // 0 on time-out, -1 or kPortUnreachable as ReceiveFrom. Platform implementations never block past
  // the time-out; this fallback can, when a datagram reported readable is dropped before it is
  // taken.
  virtual int ReceiveFromWithin(std::uint8_t* buffer, std::size_t capacity, std::string& sourceIp,
                                std::uint16_t& sourcePort, int timeoutMs) {
    int ready = WaitReadable(timeoutMs);
    if (ready <= 0) return ready;
    return ReceiveFrom(buffer, capacity, sourceIp, sourcePort);
  }
};

Result<std::unique_ptr<UdpSocketHandle>> OpenUdpSocket();

// Prepares the socket layer once at start-up, before any socket is opened. On POSIX it only
// makes writes to closed connections fail with an error instead of raising SIGPIPE.
Status InitSocketLayer();

// The first IPv4 address of `host` (a name or dotted decimal) as dotted decimal, or nothing.
std::optional<std::string> ResolveIpv4(const std::string& host);

}  // namespace tovrel::platform
