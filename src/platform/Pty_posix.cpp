#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/Pty.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

// How long Write waits for a client that does not read before it gives up.
constexpr int kWriteStallMs = 5000;
// How long Write waits for room before it drops what the client left unread.
constexpr int kUnreadWaitMs = 50;

unsigned BitsPerSecond(speed_t code) {
  switch (code) {
    case B50:
      return 50;
    case B75:
      return 75;
    case B110:
      return 110;
    case B134:
      return 134;
    case B150:
      return 150;
    case B200:
      return 200;
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B1800:
      return 1800;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B921600:
      return 921600;
    default:
      return 0;
  }
}

int PollFor(int fd, short events, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  bool limited = timeoutMs >= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    int wait = -1;
    if (limited) {
      // Rounded up: a wait for the last fraction of a millisecond still waits.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return (p.revents & events) ? 1 : -1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The master side, plus a client-side descriptor of its own: while that stays open, the
// client may close and reopen its end without the master seeing a hang-up, and the line
// settings that the client made stay readable.
class PosixPseudoTerminal final : public PseudoTerminal {
 public:
  PosixPseudoTerminal(int master, int slave, std::string clientPath, std::string link)
      : master_(master),
        slave_(slave),
        clientPath_(std::move(clientPath)),
        link_(std::move(link)) {}

  ~PosixPseudoTerminal() override {
    if (!link_.empty()) ::unlink(link_.c_str());
    ::close(slave_);
    ::close(master_);
  }

  const std::string& ClientPath() const override { return clientPath_; }

  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    if (capacity == 0) return 0;
    for (;;) {
      ssize_t n = ::read(master_, buffer, capacity);
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (timeoutMs == 0) return 0;
      int r = PollFor(master_, POLLIN, timeoutMs);
      if (r <= 0) return r;
      timeoutMs = 0;
    }
  }

  Status Write(const std::uint8_t* bytes, std::size_t length) override {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::write(master_, bytes + done, length - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return LastError("cannot write to the pseudo-terminal");
      }
      int r = PollFor(master_, POLLOUT, kUnreadWaitMs);
      if (r == 0) {
        // The line is full of bytes nobody read: with no client on it, a real line loses
        // them too. Dropping them keeps a modem that talks to an empty line responsive.
        ::tcflush(slave_, TCIFLUSH);
        r = PollFor(master_, POLLOUT, kWriteStallMs);
      }
      if (r < 0) return LastError("cannot write to the pseudo-terminal");
      if (r == 0) return Status::Error("the pseudo-terminal's client does not read");
    }
    return Status::Ok();
  }

  unsigned ClientBaudRate() override {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return 0;
    return BitsPerSecond(::cfgetospeed(&t));
  }

  void DiscardInput() override {
    ::tcflush(master_, TCIFLUSH);
    std::uint8_t scratch[512];
    while (::read(master_, scratch, sizeof scratch) > 0) {
    }
  }

 private:
  int master_;
  int slave_;
  std::string clientPath_;
  std::string link_;
};

}  // namespace

Result<std::unique_ptr<PseudoTerminal>> OpenPseudoTerminal(const std::string& linkPath) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return LastError("cannot make a pseudo-terminal");
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    Status st = LastError("cannot prepare the pseudo-terminal");
    ::close(master);
    return st;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    Status st = LastError(std::string("cannot open ") + name);
    ::close(master);
    return st;
  }
  // Raw until a client configures it: nothing the master writes is echoed or translated.
  termios t{};
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    ::tcsetattr(slave, TCSANOW, &t);
  }
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  std::string clientPath = name;
  if (!linkPath.empty()) {
    struct stat existing {};
    if (::lstat(linkPath.c_str(), &existing) == 0) {
      if (!S_ISLNK(existing.st_mode)) {
        ::close(slave);
        ::close(master);
        return Status::Error("cannot make the link " + linkPath +
                             ": a file that is not a link is in the way");
      }
      ::unlink(linkPath.c_str());
    }
    if (::symlink(name, linkPath.c_str()) != 0) {
      Status st = LastError("cannot make the link " + linkPath);
      ::close(slave);
      ::close(master);
      return st;
    }
    clientPath = linkPath;
  }
  return std::unique_ptr<PseudoTerminal>(
      new PosixPseudoTerminal(master, slave, clientPath, linkPath));
}

}  // namespace tovrel::platform
