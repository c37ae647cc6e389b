/*
 * Opens, configures and drives serial ports through termios and ioctl, lists the ports present,
 * and words the errors and advice shown to the user. OpenSerialPort resolves the name, takes a
 * lock and exclusive use, sets raw mode and hands the descriptor to a PosixSerialPort, which owns
 * it until its destructor undoes the hold. That descriptor stays non-blocking, and the deadlines
 * of Read and Write are built on this with poll. Listing asks libudev first and falls back to
 * reading sysfs, without opening a port. Failure texts draw on /proc, the group database and sysfs
 * to name the holder or the missing group.
 */
#include <fcntl.h>
#include <grp.h>
#include <libudev.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "platform/SerialPort.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace fs = std::filesystem;
namespace {

// Compared with /proc/<pid>/comm, which the kernel cuts to 15 characters; this name has 12 and so
// appears whole.
constexpr const char* kProbingProgram = "ModemManager";
// The device numbers of pseudo-terminal client sides (/dev/pts/N).
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;
// Only quoted in the advice text; nothing here writes to it.
constexpr const char* kUdevRuleFile = "/etc/udev/rules.d/99-tovrel-modem.rules";

// The termios constant is a code and need not equal the rate, so each supported rate needs a row
// here.
struct SpeedEntry {
  unsigned bitsPerSecond;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Matches exactly, without rounding to a near rate: 19200 gives B19200, 14400 gives false. On
// false `code` is left unset, so the caller must check the result before using it.
bool SpeedCode(unsigned bitsPerSecond, speed_t& code) {
  for (const auto& e : kSpeeds) {
    if (e.bitsPerSecond == bitsPerSecond) {
      code = e.code;
      return true;
    }
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll; -1 when there is no deadline.
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  // Rounded up: a wait for the last fraction of a millisecond still waits.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // With 0.3 ms left this gives 1, and 0 once the deadline has passed. It must not go below 0,
  // which poll would take as no limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// poll() on one descriptor, retried after signals until the deadline. 1 ready, 0 time-out,
// -1 failure; `revents` receives the events.
int PollOne(int fd, short events, int timeoutMs, short& revents) {
  bool limited = timeoutMs >= 0;
  // Fixed once before the loop, so that repeated signals cannot stretch the wait. A time-out of 0
  // still polls once and so reports what is ready now.
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, RemainingMs(limited, deadline));
    if (r > 0) {
      revents = p.revents;
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Gives an empty string for a file that is missing or cannot be read, so callers can treat an
// absent sysfs attribute as an empty one.
std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// False for the empty string too. Callers test this before std::stoi or std::stoul, which throw on
// text without digits.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pids and command names of the processes that have `device` open (as far as this user
// may see), this process included.
std::vector<std::pair<int, std::string>> Holders(const std::string& device) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  // The links under /proc/<pid>/fd show resolved paths, so a by-id link has to be resolved to its
  // device node before the two can be compared.
  fs::path target = fs::canonical(device, ec);
  if (ec) return found;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string pid = proc.path().filename().string();
    if (!AllDigits(pid)) continue;
    // Kept apart from `ec`: the fd folder of another user's process usually cannot be read, which
    // merely makes this inner loop empty.
    std::error_code fdError;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      fs::path link = fs::read_symlink(fd.path(), linkError);
      if (!linkError && link == target) {
        found.emplace_back(std::stoi(pid), ReadFirstLine(proc.path() / "comm"));
        // One entry per process is enough, even when it has the device open several times.
        break;
      }
    }
  }
  return found;
}

bool ProcessRunning(const std::string& name) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    if (!AllDigits(proc.path().filename().string())) continue;
    if (ReadFirstLine(proc.path() / "comm") == name) return true;
  }
  return false;
}

// Resolves links first, so a by-id path gives the name of its node, such as "ttyUSB0". Empty when
// the device does not exist.
std::string KernelName(const std::string& device) {
  std::error_code ec;
  fs::path real = fs::canonical(device, ec);
  return ec ? std::string() : real.filename().string();
}

