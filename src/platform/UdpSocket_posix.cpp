#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "platform/UdpSocket.h"
#include "platform/WakeableSocket_posix.h"

namespace tovrel::platform {
namespace {

// Errors that a datagram socket with unreachable reports takes over from the network's ICMP
// messages about an earlier datagram: they say nothing about this call.
bool IsNetworkReport(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN || error == EPROTO || error == EMSGSIZE;
}

// A datagram socket beside its self-pipe (WakeableSocket).
class PosixUdpSocket final : public UdpSocketHandle, private posix::WakeableSocket {
 public:
  PosixUdpSocket(int fd, int wakeRead, int wakeWrite) : WakeableSocket(fd, wakeRead, wakeWrite) {}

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
    if (Stopped()) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &peer.sin_addr) != 1) return -1;
    bool reported = false;  // a send failed with a report of the network once
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes, length, MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      if (n >= 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
      if (errno == EINTR) continue;
      if (reports_.load() && !reported && IsNetworkReport(errno)) {
        // The report is about an earlier datagram (it stays in the error queue for the next
        // receive); this one was not sent yet.
        reported = true;
        continue;
      }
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
      if (Stopped()) return -1;
      if (!tryFirst) {
        int ready = WaitFor(POLLIN, posix::RemainingMs(timeoutMs, start));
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
        const int error = errno;
        // A report waits in the error queue (readiness said so, or the receive took its error).
        if (reports_.load() && error != EINTR && TakeUnreachableReport(sourceIp, sourcePort))
          return kPortUnreachable;
        // Readiness can be stale (a datagram dropped for a bad checksum): wait again.
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
        if (reports_.load() && IsNetworkReport(error)) continue;
        return -1;
      }
      if (static_cast<std::size_t>(n) > capacity) return -1;
      sourceIp = posix::ToText(source.sin_addr);
      sourcePort = ntohs(source.sin_port);
      return static_cast<int>(n);
    }
  }

  void Shutdown() override {
    if (MarkShutdown()) Wake();
  }

  Status EnableUnreachableReports() override {
#if defined(__linux__)
    // The host's ICMP messages about datagrams of this socket go to its error queue, where
    // TakeUnreachableReport reads them; without a connected peer that is the only way to see
    // them.
    int on = 1;
    if (::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
      return LastError("cannot ask for unreachable reports");
    reports_.store(true);
    return Status::Ok();
#else
    return Status::Error("this platform does not report unreachable ports");
#endif
  }

  Status SetReceiveBuffer(std::size_t bytes) override {
    int size = bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      return LastError("cannot set the receive buffer");
    }
    return Status::Ok();
  }

  std::optional<std::uint64_t> ReceiveDrops() override {
#if defined(__linux__) && defined(SO_MEMINFO)
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof info[0]) {
      return std::nullopt;
    }
    return info[SK_MEMINFO_DROPS];
#else
    return std::nullopt;
#endif
  }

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

 private:
  // Empties the error queue; true with the destination of the last report that a port was
  // unreachable (ICMP destination unreachable, code 3) in `ip` and `port`. Other reports (host
  // or network unreachable, fragmentation needed) are dropped.
  bool TakeUnreachableReport(std::string& ip, std::uint16_t& port) {
    bool found = false;
#if defined(__linux__)
    for (;;) {
      sockaddr_in destination{};  // the datagram's destination, as the report quotes it
      std::uint8_t quoted[64];    // the start of the datagram itself, not needed
      iovec part{quoted, sizeof quoted};
      alignas(cmsghdr) char control[256];
      msghdr message{};
      message.msg_name = &destination;
      message.msg_namelen = sizeof destination;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        if (errno == EINTR) continue;
        break;  // empty
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err report{};
        std::memcpy(&report, CMSG_DATA(c), sizeof report);
        constexpr std::uint8_t kDestinationUnreachable = 3;
        constexpr std::uint8_t kPortUnreachableCode = 3;
        if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == kDestinationUnreachable &&
            report.ee_code == kPortUnreachableCode) {
          ip = posix::ToText(destination.sin_addr);
          port = ntohs(destination.sin_port);
          found = true;
        }
      }
    }
#else
    (void)ip;
    (void)port;
#endif
    return found;
  }

  std::atomic<bool> reports_{false};  // EnableUnreachableReports succeeded
};

}  // namespace

Result<std::unique_ptr<UdpSocketHandle>> OpenUdpSocket() {
  int fd;
  int wake[2];
  if (Status opened =
          posix::OpenWithWakePipe(SOCK_DGRAM, "cannot create a datagram socket", &fd, wake);
      !opened)
    return opened;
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
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) return posix::ToText(dotted);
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
      result = posix::ToText(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace tovrel::platform
