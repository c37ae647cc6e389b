#pragma once
// What the POSIX datagram and stream sockets share: a non-blocking socket descriptor beside a
// self-pipe. Every wait polls both, so Shutdown from another thread wakes a blocked wait without
// closing a descriptor that the waiting thread still uses; the descriptors are closed only by
// the destructor, once nobody uses the handle any more. Included by *_posix.cpp files only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Status.h"
#include "platform/SystemError.h"

namespace tovrel::platform::posix {

// Dotted-decimal text of an IPv4 address; empty when it cannot be written.
inline std::string ToText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
  return text;
}

// The part of `timeoutMs` (< 0: without limit, stays -1) left after `startMs` (TickMs).
inline int RemainingMs(int timeoutMs, std::uint64_t startMs) {
  if (timeoutMs < 0) return -1;
  std::uint64_t elapsed = TickMs() - startMs;
  return elapsed >= static_cast<std::uint64_t>(timeoutMs) ? 0
                                                          : timeoutMs - static_cast<int>(elapsed);
}

// Makes the non-blocking self-pipe of a new socket; `what` names the step in the error.
inline Status MakeWakePipe(int wake[2], std::string_view what) {
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return LastError(what);
  return Status::Ok();
}

// A new non-blocking IPv4 socket of `type` (SOCK_DGRAM, SOCK_STREAM) in `*fd` and its self-pipe
// in `wake`; on failure nothing stays open and `what` names the step in the error.
inline Status OpenWithWakePipe(int type, std::string_view what, int* fd, int wake[2]) {
  *fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (*fd < 0) return LastError(what);
  if (Status piped = MakeWakePipe(wake, what); !piped) {
    ::close(*fd);
    return piped;
  }
  return Status::Ok();
}

class WakeableSocket {
 public:
  // Takes ownership of the three descriptors.
  WakeableSocket(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~WakeableSocket() {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  WakeableSocket(const WakeableSocket&) = delete;
  WakeableSocket& operator=(const WakeableSocket&) = delete;

 protected:
  bool Stopped() const { return shutdown_.load(); }
  // Marks the socket shut down; true only for the first call.
  bool MarkShutdown() { return !shutdown_.exchange(true); }
  // Wakes every wait, now and later.
  void Wake() {
    const unsigned char byte = 1;
    ssize_t ignored;
    do {
      ignored = ::write(wakeWrite_, &byte, 1);
    } while (ignored < 0 && errno == EINTR);
  }

  // 1 when `events` are ready on the socket, 0 on time-out (`timeoutMs` < 0: none), -1 on
  // failure or after Shutdown.
  int WaitFor(short events, int timeoutMs) {
    const std::uint64_t start = TickMs();
    for (;;) {
      if (Stopped()) return -1;
      pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
      int n = ::poll(fds, 2, RemainingMs(timeoutMs, start));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (Stopped() || fds[1].revents != 0) return -1;
      if (n == 0) return 0;
      if (fds[0].revents & POLLNVAL) return -1;
      if (fds[0].revents & (events | POLLERR | POLLHUP)) return 1;
    }
  }

  const int fd_;

 private:
  const int wakeRead_;
  const int wakeWrite_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace tovrel::platform::posix
