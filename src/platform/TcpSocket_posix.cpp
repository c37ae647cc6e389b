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

namespace tovrel::platform {
namespace {

std::string ToText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
  return text;
}

// The part of `timeoutMs` (< 0: without limit) left after `start`.
int Remaining(int timeoutMs, std::uint64_t start) {
  if (timeoutMs < 0) return -1;
  std::uint64_t elapsed = TickMs() - start;
  return elapsed >= static_cast<std::uint64_t>(timeoutMs) ? 0
                                                          : timeoutMs - static_cast<int>(elapsed);
}

// A non-blocking stream socket and a self-pipe. Waits poll both, so Shutdown from another
// thread wakes a blocked wait; the descriptors are closed only by the destructor.
class PosixTcpSocket final : public TcpSocketHandle {
 public:
  PosixTcpSocket(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~PosixTcpSocket() override {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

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
    const std::uint64_t start = TickMs();
    for (;;) {
      int ready = WaitFor(POLLIN, Remaining(timeoutMs, start));
      if (ready == 0) return std::unique_ptr<TcpSocketHandle>();
      if (ready < 0) return Out::Error("cannot accept a connection: the socket was shut down");
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The connection may have gone again before it was taken.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
          continue;
        return LastError("cannot accept a connection");
      }
      int wake[2];
      if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        Status error = LastError("cannot accept a connection");
        ::close(fd);
        return error;
      }
      return std::unique_ptr<TcpSocketHandle>(new PosixTcpSocket(fd, wake[0], wake[1]));
    }
  }

  int Send(const std::uint8_t* bytes, std::size_t length) override {
    if (length > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    while (sent < length) {
      if (shutdown_.load()) return -1;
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
      if (shutdown_.load()) return -1;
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
    if (shutdown_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    const unsigned char byte = 1;
    ssize_t ignored;
    do {
      ignored = ::write(wakeWrite_, &byte, 1);
    } while (ignored < 0 && errno == EINTR);
  }

  Status LocalAddress(std::string& ip, std::uint16_t& port) override {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return LastError("cannot read the local address");
    }
    ip = ToText(local.sin_addr);
    port = ntohs(local.sin_port);
    return Status::Ok();
  }

  Status PeerAddress(std::string& ip, std::uint16_t& port) override {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      return LastError("cannot read the peer address");
    }
    ip = ToText(peer.sin_addr);
    port = ntohs(peer.sin_port);
    return Status::Ok();
  }

  int SetOption(int level, int option, const void* value, std::size_t length) override {
    return ::setsockopt(fd_, level, option, value, static_cast<socklen_t>(length));
  }

 private:
  static std::string Seconds(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

  // 1 when `events` are ready, 0 on time-out, -1 on failure or after Shutdown.
  int WaitFor(short events, int timeoutMs) {
    const std::uint64_t start = TickMs();
    for (;;) {
      if (shutdown_.load()) return -1;
      pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
      int n = ::poll(fds, 2, Remaining(timeoutMs, start));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (shutdown_.load() || fds[1].revents != 0) return -1;
      if (n == 0) return 0;
      if (fds[0].revents & POLLNVAL) return -1;
      if (fds[0].revents & (events | POLLERR | POLLHUP)) return 1;
    }
  }

  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

Result<std::unique_ptr<TcpSocketHandle>> OpenTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError("cannot create a stream socket");
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    Status error = LastError("cannot create a stream socket");
    ::close(fd);
    return error;
  }
  return std::unique_ptr<TcpSocketHandle>(new PosixTcpSocket(fd, wake[0], wake[1]));
}

}  // namespace tovrel::platform
