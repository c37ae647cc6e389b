/*
 * Runs tasks and timers on Qt's event loop. Post puts a task into a deque under the lock and
 * queues one call of RunPosted, which takes out the front task and runs it. Timers sit in a map by
 * id, each with a QTimer and its current task; that map has no lock, so timers are to be started
 * and stopped on the user-interface thread.
 */
#include "gui/QtEventQueue.h"

#include <algorithm>
#include <chrono>

namespace tovrel::gui {

QtEventQueue::QtEventQueue(QObject* parent) : QObject(parent) {}

QtEventQueue::~QtEventQueue() {
  for (auto& [id, t] : timers_) t.timer->stop();
}

void QtEventQueue::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(task));
  }
  // One queued call per task; a call still queued when this object goes is dropped with it.
  QMetaObject::invokeMethod(
      this, [this] { RunPosted(); }, Qt::QueuedConnection);
}

void QtEventQueue::RunPosted() {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (posted_.empty()) return;
    task = std::move(posted_.front());
    posted_.pop_front();
  }
  // Runs with the lock released, so the task may itself call Post without a deadlock.
  task();
}

EventQueue::TimerId QtEventQueue::NewTimerId() { return nextId_++; }

void QtEventQueue::StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) {
  // The first start creates the entry; later ones reuse its QTimer, so the timeout is connected
  // only once.
  Timer& t = timers_[id];
  if (!t.timer) {
    t.timer = new QTimer(this);
    t.timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t.timer, &QTimer::timeout, this, [this, id] {
      auto it = timers_.find(id);
      if (it == timers_.end() || !it->second.task) return;
      // The task may stop or restart its own timer, which replaces the task it runs.
      std::shared_ptr<Task> task = it->second.task;
      (*task)();
    });
  }
  t.task = std::make_shared<Task>(std::move(onTimer));
  // A period of 0 becomes 1 ms, and one above 0x7FFFFFFF is cut so that the int cannot turn
  // negative.
  t.timer->start(static_cast<int>(std::clamp<std::uint32_t>(periodMs, 1, 0x7FFFFFFF)));
}

void QtEventQueue::StopTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second.timer->stop();
  // The entry stays for a restart; a timeout without a task does nothing.
  it->second.task.reset();
}

std::uint64_t QtEventQueue::NowMs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace tovrel::gui
