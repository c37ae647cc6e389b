#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/NamedLock.h"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WaitUntil;
using test::WriteFileText;

constexpr const char* kName = "TovrelTestLock";
// How long another thread is given to take a lock that it must not get.
constexpr auto kExcludedFor = std::chrono::milliseconds(200);

std::unique_ptr<NamedLock> Open(const std::string& folder) {
  auto lock = OpenNamedLock(kName, folder);
  EXPECT_TRUE(lock.ok()) << lock.message();
  return lock.ok() ? std::move(lock.value()) : nullptr;
}

fs::perms Mode(const std::string& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

TEST(NamedLock, ItsFileIsPrivateAndBesideWhatItGuards) {
  TempDir dir;
  ASSERT_TRUE(Open(dir.path()));
  const std::string file = NamedLockFile(kName, dir.path());
  EXPECT_EQ(file, dir.File(std::string(kName) + ".lock"));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write);

  // One of this user's that others could open is made private again.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::others_write);
  ASSERT_TRUE(Open(dir.path()));
  EXPECT_EQ(Mode(file), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(NamedLock, RefusesASymbolicLinkOrAFolderInItsPlace) {
  TempDir dir;
  const std::string file = NamedLockFile(kName, dir.path());
  // A link to a file that exists, and one to a file that it would create.
  WriteFileText(dir.File("target"), "mine");
  for (const std::string& target : {dir.File("target"), dir.File("created")}) {
    fs::remove(file);
    fs::create_symlink(target, file);
    auto lock = OpenNamedLock(kName, dir.path());
    ASSERT_FALSE(lock.ok()) << target;
    EXPECT_NE(lock.message().find(file), std::string::npos) << lock.message();
    EXPECT_NE(lock.message().find("symbolic link"), std::string::npos) << lock.message();
  }
  EXPECT_EQ(ReadFileText(dir.File("target")), "mine");
  EXPECT_FALSE(fs::exists(dir.File("created"))) << "the link was followed";

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(OpenNamedLock(kName, dir.path()).ok());
  EXPECT_FALSE(OpenNamedLock(kName, dir.File("missing")).ok());
  EXPECT_FALSE(OpenNamedLock("a/b", dir.path()).ok());
}

// flock belongs to the open file, not the thread: without care, every thread of the process
// holding the lock file open would get the lock at once.
TEST(NamedLock, ExcludesOtherThreadsThroughOneOrManyOpenings) {
  TempDir dir;
  auto mine = Open(dir.path());
  auto second = Open(dir.path());
  ASSERT_TRUE(mine && second);
  for (NamedLock* theirs : {mine.get(), second.get()}) {
    ASSERT_TRUE(mine->Lock().ok());
    std::atomic<bool> taken{false};
    std::thread other([&] {
      ASSERT_TRUE(theirs->Lock().ok());
      taken = true;
      EXPECT_TRUE(theirs->Unlock().ok());
    });
    EXPECT_FALSE(WaitUntil([&] { return taken.load(); }, kExcludedFor)) << "taken while held";
    ASSERT_TRUE(mine->Unlock().ok());
    EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
    other.join();
  }
}

TEST(NamedLock, TheOwnerMayLockAgainAndOnlyTheOwnerUnlocks) {
  TempDir dir;
  auto lock = Open(dir.path());
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->Unlock().ok()) << "not held";
  ASSERT_TRUE(lock->Lock().ok());
  ASSERT_TRUE(lock->Lock().ok());
  std::thread([&] { EXPECT_FALSE(lock->Unlock().ok()) << "another thread's"; }).join();
  EXPECT_TRUE(lock->Unlock().ok());
  std::atomic<bool> taken{false};
  std::thread other([&] {
    EXPECT_TRUE(lock->Lock().ok());
    taken = true;
    EXPECT_TRUE(lock->Unlock().ok());
  });
  EXPECT_FALSE(WaitUntil([&] { return taken.load(); }, kExcludedFor)) << "one Lock still held";
  EXPECT_TRUE(lock->Unlock().ok());
  EXPECT_TRUE(WaitUntil([&] { return taken.load(); }));
  other.join();
}

// A bounded wait gives up while another thread holds the lock, and gets it once it is free;
// the holder's note (this process) is in the file only while the lock is held.
TEST(NamedLock, ABoundedWaitGivesUpWhileHeldAndTheHolderIsNamed) {
  TempDir dir;
  auto mine = Open(dir.path());
  auto theirs = Open(dir.path());
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(theirs->HolderNote(), "") << "no holder yet";
  ASSERT_TRUE(mine->Lock().ok());
  const std::string note = theirs->HolderNote();
  EXPECT_EQ(note.rfind("pid ", 0), 0u) << note;
  EXPECT_NE(note.find("tovrel_"), std::string::npos) << "names the program: " << note;
  std::thread([&] {
    auto held = theirs->LockWithin(kExcludedFor);
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_FALSE(*held) << "granted while held";
  }).join();
  ASSERT_TRUE(mine->Unlock().ok());
  EXPECT_EQ(theirs->HolderNote(), "") << "the note outlived the hold";
  std::thread([&] {
    auto held = theirs->LockWithin(kExcludedFor);
    ASSERT_TRUE(held.ok() && *held);
    EXPECT_TRUE(theirs->Unlock().ok());
  }).join();
}

}  // namespace
}  // namespace tovrel::platform
