/*
 * Exercises the encryption of small secrets under a key that lives in a folder. Opening a folder
 * finds its key file, or makes one if the caller allows it, and yields an object whose Protect
 * output can be read back by Unprotect on an opening of the same folder. The tests follow that
 * path, then damage the blob, the key file or its permissions and expect a refusal. Each test has
 * its own temporary folders, so no key passes from one to another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/DataProtection.h"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The argument true lets the key be made. A failure is recorded but does not stop the test, so
// callers must assert the returned pointer before they use it.
std::unique_ptr<DataProtection> Open(const std::string& folder) {
  auto p = OpenDataProtection(folder, true);
  EXPECT_TRUE(p.ok()) << p.message();
  return p.ok() ? std::move(p.value()) : nullptr;
}

std::string KeyPath(const TempDir& dir) { return dir.File(kDataProtectionKeyFile); }

TEST(DataProtection, RoundTripCarriesTheDescriptionAndHidesTheData) {
  TempDir dir;
  auto protection = Open(dir.path());
  ASSERT_TRUE(protection);
  // The explicit length of 10 keeps the zero byte; without it the string would end after "pa".
  const std::string secret("pa\0ss-word", 10);
  auto first = protection->Protect(secret, "Password");
  auto second = protection->Protect(secret, "Password");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second) << "every blob has its own nonce";
  EXPECT_EQ(first->find("ss-word"), std::string::npos);

  auto opened = protection->Unprotect(*first);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->data, secret);
  EXPECT_EQ(opened->description, "Password");

  // Empty data with an empty description is valid input and must come back as success, not as an
  // error.
  auto empty = protection->Protect("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(protection->Unprotect(*empty)->data, "");

  // A second opening of the same folder uses the same key.
  auto again = Open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Unprotect(*first)->data, secret);
}

TEST(DataProtection, RejectsBlobsOfAnotherKeyDamagedOrForeign) {
  TempDir mine, theirs;
  auto protection = Open(mine.path());
  auto other = Open(theirs.path());
  ASSERT_TRUE(protection && other);
  std::string blob = protection->Protect("secret", "Username").value();
  std::string flipped = blob;
  // Changing one bit leaves the length as it was, so a size check cannot be what refuses this
  // blob.
  flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 1);
  std::string flippedMagic = blob;
  flippedMagic[0] = 'X';
  // In order: a blob of another folder's key, a changed last byte, a changed first byte, one byte
  // cut off, the first 20 bytes alone, plain text that was never protected, and nothing at all.
  for (const std::string& bad : {other->Protect("secret", "Username").value(), flipped,
                                 flippedMagic, blob.substr(0, blob.size() - 1), blob.substr(0, 20),
                                 std::string("secret"), std::string()}) {
    auto r = protection->Unprotect(bad);
    EXPECT_FALSE(r.ok());
    // An error message must not repeat the plain text, even where the rejected input was that text
    // itself.
    EXPECT_EQ(r.message().find("secret"), std::string::npos) << r.message();
  }
}

TEST(DataProtection, KeyIsMadeOnlyWhenAskedAndPrivate) {
  TempDir dir;
  // Without leave to make a key, a folder that has none is an error and stays untouched.
  EXPECT_FALSE(OpenDataProtection(dir.path(), false).ok());
  EXPECT_FALSE(fs::exists(KeyPath(dir)));

  ASSERT_TRUE(Open(dir.path()));
  EXPECT_EQ(fs::file_size(KeyPath(dir)), 32u);
  EXPECT_EQ(fs::status(KeyPath(dir)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the key";
  EXPECT_TRUE(OpenDataProtection(dir.path(), false).ok());
}

TEST(DataProtection, RefusesAKeyFileOthersCanReachOrOfTheWrongShape) {
  struct Case {
    const char* what;
    std::string contents;
    fs::perms mode;
  };
  const fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  // Each row departs in one respect from the accepted shape, which is 32 bytes that only the owner
  // may read and write.
  const Case cases[] = {
      {"group may read", std::string(32, 'k'), kPrivate | fs::perms::group_read},
      {"others may read", std::string(32, 'k'), kPrivate | fs::perms::others_read},
      {"too short", std::string(31, 'k'), kPrivate},
      {"too long", std::string(33, 'k'), kPrivate},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::WriteFileText(KeyPath(dir), c.contents);
    fs::permissions(KeyPath(dir), c.mode);
    auto r = OpenDataProtection(dir.path(), true);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(test::ReadFileText(KeyPath(dir)), c.contents) << c.what << ": the file is left alone";
  }
  TempDir linked;
  // The link's target has the right size and mode, so the link itself is the one reason left to
  // refuse it.
  test::WriteFileText(linked.File("elsewhere"), std::string(32, 'k'));
  fs::permissions(linked.File("elsewhere"), kPrivate);
  fs::create_symlink(linked.File("elsewhere"), KeyPath(linked));
  EXPECT_FALSE(OpenDataProtection(linked.path(), true).ok())
      << "a symbolic link is not taken as the key";
}

TEST(DataProtection, ProcessesRacingToMakeTheKeyAgreeOnIt) {
  TempDir dir;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<DataProtection>> opened(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto p = OpenDataProtection(dir.path(), true);
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. A failed opening leaves a null pointer, which the loop after the joins reports.
      if (p.ok()) opened[static_cast<std::size_t>(i)] = std::move(p.value());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(opened[static_cast<std::size_t>(i)]) << i;
  // A blob made by the first opening can be read by the others only if they all ended up with the
  // same key.
  std::string blob = opened[0]->Protect("shared", "d").value();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_TRUE(opened[static_cast<std::size_t>(i)]->Unprotect(blob).ok()) << i;
  }
}

}  // namespace
}  // namespace tovrel::platform
