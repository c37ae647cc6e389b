/*
 * Checks that a named lock shuts out other threads, counts its owner's repeated locks, and reports
 * a folder it cannot use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "threads/NamedMutex.h"

namespace tovrel {
namespace {

using test::TempDir;
using test::WaitUntil;

// How long another thread is given to take a lock that it must not get.
constexpr auto kExcludedFor = std::chrono::milliseconds(200);

TEST(NamedMutex, ExcludesOtherThreadsOfTheProcessAndLetsTheOwnerLockAgain) {
  TempDir dir;
  NamedMutex mutex("TovrelTestNamedMutex", dir.path());
  ASSERT_TRUE(mutex.IsValid());
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock()) << "the owner may lock again";

  std::atomic<bool> taken{false};
  std::thread other([&] {
    // Expected to block until the main thread has unlocked as often as it locked.
    mutex.Lock();
    taken = true;
    mutex.Unlock();
  });
  // Here a wait that times out is the wanted result, so it costs the full 200 ms.
  EXPECT_FALSE(WaitUntil([&] { return taken.load(); }, kExcludedFor)) << "taken while held";
  ASSERT_TRUE(mutex.Unlock());
  // Two locks less one unlock leave one still held.
  EXPECT_FALSE(WaitUntil([&] { return taken.load(); }, kExcludedFor)) << "held once more";
  ASSERT_TRUE(mutex.Unlock());
  EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
  other.join();
}

TEST(NamedMutex, ALockThatCannotBeOpenedSaysWhyAndLocksNothing) {
  TempDir dir;
  // This subfolder is never created, so opening the lock must fail.
  NamedMutex mutex("TovrelTestNamedMutex", dir.File("missing"));
  EXPECT_FALSE(mutex.IsValid());
  EXPECT_NE(mutex.Problem().find(dir.File("missing")), std::string::npos) << mutex.Problem();
  EXPECT_FALSE(mutex.Lock());
  EXPECT_FALSE(mutex.Unlock());
}

}  // namespace
}  // namespace tovrel