// The USB vendor and product of the device behind tty `kernelName`, empty when it is no USB
// device.
std::pair<std::string, std::string> UsbIds(const std::string& kernelName) {
  std::error_code ec;
  fs::path dir = fs::canonical(fs::path("/sys/class/tty") / kernelName / "device", ec);
  if (ec) return {};
  // The ids sit on the USB device, some levels above the tty's own "device" folder, so the search
  // climbs until a folder has both files. Reaching the root means that the port is not on USB.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      return {ReadFirstLine(dir / "idVendor"), ReadFirstLine(dir / "idProduct")};
    }
  }
  return {};
}

// Starts from a general text and refines it with what Holders can see. Other programs are named if
// there are any; only when this process is the sole visible holder does the text say so. Processes
// of other users may be hidden, and then the general text stands.
std::string BusyText(const std::string& shown, const std::string& device) {
  std::string text = "cannot open " + shown + ": the port is in use by another program";
  std::string names;
  bool probing = false;
  bool self = false;
  for (const auto& [pid, name] : Holders(device)) {
    if (pid == ::getpid()) {
      self = true;
      continue;
    }
    if (!names.empty()) names += "; ";
    names += name + ", pid " + std::to_string(pid);
    // Stays true once set, so the advice follows even when further holders come after ModemManager
    // in the list.
    probing = probing || name == kProbingProgram;
  }
  if (!names.empty()) {
    text += " (" + names + ")";
  } else if (self) {
    text = "cannot open " + shown + ": the port is already open in this program";
  }
  if (probing) {
    auto [vendor, product] = UsbIds(KernelName(device));
    text += ". " + ModemManagerAdvice(KernelName(device), vendor, product);
  }
  return text;
}

// The name behind the effective user id, the one the permission check uses. When the lookup fails,
// "$USER" goes into the printed command, where the user's shell fills it in.
std::string UserName() {
  passwd pw{};
  passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &result) == 0 && result) {
    return result->pw_name;
  }
  return "$USER";
}

// Tells three cases apart: the process already has the device's group, so the group is not the
// cause and the plain text stays; the user is listed in the group but the session lacks it; or the
// user is not in the group. A failed lookup also leaves the plain text.
std::string PermissionText(const std::string& shown, const std::string& device) {
  std::string text = "cannot open " + shown + ": permission denied";
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return text;
  group gr{};
  group* result = nullptr;
  char buffer[16384];
  if (::getgrgid_r(st.st_gid, &gr, buffer, sizeof buffer, &result) != 0 || !result) return text;
  std::string groupName = result->gr_name;
  bool member = ::getegid() == st.st_gid;
  // The first call, with size 0, only asks for the count. If the second fails, it returns -1 and
  // the loop below does not run.
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i)
      member = member || groups[static_cast<std::size_t>(i)] == st.st_gid;
  }
  if (member) return text;
  std::string user = UserName();
  bool listed = false;
  // The process got its groups at login, while gr_mem comes from the group database now. A name
  // that is listed although the process lacks the group means that the session is older than the
  // change.
  for (char** m = result->gr_mem; m && *m; ++m) listed = listed || user == *m;
  if (listed) {
    return text + "; the user \"" + user + "\" was added to the group \"" + groupName +
           "\" that owns the device after this session began: log out and in again";
  }
  return text + "; the device belongs to the group \"" + groupName + "\" and the user \"" + user +
         "\" is not in it: add the user with \"sudo usermod -aG " + groupName + " " + user +
         "\", then log out and in again";
}

// Takes the errno of a failed open as an argument, because the lookups made for the text change
// errno themselves. EBUSY is what open gives when another process has set TIOCEXCL on the tty.
std::string OpenFailureText(const std::string& shown, const std::string& device, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return PermissionText(shown, device);
    case EBUSY:
      return BusyText(shown, device);
    case ENOENT:
      return "cannot open " + shown + ": no such device";
    case ENXIO:
    case EIO:
    case ENODEV:
      return "cannot open " + shown + ": " + ErrorText(error) +
             " (there is no serial port behind this device)";
    default:
      return "cannot open " + shown + ": " + ErrorText(error);
  }
}

