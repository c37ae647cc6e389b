#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "threads/ActiveObj.h"
#include "threads/Semaphore.h"

namespace tovrel {
namespace {

// A body that waits until running is cleared (woken by Stop), recording how it ended.
class Worker : public ActiveObj {
 public:
  ~Worker() override { Stop(kInfinite); }

  void Stop(unsigned waitMs) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ActiveObj::Stop(0);
    }
    cv_.notify_all();
    ActiveObj::Stop(waitMs);
  }

  std::atomic<int> entries{0};
  std::atomic<int> timedOut{0};

 protected:
  void Run() override {
    ++entries;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !IsRunning(); })) ++timedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(ActiveObjTest, StopRightAfterStartIsNotUndoneByTheNewThread) {
  Worker w;
  for (int i = 0; i < 50; ++i) {
    w.Start();
    w.Stop(0);
    ASSERT_EQ(w.Wait(5000), 0) << "iteration " << i << ": the body kept running after Stop";
  }
  EXPECT_EQ(w.timedOut.load(), 0);
}

TEST(ActiveObjTest, StartRightAfterStopRunsAFreshBody) {
  Worker w;
  w.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return w.entries.load() == 1; }));
  w.Stop(0);
  w.Start();  // the first body may still be returning
  ASSERT_TRUE(test::WaitUntil([&] { return w.entries.load() == 2; }));
  EXPECT_TRUE(w.IsRunning());
  w.Stop(ActiveObj::kInfinite);
  EXPECT_FALSE(w.IsRunning());
  EXPECT_EQ(w.timedOut.load(), 0);
}

TEST(ActiveObjTest, StartWhileRunningKeepsOneThreadAndWaitZeroReturnsAtOnce) {
  Worker w;
  w.Start();
  w.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return w.entries.load() == 1; }));
  EXPECT_EQ(w.Wait(0), 0);
  EXPECT_NE(w.Wait(20), 0);  // still running
  w.Stop(ActiveObj::kInfinite);
  EXPECT_EQ(w.entries.load(), 1);
}

// A body that keeps using its object (through IsRunning) until running is cleared, in an object
// whose owner does not stop it before destroying it.
class Poller : public ActiveObj {
 public:
  explicit Poller(std::atomic<bool>& returned) : returned_(returned) {}
  std::atomic<int> entries{0};

 protected:
  void Run() override {
    // This class's own members are gone once its destructor has run, which does not stop the
    // thread; from then on the body touches only the base part, as the base's contract allows.
    std::atomic<bool>& returned = returned_;
    ++entries;
    while (IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)IsRunning();  // still inside the object
    returned.store(true);
  }

 private:
  std::atomic<bool>& returned_;
};

TEST(ActiveObjTest, DestroyingARunningObjectWaitsForItsBody) {
  std::atomic<bool> returned{false};
  auto poller = std::make_unique<Poller>(returned);
  poller->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return poller->entries.load() == 1; }));
  poller.reset();  // a detached body would go on reading the freed object
  EXPECT_TRUE(returned.load());
}

// A body that destroys its own object (once Start has returned) cannot be waited for; its
// thread must still end without touching the object again.
class SelfDeleting : public ActiveObj {
 public:
  SelfDeleting(std::shared_future<void> started, std::promise<void>& done)
      : started_(std::move(started)), done_(done) {}

 protected:
  void Run() override {
    started_.wait();
    std::promise<void>& done = done_;
    delete this;
    done.set_value();
  }

 private:
  std::shared_future<void> started_;
  std::promise<void>& done_;
};

TEST(ActiveObjTest, ABodyMayDestroyItsOwnObject) {
  std::promise<void> started;
  std::promise<void> done;
  (new SelfDeleting(started.get_future().share(), done))->Start();
  started.set_value();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(SemaphoreTest, ReleaseStopsAtTheMaximumAndAcquireTimesOut) {
  Semaphore s(0, 3);
  EXPECT_FALSE(s.Acquire(10));
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release());
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(s.Count(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Acquire(0));
  EXPECT_FALSE(s.Acquire(0));
}

}  // namespace
}  // namespace tovrel
