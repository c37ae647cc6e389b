/*
 * Exercises reading whole files, replacing them atomically, creating folders and testing whether a
 * folder is writable, all on a real file system. Most tests set up a temporary folder with plain
 * calls, run one operation, and then compare contents, modes and the folder's listing. The listing
 * matters because a replacement goes through a temporary file beside the target, which must be
 * gone afterwards whether the write succeeded or failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// Runs the mkfifo command and waits up to ten seconds for it. A failed ASSERT here leaves only
// this helper; the calling test is marked as failed but goes on.
void MakeFifo(const std::string& path) {
  auto p = StartProcess({{"mkfifo", path}, "", "", {}, ""});
  ASSERT_TRUE(p.ok()) << p.message();
  ASSERT_EQ((*p)->Wait(10000), 0);
}

// Sorted because a directory iterator gives its entries in no particular order, and the tests
// compare whole lists.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows a symbolic link, so the mode is that of the link's target.
fs::perms Mode(const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(ReadWholeFile, DistinguishesMissingFromUnreadable) {
  TempDir dir;
  // The length of 5 keeps the zero byte; that byte and the line ending must come back unchanged.
  WriteFileText(dir.File("plain"), std::string("a\0b\r\n", 5));
  MakeFifo(dir.File("fifo"));
  fs::create_directory(dir.File("folder"));

  auto plain = ReadWholeFile(dir.File("plain"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->value(), std::string("a\0b\r\n", 5));

  // The second path runs through a regular file as if it were a folder. Both count as missing,
  // which is success without a value, so that callers can tell an absent file from one they could
  // not read.
  for (const std::string& missing : {dir.File("absent"), dir.File("plain/below")}) {
    auto r = ReadWholeFile(missing);
    ASSERT_TRUE(r.ok()) << missing << ": " << r.message();
    EXPECT_FALSE(r->has_value()) << missing;
  }
  // A FIFO must not block the read, and neither it nor a folder is a settings file.
  for (const std::string& unreadable : {dir.File("fifo"), dir.File("folder")}) {
    auto r = ReadWholeFile(unreadable);
    EXPECT_FALSE(r.ok()) << unreadable;
    EXPECT_NE(r.message().find(unreadable), std::string::npos) << r.message();
  }
}

TEST(ReplaceFileAtomically, WritesNewFilePrivateAndKeepsAnOldFilesMode) {
  TempDir dir;
  const std::string fresh = dir.File("fresh.ini");
  ASSERT_TRUE(ReplaceFileAtomically(fresh, "one").ok());
  EXPECT_EQ(ReadFileText(fresh), "one");
  EXPECT_EQ(Mode(fresh), fs::perms::owner_read | fs::perms::owner_write);

  const std::string shared = dir.File("shared.ini");
  // The old text is longer than the new one, so an overwrite in place without truncation would
  // leave a tail behind.
  WriteFileText(shared, "old contents that are longer");
  // The group's read permission sets this mode apart from the private one given to new files, so
  // the check below shows that the old mode was carried over.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ReplaceFileAtomically(shared, "new").ok());
  EXPECT_EQ(ReadFileText(shared), "new");
  EXPECT_EQ(Mode(shared), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"fresh.ini", "shared.ini"}));
}

TEST(ReplaceFileAtomically, ReplacesTheTargetOfASymbolicLink) {
  TempDir dir;
  fs::create_directory(dir.File("real"));
  WriteFileText(dir.File("real/settings.ini"), "old");
  fs::create_symlink(dir.File("real/settings.ini"), dir.File("link.ini"));
  ASSERT_TRUE(ReplaceFileAtomically(dir.File("link.ini"), "new").ok());
  // Renaming over the link's own path would have put a regular file in its place and left the real
  // file old.
  EXPECT_TRUE(fs::is_symlink(dir.File("link.ini")));
  EXPECT_EQ(ReadFileText(dir.File("real/settings.ini")), "new");
}

TEST(ReplaceFileAtomically, FailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  // The rename cannot replace a folder that holds something: the write fails after the
  // temporary file was made.
  fs::create_directories(dir.File("target.ini/inside"));
  auto status = ReplaceFileAtomically(dir.File("target.ini"), "contents");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("target.ini"), std::string::npos) << status.message();
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"target.ini"}));
  EXPECT_TRUE(fs::is_directory(dir.File("target.ini/inside")));

  EXPECT_FALSE(ReplaceFileAtomically(dir.File("no-such-folder/x.ini"), "x").ok());
}

TEST(ReplaceFileAtomically, RemovesTheTemporaryFilesOfAnInterruptedReplacement) {
  TempDir dir;
  const std::string path = dir.File("x.ini");
  WriteFileText(path, "old");
  // Left by writers killed before their rename.
  const std::vector<std::string> leftovers = {".x.ini.Ab12Cd", ".x.ini.000000"};
  // Not temporary files of this file, or not files this write may remove.
  std::vector<std::string> others = {".x.ini.bak",    ".x.ini.Ab12C-", "x.ini.Ab12Cd",
                                     ".y.ini.Ab12Cd", ".x.ini.Dir123", ".x.ini.LnK123",
                                     "target"};
  // A leftover is a regular file named with a dot, the target's name, another dot and six letters
  // or digits. The others each miss a point: "bak" is too short, "Ab12C-" holds a dash, one lacks
  // the leading dot, one belongs to y.ini, and two have a fitting name but are a folder and a
  // link.
  for (const auto& name : leftovers) WriteFileText(dir.File(name), "half");
  for (const auto& name :
       {".x.ini.bak", ".x.ini.Ab12C-", "x.ini.Ab12Cd", ".y.ini.Ab12Cd", "target"})
    WriteFileText(dir.File(name), "keep");
  fs::create_directory(dir.File(".x.ini.Dir123"));
  fs::create_symlink(dir.File("target"), dir.File(".x.ini.LnK123"));

  ASSERT_TRUE(ReplaceFileAtomically(path, "new").ok());
  EXPECT_EQ(ReadFileText(path), "new");
  // The replaced file is in the listing too, and the expected names must be sorted as
  // FolderEntries sorts its own.
  others.push_back("x.ini");
  std::sort(others.begin(), others.end());
  EXPECT_EQ(FolderEntries(dir.path()), others);
  EXPECT_EQ(ReadFileText(dir.File("target")), "keep");
}

// Each writer removes what a dead writer left: it must never take the temporary file of one
// still at work.
TEST(ReplaceFileAtomically, ConcurrentWritersAllSucceed) {
  TempDir dir;
  const std::string path = dir.File("shared.ini");
  constexpr int kWriters = 6;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        // Failures are counted atomically over all 240 replacements and checked once after the
        // joins.
        if (!ReplaceFileAtomically(path, "writer " + std::to_string(w)).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"shared.ini"}));
  // Which writer comes last is not fixed, so only the common prefix is checked; rfind with
  // position 0 tests just the start.
  EXPECT_EQ(ReadFileText(path).rfind("writer ", 0), 0u);
}

TEST(CreateFolders, CreatesEveryMissingLevelAndAcceptsExistingOnes) {
  TempDir dir;
  const std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(CreateFolders(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(Mode(deep), fs::perms::owner_all);
  EXPECT_TRUE(CreateFolders(deep).ok());
  // A trailing slash must not be taken for one more level with an empty name.
  EXPECT_TRUE(CreateFolders(deep + "/").ok());

  WriteFileText(dir.File("file"), "x");
  // A regular file is refused both as a parent on the way and as the final folder itself.
  EXPECT_FALSE(CreateFolders(dir.File("file/sub")).ok());
  EXPECT_FALSE(CreateFolders(dir.File("file")).ok());
}

TEST(IsFolderWritable, OnlyForAnExistingFolder) {
  TempDir dir;
  WriteFileText(dir.File("file"), "x");
  EXPECT_TRUE(IsFolderWritable(dir.path()));
  EXPECT_FALSE(IsFolderWritable(dir.File("missing")));
  EXPECT_FALSE(IsFolderWritable(dir.File("file")));
}

}  // namespace
}  // namespace tovrel::platform