// The errors by which a device or its driver says that it has no modem lines. Others, such as EIO
// from an adapter that was pulled out, still count as failures.
bool IgnorableModemLineError(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Owns a descriptor that OpenSerialPort has already locked, made exclusive and opened
// non-blocking. Read and Write need the non-blocking mode: in a blocking one the system call
// itself would wait and their deadlines would not hold.
class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string device, bool pseudoTerminal)
      : fd_(fd), device_(std::move(device)), pseudoTerminal_(pseudoTerminal) {}
  ~PosixSerialPort() override {
    if (lowLatencySet_) {
      // Reads the driver's settings afresh and clears the one flag, so that the other fields go
      // back as they are now. This has to come before the close, while the descriptor is still
      // valid.
      serial_struct info{};
      if (::ioctl(fd_, TIOCGSERIAL, &info) == 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd_, TIOCSSERIAL, &info);
      }
    }
    // Exclusive use lasts as long as the tty does, which may outlive this descriptor.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  const std::string& DevicePath() const override { return device_; }

  // Changes a copy of the current settings and applies it in one call. The rate is looked up
  // before that, so an unsupported one fails with the port unchanged. The modem lines follow last,
  // and a failure there leaves the new line settings in force.
  Status Configure(const SerialLineSettings& s) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return LastError("cannot read the line settings of " + device_);
    speed_t speed;
    if (!SpeedCode(s.bitsPerSecond, speed)) {
      return Status::Error("unsupported line rate " + std::to_string(s.bitsPerSecond));
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Cleared before the wanted bits are set, so that nothing remains from an earlier call: going
    // from 7E2 to 8N1 has to remove PARENB and CSTOPB. CSIZE is a mask over the whole size field.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on. CLOCAL ignores carrier detect, so a cable without that line
    // does not count as a hang-up.
    t.c_cflag |= CREAD | CLOCAL;
    switch (s.dataBits) {
      case 5:
        t.c_cflag |= CS5;
        break;
      case 6:
        t.c_cflag |= CS6;
        break;
      case 7:
        t.c_cflag |= CS7;
        break;
      default:
        t.c_cflag |= CS8;
        break;
    }
    // Even parity is PARENB alone; PARODD turns it into odd. INPCK makes the driver check the
    // parity of received bytes as well.
    if (s.parity != SerialParity::kNone) {
      t.c_cflag |= PARENB;
      t.c_iflag |= INPCK;
      if (s.parity == SerialParity::kOdd) t.c_cflag |= PARODD;
    }
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    if (s.rtsCtsFlow) t.c_cflag |= CRTSCTS;
    // IXON lets the far end pause our output, IXOFF lets the driver pause the far end. The two
    // characters are set explicitly because the terminal may have had others.
    if (s.xonXoff) {
      t.c_iflag |= IXON | IXOFF;
      t.c_cc[VSTART] = 0x11;
      t.c_cc[VSTOP] = 0x13;
    }
    // With VMIN at 0 a read that finds nothing could return 0, which Read takes for a hang-up. At
    // 1 the non-blocking descriptor reports EAGAIN instead.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    // TCSANOW does not wait for queued output, so a caller that changes the rate calls Drain first
    // if earlier bytes must leave at the old one.
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
      return LastError("cannot apply the line settings of " + device_);
    }
    // There is no DSR/DTR handshake here: DTR stays on for it.
    if (Status st = SetLine(TIOCM_DTR, s.dtr || s.dtrDsrFlow); !st) return st;
    // Under CRTSCTS the driver moves RTS itself, so s.rts is applied only without that handshake.
    if (!s.rtsCtsFlow) return SetLine(TIOCM_RTS, s.rts);
    return Status::Ok();
  }

  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    // A read of zero bytes would return 0 and be mistaken for a hang-up below.
    if (capacity == 0) return 0;
    for (;;) {
      // Reads before it waits, so bytes already queued come back without a poll, and a time-out of
      // 0 costs one system call.
      ssize_t n = ::read(fd_, buffer, capacity);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return -1;  // hung up: the device or its far end has gone
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (timeoutMs == 0) return 0;
      short revents = 0;
      int r = PollOne(fd_, POLLIN, timeoutMs, revents);
      if (r <= 0) return r;
      // poll also returns for POLLHUP, POLLERR and POLLNVAL. Without POLLIN there is nothing left
      // to read, so the port has failed.
      if (!(revents & POLLIN)) return -1;
      // One more read; when it finds nothing after all, the wait is over.
      timeoutMs = 0;
    }
  }

  int QueuedInput() override {
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0) return -1;
    return count;
  }

  int Write(const std::uint8_t* bytes, std::size_t length, int timeoutMs) override {
    bool limited = timeoutMs >= 0;
    // One deadline for the whole call: with 100 ms given and 60 spent on the first wait, the next
    // wait gets at most 40.
    auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::write(fd_, bytes + done, length - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Bytes the driver has already taken are reported rather than the failure, so the caller
      // knows how far it got. Only a call that wrote nothing returns -1.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return done ? static_cast<int>(done) : -1;
      short revents = 0;
      int r = PollOne(fd_, POLLOUT, RemainingMs(limited, deadline), revents);
      if (r < 0) return done ? static_cast<int>(done) : -1;
      // Time is up; the count so far, possibly 0, tells the caller that the write was short.
      if (r == 0) break;
    }
    return static_cast<int>(done);
  }

  // Starts again after a signal, and has no deadline, unlike Read and Write: while a handshake
  // holds the output back, this keeps waiting.
  Status Drain() override {
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return LastError("cannot flush " + device_);
    }
    return Status::Ok();
  }

  Status DiscardInput() override {
    if (::tcflush(fd_, TCIFLUSH) != 0) return LastError("cannot purge the input of " + device_);
    return Status::Ok();
  }

  Status DiscardOutput() override {
    // A pseudo-terminal has no transmit buffer: what was written is already on its way to the
    // far end, as bytes a UART has sent are on the wire. Its output flush would instead drop
    // what the far end has not read yet, such as the last acknowledgement of a previous opener,
    // which no serial line does.
    if (pseudoTerminal_) return Status::Ok();
    if (::tcflush(fd_, TCOFLUSH) != 0) return LastError("cannot purge the output of " + device_);
    return Status::Ok();
  }

  Status SetDtr(bool on) override { return SetLine(TIOCM_DTR, on); }

  // Reads the driver's settings, adds one flag and writes them back. lowLatencySet_ is set only
  // when this call made the change, so the destructor leaves alone a flag that was there before.
  bool RequestLowLatency() override {
    serial_struct info{};
    if (::ioctl(fd_, TIOCGSERIAL, &info) != 0) return false;
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) return true;  // already so: nothing to restore
    info.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd_, TIOCSSERIAL, &info) != 0) return false;
    lowLatencySet_ = true;
    return true;
  }

 private:
  // TIOCMBIS and TIOCMBIC touch only the lines in the mask, so setting DTR leaves RTS as it was,
  // and the other way round.
  Status SetLine(int line, bool on) {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !IgnorableModemLineError(errno)) {
      return LastError("cannot set the modem lines of " + device_);
    }
    return Status::Ok();
  }

  int fd_;
  std::string device_;
  bool lowLatencySet_ = false;  // by RequestLowLatency, undone at close
  bool pseudoTerminal_;         // the client side of a pseudo-terminal, not a serial line
};

