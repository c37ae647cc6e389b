#pragma once
// The command line's entry point and the pieces its commands share.

#include <string>

#include "cli/Outcome.h"

namespace tovrel::cli {

// Parses the command line and runs the command; returns the exit status.
int Main(int argc, char** argv);

// Options that come before the command.
struct GlobalOptions {
  std::string iniPath;  // --ini FILE: the program INI to use instead of tovrel.ini
};

}  // namespace tovrel::cli
