#pragma once
// The user-interface thread's queue of posted tasks and repeating timers. Pages and the update
// session run every user-interface step through it, so a front-end binds its own event loop
// (Qt, the command line's loop) and tests bind a manual queue with a manual clock.

#include <cstdint>
#include <functional>

namespace tovrel {

class EventQueue {
 public:
  using Task = std::function<void()>;
  // Names one timer of this queue; allocated by NewTimerId, never 0.
  using TimerId = std::uint32_t;

  virtual ~EventQueue() = default;

  // Any thread. Runs `task` later on the user-interface thread; tasks posted by one thread run
  // in the order they were posted. Never waits for the user-interface thread.
  virtual void Post(Task task) = 0;

  // A timer id not yet handed out by this queue.
  virtual TimerId NewTimerId() = 0;

  // User-interface thread. Starts the repeating timer `id`: `onTimer` runs on the
  // user-interface thread every `periodMs` milliseconds (a period of 0 counts as 1) until
  // StopTimer. Starting a running timer restarts it: the next run is `periodMs` from now, with
  // the new task.
  virtual void StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) = 0;

  // User-interface thread. Stops timer `id`; nothing happens when it is not running. A timer may
  // stop or restart itself from its own task.
  virtual void StopTimer(TimerId id) = 0;

  // Any thread. Milliseconds on the queue's monotonic clock (arbitrary origin); timers are
  // measured on this clock.
  virtual std::uint64_t NowMs() const = 0;
};

}  // namespace tovrel