// The numbers N of the entries "<prefix>N" of `dir`, ascending.
std::vector<unsigned long> NumberedEntries(const fs::path& dir, const std::string& prefix) {
  std::vector<unsigned long> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // The rest after the prefix must be all digits: for "ttyS", "ttyS4" gives 4 while "ttySAC0" is
    // passed over. Fewer than 9 digits keeps std::stoul in range. The sort is by number, so 2
    // comes before 10.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      std::string digits = name.substr(prefix.size());
      if (AllDigits(digits) && digits.size() < 9) numbers.push_back(std::stoul(digits));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

// The prefix matches in any case, so "com3" gives "/dev/ttyS2". "COM0" has no port before it and
// more than five digits are not taken as a port number; such names come back unchanged and are
// then treated as paths.
std::string SerialDevicePath(const std::string& portName) {
  if (portName.size() > 3) {
    std::string prefix = portName.substr(0, 3);
    std::string digits = portName.substr(3);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (prefix == "COM" && AllDigits(digits) && digits.size() < 6) {
      unsigned long n = std::stoul(digits);
      if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
  }
  return portName;
}

// stat follows links, so a by-id link whose device is gone counts as absent. Whether the path is a
// tty is not checked here.
bool SerialPortExists(const std::string& portName) {
  struct stat st {};
  return ::stat(SerialDevicePath(portName).c_str(), &st) == 0;
}

// The order matters: the tty check precedes every terminal call, and the lock precedes TIOCEXCL
// and the raw settings, so a port that another program has locked is left without changes to
// either. Each failure after the open closes the descriptor before it returns.
Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& portName) {
  if (portName.empty()) return Status::Error("no serial port is configured");
  std::string device = SerialDevicePath(portName);
  // Messages show both names when they differ, as in "COM1 (/dev/ttyS0)".
  std::string shown = device == portName ? device : portName + " (" + device + ")";
  int fd;
  do {
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps the open
    // from waiting for a carrier and stays set for Read and Write. O_CLOEXEC matters because a
    // child that inherited the descriptor would share the lock and keep it alive after our close.
    fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::Error(OpenFailureText(shown, device, errno));
  if (!::isatty(fd)) {
    ::close(fd);
    return Status::Error("cannot open " + shown + ": not a serial port");
  }
  // The advisory lock keeps out programs that use one; TIOCEXCL keeps out every other open
  // but a privileged one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Status::Error(BusyText(shown, device));
    return Status::Error("cannot lock " + shown + ": " + ErrorText(error));
  }
  ::ioctl(fd, TIOCEXCL);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    // Built before the cleanup calls, which can change errno.
    Status st = LastError("cannot read the line settings of " + shown);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return st;
  }
  // Raw from the start, so that nothing is echoed or translated before the caller configures.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
  struct stat st {};
  // Judged by the device number and not by the path, so a link to a pseudo-terminal is recognised
  // too. The result decides whether DiscardOutput flushes.
  const bool pseudoTerminal = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                              major(st.st_rdev) >= kFirstPtySlaveMajor &&
                              major(st.st_rdev) <= kLastPtySlaveMajor;
  // From here the object owns the descriptor, and its destructor releases the exclusive use and
  // closes it.
  return std::unique_ptr<SerialPort>(new PosixSerialPort(fd, device, pseudoTerminal));
}

