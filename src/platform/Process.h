#pragma once
// Child processes: the simulator and the front-ends as tests and the demo run them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace tovrel::platform {

struct ProcessOptions {
  // The program and its arguments; a program name without "/" is looked up in PATH.
  std::vector<std::string> argv;
  // Files that receive standard output and standard error (created or truncated); empty:
  // inherited from this process. The same path for both gives one file with both streams.
  std::string stdoutPath, stderrPath;
  // Variables added to this process's environment, or replacing those of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; empty: this process's.
  std::string workingDir;
};

// What a finished child used: CPU seconds in user and system mode, and its peak resident
// memory in bytes.
struct ProcessUsage {
  double userSeconds = 0;
  double systemSeconds = 0;
  std::uint64_t peakMemoryBytes = 0;
};

// kStop and kContinue pause and resume the child (SIGSTOP, SIGCONT), as a hung peer would.
enum class ProcessSignal { kInterrupt, kTerminate, kUser1, kKill, kStop, kContinue };

// A running or finished child. Not copyable; use from one thread at a time, except that
// Signal and Running may be called while another thread waits.
class Process {
 public:
  // If still running: terminates the child, kills it after 2 s, and reaps it.
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // Waits up to `timeoutMs` (-1: without limit) for the child to end. Its exit status (128 +
  // the signal number when a signal ended it), or nullopt on time-out. Once ended, every call
  // returns the same status at once.
  virtual std::optional<int> Wait(int timeoutMs) = 0;
  // Sends `s`; false when the child has already ended or the signal cannot be sent.
  virtual bool Signal(ProcessSignal s) = 0;
  virtual bool Running() = 0;
  // Once the child has ended: what it used; nothing before.
  virtual std::optional<ProcessUsage> Usage() = 0;
};

// Starts `options.argv`. Fails with a message naming the program when it cannot be run
// (missing, not executable, a working folder or output file that cannot be used).
Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options);

}  // namespace tovrel::platform
