#pragma once
// Delivers process signals (Ctrl-C, termination, the user signal) to ordinary code.

#include <functional>
#include <initializer_list>
#include <memory>

#include "platform/Status.h"

namespace tovrel::platform {

enum class Signal { kInterrupt, kTerminate, kUser1 };

// While alive, the given signals no longer take their default action: each arrival calls
// `handler` on the watcher's own thread (never in signal context). One watcher per process.
class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;  // restores the previous dispositions
};

Result<std::unique_ptr<SignalWatcher>> WatchSignals(std::initializer_list<Signal> signals,
                                                    std::function<void(Signal)> handler);

// Whether standard output / standard error is a terminal.
bool StdoutIsTerminal();
bool StderrIsTerminal();
// The width in columns of the terminal on standard error, 0 when it is none or does not say.
int StderrColumns();
// This process's id.
int CurrentProcessId();

}  // namespace tovrel::platform
