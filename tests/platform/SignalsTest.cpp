/*
 * Checks that signals sent to this process reach a handler on a thread of the watcher. A child
 * shell sends them, the handler records signal and thread under a mutex, and the test polls the
 * count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Process.h"
#include "platform/Signals.h"

namespace tovrel::platform {
namespace {

// Sends `name` (USR1, INT, ...) to this process from a child, as a user at a terminal would.
void SignalSelf(const std::string& name) {
  auto kill =
      StartProcess({{"/bin/sh", "-c", "kill -" + name + " " + std::to_string(CurrentProcessId())},
                    "",
                    "",
                    {},
                    ""});
  ASSERT_TRUE(kill.ok()) << kill.message();
  EXPECT_EQ(kill.value()->Wait(10000), 0);
}

// The watcher's thread writes here while the test reads, so each access takes the mutex. Declared
// before the watcher in the test, it also outlives the handler's references to it.
struct Received {
  std::mutex mutex;
  std::vector<Signal> signals;
  std::vector<std::thread::id> threads;
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return signals.size();
  }
};

TEST(SignalWatcher, CallsTheHandlerOnItsOwnThreadAndFreesItsPlaceWhenDestroyed) {
  Received received;
  auto handler = [&](Signal s) {
    std::lock_guard<std::mutex> lock(received.mutex);
    received.signals.push_back(s);
    received.threads.push_back(std::this_thread::get_id());
  };
  auto watcher = WatchSignals({Signal::kUser1, Signal::kInterrupt}, handler);
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  // Refused because a watcher already exists; there is one place for the whole process.
  auto second = WatchSignals({Signal::kUser1}, handler);
  EXPECT_FALSE(second.ok());

  SignalSelf("USR1");
  // Waiting for the first signal before sending the second fixes the order that is compared below.
  ASSERT_TRUE(test::WaitUntil([&] { return received.Count() == 1; }));
  SignalSelf("INT");
  ASSERT_TRUE(test::WaitUntil([&] { return received.Count() == 2; }));
  watcher.value().reset();  // joins the watcher's thread
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.signals, (std::vector<Signal>{Signal::kUser1, Signal::kInterrupt}));
    for (const auto& id : received.threads) EXPECT_NE(id, std::this_thread::get_id());
  }

  // Succeeds only because the reset above gave the place back.
  auto again = WatchSignals({Signal::kTerminate}, handler);
  EXPECT_TRUE(again.ok()) << again.message();
}

}  // namespace
}  // namespace tovrel::platform
