/*
 * Keeps posted tasks and periodic timers behind one mutex and runs them on the thread that drives
 * the queue, against a plain counter of milliseconds. A task is taken out of its container under
 * the lock and called after the lock is released, so it may itself post tasks or start and stop
 * timers here. Advance steps the counter from one due time to the next and drains the posted tasks
 * in between, while RunUntil waits in real time and leaves the counter alone.
 */
#include "session/ManualEventQueue.h"

#include <algorithm>

namespace tovrel {

ManualEventQueue::ManualEventQueue(std::uint64_t startMs) : nowMs_(startMs) {}

void ManualEventQueue::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(task));
  }
  posted_cv_.notify_all();
}

EventQueue::TimerId ManualEventQueue::NewTimerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextId_++;
}

void ManualEventQueue::StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id that is already running is overwritten, which restarts its period from the present
  // moment.
  Timer& timer = timers_[id];
  // With a period of 0 the due time would not move on, and Advance would fire the same timer
  // without end.
  timer.periodMs = std::max<std::uint64_t>(periodMs, 1);
  timer.dueMs = nowMs_ + timer.periodMs;
  timer.order = nextOrder_++;
  // Shared, so that a task which stops or restarts its own timer is not destroyed while it runs.
  timer.task = std::make_shared<Task>(std::move(onTimer));
}

void ManualEventQueue::StopTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(id);
}

std::uint64_t ManualEventQueue::NowMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowMs_;
}

EventQueue::Task ManualEventQueue::TakePosted() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (posted_.empty()) return Task();
  Task task = std::move(posted_.front());
  posted_.pop_front();
  return task;
}

std::size_t ManualEventQueue::RunPending() {
  std::size_t count = 0;
  while (Task task = TakePosted()) {
    task();
    ++count;
  }
  return count;
}

void ManualEventQueue::Advance(std::uint64_t ms) {
  // Tasks already waiting run at the old time, so a timer they start counts from before the move.
  RunPending();
  std::uint64_t target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = nowMs_ + ms;
  }
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // A timer due exactly at the target still fires. Timers of 20 and 30 ms started in that
        // order at 0, then Advance(60), fire at 20, 30 and 40; at 60 the 30 ms one goes first,
        // since it was rescheduled earlier.
        if (it->second.dueMs > target) continue;
        if (next == timers_.end() || it->second.dueMs < next->second.dueMs ||
            (it->second.dueMs == next->second.dueMs && it->second.order < next->second.order)) {
          next = it;
        }
      }
      if (next == timers_.end()) break;
      nowMs_ = next->second.dueMs;
      // Rescheduled before the task runs, so a StopTimer or StartTimer inside the task has the
      // last word.
      next->second.dueMs += next->second.periodMs;
      next->second.order = nextOrder_++;
      task = next->second.task;
    }
    (*task)();
    RunPending();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ = target;
  }
  RunPending();
}

bool ManualEventQueue::RunUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunPending();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // Only a post ends the wait early, so another thread that changes what `done` looks at must
    // post afterwards. On timeout the queue is drained and `done` asked one last time.
    if (!posted_cv_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) {
      lock.unlock();
      RunPending();
      return done();
    }
  }
}

bool ManualEventQueue::TimerRunning(TimerId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.count(id) != 0;
}

std::optional<std::uint32_t> ManualEventQueue::TimerPeriod(TimerId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it->second.periodMs);
}

std::optional<std::uint64_t> ManualEventQueue::TimerDue(TimerId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.dueMs;
}

std::size_t ManualEventQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_.size();
}

}  // namespace tovrel
