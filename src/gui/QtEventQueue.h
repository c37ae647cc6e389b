#pragma once
// The EventQueue on Qt's event loop: posted tasks are queued calls to an object that lives on
// the user-interface thread, timers are precise QTimers. The queue must be created on the
// user-interface thread (the one that runs QApplication::exec) and outlive everything that
// posts to it.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <map>
#include <memory>

#include "session/EventQueue.h"

namespace tovrel::gui {

class QtEventQueue final : public QObject, public EventQueue {
  Q_OBJECT

 public:
  explicit QtEventQueue(QObject* parent = nullptr);
  ~QtEventQueue() override;

  // Any thread: a queued call to this object; calls posted by one thread run in their order.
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
  std::map<TimerId, Timer> timers_;
  std::atomic<TimerId> nextId_{1};
};

}  // namespace tovrel::gui
