#pragma once
// The command line's entry point and the pieces its commands share.

#include <string>

namespace tovrel::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnconfirmed = 6;  // every image sent, the commit never confirmed

// Parses the command line and runs the command; returns the exit status.
int Main(int argc, char** argv);

// Options that come before the command.
struct GlobalOptions {
  std::string iniPath;  // --ini FILE: the program INI to use instead of tovrel.ini
};

}  // namespace tovrel::cli
