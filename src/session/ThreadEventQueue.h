#pragma once
// The EventQueue of a program without a toolkit (the command line): the thread that calls Run,
// RunUntil or RunFor is the user-interface thread while the call lasts, and runs the posted
// tasks and the timers there. Timers are kept on the steady clock and the loop sleeps until the
// earliest is due, so a timer fires when it is due. Every operation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "session/EventQueue.h"

namespace tovrel {

class ThreadEventQueue : public EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  ThreadEventQueue() = default;
  ThreadEventQueue(const ThreadEventQueue&) = delete;
  ThreadEventQueue& operator=(const ThreadEventQueue&) = delete;

  void Post(Task task) override;
  TimerId NewTimerId() override;
  void StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) override;
  void StopTimer(TimerId id) override;
  // Milliseconds of the steady clock.
  std::uint64_t NowMs() const override;

  // Runs tasks and timers until Quit.
  void Run();
  // Runs tasks and timers until `done` holds; `done` is checked on this thread before the first
  // task and after each task or timer, so a change made by another thread must be announced
  // with a Post (an empty task will do). Returns true when `done` held, false after Quit.
  bool RunUntil(const std::function<bool()>& done);
  // As RunUntil, but also ends, returning done(), once `timeout` has passed.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs tasks and timers for `duration`, or until Quit.
  void RunFor(std::chrono::milliseconds duration);

  // Any thread. Makes the running loop return after its current task, and every later Run,
  // RunUntil and RunFor return at once: the queue is finished.
  void Quit();
  bool QuitRequested() const;

 private:
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
    std::shared_ptr<Task> task;
  };
  // The loop behind Run, RunUntil and RunFor. Returns true when `done` held.
  bool Loop(const std::function<bool()>* done, std::optional<Clock::time_point> deadline);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  bool quit_ = false;
};

}  // namespace tovrel