std::vector<std::string> ListSerialDevices(const SerialDeviceRoots& roots) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::path ttyClass = fs::path(roots.sys) / "class" / "tty";
  // The number decides the name, so gaps stay: with only ttyS0 and ttyS4 present the list has COM1
  // and COM5.
  for (unsigned long n : NumberedEntries(ttyClass, "ttyS")) {
    fs::path entry = ttyClass / ("ttyS" + std::to_string(n));
    if (!fs::exists(entry / "device", ec)) continue;
    // 8250-type drivers register every possible port; type 0 means no UART was found.
    if (fs::exists(entry / "type", ec) && ReadFirstLine(entry / "type") == "0") continue;
    names.push_back("COM" + std::to_string(n + 1));
  }
  fs::path dev(roots.dev);
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (unsigned long n : NumberedEntries(dev, prefix)) {
      names.push_back((dev / (prefix + std::to_string(n))).string());
    }
  }
  std::vector<std::string> byId;
  // Without a by-id folder the iterator starts at its end and the loop adds nothing. An adapter
  // with such a link is listed twice, under its tty name and under the link.
  for (const auto& entry : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
    byId.push_back(entry.path().string());
  }
  std::sort(byId.begin(), byId.end());
  names.insert(names.end(), byId.begin(), byId.end());
  return names;
}

namespace {

// The tty names that count as serial ports, in listing order: ttyS by number, then ttyUSB,
// ttyACM and the others by name and number.
bool PortOrder(const std::string& a, const std::string& b) {
  // Splits a name into rank, prefix and number and lets the tuple order decide: "ttyS2" gives (0,
  // "ttyS", 2) and so precedes "ttyS10", which plain text order would put first. The prefix
  // separates the kinds that share rank 3.
  auto split = [](const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    std::string prefix = name.substr(0, digits);
    std::string number = name.substr(digits);
    int rank = prefix == "ttyS" ? 0 : prefix == "ttyUSB" ? 1 : prefix == "ttyACM" ? 2 : 3;
    unsigned long n = number.empty() || number.size() > 9 ? 0 : std::stoul(number);
    return std::make_tuple(rank, prefix, n);
  };
  return split(a) < split(b);
}

// "ttyS0" becomes "COM1", the reverse of SerialDevicePath. A name like "ttySAC0" fails the digit
// test and keeps its path. The length limit leaves at most 7 digits, which std::stoul can hold.
std::string PortName(const std::string& kernelName, const std::string& device) {
  if (kernelName.rfind("ttyS", 0) == 0 && AllDigits(kernelName.substr(4)) &&
      kernelName.size() < 12) {
    return "COM" + std::to_string(std::stoul(kernelName.substr(4)) + 1);
  }
  return device;
}

// The by-id links of `dev`/serial/by-id and the device each resolves to; dangling ones are
// left out.
std::vector<std::pair<std::string, std::string>> ByIdLinks(const fs::path& dev) {
  std::vector<std::pair<std::string, std::string>> links;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
    std::error_code targetError;
    fs::path target = fs::canonical(entry.path(), targetError);
    if (!targetError) links.emplace_back(entry.path().string(), target.string());
  }
  std::sort(links.begin(), links.end());
  return links;
}

