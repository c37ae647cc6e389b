/*
 * Implements the stream socket on a non-blocking descriptor. Send and Receive try the system call
 * first and go to WaitFor only when it reports that it would block; Connect and Accept wait the
 * same way, within the caller's time limit. Shutdown marks the socket and wakes a waiter, so a
 * blocked call in another thread returns with a failure. Sockets from OpenTcpSocket and from
 * Accept are the same class, each with its own wake pipe.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "platform/TcpSocket.h"
#include "platform/WakeableSocket_posix.h"

namespace tovrel::platform {
namespace {

// A non-blocking stream socket beside its self-pipe (WakeableSocket).
class PosixTcpSocket final : public TcpSocketHandle, private posix::WakeableSocket {
 public:
  PosixTcpSocket(int fd, int wakeRead, int wakeWrite) : WakeableSocket(fd, wakeRead, wakeWrite) {}

  Status Bind(std::uint16_t port, const std::string& address) override {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (address.empty()) {
      local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
      return Status::Error("cannot bind to " + address + ": not an IPv4 address");
    }
    // A listening port of an earlier run may still have connections in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return LastError("cannot bind to port " + std::to_string(port));
    }
    return Status::Ok();
  }

  Status Connect(const std::string& ip, std::uint16_t port, int timeoutMs) override {
    const std::string where = "cannot connect to " + ip + ":" + std::to_string(port);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1) {
      return Status::Error(where + ": not an IPv4 address");
    }
    // Non-blocking: an interrupted connect goes on in the background just as one in progress.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
      return Status::Ok();
    }
    if (errno != EINPROGRESS && errno != EINTR) return LastError(where);
    // Writable means only that the attempt has ended, not that it succeeded; SO_ERROR below holds
    // the outcome. A refused connection also becomes writable, with ECONNREFUSED stored there.
    int ready = WaitFor(POLLOUT, timeoutMs);
    if (ready == 0) return Status::Error(where + ": no answer within " + Seconds(timeoutMs));
    if (ready < 0) return Status::Error(where + ": cancelled");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError(where);
    if (error != 0) return Status::Error(where + ": " + ErrorText(error));
    return Status::Ok();
  }

  Status Listen(int backlog) override {
    if (::listen(fd_, backlog) != 0) return LastError("cannot listen");
    return Status::Ok();
  }

  Result<std::unique_ptr<TcpSocketHandle>> Accept(int timeoutMs) override {
    using Out = Result<std::unique_ptr<TcpSocketHandle>>;
    // Taken once, before the loop: each retry waits for what remains of the caller's limit, so
    // connections that vanish cannot keep extending it.
    const std::uint64_t start = TickMs();
    for (;;) {
      int ready = WaitFor(POLLIN, posix::RemainingMs(timeoutMs, start));
      if (ready == 0) return std::unique_ptr<TcpSocketHandle>();
      if (ready < 0) return Out::Error("cannot accept a connection: the socket was shut down");
      // Both flags are given here because on Linux an accepted socket does not inherit them from
      // the listener. Without SOCK_NONBLOCK, Send and Receive would block in the kernel and never
      // get to WaitFor.
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The connection may have gone again before it was taken.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
          continue;
        return LastError("cannot accept a connection");
      }
      int wake[2];
      // No PosixTcpSocket owns the new descriptor yet, so a failure here has to close it by hand.
      if (Status piped = posix::MakeWakePipe(wake, "cannot accept a connection"); !piped) {
        ::close(fd);
        return piped;
      }
      return std::unique_ptr<TcpSocketHandle>(new PosixTcpSocket(fd, wake[0], wake[1]));
    }
  }

  // Loops over partial sends: if the kernel takes 4096 of 10000 bytes, the next turn offers 5904
  // from offset 4096. After -1 some of the bytes may already be on their way, so the call cannot
  // simply be repeated. The length is limited to INT_MAX because it is also the result.
  int Send(const std::uint8_t* bytes, std::size_t length) override {
    if (length > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    while (sent < length) {
      if (Stopped()) return -1;
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; otherwise SIGPIPE
      // would by default end the process.
      ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFor(POLLOUT, -1) <= 0) return -1;
        continue;
      }
      return -1;
    }
    return static_cast<int>(length);
  }

  int WaitReadable(int timeoutMs) override { return WaitFor(POLLIN, timeoutMs); }

  int Receive(std::uint8_t* buffer, std::size_t capacity) override {
    for (;;) {
      // Asked before reading because a socket shut down on this side reads as end of stream, and 0
      // is meant for a close by the peer.
      if (Stopped()) return -1;
      ssize_t n = ::recv(fd_, buffer, capacity, 0);
      if (n >= 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFor(POLLIN, -1) <= 0) return -1;
        continue;
      }
      return -1;
    }
  }

  void Shutdown() override {
    // The mark comes before shutdown and Wake, so that a thread they rouse finds the stop already
    // recorded. When MarkShutdown returns false nothing more is done.
    if (!MarkShutdown()) return;
    ::shutdown(fd_, SHUT_RDWR);
    Wake();
  }

  // After a bind to port 0 this is the way to learn the port that the system chose. The outputs
  // change only on success.
  Status LocalAddress(std::string& ip, std::uint16_t& port) override {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return LastError("cannot read the local address");
    }
    ip = posix::ToText(local.sin_addr);
    port = ntohs(local.sin_port);
    return Status::Ok();
  }

  Status PeerAddress(std::string& ip, std::uint16_t& port) override {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      return LastError("cannot read the peer address");
    }
    ip = posix::ToText(peer.sin_addr);
    port = ntohs(peer.sin_port);
    return Status::Ok();
  }

  int SetOption(int level, int option, const void* value, std::size_t length) override {
    return ::setsockopt(fd_, level, option, value, static_cast<socklen_t>(length));
  }

 private:
  // Rounds up, so that a short limit does not read as "0 s": 1500 ms gives (1500 + 999) / 1000 =
  // 2, and 1 ms gives 1.
  static std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }
};

}  // namespace

Result<std::unique_ptr<TcpSocketHandle>> OpenTcpSocket() {
  // Filled in by OpenWithWakePipe and read only once it has succeeded; from then on the socket
  // object holds all three descriptors.
  int fd;
  int wake[2];
  if (Status opened =
          posix::OpenWithWakePipe(SOCK_STREAM, "cannot create a stream socket", &fd, wake);
      !opened)
    return opened;
  return std::unique_ptr<TcpSocketHandle>(new PosixTcpSocket(fd, wake[0], wake[1]));
}

}  // namespace tovrel::platform
