#pragma once
// Runs a program to its end with text on its standard input: the local mail program.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace tovrel::platform {

struct ProgramRun {
  // The exit status (128 + the signal number when a signal ended it).
  int exitStatus = -1;
  // The start of what it wrote to its standard output and standard error, together.
  std::string output;
};

// The most of a program's output that RunProgram keeps.
inline constexpr std::size_t kProgramOutputKept = 4096;

// Runs `argv` without a shell (a program name without "/" is looked up in PATH), writes
// `input` to its standard input and closes it, and waits at most `timeoutMs` for it to end; a
// program still running then is killed. Fails with a message that names the program when it
// cannot be started or does not end in time.
Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, std::string_view input,
                              int timeoutMs);

}  // namespace tovrel::platform
