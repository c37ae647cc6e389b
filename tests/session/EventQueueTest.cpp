/*
 * Exercises two event queues through the same operations: posting tasks, starting timers and
 * running until a condition holds. The manual queue's clock is stepped with Advance, so its timer
 * test compares exact times, while the thread queue follows real time and its timer tests only set
 * lower bounds. Tasks run inside the test thread's call to Run, RunUntil, RunFor or Advance, so
 * they can change plain local variables without a lock even when another thread posted them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session/ManualEventQueue.h"
#include "session/ThreadEventQueue.h"

namespace tovrel {
namespace {

TEST(ManualEventQueueTest, TimersFireInDueOrderWithTheClockAtTheirDueTime) {
  ManualEventQueue queue(1000);
  std::vector<std::string> trace;
  auto mark = [&](const std::string& what) {
    trace.push_back(what + "@" + std::to_string(queue.NowMs() - 1000));
  };
  const auto fast = queue.NewTimerId();
  const auto slow = queue.NewTimerId();
  const auto once = queue.NewTimerId();
  ASSERT_NE(fast, slow);
  int fastRuns = 0;
  queue.StartTimer(fast, 30, [&] {
    mark("fast");
    // A timer's task may post; the post runs before the next timer.
    queue.Post([&] { mark("post"); });
    // The third run, at 90, stops the timer from inside its own task. The post queued just before
    // still runs, so the trace has post@90 but no fast@120.
    if (++fastRuns == 3) queue.StopTimer(fast);
  });
  queue.StartTimer(slow, 50, [&] { mark("slow"); });
  queue.StartTimer(once, 40, [&] {
    mark("once");
    queue.StopTimer(once);
  });

  queue.Advance(100);
  EXPECT_EQ(trace, (std::vector<std::string>{"fast@30", "post@30", "once@40", "slow@50", "fast@60",
                                             "post@60", "fast@90", "post@90", "slow@100"}));
  EXPECT_EQ(queue.NowMs(), 1100u);
  EXPECT_FALSE(queue.TimerRunning(fast));
  EXPECT_TRUE(queue.TimerRunning(slow));

  // Restarting counts the period from now.
  queue.Advance(20);
  // The clock stands at 1120 here. The old period would have ended at 1150; the restart makes it
  // 1120 + 50 = 1170 and replaces the task as well.
  queue.StartTimer(slow, 50, [&] { mark("restarted"); });
  EXPECT_EQ(queue.TimerDue(slow), 1170u);
  trace.clear();
  queue.Advance(49);
  EXPECT_TRUE(trace.empty());
  queue.Advance(1);
  EXPECT_EQ(trace, (std::vector<std::string>{"restarted@170"}));
}

TEST(ManualEventQueueTest, RunUntilWaitsForPostsFromOtherThreads) {
  ManualEventQueue queue;
  std::atomic<int> ran{0};
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) queue.Post([&] { ++ran; });
  });
  EXPECT_TRUE(queue.RunUntil([&] { return ran == 50; }));
  poster.join();
  // Waiting for posts takes real time but leaves the manual clock at its start.
  EXPECT_EQ(queue.NowMs(), 0u);
  EXPECT_FALSE(queue.RunUntil([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(ThreadEventQueueTest, RunsPostsInOrderOnTheLoopThread) {
  ThreadEventQueue queue;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      // The index is captured by value because the loop variable has moved on, or is gone, by the
      // time the task runs.
      queue.Post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  });
  ASSERT_TRUE(queue.RunUntil([&] { return order.size() == 100; }, std::chrono::seconds(10)));
  poster.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(ThreadEventQueueTest, RepeatingTimerNeverFiresEarly) {
  ThreadEventQueue queue;
  const auto timer = queue.NewTimerId();
  const std::uint64_t start = queue.NowMs();
  std::vector<std::uint64_t> fired;
  queue.StartTimer(timer, 15, [&] {
    fired.push_back(queue.NowMs() - start);
    if (fired.size() == 3) queue.StopTimer(timer);
  });
  ASSERT_TRUE(queue.RunUntil([&] { return fired.size() == 3; }, std::chrono::seconds(10)));
  // The bounds are 15, 30 and 45 ms after the start. There is no upper bound, since a busy machine
  // may run a timer late.
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_GE(fired[i], 15 * (i + 1)) << i;
  // Stopped: nothing more within a further period or two.
  queue.RunFor(std::chrono::milliseconds(40));
  EXPECT_EQ(fired.size(), 3u);
}

TEST(ThreadEventQueueTest, QuitFromAnotherThreadEndsTheLoopForGood) {
  ThreadEventQueue queue;
  std::atomic<bool> started{false};
  // This task runs only once the loop is going, so the other thread cannot call Quit before Run
  // has begun.
  queue.Post([&] { started = true; });
  std::thread quitter([&] {
    while (!started) std::this_thread::yield();
    queue.Quit();
  });
  queue.Run();
  quitter.join();
  EXPECT_TRUE(queue.QuitRequested());
  bool ran = false;
  queue.Post([&] { ran = true; });
  // Quitting is permanent: the later post is not run, and RunUntil reports failure.
  EXPECT_FALSE(queue.RunUntil([&] { return ran; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadEventQueueTest, RunUntilGivesUpAtItsDeadline) {
  ThreadEventQueue queue;
  const auto timer = queue.NewTimerId();
  int fired = 0;
  queue.StartTimer(timer, 5, [&] { ++fired; });
  // The timer wakes the loop about every 5 ms, and those wake-ups must not push the 30 ms deadline
  // back.
  EXPECT_FALSE(queue.RunUntil([] { return false; }, std::chrono::milliseconds(30)));
  EXPECT_GE(fired, 1);
}

}  // namespace
}  // namespace tovrel
