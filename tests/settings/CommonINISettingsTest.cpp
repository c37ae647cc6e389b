/*
 * Tests the settings store on a real INI file in a temporary folder, comparing what the getters
 * return with the raw text or keys in the file. The concurrency tests start this same program
 * again as worker processes: an environment variable carries the job, and a static initialiser
 * does it and exits before main. The parent then checks exit codes and the resulting file for lost
 * writes. The credential tests vary the folder that holds the protection key, its permissions and
 * the stored values, to see when a value is sealed, dropped, or refused with a reason.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "platform/DataProtection.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "settings/Base64.h"
#include "settings/CommonINISettings.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// When this variable is set, the test program is a worker of the concurrency tests below: it
// does its job on the file and ends, before any test runs. The value is
// "<job>|<file>|<prefix>|<gate>"; the worker waits until the file <gate> exists (none when
// empty), so that the workers of a test start together. Jobs:
//   "recent": adds "<prefix>-0" .. "<prefix>-<kValuesPerWorker - 1>" to the recent IP list;
//   "setters": for i up to kSetterRounds - 1, sets "Carrier" to "<prefix>-<i>" and "Baud" to
//   i % 8.
constexpr const char* kWorkerVariable = "TOVREL_TEST_COMMON_SETTINGS_WORKER";
// Keep the total of a test's values at 25 or fewer, the recent list's limit. Ten workers add 20
// and eight add 16, so a missing value means a lost write and not an entry pushed out by newer
// ones.
constexpr int kValuesPerWorker = 2;
// The last round is i = 149, so the final values are "<prefix>-149" and 149 % 8 = 5.
constexpr int kSetterRounds = 150;

// Returns only in a normal test run, where the variable is not set. A worker always leaves through
// _Exit: 0 when the job is done, 2 for a wrong number of fields, 3 when the gate does not appear
// and 4 for an unknown job. The parent expects 0, so the other codes tell which step failed.
int RunWorkerIfAsked() {
  const char* job = std::getenv(kWorkerVariable);
  if (!job) return 0;
  std::vector<std::string> fields;
  std::string text = job;
  // Splits at each bar and keeps empty fields. "recent|/tmp/a.ini|worker0|" gives four fields, the
  // last one empty, which means no gate. A bar inside the path would give a fifth field and end
  // the worker with code 2.
  for (std::size_t start = 0;;) {
    auto bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (fields.size() != 4) std::_Exit(2);
  const std::string& kind = fields[0];
  const std::string& prefix = fields[2];
  const std::string& gate = fields[3];
  if (!gate.empty() && !test::WaitUntil([&] { return fs::exists(gate); })) std::_Exit(3);
  {
    // The inner block destroys the store before _Exit, which runs no destructors. The key folder
    // is empty because the jobs store no credentials.
    CommonINISettings settings(fields[1], "");
    if (kind == "recent") {
      for (int i = 0; i < kValuesPerWorker; ++i)
        settings.AddRecent(CommonINISettings::kRecentIP, fmt::format("{}-{}", prefix, i));
    } else if (kind == "setters") {
      for (int i = 0; i < kSetterRounds; ++i) {
        settings.SetCarrier(fmt::format("{}-{}", prefix, i));
        settings.SetBaud(i % 8);
      }
    } else {
      std::_Exit(4);
    }
  }
  // Ends the process while static objects are still being initialised, so main and the test runner
  // never start in a worker.
  std::_Exit(0);
}
// Its initialiser is what turns the program into a worker. The code it calls must not need static
// objects of other source files, because their order of initialisation relative to this one is not
// fixed.
[[maybe_unused]] const int kWorker = RunWorkerIfAsked();

// Starts this test program as a worker doing `job` on `file`.
std::unique_ptr<platform::Process> StartWorker(const std::string& job, const std::string& file,
                                               const std::string& prefix,
                                               const std::string& gate = "") {
  // Starts the running executable again with the job in its environment. The fields must be joined
  // in the order in which RunWorkerIfAsked reads them.
  auto p = platform::StartProcess(
      {{platform::ExecutablePath().value()},
       "",
       "",
       {{kWorkerVariable, fmt::format("{}|{}|{}|{}", job, file, prefix, gate)}},
       ""});
  EXPECT_TRUE(p.ok()) << p.message();
  // A failed start has already been recorded as a test failure; the null result lets callers stop
  // before they use the process.
  return p.ok() ? std::move(p.value()) : nullptr;
}

class CommonINISettingsTest : public ::testing::Test {
 protected:
  CommonINISettingsTest() : path_(dir_.File("Common.ini")), common_(path_, dir_.path()) {}
  void Write(const std::string& text) { WriteFileText(path_, text); }
  std::string Text() const { return ReadFileText(path_); }
  // Reads the file through a separate plain INI reader, so the getters' defaults and range rules
  // cannot hide what was written. "<absent>" tells a missing key from one stored with an empty
  // value.
  std::string Stored(const std::string& section, const std::string& key) const {
    return INISettings(path_).GetString(section, key, "<absent>");
  }

  // The order of these members matters: the path is built from the folder, and the store from
  // both. Destruction runs in reverse, so the folder goes last.
  TempDir dir_;
  std::string path_;
  CommonINISettings common_;
};

TEST_F(CommonINISettingsTest, DefaultsOfAnEmptyStore) {
  EXPECT_EQ(common_.GetInterface(), "IP");
  EXPECT_EQ(common_.GetPort(), "COM1");
  EXPECT_EQ(common_.GetBaud(), 7);
  EXPECT_EQ(common_.GetCarrier(), "");
  EXPECT_EQ(common_.GetMinOutboundPort(), 17390);
  EXPECT_EQ(common_.GetMaxOutboundPort(), 17400);
  EXPECT_EQ(common_.GetSMSTransport(), 0);
  EXPECT_EQ(common_.GetSMSTimeout(), 120);
  EXPECT_EQ(common_.GetSMTPServer(), "");
  EXPECT_EQ(common_.GetSMTPFrom(), "");
  EXPECT_EQ(common_.GetHostIP(), "");
  EXPECT_TRUE(common_.GetRecentList(CommonINISettings::kRecentIP).empty());
  auto credentials = common_.GetCredentials();
  EXPECT_EQ(credentials.username, "");
  EXPECT_EQ(credentials.password, "");
  // Reading defaults must not create the file.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CommonINISettingsTest, BaudAndTransportReadingRules) {
  // Each row holds two independent checks that share one file. Baud is accepted from 0 to 7 and
  // otherwise reads as 7, so "8" and "-1" both give 7. Transport reads as 1 for "1" and as 0 for
  // the other values, including "5" and an empty one.
  const std::tuple<const char*, std::int32_t, const char*, std::int32_t> cases[] = {
      {"9", 7, "5", 0}, {"8", 7, "1", 1}, {"0", 0, "0", 0}, {"100", 7, "-1", 0},
      {"3", 3, "2", 0}, {"-1", 7, "", 0}, {"7", 7, "1", 1}, {"-2147483648", 7, "0", 0},
  };
  for (const auto& [baud, baudRead, transport, transportRead] : cases) {
    Write(fmt::format("[Download]\nBaud={}\n[SMS]\nTransport={}\n", baud, transport));
    EXPECT_EQ(common_.GetBaud(), baudRead) << "Baud=" << baud;
    EXPECT_EQ(common_.GetSMSTransport(), transportRead) << "Transport=" << transport;
  }
}

TEST_F(CommonINISettingsTest, MailSecurityKeys) {
  EXPECT_EQ(common_.GetSMTPCAFile(), "");
  EXPECT_FALSE(common_.GetSMTPAllowPlainAuth());
  for (const auto& [value, allowed] : {std::pair<const char*, bool>{"1", true},
                                       {"0", false},
                                       {"2", false},
                                       {"yes", false},
                                       {"true", false}}) {
    Write(fmt::format("[SMTP]\nCAFile=/etc/tovrel/ca.pem\nAllowPlainAuth={}\n", value));
    EXPECT_EQ(common_.GetSMTPAllowPlainAuth(), allowed) << "AllowPlainAuth=" << value;
  }
  // Reads the file left by the last round of the loop, where AllowPlainAuth was "true"; the CA
  // path does not depend on that key.
  EXPECT_EQ(common_.GetSMTPCAFile(), "/etc/tovrel/ca.pem");
}

TEST_F(CommonINISettingsTest, SettersWriteTheirKeys) {
  ASSERT_TRUE(common_.SetInterface("Ethernet"));
  ASSERT_TRUE(common_.SetPort("/dev/ttyUSB0"));
  ASSERT_TRUE(common_.SetBaud(3));
  ASSERT_TRUE(common_.SetCarrier("Verilink"));
  ASSERT_TRUE(common_.SetSMSTransport(1));
  ASSERT_TRUE(common_.SetSMSTimeout(90));
  ASSERT_TRUE(common_.SetSMTPServer("smtp.example.com"));
  ASSERT_TRUE(common_.SetSMTPFrom("me@example.com"));
  ASSERT_TRUE(common_.SetHostIP("203.0.113.7"));
  const std::tuple<const char*, const char*, const char*> stored[] = {
      {"Download", "Interface", "Ethernet"},
      {"Download", "Port", "/dev/ttyUSB0"},
      {"Download", "Baud", "3"},
      {"Download", "Carrier", "Verilink"},
      {"SMS", "Transport", "1"},
      {"SMS", "Timeout", "90"},
      {"SMTP", "Server", "smtp.example.com"},
      {"SMTP", "From", "me@example.com"},
      {"SMTP", "HostIP", "203.0.113.7"},
  };
  // Checks the raw keys, so a setter and getter that agreed on a wrong section or key name would
  // still fail.
  for (const auto& [section, key, value] : stored) EXPECT_EQ(Stored(section, key), value) << key;
  EXPECT_EQ(common_.GetBaud(), 3);
  EXPECT_EQ(common_.GetSMSTimeout(), 90);
}

TEST_F(CommonINISettingsTest, AddRecentMovesAnExistingEntryToTheFront) {
  // The trailing comment line shows that a list rewrite changes the numbered keys in place and
  // keeps the rest of the file.
  Write("[Download]\nIP0=a\nIP1=b\nIP2=c\nIP3=d\n; kept\n");
  common_.AddRecent(CommonINISettings::kRecentIP, "c");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(Text(), "[Download]\nIP0=c\nIP1=a\nIP2=b\nIP3=d\n; kept\n");

  common_.AddRecent("IP", "C");  // compared with letter case
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"C", "c", "a", "b", "d"}));
  // An empty value is ignored and takes no slot.
  common_.AddRecent("IP", "");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"C", "c", "a", "b", "d"}));
  EXPECT_TRUE(common_.GetRecentList(CommonINISettings::kRecentSMSNumber).empty())
      << "lists are separate";
}

TEST_F(CommonINISettingsTest, RecentListKeepsTheNewest25) {
  // Adds 0000 to 0029. The newest 25 are 0029 down to 0005, so index 24 holds 0005 and index 25
  // must not exist.
  for (int i = 0; i < 30; ++i)
    common_.AddRecent(CommonINISettings::kRecentSMSNumber, fmt::format("555-{:04}", i));
  auto list = common_.GetRecentList("SMSNumber");
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list.front(), "555-0029");
  EXPECT_EQ(list.back(), "555-0005");
  EXPECT_EQ(Stored("Download", "SMSNumber24"), "555-0005");
  EXPECT_EQ(Stored("Download", "SMSNumber25"), "<absent>");
}

TEST_F(CommonINISettingsTest, RecentListWithGapsIsCompacted) {
  Write("[Download]\nIP0=a\nIP3=b\nIP7=a\n");
  // Reading skips the missing indexes but keeps duplicates. Adding "a" then removes both old
  // copies and puts one in front, which leaves a, b.
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"a", "b", "a"}));
  common_.AddRecent("IP", "a");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CommonINISettingsTest, TenProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kWorkers = 10;
  std::vector<std::unique_ptr<platform::Process>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(StartWorker("recent", path_, fmt::format("worker{}", w)));
    ASSERT_TRUE(workers.back());
  }
  for (auto& p : workers) EXPECT_EQ(p->Wait(60000), 0);

  auto list = common_.GetRecentList("IP");
  // The order in which the processes get to write is not determined, so both lists are sorted and
  // only their contents are compared.
  std::sort(list.begin(), list.end());
  std::vector<std::string> expected;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kValuesPerWorker; ++i) expected.push_back(fmt::format("worker{}-{}", w, i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list, expected);
}

// Every write is a read-modify-replace of the whole file: a plain setter in one process must
// not put back a list that another process has just rewritten, nor the other way round.
TEST_F(CommonINISettingsTest, SettersInOneProcessAndRecentListsInOthersLoseNoWrite) {
  constexpr int kAdders = 8;  // 16 values: the list keeps them all
  const std::string gate = dir_.File("go");
  std::vector<std::unique_ptr<platform::Process>> workers;
  workers.push_back(StartWorker("setters", path_, "carrier", gate));
  for (int w = 0; w < kAdders; ++w)
    workers.push_back(StartWorker("recent", path_, fmt::format("adder{}", w), gate));
  for (auto& p : workers) ASSERT_TRUE(p);
  // Opens the gate only after every worker has been started, so that slow process starts do not
  // spread the jobs out and leave the writes without overlap.
  WriteFileText(gate, "");
  for (auto& p : workers) EXPECT_EQ(p->Wait(60000), 0);

  auto list = common_.GetRecentList("IP");
  std::sort(list.begin(), list.end());
  std::vector<std::string> expected;
  for (int w = 0; w < kAdders; ++w) {
    for (int i = 0; i < kValuesPerWorker; ++i) expected.push_back(fmt::format("adder{}-{}", w, i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list, expected) << "recent entries erased by a setter";
  // Only one worker writes Carrier and Baud, so their final values are known: "carrier-149" and 5.
  // An older value would mean that a list rewrite put back text it had read earlier.
  EXPECT_EQ(common_.GetCarrier(), fmt::format("carrier-{}", kSetterRounds - 1))
      << "the last carrier undone by a list rewrite";
  EXPECT_EQ(common_.GetBaud(), (kSetterRounds - 1) % 8);
}

TEST_F(CommonINISettingsTest, AWriteRemovesTemporaryFilesThatAnInterruptedWriteLeft) {
  Write("[Download]\nCarrier=old\n");
  // What a write killed between creating its temporary file and the rename leaves behind.
  const std::string leftovers[] = {dir_.File(".Common.ini.Ab12Cd"),
                                   dir_.File(".Common.ini.zzzzzz")};
  // Both names are a dot, the settings file's name, another dot and six letters or digits. The
  // names below each miss one part: a suffix of three characters, no leading dot, or a different
  // file's name.
  for (const auto& f : leftovers) WriteFileText(f, "[Download]\nCarrier=half");
  // Not ours: other names are left alone.
  const std::string others[] = {dir_.File(".Common.ini.bak"), dir_.File("Common.ini.Ab12Cd"),
                                dir_.File(".Other.ini.Ab12Cd")};
  EXPECT_EQ(common_.LockProblem(), "");
  for (const auto& f : others) WriteFileText(f, "x");

  // A single ordinary write is enough to trigger the clean-up; no separate call is needed.
  ASSERT_TRUE(common_.SetCarrier("new"));
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir_.File("TarvexCommonINISettings.lock"))) << "the lock is beside it";
  for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(common_.GetCarrier(), "new");
}

TEST_F(CommonINISettingsTest, CredentialsAreStoredProtected) {
  const std::string user = "alice@example.com";
  // The length is given because the password contains a zero byte: 6 + 1 + 2 = 9 characters. Built
  // from the literal alone, it would end at "s3cret" and the round trip would not cover the bytes
  // after the zero.
  const std::string password("s3cret\0pw", 9);
  common_.SetCredentials(user, password);
  auto credentials = common_.GetCredentials();
  EXPECT_EQ(credentials.username, user);
  EXPECT_EQ(credentials.password, password);

  const std::string text = Text();
  // Looks for the Base64 forms too, since encoding without sealing would also hide the clear text.
  // The bare "s3cret" catches a password that was cut at its zero byte.
  for (const std::string& clear :
       {user, std::string("s3cret"), Base64Encode(user), Base64Encode(password)}) {
    EXPECT_EQ(text.find(clear), std::string::npos) << clear;
  }
  EXPECT_NE(Stored("SMTP", "Username"), "");
  EXPECT_NE(Stored("SMTP", "Password"), "");
  EXPECT_TRUE(fs::exists(dir_.File(platform::kDataProtectionKeyFile)));

  // Another store on the same file and key reads them too.
  EXPECT_EQ(CommonINISettings(path_, dir_.path()).GetCredentials().password, password);
}

// Decoded, such a value would be the sealed bytes: it reads as empty and says why, so that
// nobody uses those bytes or writes them back over the stored value.
TEST_F(CommonINISettingsTest, AProtectedValueThatCannotBeOpenedReadsAsEmptyWithTheReason) {
  common_.SetCredentials("alice", "pw");
  const std::string username = Stored("SMTP", "Username");
  const std::string password = Stored("SMTP", "Password");
  std::string damaged = Base64Decode(password);
  // Flips one bit of the sealed bytes. The value keeps its length and is still valid Base64 when
  // encoded again, so only the check made on opening it can reject it.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);

  // The first folder stays without a key. In the other two, storing dummy credentials makes the
  // store create a key file; those credentials go to separate INI files and leave the one under
  // test alone.
  TempDir noKey, otherKey, openKey;
  CommonINISettings(dir_.File("other.ini"), otherKey.path()).SetCredentials("x", "y");
  CommonINISettings(dir_.File("open.ini"), openKey.path()).SetCredentials("x", "y");
  // Adds read access for the group, which is enough for the key to be refused even though it is
  // otherwise intact.
  fs::permissions(openKey.File(platform::kDataProtectionKeyFile),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  struct Case {
    const char* what;
    std::string storedPassword;
    std::string keyFolder;
    const char* reason;
  };
  // The first case puts the sealed user name under the password's key with the right protection
  // key. It must still fail, because a sealed value is tied to the setting it was made for.
  const Case cases[] = {
      {"the user name's value", username, dir_.path(), "protected for another setting"},
      {"a damaged value", Base64Encode(damaged), dir_.path(), "another key or is damaged"},
      {"another user's key", password, otherKey.path(), "another key or is damaged"},
      {"no key", password, noKey.path(), "there is no protection key"},
      {"no key folder", password, "", "there is no protection key"},
      {"a key that others may read", password, openKey.path(), "group or others may access it"},
  };
  // Each case builds a new store on the same file, because the key folder is given to the
  // constructor. The stored text is replaced directly, without going through SetCredentials, which
  // would seal it again.
  for (const Case& c : cases) {
    INISettings(path_).SetString("SMTP", "Password", c.storedPassword);
    auto credentials = CommonINISettings(path_, c.keyFolder).GetCredentials();
    EXPECT_EQ(credentials.password, "") << c.what;
    EXPECT_NE(credentials.passwordProblem.find(c.reason), std::string::npos)
        << c.what << ": " << credentials.passwordProblem;
  }
  EXPECT_FALSE(fs::exists(noKey.File(platform::kDataProtectionKeyFile))) << "reading makes no key";

  // Read with the right key, both come back without a problem.
  INISettings(path_).SetString("SMTP", "Password", password);
  auto credentials = common_.GetCredentials();
  EXPECT_EQ(credentials.username, "alice");
  EXPECT_EQ(credentials.password, "pw");
  EXPECT_EQ(credentials.usernameProblem, "");
  EXPECT_EQ(credentials.passwordProblem, "");
}

TEST_F(CommonINISettingsTest, SetCredentialsLeavesTheValuesItIsToldToKeep) {
  common_.SetCredentials("alice", "pw");
  const std::string username = Stored("SMTP", "Username");
  const std::string password = Stored("SMTP", "Password");
  // The flags say which values to keep, user name first. Here the empty user name is written and
  // clears the stored one, while the empty password is ignored and the sealed text stays exactly
  // as it was.
  common_.SetCredentials("", "", {false, true});
  EXPECT_EQ(Stored("SMTP", "Username"), "");
  EXPECT_EQ(Stored("SMTP", "Password"), password);
  common_.SetCredentials("bob", "", {false, true});
  EXPECT_EQ(common_.GetCredentials().username, "bob");
  EXPECT_EQ(Stored("SMTP", "Password"), password);
  // The reverse case: the empty user name is ignored, so "bob" remains, and only the password is
  // replaced.
  common_.SetCredentials("", "new", {true, false});
  EXPECT_EQ(common_.GetCredentials().username, "bob");
  EXPECT_EQ(common_.GetCredentials().password, "new");
  // Without this, the earlier check that the user name was cleared could pass on a value that had
  // never been stored.
  EXPECT_NE(username, "");
}

TEST_F(CommonINISettingsTest, WithoutProtectionTheUserNameIsPlainBase64AndThePasswordIsDropped) {
  TempDir badKey;
  // The key file is put in place beforehand with read access for others, so the store meets an
  // existing key it must refuse and does not create its own.
  WriteFileText(badKey.File(platform::kDataProtectionKeyFile), std::string(32, 'k'));
  fs::permissions(badKey.File(platform::kDataProtectionKeyFile),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // No key folder at all, and a key file that others may read.
  for (const std::string& keyFolder : {std::string(), badKey.path()}) {
    // Removes the values of the previous round, which would otherwise satisfy the checks of this
    // one.
    fs::remove(path_);
    CommonINISettings common(path_, keyFolder);
    EXPECT_FALSE(common.ProtectionAvailable()) << keyFolder;
    common.SetCredentials("bob", "hunter2");
    // The two values are treated differently: the user name is stored in a readable form, while
    // the password is written as an empty value. Stored returns "" and not "<absent>", so the key
    // itself is there.
    EXPECT_EQ(Stored("SMTP", "Username"), Base64Encode("bob"));
    EXPECT_EQ(Stored("SMTP", "Password"), "");
    EXPECT_EQ(Text().find("hunter2"), std::string::npos);
    auto credentials = common.GetCredentials();
    EXPECT_EQ(credentials.username, "bob");
    EXPECT_EQ(credentials.password, "");
  }

  // A password stored as plain Base64 by an earlier tool still reads back.
  Write("[SMTP]\nUsername=\nPassword=" + Base64Encode("legacy") + "\n");
  // Reading needs no key for a value that was never sealed, so an empty key folder is enough here.
  auto credentials = CommonINISettings(path_, "").GetCredentials();
  EXPECT_EQ(credentials.username, "");
  EXPECT_EQ(credentials.password, "legacy");
}

TEST_F(CommonINISettingsTest, CredentialsTooLongToStoreAreNotStored) {
  // Protection is available here, so length alone makes the difference: 300 characters are stored
  // and read back, while a password of 400 is stored as an empty value and not cut short.
  common_.SetCredentials(std::string(300, 'u'), std::string(400, 'p'));
  EXPECT_EQ(common_.GetCredentials().username, std::string(300, 'u'));
  EXPECT_EQ(Stored("SMTP", "Password"), "");
  EXPECT_EQ(common_.GetCredentials().password, "");
}

TEST(CommonINISettingsInstance, LivesInTheTarvexConfigurationFolder) {
  // XDG_CONFIG_HOME must be set before this test runs, because getenv returns null otherwise and a
  // string cannot be built from that.
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  // Uses no fixture, since the shared instance chooses its own folder. The credentials stored
  // below therefore stay in that configuration folder after the test.
  CommonINISettings* common = CommonINISettings::Instance();
  EXPECT_EQ(common, CommonINISettings::Instance());
  EXPECT_EQ(common->File(), config + "/Tarvex/Common.ini");
  EXPECT_TRUE(fs::is_directory(config + "/Tarvex"));
  common->SetCredentials("carol", "pw");
  EXPECT_TRUE(fs::exists(config + "/Tarvex/" + platform::kDataProtectionKeyFile));
  EXPECT_EQ(common->GetCredentials().password, "pw");
}

}  // namespace
}  // namespace tovrel
