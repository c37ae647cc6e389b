// The event queue on Qt's loop: posts from other threads run on the user-interface thread in
// their order, and timers repeat, restart with a new task and stop themselves.
#include <gtest/gtest.h>

#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "gui/QtEventQueue.h"

namespace tovrel::gui {
namespace {

TEST(QtEventQueue, PostsFromOtherThreadsRunOnTheUiThreadInTheirOrder) {
  QtEventQueue queue;
  std::vector<int> order[2];
  std::atomic<int> offThread{0};
  QThread* ui = QThread::currentThread();
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        queue.Post([&, t, i] {
          if (QThread::currentThread() != ui) ++offThread;
          order[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order[0].size() + order[1].size() == 400; }, 10000));
  EXPECT_EQ(offThread.load(), 0);
  for (const auto& o : order) {
    ASSERT_EQ(o.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(o[static_cast<std::size_t>(i)], i);
  }
}

TEST(QtEventQueue, TimersRepeatRestartWithTheirNewTaskAndStopFromTheirOwnTask) {
  QtEventQueue queue;
  const auto id = queue.NewTimerId();
  const auto other = queue.NewTimerId();
  EXPECT_NE(id, other);
  int first = 0, second = 0;
  queue.StartTimer(id, 5, [&] { ++first; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return first >= 3; }, 10000)) << "the timer repeats";
  // Restarting from its own task replaces the task; the new one stops the timer.
  queue.StartTimer(id, 5, [&] {
    if (++second == 2) queue.StopTimer(id);
  });
  const int before = first;
  ASSERT_TRUE(QTest::qWaitFor([&] { return second == 2; }, 10000));
  QTest::qWait(50);
  EXPECT_EQ(first, before);
  EXPECT_EQ(second, 2) << "a stopped timer does not fire";
  // Stopping a timer that never ran does nothing.
  queue.StopTimer(other);
  const std::uint64_t t0 = queue.NowMs();
  QTest::qWait(20);
  EXPECT_GT(queue.NowMs(), t0) << "the clock moves on";
}

}  // namespace
}  // namespace tovrel::gui
