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

// When this variable is set, the test program is a worker of the concurrency test below: it
// adds the values "<prefix>-0" and "<prefix>-1" to the recent IP list of the file and ends,
// before any test runs. The value is "<file>|<prefix>".
constexpr const char* kWorkerVariable = "TOVREL_TEST_ADD_RECENT";
constexpr int kValuesPerWorker = 2;

int RunAddRecentWorkerIfAsked() {
  const char* job = std::getenv(kWorkerVariable);
  if (!job) return 0;
  std::string text = job;
  auto bar = text.find('|');
  {
    CommonINISettings settings(text.substr(0, bar), "");
    for (int i = 0; i < kValuesPerWorker; ++i) {
      settings.AddRecent(CommonINISettings::kRecentIP,
                         fmt::format("{}-{}", text.substr(bar + 1), i));
    }
  }
  std::_Exit(0);
}
[[maybe_unused]] const int kAddRecentWorker = RunAddRecentWorkerIfAsked();

class CommonINISettingsTest : public ::testing::Test {
 protected:
  CommonINISettingsTest() : path_(dir_.File("Common.ini")), common_(path_, dir_.path()) {}
  void Write(const std::string& text) { WriteFileText(path_, text); }
  std::string Text() const { return ReadFileText(path_); }
  std::string Stored(const std::string& section, const std::string& key) const {
    return INISettings(path_).GetString(section, key, "<absent>");
  }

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
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CommonINISettingsTest, BaudAndTransportReadingRules) {
  const std::tuple<const char*, std::int32_t, const char*, std::int32_t> cases[] = {
      {"9", 7, "5", 0}, {"8", 8, "1", 1}, {"0", 0, "0", 0}, {"100", 7, "-1", 0}, {"3", 3, "2", 0},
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
  for (const auto& [section, key, value] : stored) EXPECT_EQ(Stored(section, key), value) << key;
  EXPECT_EQ(common_.GetBaud(), 3);
  EXPECT_EQ(common_.GetSMSTimeout(), 90);
}

TEST_F(CommonINISettingsTest, AddRecentMovesAnExistingEntryToTheFront) {
  Write("[Download]\nIP0=a\nIP1=b\nIP2=c\nIP3=d\n; kept\n");
  common_.AddRecent(CommonINISettings::kRecentIP, "c");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(Text(), "[Download]\nIP0=c\nIP1=a\nIP2=b\nIP3=d\n; kept\n");

  common_.AddRecent("IP", "C");  // compared with letter case
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"C", "c", "a", "b", "d"}));
  common_.AddRecent("IP", "");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"C", "c", "a", "b", "d"}));
  EXPECT_TRUE(common_.GetRecentList(CommonINISettings::kRecentSMSNumber).empty())
      << "lists are separate";
}

TEST_F(CommonINISettingsTest, RecentListKeepsTheNewest25) {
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
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"a", "b", "a"}));
  common_.AddRecent("IP", "a");
  EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CommonINISettingsTest, TenProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kWorkers = 10;
  const std::string self = platform::ExecutablePath().value();
  std::vector<std::unique_ptr<platform::Process>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    auto p = platform::StartProcess(
        {{self}, "", "", {{kWorkerVariable, fmt::format("{}|worker{}", path_, w)}}, ""});
    ASSERT_TRUE(p.ok()) << p.message();
    workers.push_back(std::move(p.value()));
  }
  for (auto& p : workers) EXPECT_EQ(p->Wait(60000), 0);

  auto list = common_.GetRecentList("IP");
  std::sort(list.begin(), list.end());
  std::vector<std::string> expected;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kValuesPerWorker; ++i) expected.push_back(fmt::format("worker{}-{}", w, i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list, expected);
}

TEST_F(CommonINISettingsTest, CredentialsAreStoredProtected) {
  const std::string user = "alice@example.com";
  const std::string password("s3cret\0pw", 9);
  common_.SetCredentials(user, password);
  auto credentials = common_.GetCredentials();
  EXPECT_EQ(credentials.username, user);
  EXPECT_EQ(credentials.password, password);

  const std::string text = Text();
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

TEST_F(CommonINISettingsTest, AValueOfAnotherKeyOrDescriptionReadsAsItsDecodedBytes) {
  common_.SetCredentials("alice", "pw");
  const std::string username = Stored("SMTP", "Username");
  const std::string password = Stored("SMTP", "Password");

  // The user name's blob under "Password": the description does not match.
  INISettings(path_).SetString("SMTP", "Password", username);
  EXPECT_EQ(common_.GetCredentials().password, Base64Decode(username));

  // Both blobs read with another user's key.
  INISettings(path_).SetString("SMTP", "Password", password);
  TempDir otherKey;
  auto other = CommonINISettings(path_, otherKey.path()).GetCredentials();
  EXPECT_EQ(other.username, Base64Decode(username));
  EXPECT_EQ(other.password, Base64Decode(password));
  EXPECT_FALSE(fs::exists(otherKey.File(platform::kDataProtectionKeyFile)))
      << "reading makes no key";
}

TEST_F(CommonINISettingsTest, WithoutProtectionTheUserNameIsPlainBase64AndThePasswordIsDropped) {
  TempDir badKey;
  WriteFileText(badKey.File(platform::kDataProtectionKeyFile), std::string(32, 'k'));
  fs::permissions(badKey.File(platform::kDataProtectionKeyFile),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // No key folder at all, and a key file that others may read.
  for (const std::string& keyFolder : {std::string(), badKey.path()}) {
    fs::remove(path_);
    CommonINISettings common(path_, keyFolder);
    EXPECT_FALSE(common.ProtectionAvailable()) << keyFolder;
    common.SetCredentials("bob", "hunter2");
    EXPECT_EQ(Stored("SMTP", "Username"), Base64Encode("bob"));
    EXPECT_EQ(Stored("SMTP", "Password"), "");
    EXPECT_EQ(Text().find("hunter2"), std::string::npos);
    auto credentials = common.GetCredentials();
    EXPECT_EQ(credentials.username, "bob");
    EXPECT_EQ(credentials.password, "");
  }

  // A password stored as plain Base64 by an earlier tool still reads back.
  Write("[SMTP]\nUsername=\nPassword=" + Base64Encode("legacy") + "\n");
  auto credentials = CommonINISettings(path_, "").GetCredentials();
  EXPECT_EQ(credentials.username, "");
  EXPECT_EQ(credentials.password, "legacy");
}

TEST_F(CommonINISettingsTest, CredentialsTooLongToStoreAreNotStored) {
  common_.SetCredentials(std::string(300, 'u'), std::string(400, 'p'));
  EXPECT_EQ(common_.GetCredentials().username, std::string(300, 'u'));
  EXPECT_EQ(Stored("SMTP", "Password"), "");
  EXPECT_EQ(common_.GetCredentials().password, "");
}

TEST(CommonINISettingsInstance, LivesInTheTarvexConfigurationFolder) {
  const std::string config = std::getenv("XDG_CONFIG_HOME");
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