void AddByIdLink(SerialPortInfo& port,
                 const std::vector<std::pair<std::string, std::string>>& links) {
  std::error_code ec;
  // Both sides are resolved paths, so they compare equal even when port.device is itself a link.
  // The links come sorted, so the first in text order wins when several lead to one device.
  fs::path device = fs::canonical(port.device, ec);
  if (ec) return;
  for (const auto& [link, target] : links) {
    if (target == device.string()) {
      port.byId = link;
      return;
    }
  }
}

// A fake tree (or a system without udev): the sysfs attributes as files.
std::vector<SerialPortInfo> PortsFromSysfs(const SerialDeviceRoots& roots) {
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  const fs::path ttyClass = fs::path(roots.sys) / "class" / "tty";
  const fs::path dev(roots.dev);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ttyClass, ec)) {
    std::string name = entry.path().filename().string();
    if (!fs::exists(entry.path() / "device", ec)) continue;
    // 8250-type drivers register every possible port; type 0 means no UART was found.
    if (name.rfind("ttyS", 0) == 0 && fs::exists(entry.path() / "type", ec) &&
        ReadFirstLine(entry.path() / "type") == "0") {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), PortOrder);
  // Stops the climb below at the top of the given tree, so that a fake tree inside a real folder
  // is not searched beyond its own root.
  const fs::path sysRoot = fs::canonical(roots.sys, ec);
  for (const std::string& name : names) {
    SerialPortInfo port;
    port.device = (dev / name).string();
    if (!fs::exists(port.device, ec)) continue;  // gone, or never given a node
    port.name = PortName(name, port.device);
    std::error_code deviceError;
    fs::path dir = fs::canonical(ttyClass / name / "device", deviceError);
    for (; !deviceError && !dir.empty() && dir != dir.root_path() && dir != sysRoot;
         dir = dir.parent_path()) {
      if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
        port.usb = true;
        port.vendorId = ReadFirstLine(dir / "idVendor");
        port.productId = ReadFirstLine(dir / "idProduct");
        // These three are optional on a USB device; a missing file leaves the field empty.
        port.manufacturer = ReadFirstLine(dir / "manufacturer");
        port.product = ReadFirstLine(dir / "product");
        port.serialNumber = ReadFirstLine(dir / "serial");
        break;
      }
    }
    ports.push_back(port);
  }
  return ports;
}

