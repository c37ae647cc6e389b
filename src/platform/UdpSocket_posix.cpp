#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "platform/UdpSocket.h"

namespace tovrel::platform {
namespace {

std::string ToText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
  return text;
}

// A datagram socket and a self-pipe. Waits poll both, so Shutdown from another thread wakes a
// blocked wait without closing a descriptor that the waiting thread still uses; the descriptors
// are closed only by the destructor, once nobody uses the handle any more.
class PosixUdpSocket final : public UdpSocketHandle {
 public:
  PosixUdpSocket(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

  ~PosixUdpSocket() override {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Status Bind(std::uint16_t port, const std::string& address, bool* inUse) override {
    if (inUse) *inUse = false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (address.empty()) {
      local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
      return Status::Error("cannot bind to " + address + ": not an IPv4 address");
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      if (inUse) *inUse = errno == EADDRINUSE;
      return LastError("cannot bind to port " + std::to_string(port));
    }
    return Status::Ok();
  }

  Status EnableBroadcast() override {
    int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return LastError("cannot enable broadcast");
    }
    return Status::Ok();
  }

  Status EnableReuseAddress() override {
    int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return LastError("cannot share the local address");
    }
    return Status::Ok();
  }

  int SendTo(const std::uint8_t* bytes, std::size_t length, const std::string& ip,
             std::uint16_t port) override {
    if (shutdown_.load()) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1) return -1;
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes, length, MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      if (n >= 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The send buffer is full: wait until it drains (or Shutdown), then try again.
        if (WaitFor(POLLOUT, -1) <= 0) return -1;
        continue;
      }
      return -1;
    }
  }

  int WaitReadable(int timeoutMs) override { return WaitFor(POLLIN, timeoutMs); }

  int ReceiveFrom(std::uint8_t* buffer, std::size_t capacity, std::string& sourceIp,
                  std::uint16_t& sourcePort) override {
    return ReceiveFromWithin(buffer, capacity, sourceIp, sourcePort, -1);
  }

  int ReceiveFromWithin(std::uint8_t* buffer, std::size_t capacity, std::string& sourceIp,
                        std::uint16_t& sourcePort, int timeoutMs) override {
    const std::uint64_t start = TickMs();
    // A datagram already waiting is taken without a readiness wait first: under a stream of
    // arrivals that halves the system calls per datagram.
    bool tryFirst = true;
    for (;;) {
      if (shutdown_.load()) return -1;
      if (!tryFirst) {
        int remaining = timeoutMs;
        if (timeoutMs >= 0) {
          std::uint64_t elapsed = TickMs() - start;
          remaining = elapsed >= static_cast<std::uint64_t>(timeoutMs)
                          ? 0
                          : timeoutMs - static_cast<int>(elapsed);
        }
        int ready = WaitFor(POLLIN, remaining);
        if (ready <= 0) return ready;
      }
      tryFirst = false;
      sockaddr_in source{};
      socklen_t sourceLength = sizeof source;
      // MSG_TRUNC makes the result the datagram's real length, so a datagram that did not fit
      // is recognised and dropped whole instead of being delivered cut short.
      ssize_t n = ::recvfrom(fd_, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&source), &sourceLength);
      if (n < 0) {
        // Readiness can be stale (a datagram dropped for a bad checksum): wait again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      if (static_cast<std::size_t>(n) > capacity) return -1;
      sourceIp = ToText(source.sin_addr);
      sourcePort = ntohs(source.sin_port);
      return static_cast<int>(n);
    }
  }

  void Shutdown() override {
    if (shutdown_.exchange(true)) return;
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

 private:
  // 1 when `events` are ready on the socket, 0 on time-out, -1 on failure or after Shutdown.
  int WaitFor(short events, int timeoutMs) {
    const std::uint64_t start = TickMs();
    for (;;) {
      if (shutdown_.load()) return -1;
      pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
      int remaining = timeoutMs;
      if (timeoutMs >= 0) {
        std::uint64_t elapsed = TickMs() - start;
        remaining = elapsed >= static_cast<std::uint64_t>(timeoutMs)
                        ? 0
                        : timeoutMs - static_cast<int>(elapsed);
      }
      int n = ::poll(fds, 2, remaining);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (shutdown_.load() || fds[1].revents != 0) return -1;
      if (n == 0) return 0;
      if (fds[0].revents & (events | POLLERR | POLLHUP)) return 1;
      if (fds[0].revents & POLLNVAL) return -1;
    }
  }

  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

Result<std::unique_ptr<UdpSocketHandle>> OpenUdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError("cannot create a datagram socket");
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    Status error = LastError("cannot create a datagram socket");
    ::close(fd);
    return error;
  }
  return std::unique_ptr<UdpSocketHandle>(new PosixUdpSocket(fd, wake[0], wake[1]));
}

Status InitSocketLayer() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return LastError("cannot ignore SIGPIPE");
  return Status::Ok();
}

std::optional<std::string> ResolveIpv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  in_addr dotted{};
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) return ToText(dotted);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      result = ToText(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace tovrel::platform
