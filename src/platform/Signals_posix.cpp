/*
 * Turns asynchronous signals into ordinary calls by way of a pipe. OnSignal writes the signal's
 * number as one byte; the thread in Loop reads the bytes and calls the handler outside signal
 * context. WatchSignals sets up the pipe and the dispositions, and the watcher's destructor undoes
 * both. Terminal and process-id queries follow.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/Signals.h"
#include "platform/SystemError.h"

namespace tovrel::platform {
namespace {

std::atomic<int> g_writeFd{-1};

// Runs in signal context, so it makes only async-signal-safe calls. errno is put back because the
// interrupted code may be about to read its own.
extern "C" void OnSignal(int number) {
  int saved = errno;
  int fd = g_writeFd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

int Number(Signal s) {
  switch (s) {
    case Signal::kInterrupt:
      return SIGINT;
    case Signal::kTerminate:
      return SIGTERM;
    case Signal::kUser1:
      return SIGUSR1;
  }
  return SIGTERM;
}

class PosixSignalWatcher final : public SignalWatcher {
 public:
  PosixSignalWatcher(int readFd, int writeFd, std::vector<std::pair<int, struct sigaction>> old,
                     std::function<void(Signal)> handler)
      : readFd_(readFd), writeFd_(writeFd), old_(std::move(old)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { Loop(); });
  }

  ~PosixSignalWatcher() override {
    // Dispositions go back first, so that later signals do not enter OnSignal. The stop byte then
    // queues behind bytes already in the pipe, whose signals still reach the handler before the
    // join.
    for (auto& [number, action] : old_) ::sigaction(number, &action, nullptr);
    g_writeFd.store(-1);
    unsigned char stop = 0;
    ssize_t ignored = ::write(writeFd_, &stop, 1);
    (void)ignored;
    thread_.join();
    ::close(readFd_);
    ::close(writeFd_);
  }

 private:
  void Loop() {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(readFd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // Zero can mean stop because no signal has that number.
      if (n <= 0 || byte == 0) return;
      if (byte == SIGINT)
        handler_(Signal::kInterrupt);
      else if (byte == SIGTERM)
        handler_(Signal::kTerminate);
      else if (byte == SIGUSR1)
        handler_(Signal::kUser1);
    }
  }

  int readFd_;
  int writeFd_;
  std::vector<std::pair<int, struct sigaction>> old_;
  std::function<void(Signal)> handler_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SignalWatcher>> WatchSignals(std::initializer_list<Signal> signals,
                                                    std::function<void(Signal)> handler) {
  if (g_writeFd.load() >= 0)
    return Result<std::unique_ptr<SignalWatcher>>::Error("signals are already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastError("cannot watch signals");
  // Published before the first sigaction: a signal that arrives at once finds the pipe, and its
  // byte waits there until the thread starts.
  g_writeFd.store(fds[1]);
  std::vector<std::pair<int, struct sigaction>> old;
  for (Signal s : signals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system can, instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(Number(s), &action, &previous);
    old.emplace_back(Number(s), previous);
  }
  return std::unique_ptr<SignalWatcher>(
      new PosixSignalWatcher(fds[0], fds[1], std::move(old), std::move(handler)));
}

bool StdoutIsTerminal() { return ::isatty(1) == 1; }
bool StderrIsTerminal() { return ::isatty(2) == 1; }

int StderrColumns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace tovrel::platform
