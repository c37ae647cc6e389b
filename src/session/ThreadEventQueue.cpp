/*
 * Runs posted tasks and timers in one blocking loop; Run, RunUntil and RunFor differ only in the
 * condition and deadline they hand to it. Each pass picks a single due timer or posted task under
 * the mutex and calls it with the mutex released, so it may use the queue itself. Post, StartTimer
 * and Quit wake a sleeping loop so that it looks at the shared state again.
 */
#include "session/ThreadEventQueue.h"

#include <algorithm>

namespace tovrel {

void ThreadEventQueue::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(task));
  }
  wake_.notify_all();
}

EventQueue::TimerId ThreadEventQueue::NewTimerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextId_++;
}

void ThreadEventQueue::StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Timer& timer = timers_[id];
    // A period of 0 would be due on every pass and, as timers go first, would keep posted tasks
    // from running.
    timer.period = std::chrono::milliseconds(std::max<std::uint32_t>(periodMs, 1));
    timer.due = Clock::now() + timer.period;
    timer.task = std::make_shared<Task>(std::move(onTimer));
  }
  // The new timer may be due before the moment the loop is sleeping until.
  wake_.notify_all();
}

// No wake is needed: at worst the loop wakes at the old due time, finds nothing and sleeps again.
void ThreadEventQueue::StopTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(id);
}

std::uint64_t ThreadEventQueue::NowMs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

void ThreadEventQueue::Run() { Loop(nullptr, std::nullopt); }

bool ThreadEventQueue::RunUntil(const std::function<bool()>& done) {
  return Loop(&done, std::nullopt);
}

bool ThreadEventQueue::RunUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  if (Loop(&done, Clock::now() + timeout)) return true;
  // The condition may have come true after the loop's last check, so it is asked once more after a
  // timeout or Quit.
  return done();
}

void ThreadEventQueue::RunFor(std::chrono::milliseconds duration) {
  Loop(nullptr, Clock::now() + duration);
}

void ThreadEventQueue::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

bool ThreadEventQueue::QuitRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

bool ThreadEventQueue::Loop(const std::function<bool()>* done,
                            std::optional<Clock::time_point> deadline) {
  for (;;) {
    // `done` may look at anything, this queue included, so it runs without the lock.
    if (done && (*done)()) return true;
    std::shared_ptr<Task> timerTask;
    Task postedTask;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (quit_) return false;
        const auto now = Clock::now();
        // Checked ahead of the work, so a steady stream of tasks cannot hold the loop past its
        // deadline; a task already running is not interrupted.
        if (deadline && now >= *deadline) return false;
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](auto& a, auto& b) { return a.second.due < b.second.due; });
        if (next != timers_.end() && next->second.due <= now) {
          Timer& timer = next->second;
          // A loop that fell behind skips the runs it missed instead of firing in a burst.
          timer.due += timer.period;
          // With a period of 100 ms, a timer due at 1000 and reached at 1050 is next due at 1100.
          // Reached at 1250, 1100 is past too, so it is next due at 1350.
          if (timer.due <= now) timer.due = now + timer.period;
          timerTask = timer.task;
          break;
        }
        if (!posted_.empty()) {
          postedTask = std::move(posted_.front());
          posted_.pop_front();
          break;
        }
        // Sleeps until the deadline or the next timer, whichever is earlier. Waking too soon does
        // no harm, since the inner loop examines everything again.
        std::optional<Clock::time_point> wakeAt = deadline;
        if (next != timers_.end() && (!wakeAt || next->second.due < *wakeAt)) {
          wakeAt = next->second.due;
        }
        if (wakeAt) {
          wake_.wait_until(lock, *wakeAt);
        } else {
          wake_.wait(lock);
        }
      }
    }
    // An empty posted task runs nothing, but it still brings the loop round to check `done`.
    if (timerTask) {
      (*timerTask)();
    } else if (postedTask) {
      postedTask();
    }
  }
}

}  // namespace tovrel