// libudev returns null for an attribute the device lacks, which becomes an empty string here. The
// value belongs to the device object, so it is copied before that is released.
std::string Attribute(udev_device* device, const char* name) {
  const char* value = ::udev_device_get_sysattr_value(device, name);
  std::string text = value ? value : "";
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The system's device manager. Nothing when it cannot be asked.
std::optional<std::vector<SerialPortInfo>> PortsFromUdev() {
  udev* context = ::udev_new();
  if (!context) return std::nullopt;
  udev_enumerate* list = ::udev_enumerate_new(context);
  if (!list || ::udev_enumerate_add_match_subsystem(list, "tty") < 0 ||
      ::udev_enumerate_scan_devices(list) < 0) {
    if (list) ::udev_enumerate_unref(list);
    ::udev_unref(context);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, SerialPortInfo>> found;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(list)) {
    udev_device* device =
        ::udev_device_new_from_syspath(context, ::udev_list_entry_get_name(entry));
    // A device can vanish between the scan and this call; it is then simply left out.
    if (!device) continue;
    const char* sysname = ::udev_device_get_sysname(device);
    const char* node = ::udev_device_get_devnode(device);
    // Virtual terminals and pseudo-terminals have no hardware above them.
    udev_device* hardware = ::udev_device_get_parent(device);
    std::string name = sysname ? sysname : "";
    bool keep = node && hardware;
    if (keep && name.rfind("ttyS", 0) == 0 && Attribute(device, "type") == "0") keep = false;
    struct stat st {};
    if (keep && ::stat(node, &st) != 0) keep = false;  // the node is gone
    if (keep) {
      SerialPortInfo port;
      port.device = node;
      port.name = PortName(name, port.device);
      // Like `hardware`, this parent is borrowed from `device` and must not be released itself.
      // Both become invalid at the unref of `device` below, by which time the fields have been
      // copied.
      udev_device* usb =
          ::udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
      if (usb) {
        port.usb = true;
        port.vendorId = Attribute(usb, "idVendor");
        port.productId = Attribute(usb, "idProduct");
        port.manufacturer = Attribute(usb, "manufacturer");
        port.product = Attribute(usb, "product");
        port.serialNumber = Attribute(usb, "serial");
      }
      udev_list_entry* link = nullptr;
      udev_list_entry_foreach(link, ::udev_device_get_devlinks_list_entry(device)) {
        std::string path = ::udev_list_entry_get_name(link);
        if (path.rfind("/dev/serial/by-id/", 0) == 0) port.byId = path;
      }
      // The kernel name is kept beside the port for the sort, because port.name may already read
      // "COM1", which PortOrder does not rank as a ttyS.
      found.emplace_back(name, port);
    }
    ::udev_device_unref(device);
  }
  ::udev_enumerate_unref(list);
  ::udev_unref(context);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return PortOrder(a.first, b.first); });
  std::vector<SerialPortInfo> ports;
  for (auto& [name, port] : found) ports.push_back(std::move(port));
  return ports;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPortInfo(const SerialDeviceRoots& roots) {
  // Compared as plain text, so even "/sys/" with a trailing slash counts as another root and is
  // read as files.
  const bool system = roots.sys == "/sys" && roots.dev == "/dev";
  std::optional<std::vector<SerialPortInfo>> ports;
  if (system) ports = PortsFromUdev();
  if (!ports) ports = PortsFromSysfs(roots);
  // Without a running device manager there are no devlinks; the links themselves still say.
  const auto links = ByIdLinks(roots.dev);
  for (SerialPortInfo& port : *ports) {
    if (port.byId.empty()) AddByIdLink(port, links);
  }
  return *ports;
}

// Only composes text; nothing is run or written. A rule by USB ids still fits after the adapter
// gets another ttyUSB number, but it covers every adapter with the same ids. The kernel name is
// used when either id is missing. ATTRS also looks at the parents of the tty, where the ids are.
std::string ModemManagerAdvice(const std::string& kernelName, const std::string& vendorId,
                               const std::string& productId) {
  std::string match =
      !vendorId.empty() && !productId.empty()
          ? "ATTRS{idVendor}==\"" + vendorId + "\", ATTRS{idProduct}==\"" + productId + "\""
          : "KERNEL==\"" + kernelName + "\"";
  return std::string("To make ModemManager leave this port alone, put this line into ") +
         kUdevRuleFile + ":\n    " + match +
         ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
         "then run \"sudo udevadm control --reload-rules && sudo udevadm trigger\" and "
         "\"sudo systemctl restart ModemManager\". Or stop it for the time of the update: "
         "\"sudo systemctl stop ModemManager\".";
}

// Checks for the running program first, then for hardware behind the port, and returns an empty
// string as soon as either is missing. A port that does not exist has no kernel name and so gives
// no warning.
std::string SerialPortWarning(const std::string& portName) {
  if (!ProcessRunning(kProbingProgram)) return {};
  std::string device = SerialDevicePath(portName);
  std::string kernel = KernelName(device);
  std::error_code ec;
  // Only ports with hardware behind them are probed; pseudo-terminals are not.
  if (kernel.empty() || !fs::exists(fs::path("/sys/class/tty") / kernel / "device", ec)) return {};
  auto [vendor, product] = UsbIds(kernel);
  return "ModemManager is running. It probes serial ports with AT commands of its own, which "
         "can disturb the update on " +
         device + ".\n" + ModemManagerAdvice(kernel, vendor, product);
}

}  // namespace tovrel::platform
