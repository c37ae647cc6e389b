#pragma once
// How a command ends: its exit status, the stable `code` of the JSON result, and the message.

#include <string>

#include "updater/UpdaterError.h"

namespace tovrel::cli {

// Exit statuses, each with its code in the JSON result.
inline constexpr int kExitOk = 0;             // "ok"
inline constexpr int kExitFailure = 1;        // "line": failed at the modem or on the line
inline constexpr int kExitUsage = 2;          // "usage"
inline constexpr int kExitNoContact = 3;      // "no-contact": the modem was never reached
inline constexpr int kExitRefused = 4;        // "refused": password, product, size, busy modem
inline constexpr int kExitBadImage = 5;       // "bad-image": an image file that does not load
inline constexpr int kExitUnconfirmed = 6;    // "unconfirmed": written, the commit not confirmed
inline constexpr int kExitInterrupted = 130;  // "cancelled": SIGINT (Ctrl-C)
inline constexpr int kExitTerminated = 143;   // "cancelled": SIGTERM

// The JSON `code` of an exit status.
const char* CodeOf(int status);

struct Outcome {
  int status = kExitFailure;
  std::string message;
  bool ok() const { return status == kExitOk; }
  const char* code() const { return CodeOf(status); }
};

// The exit status of an update's result. `noContact` is the error instance that stands for
// "the modem never answered" in this run (may be null). `atCommit`: the update had reached its
// commit, so a failure other than the unconfirmed commit is the modem's refusal to take the
// update, whatever its status.
int StatusOf(const UpdaterError* result, const UpdaterError* noContact = nullptr,
             bool atCommit = false);

}  // namespace tovrel::cli
