#pragma once
// The EventQueue on Qt's event loop: each posted task waits in a queue of this object's and is
// run by one queued call to it on the user-interface thread (so that a dialog's own loop runs it
// too); timers are precise QTimers. The queue must be created on the
// user-interface thread (the one that runs QApplication::exec) and outlive everything that
// posts to it.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "session/EventQueue.h"

namespace tovrel::gui {

class QtEventQueue final : public QObject, public EventQueue {
  Q_OBJECT

 public:
  explicit QtEventQueue(QObject* parent = nullptr);
  ~QtEventQueue() override;

  // Any thread. Tasks run in the order they were posted.
  void Post(Task task) override;
  TimerId NewTimerId() override;
  void StartTimer(TimerId id, std::uint32_t periodMs, Task onTimer) override;
  void StopTimer(TimerId id) override;
  std::uint64_t NowMs() const override;

 private:
  struct Timer {
    QTimer* timer = nullptr;  // owned by this object
    std::shared_ptr<Task> task;
  };
  // Runs the oldest posted task.
  void RunPosted();

  // The handover from the posting threads: a lock of our own, so that what a task carries is
  // seen complete by the user-interface thread whatever Qt's event queue does inside.
  std::mutex mutex_;
  std::deque<Task> posted_;  // guarded by mutex_
  std::map<TimerId, Timer> timers_;
  std::atomic<TimerId> nextId_{1};
};

}  // namespace tovrel::gui
