#pragma once
// An EventQueue whose clock only moves when told to, for tests of pages and front-ends: a
// 20-second timer fires in microseconds. The thread that calls RunPending, Advance or RunUntil
// acts as the user-interface thread; Post and NowMs may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "session/EventQueue.h"

namespace tovrel {

class ManualEventQueue : public EventQueue {
 public:
  // The clock starts at `startMs`.
  explicit ManualEventQueue(std::uint64_t startMs = 0);

  void Post(Task task) override;
  TimerId NewTimerId() override;
  void StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) override;
  void StopTimer(TimerId id) override;
  std::uint64_t NowMs() const override;

  // Runs posted tasks, including those they post, until none is left. Returns how many ran.
  std::size_t RunPending();

  // Moves the clock forward by `ms`. Each timer that falls due on the way fires in order of its
  // due time, with the clock set to that time, and the posted tasks run after each; the clock
  // then stands at the end and the posted tasks run once more.
  void Advance(std::uint64_t ms);

  // Runs posted tasks as they arrive from other threads until `done` holds, for at most
  // `timeout` of real time; the clock does not move. Returns whether `done` holds.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Inspection for tests.
  bool TimerRunning(TimerId id) const;
  // The period of a running timer, or nothing.
  std::optional<std::uint32_t> TimerPeriod(TimerId id) const;
  // When a running timer fires next, on NowMs's clock, or nothing.
  std::optional<std::uint64_t> TimerDue(TimerId id) const;
  std::size_t PendingCount() const;

 private:
  struct Timer {
    std::uint64_t periodMs = 1;
    std::uint64_t dueMs = 0;
    std::uint64_t order = 0;  // breaks ties between timers due at the same moment
    std::shared_ptr<Task> task;
  };
  // Takes the next posted task, or an empty task when there is none.
  Task TakePosted();

  mutable std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<Task> posted_;
  std::map<TimerId, Timer> timers_;
  std::uint64_t nowMs_;
  std::uint64_t nextOrder_ = 0;
  TimerId nextId_ = 1;
};

}  // namespace tovrel
