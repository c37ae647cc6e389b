/*
 * Starts a program with posix_spawn, feeds its input and collects its output in one poll loop,
 * then reaps it and returns its exit status. The loop watches the child's pidfd, the output pipe
 * and the input socket together, so a full buffer on one side does not stall the other. Normally
 * the pidfd ends the loop; when the time runs out first, the child is killed. Once the child has
 * started, every return path reaps it, so no zombie stays behind, and the Fd objects close the
 * descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"
#include "platform/PosixCalls.h"
#include "platform/RunProgram.h"
#include "platform/SystemError.h"

extern char** environ;

namespace tovrel::platform {
namespace {

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Also called before scope exit, where the close itself is the message: it gives the child its
  // end of input. Setting fd_ to -1 makes a repeated call harmless.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Folds a waitpid status into one number as shells do: exit(3) gives 3, an end by SIGKILL (9)
// gives 128 + 9 = 137.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Blocks until the child has ended, so callers either have seen its end or kill it first.
int Reap(pid_t pid) {
  int raw = 0;
  pid_t got = RetryOnInterrupt([&] { return ::waitpid(pid, &raw, 0); });
  return got == pid ? StatusOf(raw) : -1;
}

}  // namespace

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                              int timeoutMs) {
  using Out = Result<ProgramRun>;
  if (argv.empty() || argv[0].empty()) return Out::Error("cannot run a program: none given");
  const std::string& program = argv[0];

  // Standard input is a socket, so that writing to a program that has stopped reading fails
  // with an error instead of raising SIGPIPE.
  int stdinPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdinPair) != 0) {
    return LastError("cannot run " + program);
  }
  Fd inParent(stdinPair[0]), inChild(stdinPair[1]);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return LastError("cannot run " + program);
  Fd outParent(output[0]), outChild(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The copies made by dup2 lose close-on-exec, so they survive into the program as 0, 1 and 2
  // while the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, inChild.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outChild.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, outChild.Get(), 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed. The others are reset because ignored
  // signals, like the blocked mask, would otherwise be inherited across exec.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn wants char* and not const char*, so the pointers go into a copy, which must stay
  // unchanged until the spawn is done.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ)
          : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copies of the child's ends: with them open, the output would never
  // reach its end and a send to a program that closed its input would not fail.
  inChild.Reset();
  outChild.Reset();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Out::Error("cannot run " + program + ": " + ErrorText(rc));

  // A descriptor that becomes readable when the child ends, so the wait needs no polling. (The
  // system call directly: the C library's declaration is not usable from C++ everywhere.)
  Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (watch.Get() < 0) {
    Status error = LastError("cannot watch " + program);
    ::kill(pid, SIGKILL);
    Reap(pid);
    return error;
  }
  ::fcntl(inParent.Get(), F_SETFL, ::fcntl(inParent.Get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(outParent.Get(), F_SETFL, ::fcntl(outParent.Get(), F_GETFL) | O_NONBLOCK);

  ProgramRun run;
  std::size_t written = 0;
  if (input.empty()) inParent.Reset();
  const std::uint64_t start = TickMs();
  bool ended = false;
  // Waits for the program's end, not for the end of its output: a mail program may leave a
  // delivery process behind that still holds the output open.
  while (!ended) {
    int remaining = -1;
    if (timeoutMs >= 0) {
      std::uint64_t elapsed = TickMs() - start;
      if (elapsed >= static_cast<std::uint64_t>(timeoutMs)) break;
      remaining = timeoutMs - static_cast<int>(elapsed);
    }
    // poll ignores an entry with a negative descriptor and clears its revents, so a stream that
    // was Reset drops out of the loop.
    pollfd fds[3] = {
        {watch.Get(), POLLIN, 0}, {outParent.Get(), POLLIN, 0}, {inParent.Get(), POLLOUT, 0}};
    int n = ::poll(fds, 3, remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char buffer[1024];
      ssize_t got =
          RetryOnInterrupt([&] { return ::read(outParent.Get(), buffer, sizeof buffer); });
      if (got > 0) {
        // With 4000 bytes kept and 1024 read, 96 are appended. After that keep is 0, but reading
        // goes on so that the program does not block on a full pipe.
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got),
                                                 kProgramOutputKept - run.output.size());
        run.output.append(buffer, keep);
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        outParent.Reset();
      }
    }
    if (fds[2].revents != 0) {
      ssize_t sent = ::send(inParent.Get(), input.data() + written, input.size() - written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A program that stopped reading gets no more; its exit status tells the outcome.
      if ((sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          written == input.size()) {
        inParent.Reset();
      }
    }
    if (fds[0].revents != 0) ended = true;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    Reap(pid);
    // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
    return Out::Error(program + " did not end within " + std::to_string((timeoutMs + 999) / 1000) +
                      " s and was stopped");
  }
  // What it wrote just before it ended.
  if (outParent.Get() >= 0) {
    char buffer[1024];
    ssize_t got;
    // The pipe is non-blocking, so an empty one ends this loop even while a process left behind
    // holds it open.
    while (run.output.size() < kProgramOutputKept && (got = RetryOnInterrupt([&] {
                                                        return ::read(outParent.Get(), buffer,
                                                                      sizeof buffer);
                                                      })) > 0) {
      run.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                      kProgramOutputKept - run.output.size()));
    }
  }
  run.exitStatus = Reap(pid);
  return run;
}

}  // namespace tovrel::platform
