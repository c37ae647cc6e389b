/*
 * Starts a program with posix_spawn and hands back an object that follows it to its end.
 * StartProcess prepares the output files, working folder, signal state, environment and arguments
 * beforehand, since no code of this program runs in the child. The object's own thread then
 * records exit status and usage when the child ends, and callers read that record or wait for it.
 * One mutex guards both the record and the reaping.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Process.h"
#include "platform/SystemError.h"

extern char** environ;

namespace tovrel::platform {
namespace {

constexpr int kTerminateGraceMs = 2000;

int Number(ProcessSignal s) {
  switch (s) {
    case ProcessSignal::kInterrupt:
      return SIGINT;
    case ProcessSignal::kTerminate:
      return SIGTERM;
    case ProcessSignal::kUser1:
      return SIGUSR1;
    case ProcessSignal::kKill:
      return SIGKILL;
    case ProcessSignal::kStop:
      return SIGSTOP;
    case ProcessSignal::kContinue:
      return SIGCONT;
  }
  return SIGTERM;
}

// A child watched by a thread of its own: the thread waits for the child to end without
// reaping it, then reaps it under the lock, so that Signal never reaches a recycled pid.
class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {
    watcher_ = std::thread([this] { Watch(); });
  }

  ~PosixProcess() override {
    if (Running()) {
      Signal(ProcessSignal::kTerminate);
      Signal(ProcessSignal::kContinue);  // a stopped child takes the SIGTERM only once it runs
      if (!Wait(kTerminateGraceMs)) {
        Signal(ProcessSignal::kKill);
        Wait(-1);
      }
    }
    // The thread uses the members until its last notification, so they must outlive it; destroying
    // a thread that was not joined would also end the program.
    watcher_.join();
  }

  int Pid() const override { return static_cast<int>(pid_); }

  std::optional<int> Wait(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs < 0) {
      // The condition is checked before sleeping, so a child that ended before this call is
      // answered at once.
      ended_.wait(lock, [this] { return exited_; });
    } else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return exited_; })) {
      return std::nullopt;
    }
    return status_;
  }

  bool Signal(ProcessSignal s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exited_) return false;
    return ::kill(pid_, Number(s)) == 0;
  }

  bool Running() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !exited_;
  }

  std::optional<ProcessUsage> Usage() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return usage_;
  }

 private:
  void Watch() {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved. The lock is not
    // held here, as this wait may last the child's whole life and Signal and Running need the lock
    // meanwhile.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int raw = 0;
      pid_t got;
      struct rusage usage {};
      do {
        got = ::wait4(pid_, &raw, 0, &usage);
      } while (got < 0 && errno == EINTR);
      if (got == pid_) {
        // Linux counts ru_maxrss in units of 1024 bytes, hence the factor.
        usage_ = ProcessUsage{static_cast<double>(usage.ru_utime.tv_sec) +
                                  static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
                              static_cast<double>(usage.ru_stime.tv_sec) +
                                  static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
                              static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u};
      }
      // A child that calls exit(3) gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
      if (got != pid_)
        status_ = -1;  // reaped elsewhere: the status is lost
      else if (WIFEXITED(raw))
        status_ = WEXITSTATUS(raw);
      else if (WIFSIGNALED(raw))
        status_ = 128 + WTERMSIG(raw);
      else
        status_ = -1;
      // Set in the same locked section as the reaping, so whoever holds the lock and finds it
      // false can still use the pid.
      exited_ = true;
    }
    ended_.notify_all();
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool exited_ = false;
  int status_ = -1;
  std::optional<ProcessUsage> usage_;
  std::thread watcher_;
};

// Frees the spawn attribute objects on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options) {
  using Out = Result<std::unique_ptr<Process>>;
  if (options.argv.empty() || options.argv[0].empty())
    return Out::Error("cannot run a process: no program given");
  const std::string& program = options.argv[0];

  SpawnSetup setup;
  constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, options.stdoutPath.c_str(), kOutputFlags,
                                     0644);
  }
  if (!options.stderrPath.empty()) {
    // File actions run in the order they were added, so descriptor 1 is already open on the file
    // when 2 becomes its copy. Both then share one file offset; opened twice, the streams would
    // overwrite each other.
    if (options.stderrPath == options.stdoutPath) {
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, 2, options.stderrPath.c_str(), kOutputFlags,
                                       0644);
    }
  }
  // Added after the output files, so relative output paths start from this process's folder, while
  // a relative program path with a slash in it starts from the new one.
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  }

  // The child starts with no blocked signals and every signal at its default action, whatever
  // this process ignores or handles.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::set<std::string> replaced;
  for (const auto& [name, value] : options.env) replaced.insert(name);
  std::vector<std::string> envStrings;
  // An inherited entry such as "LANG=C" is compared by the part before '=', here LANG, and left
  // out when options.env sets that name.
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (!replaced.count(entry.substr(0, entry.find('=')))) envStrings.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  // Pointers are taken only once envStrings is complete, because adding to it could move the
  // strings. The list must end in a null pointer, as must argv below.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                   argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), envp.data());
  // The error number is returned, not left in errno. It does not tell which step failed, so the
  // message names each path involved.
  if (rc != 0) {
    std::string what = "cannot run " + program;
    if (!options.workingDir.empty()) what += " in " + options.workingDir;
    if (!options.stdoutPath.empty()) what += " with output to " + options.stdoutPath;
    if (!options.stderrPath.empty() && options.stderrPath != options.stdoutPath) {
      what += " with errors to " + options.stderrPath;
    }
    return Out::Error(what + ": " + ErrorText(rc));
  }
  return std::unique_ptr<Process>(new PosixProcess(pid));
}

}  // namespace tovrel::platform
