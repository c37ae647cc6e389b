/*
 * Checks how the program loads its settings, passes them to the wizard callback and writes changes
 * back, and how its file locations follow from the executable's path. The fixture keeps the
 * program's files and the common store in a temporary folder, so its tests decide what is stored
 * at the start. Run covers loading, callback and write-back in one call; tests that look at the
 * state in between call Start, and Finish where needed, themselves. The path tests also use the
 * user folders named by XDG_CONFIG_HOME and XDG_STATE_HOME, which must be set when they run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "app/CTovrelApp.h"
#include "platform/DataProtection.h"
#include "platform/Environment.h"
#include "settings/Base64.h"
#include "settings/CommonINISettings.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

std::string Env(const char* name) { return std::getenv(name); }

// The folders of the fixture, made before its store opens the lock beside its file.
bool MakeFolders(const TempDir& dir) {
  fs::create_directories(dir.File("bin"));
  fs::create_directories(dir.File("shared"));
  // The value carries no information; it lets the call initialise a member and so run at a fixed
  // point of the fixture's construction.
  return true;
}

// Gives each test its own folder tree: bin/ for the program's files and shared/ for the common
// store. No settings file is written here, so a test that writes none sees the defaults.
class CTovrelAppTest : public ::testing::Test {
 protected:
  AppOptions Options(std::vector<std::string> arguments = {}) {
    AppOptions options;
    options.arguments = std::move(arguments);
    // No file is made at this path; the program derives its file locations from the name alone.
    options.executablePath = exe_;
    return options;
  }
  // Runs the program with `wizard` standing in for the wizard.
  int Run(std::vector<std::string> arguments, const std::function<int(SessionSettings&)>& wizard) {
    // Each call makes a new program on the same store, so a second Run in a test loads what the
    // first one saved.
    CTovrelApp app(Options(std::move(arguments)), &common_);
    return app.Run(wizard);
  }
  std::string Ini(const std::string& section, const std::string& key) const {
    // Opens the file anew on each call to see what is stored now. The odd default tells a missing
    // key from one stored with an empty value.
    return INISettings(ini_).GetString(section, key, "<absent>");
  }

  TempDir dir_;
  // Members are initialised in declaration order, so this must stay after dir_ and before common_;
  // otherwise the store would open its lock in a folder that does not exist yet.
  bool folders_ = MakeFolders(dir_);
  std::string exe_ = dir_.File("bin/tovrel");
  std::string ini_ = dir_.File("bin/tovrel.ini");
  std::string commonFile_ = dir_.File("shared/Common.ini");
  CommonINISettings common_{commonFile_, dir_.File("shared")};
};

// Neither settings file is written first, so the values below are the built-in ones, apart from
// the log path, which follows the executable's folder.
TEST_F(CTovrelAppTest, DefaultsWhenNoSettingsFileExists) {
  CTovrelApp app(Options(), &common_);
  app.Start();
  const SessionSettings& s = app.Settings();
  EXPECT_EQ(s.portName, "COM1");
  EXPECT_EQ(s.baudCode, 7);
  EXPECT_EQ(s.timeoutSeconds, 60);
  EXPECT_EQ(s.modemAddress, "");
  EXPECT_EQ(s.smsNumber, "");
  EXPECT_TRUE(s.logEnabled);
  EXPECT_EQ(s.logFileName, dir_.File("bin/tovrel.log"));
  EXPECT_TRUE(s.otaWarning);
  EXPECT_EQ(s.minOutboundPort, 17390);
  EXPECT_EQ(s.maxOutboundPort, 17400);
  EXPECT_EQ(s.defaultPassword, "80617");
  EXPECT_EQ(s.moduleAccessCode, "5AA53CC3");
  EXPECT_EQ(s.discoveryAddress, "255.255.255.255");
  EXPECT_EQ(s.sendmailProgram, "/usr/sbin/sendmail");
  EXPECT_FALSE(s.simulatedModem);
  EXPECT_FALSE(s.customSet);
  EXPECT_FALSE(s.bootInterface);
  EXPECT_TRUE(s.programZepra);
  EXPECT_TRUE(s.programModem);

  EXPECT_EQ(app.Paths().programIni, ini_);
  EXPECT_EQ(app.CommonSettingsFile(), commonFile_);
  EXPECT_EQ(app.LogFile(), dir_.File("bin/tovrel.log"));
  EXPECT_TRUE(app.Settings().updateLog.IsOpen());
  app.Settings().updateLog.Line("started");
  // Read while the program and its log are still open, so a line must reach the file when it is
  // logged and not just when the log closes.
  EXPECT_EQ(ReadFileText(dir_.File("bin/tovrel.log")), "started\n");
}

TEST_F(CTovrelAppTest, ReadsTheProgramIniTheCommonSettingsAndTheCommandLine) {
  WriteFileText(ini_,
                "[Download]\nInterface=/dev/ttyS1\nTimeout=90\nDefaultPassword=24680\n"
                "DiscoveryAddress=192.168.7.255\nSimulatedModem=1\n"
                "[LOG]\nlog=0\nfilename=" +
                    dir_.File("run.log") +
                    "\n[OTA]\nwarning=0\n"
                    "[MODEM]\nAccessCode=01020304\nprogram=1\n"
                    "[SMS]\nSendmailProgram=/usr/bin/msmtp\n");
  WriteFileText(
      commonFile_,
      "[Download]\nBaud=4\nIP0=10.1.1.1\nIP1=10.2.2.2\nSMSNumber0=5550100\nCarrier=Verilink\n"
      "MinOutboundPort=20000\nMaxOutboundPort=20010\n"
      "[SMTP]\nFrom=me@example.com\nServer=smtp.example.com\nHostIP=198.51.100.4\n");
  // Comes after the common file is written, because the credentials are stored in that same file.
  common_.SetCredentials("alice", "pw");

  CTovrelApp app(Options({"-boot"}), &common_);
  app.Start();
  const SessionSettings& s = app.Settings();
  EXPECT_EQ(s.portName, "/dev/ttyS1");
  EXPECT_EQ(s.baudCode, 4);
  EXPECT_EQ(s.timeoutSeconds, 90);
  // Two addresses are stored, IP0 and IP1; the session starts with the first of the list.
  EXPECT_EQ(s.modemAddress, "10.1.1.1");
  EXPECT_EQ(s.smsNumber, "5550100");
  EXPECT_EQ(s.carrierName, "Verilink");
  EXPECT_EQ(s.smtpFrom, "me@example.com");
  EXPECT_EQ(s.smtpServer, "smtp.example.com");
  EXPECT_EQ(s.hostAddress, "198.51.100.4");
  EXPECT_EQ(s.smtpUsername, "alice");
  EXPECT_EQ(s.smtpPassword, "pw");
  EXPECT_FALSE(s.logEnabled);
  EXPECT_EQ(s.logFileName, dir_.File("run.log"));
  EXPECT_FALSE(s.updateLog.IsOpen());
  // With log=0 the configured file must not even be created, not merely stay empty.
  EXPECT_FALSE(fs::exists(dir_.File("run.log")));
  EXPECT_FALSE(s.otaWarning);
  EXPECT_EQ(s.minOutboundPort, 20000);
  EXPECT_EQ(s.maxOutboundPort, 20010);
  EXPECT_EQ(s.defaultPassword, "24680");
  EXPECT_EQ(s.moduleAccessCode, "01020304") << "read without \"fromfiles\" too";
  EXPECT_EQ(s.discoveryAddress, "192.168.7.255");
  EXPECT_EQ(s.sendmailProgram, "/usr/bin/msmtp");
  EXPECT_TRUE(s.simulatedModem);
  EXPECT_TRUE(s.bootInterface);
  EXPECT_TRUE(s.programModem);
  EXPECT_FALSE(s.customSet);
}

TEST_F(CTovrelAppTest, TextsOfTheProgramIniAreCutAt259Characters) {
  // Of the 300 characters stored, the first 259 are kept and the last 41 dropped; the text is not
  // rejected as a whole.
  WriteFileText(ini_, "[Download]\nInterface=" + std::string(300, 'p') + "\n");
  CTovrelApp app(Options(), &common_);
  app.Start();
  EXPECT_EQ(app.Settings().portName, std::string(259, 'p'));
}

TEST_F(CTovrelAppTest, NothingIsWrittenBackUnlessTheProgrammingPageWasReached) {
  const std::string ini = "; mine\n[Download]\nInterface=COM4\n";
  const std::string common = "[Download]\nBaud=2\nIP0=10.0.0.9\n";
  WriteFileText(ini_, ini);
  WriteFileText(commonFile_, common);
  // The callback changes settings from both files but leaves saveOnExit false, so none of the
  // changes may be stored.
  int result = Run({}, [](SessionSettings& s) {
    s.portName = "COM9";
    s.modemAddress = "10.9.9.9";
    s.baudCode = 6;
    // An arbitrary value that shows Run passing the wizard's result through.
    return 42;
  });
  EXPECT_EQ(result, 42);
  // Compares the whole text, so rewriting the same values in another layout, or losing the comment
  // line, would fail too.
  EXPECT_EQ(ReadFileText(ini_), ini);
  EXPECT_EQ(ReadFileText(commonFile_), common);
}

TEST_F(CTovrelAppTest, WriteBackFollowsTheProgramIniRules) {
  WriteFileText(ini_,
                "; mine\n[Download]\nInterface=COM4\nTimeout=30\n[LOG]\nlog=5\n[OTA]\nwarning=1\n"
                "[Extra]\nkeep=this\n");
  Run({}, [](SessionSettings& s) {
    s.portName = "/dev/ttyUSB0";
    s.otaWarning = false;
    s.zepraFileName = "ignored.bin";
    // Stands for reaching the Programming page; without it the write-back is skipped.
    s.saveOnExit = true;
    s.simulatedModem = true;  // from the command line: never written
    return 0;
  });
  EXPECT_EQ(Ini("Download", "Interface"), "/dev/ttyUSB0");
  EXPECT_EQ(Ini("Download", "Timeout"), "30") << "never written";
  // The stored 5 reads as "on" and the callback does not touch it, so it must not be normalised to
  // 1. The warning flag below did change and is therefore written, as 0.
  EXPECT_EQ(Ini("LOG", "log"), "5") << "unchanged: left as written";
  EXPECT_EQ(Ini("LOG", "filename"), "<absent>") << "the default is not written";
  EXPECT_EQ(Ini("OTA", "warning"), "0") << "a flag is written as 0 or 1";
  EXPECT_EQ(Ini("Extra", "keep"), "this");
  // rfind with position 0 is a prefix test: the comment must still open the file.
  EXPECT_EQ(ReadFileText(ini_).rfind("; mine\n", 0), 0u);
  for (const char* section : {"ZEPRA", "MODEM", "NVRAM"}) {
    EXPECT_EQ(Ini(section, "program"), "<absent>") << "no firmware set without fromfiles";
  }
  // These keys were not in the file at the start, and saving must not add them with their
  // defaults.
  for (const char* key : {"DefaultPassword", "AccessCode", "DiscoveryAddress", "SimulatedModem"}) {
    EXPECT_EQ(ReadFileText(ini_).find(key), std::string::npos) << key;
  }
}

TEST_F(CTovrelAppTest, WriteBackOfTheFirmwareSetWithFromFiles) {
  WriteFileText(ini_, "[MODEM]\nprogram=1\nfilename=/fw/old.hex\n");
  // The option is given with a slash here and without one below; earlier "-boot" has a dash. The
  // three forms are accepted alike.
  Run({"/fromfiles"}, [](SessionSettings& s) {
    s.programZepra = true;
    s.zepraFileName = "/fw/zepra.hex";
    s.programModem = false;
    s.modemFileName = "";
    s.nvramEraseMode = 2;
    // The signed -1 is stored as the unsigned text 4294967295, checked in the table below.
    s.nvramOffset = -1;
    s.nvramLength = 512;
    s.nvramSignature = "SIG";
    s.saveOnExit = true;
    return 0;
  });
  // The modem's file name is expected as an empty value, not as a removed key, for which Ini would
  // return "<absent>".
  const std::tuple<const char*, const char*, const char*> written[] = {
      {"ZEPRA", "program", "1"},  {"ZEPRA", "filename", "/fw/zepra.hex"},
      {"MODEM", "program", "0"},  {"MODEM", "filename", ""},
      {"NVRAM", "erase", "2"},    {"NVRAM", "offset", "4294967295"},
      {"NVRAM", "length", "512"}, {"NVRAM", "signature", "SIG"},
  };
  for (const auto& [section, key, value] : written)
    EXPECT_EQ(Ini(section, key), value) << section << "/" << key;

  // Read back on the next run, the unsigned text gives the same number.
  CTovrelApp again(Options({"fromfiles"}), &common_);
  again.Start();
  EXPECT_EQ(again.Settings().nvramOffset, -1);
}

TEST_F(CTovrelAppTest, WriteBackOfTheCommonSettings) {
  WriteFileText(commonFile_, "[Download]\nIP0=10.0.0.1\nIP1=10.0.0.2\nIP2=10.0.0.3\n");
  Run({}, [](SessionSettings& s) {
    s.baudCode = 5;
    // Already the third entry of the stored list. It must move to the front, with the other two
    // keeping their order and no second copy appearing.
    s.modemAddress = "10.0.0.3";
    s.smsNumber = "5550199";
    s.carrierName = "Verilink";
    s.smtpFrom = "me@example.com";
    s.smtpServer = "smtp.example.com";
    s.hostAddress = "198.51.100.4";
    s.smtpUsername = "alice";
    s.smtpPassword = "hunter2";
    s.saveOnExit = true;
    return 0;
  });
  EXPECT_EQ(common_.GetBaud(), 5);
  EXPECT_EQ(common_.GetRecentList("IP"),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(common_.GetRecentList("SMSNumber"), (std::vector<std::string>{"5550199"}));
  EXPECT_EQ(common_.GetCarrier(), "Verilink");
  EXPECT_EQ(common_.GetSMTPFrom(), "me@example.com");
  EXPECT_EQ(common_.GetSMTPServer(), "smtp.example.com");
  EXPECT_EQ(common_.GetHostIP(), "198.51.100.4");
  EXPECT_EQ(common_.GetCredentials().password, "hunter2");
  // The password reads back through the store, yet must not stand in the file as plain text.
  EXPECT_EQ(ReadFileText(commonFile_).find("hunter2"), std::string::npos);
}

// Two programs at once on the same settings: Y saves an SMTP account and other values while X,
// started earlier, runs; X ends later. Each keeps what it changed and leaves what it did not
// change as the other saved it, whatever account was stored when X started.
TEST_F(CTovrelAppTest, RunsAtOnceKeepEachOthersChanges) {
  for (const char* stored : {"", "alice"}) {
    SCOPED_TRACE(std::string("account at start: ") + stored);
    // Both files are written anew in each round, so the second does not start from what the first
    // one saved.
    WriteFileText(ini_, "[Download]\nInterface=COM4\n");
    WriteFileText(commonFile_, "[Download]\nBaud=5\nIP0=10.0.0.1\n[SMTP]\nServer=old.example\n");
    if (*stored) common_.SetCredentials(stored, "old password");

    // Two stores on the same file stand for two running programs, each with its own view of it.
    CommonINISettings commonX(commonFile_, dir_.File("shared"));
    CommonINISettings commonY(commonFile_, dir_.File("shared"));
    CTovrelApp x(Options(), &commonX);
    CTovrelApp y(Options(), &commonY);
    // Both load before either one saves, so x holds the old server, account and warning flag while
    // y changes them.
    x.Start();
    y.Start();
    y.Settings().smtpUsername = "bob";
    y.Settings().smtpPassword = "hunter2";
    y.Settings().smtpServer = "smtp.example.com";
    y.Settings().otaWarning = false;
    y.Settings().saveOnExit = true;
    y.Finish();
    x.Settings().portName = "/dev/ttyUSB1";
    x.Settings().modemAddress = "10.0.0.2";
    x.Settings().baudCode = 6;
    x.Settings().saveOnExit = true;
    // x finishes last with its outdated values still in memory. Writing back everything it holds
    // would undo y's changes, so only what differs from its own start may be stored.
    x.Finish();

    const CommonINISettings::Credentials account = common_.GetCredentials();
    EXPECT_EQ(account.username, "bob");
    EXPECT_EQ(account.password, "hunter2");
    EXPECT_EQ(common_.GetSMTPServer(), "smtp.example.com");
    EXPECT_EQ(Ini("OTA", "warning"), "0");
    EXPECT_EQ(Ini("Download", "Interface"), "/dev/ttyUSB1");
    EXPECT_EQ(common_.GetBaud(), 6);
    // y never changed the address, so the list holds x's new one in front of the one stored at the
    // start.
    EXPECT_EQ(common_.GetRecentList("IP"), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  }
}

TEST_F(CTovrelAppTest, ATimeoutOfZeroOrLessReadsAsTheDefault) {
  // Covers both sides of the limit: 0 and the lowest 32-bit number give the default, while 1 is
  // the smallest value kept. Text that is no number gives the default as well.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"0", 60}, {"-5", 60}, {"-2147483648", 60}, {"none", 60}, {"1", 1}, {"600", 600},
  };
  for (const auto& [stored, read] : cases) {
    WriteFileText(ini_, fmt::format("[Download]\nTimeout={}\n", stored));
    CTovrelApp app(Options(), &common_);
    app.Start();
    EXPECT_EQ(app.Settings().timeoutSeconds, read) << "Timeout=" << stored;
  }
}

TEST_F(CTovrelAppTest, ABaudCodeOutsideTheRateTableReadsAs7) {
  // 255 fits the setting's 8-bit type, so the check must be against the table and not the type; -1
  // must not slip through by wrapping either. The valid ends, 0 and 7, stay as they are.
  const std::pair<const char*, std::uint8_t> cases[] = {
      {"8", 7}, {"-1", 7}, {"255", 7}, {"0", 0}, {"7", 7},
  };
  for (const auto& [stored, read] : cases) {
    WriteFileText(commonFile_, fmt::format("[Download]\nBaud={}\n", stored));
    CTovrelApp app(Options(), &common_);
    app.Start();
    EXPECT_EQ(app.Settings().baudCode, read) << "Baud=" << stored;
  }
}

// A key that cannot be used (here: others may read it) must not cost the user the stored
// credentials: they are not written back, and the user learns why they could not be read.
TEST_F(CTovrelAppTest, CredentialsThatCannotBeReadAreLeftAsStored) {
  common_.SetCredentials("alice", "hunter2");
  // The raw stored texts, not the decoded credentials, are kept for comparison, so even storing
  // the same account in another form would be noticed.
  const std::string username = INISettings(commonFile_).GetString("SMTP", "Username", "");
  const std::string password = INISettings(commonFile_).GetString("SMTP", "Password", "");
  // With nothing stored, the comparisons after the run could pass without proving anything.
  ASSERT_NE(password, "");
  fs::permissions(dir_.File("shared/") + platform::kDataProtectionKeyFile,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  // A second store on the same files, opened once the key's permissions have changed, as a newly
  // started program would do.
  CommonINISettings common(commonFile_, dir_.File("shared"));
  CTovrelApp app(Options(), &common);
  std::vector<std::string> warnings;
  app.Run([&](SessionSettings& s) {
    EXPECT_EQ(s.smtpUsername, "");
    EXPECT_EQ(s.smtpPassword, "");
    // Copied out to be checked after the run: ASSERT_EQ returns void and cannot be used in a
    // callback that returns int.
    warnings = s.warnings;
    // An unrelated change with saving switched on, so that a write-back really happens while the
    // credentials stay unreadable.
    s.smtpServer = "smtp.example.com";
    s.saveOnExit = true;
    return 0;
  });
  // One warning each for the user name and the password, in that order.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("The stored SMTP user name could not be read: ", 0), 0u)
      << warnings[0];
  EXPECT_EQ(warnings[1].rfind("The stored SMTP password could not be read: ", 0), 0u)
      << warnings[1];
  for (const auto& w : warnings) {
    EXPECT_NE(w.find("group or others may access it"), std::string::npos) << w;
    EXPECT_NE(w.find("It is kept as stored"), std::string::npos) << w;
  }
  EXPECT_EQ(INISettings(commonFile_).GetString("SMTP", "Username", ""), username);
  EXPECT_EQ(INISettings(commonFile_).GetString("SMTP", "Password", ""), password);
  EXPECT_EQ(common.GetSMTPServer(), "smtp.example.com") << "the rest is written back";

  // A password entered during the run replaces the one that could not be read.
  CommonINISettings again(commonFile_, dir_.File("shared"));
  CTovrelApp next(Options(), &again);
  next.Run([](SessionSettings& s) {
    // Only the user name is set. The password stays as it was loaded, so it counts as unchanged
    // and its stored text must survive.
    s.smtpUsername = "bob";
    s.saveOnExit = true;
    return 0;
  });
  EXPECT_EQ(INISettings(commonFile_).GetString("SMTP", "Username", ""), Base64Encode("bob"))
      << "stored without protection: the key cannot be used";
  EXPECT_EQ(INISettings(commonFile_).GetString("SMTP", "Password", ""), password);
}

TEST_F(CTovrelAppTest, ASettingsLockThatCannotBeUsedIsReported) {
  fs::create_directory(dir_.File("linked"));
  const std::string lockFile = dir_.File("linked/TarvexCommonINISettings.lock");
  // The link's target does not exist. Opening the lock through the link would create that file,
  // which the check on "elsewhere" below would reveal.
  fs::create_symlink(dir_.File("elsewhere"), lockFile);
  CommonINISettings common(dir_.File("linked/Common.ini"), dir_.File("linked"));
  CTovrelApp app(Options(), &common);
  app.Start();
  ASSERT_EQ(app.Settings().warnings.size(), 1u);
  EXPECT_NE(app.Settings().warnings[0].find(lockFile), std::string::npos)
      << app.Settings().warnings[0];
  EXPECT_FALSE(fs::exists(dir_.File("elsewhere")));

  // The counterpart: with the fixture's ordinary shared folder the same start gives no warning, so
  // the one above comes from the link.
  CTovrelApp fine(Options(), &common_);
  fine.Start();
  EXPECT_TRUE(fine.Settings().warnings.empty());
}

TEST(ResolveProgramPaths, FallsBackToTheUserFoldersBesideAnUnwritableFolder) {
  TempDir dir;
  fs::create_directories(dir.File("bin"));
  const std::string config = Env("XDG_CONFIG_HOME") + "/Tarvex/";
  const std::string state = Env("XDG_STATE_HOME") + "/Tarvex/";

  // The settings and log files take the name passed in, not the executable's, so tovrel-cli uses
  // tovrel.ini as well.
  ProgramPaths beside = ResolveProgramPaths(dir.File("bin/tovrel-cli"), "tovrel");
  EXPECT_EQ(beside.programIni, dir.File("bin/tovrel.ini"));
  EXPECT_EQ(beside.defaultLogFile, dir.File("bin/tovrel.log"));
  EXPECT_FALSE(beside.programIniInConfigFolder);
  EXPECT_FALSE(beside.logFileInStateFolder);

  // A folder that does not exist cannot be written, by any user.
  ProgramPaths installed = ResolveProgramPaths(dir.File("missing/bin/tovrel"), "tovrel");
  EXPECT_EQ(installed.programIni, config + "tovrel.ini");
  EXPECT_EQ(installed.defaultLogFile, state + "tovrel.log");
  EXPECT_TRUE(installed.programIniInConfigFolder);
  EXPECT_TRUE(installed.logFileInStateFolder);

  // A settings file given by the caller is resolved against the current folder, not the
  // executable's. It does not move the log, which still goes to the state folder.
  ProgramPaths given =
      ResolveProgramPaths(dir.File("missing/bin/tovrel"), "tovrel", "settings/my.ini");
  EXPECT_EQ(given.programIni, (fs::current_path() / "settings/my.ini").string());
  EXPECT_EQ(given.defaultLogFile, state + "tovrel.log");
}

// A bin/ folder with the program's share/ folder beside it is an installation (cmake --install,
// the package): its files go to the user's folders even where the user may write bin/. A bin/
// folder without it is a build tree's.
TEST(ResolveProgramPaths, AnInstalledProgramKeepsItsFilesInTheUserFolders) {
  const std::string config = Env("XDG_CONFIG_HOME") + "/Tarvex/";
  const std::string state = Env("XDG_STATE_HOME") + "/Tarvex/";
  struct Case {
    const char* share;  // made beside bin/
    bool installed;
  };
  for (const Case& c :
       {Case{"share/tovrel", true}, Case{"share/other", false}, Case{"share", false}}) {
    SCOPED_TRACE(c.share);
    TempDir dir;
    fs::create_directories(dir.File("bin"));
    fs::create_directories(dir.File(c.share));
    EXPECT_EQ(IsInstalledLayout(dir.File("bin/tovrel-cli"), "tovrel"), c.installed);
    ProgramPaths paths = ResolveProgramPaths(dir.File("bin/tovrel-cli"), "tovrel");
    EXPECT_EQ(paths.programIni, c.installed ? config + "tovrel.ini" : dir.File("bin/tovrel.ini"));
    EXPECT_EQ(paths.defaultLogFile,
              c.installed ? state + "tovrel.log" : dir.File("bin/tovrel.log"));
    EXPECT_EQ(paths.programIniInConfigFolder, c.installed);
    EXPECT_EQ(paths.logFileInStateFolder, c.installed);
  }
  // The reverse case: the matching share folder is there, but the executable's own folder is not
  // called bin.
  TempDir dir;
  fs::create_directories(dir.File("tools"));
  fs::create_directories(dir.File("share/tovrel"));
  EXPECT_FALSE(IsInstalledLayout(dir.File("tools/tovrel"), "tovrel")) << "not a bin/ folder";
}

TEST(ResolveProgramPaths, AnExistingFileInAnUnwritableFolderIsUsed) {
  TempDir dir;
  fs::create_directories(dir.File("bin"));
  WriteFileText(dir.File("bin/tovrel.ini"), "[Download]\n");
  WriteFileText(dir.File("bin/tovrel.log"), "");
  // Write permission goes only after both files exist. That they are already there must outweigh
  // the folder being read-only.
  fs::permissions(dir.File("bin"), fs::perms::owner_read | fs::perms::owner_exec);
  ProgramPaths paths = ResolveProgramPaths(dir.File("bin/tovrel"), "tovrel");
  // Given back before the checks, so that the temporary folder can be emptied whatever their
  // outcome.
  fs::permissions(dir.File("bin"), fs::perms::owner_all);
  EXPECT_EQ(paths.programIni, dir.File("bin/tovrel.ini"));
  EXPECT_EQ(paths.defaultLogFile, dir.File("bin/tovrel.log"));
}

// An installed program (here one whose folder the user may write) and one whose folder cannot
// be written: the update's settings and its log go to the user's folders, nothing beside it.
TEST(CTovrelAppInstalled, KeepsItsSettingsAndLogInTheUserFolders) {
  const std::string config = Env("XDG_CONFIG_HOME") + "/Tarvex/";
  const std::string state = Env("XDG_STATE_HOME") + "/Tarvex/";
  // The first path lies beside prefix/share/tovrel and so counts as installed; the folder of the
  // second does not exist. Both must end in the user's folders.
  for (const char* program : {"prefix/bin/tovrel", "missing/bin/tovrel"}) {
    SCOPED_TRACE(program);
    // These folders are shared by the tests and by both rounds, so leftovers are removed first.
    // Removing the whole state folder also makes the program create it again.
    fs::remove_all(config + "tovrel.ini");
    fs::remove_all(state);
    TempDir dir;
    fs::create_directories(dir.File("prefix/bin"));
    fs::create_directories(dir.File("prefix/share/tovrel"));
    CommonINISettings common(dir.File("Common.ini"), "");
    AppOptions options;
    options.executablePath = dir.File(program);
    CTovrelApp app(options, &common);
    app.Run([](SessionSettings& s) {
      // Logged from inside the callback, so the log must already be open when the wizard starts.
      s.updateLog.Line("updated");
      s.portName = "/dev/ttyACM0";
      s.saveOnExit = true;
      return 0;
    });
    EXPECT_EQ(app.Paths().programIni, config + "tovrel.ini");
    EXPECT_EQ(INISettings(config + "tovrel.ini").GetString("Download", "Interface", ""),
              "/dev/ttyACM0");
    EXPECT_EQ(app.LogFile(), state + "tovrel.log");
    EXPECT_EQ(ReadFileText(state + "tovrel.log"), "updated\n")
        << "the log folder is made for the default log";
    // Lists what was left in bin/, which must be empty: neither settings nor log may appear beside
    // the program.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.File("prefix/bin")))
      beside.push_back(entry.path().string());
    EXPECT_EQ(beside, std::vector<std::string>());
  }
}

// A settings folder that cannot be made is said at start-up, not found out when nothing was kept.
TEST(CTovrelAppInstalled, ASettingsFolderThatCannotBeMadeIsReported) {
  TempDir dir;
  const std::string config = Env("XDG_CONFIG_HOME");
  // A plain file takes the name of the settings folder, so creating the folder fails whatever
  // rights the user has.
  WriteFileText(dir.File("Tarvex"), "a file where the folder belongs");
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", dir.path());
  CommonINISettings common(dir.File("Common.ini"), "");
  AppOptions options;
  options.executablePath = dir.File("missing/bin/tovrel");
  CTovrelApp app(options, &common);
  app.Start();
  // Restored before the first assertion: the variable belongs to the whole process, and a failing
  // ASSERT leaves the test at once, which would pass the changed value on to later tests.
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", config);
  ASSERT_EQ(app.Settings().warnings.size(), 1u);
  const std::string& warning = app.Settings().warnings[0];
  // Only the fixed beginning of the message is compared; the system's own reason follows the colon
  // and can vary.
  EXPECT_EQ(
      warning.rfind("The settings cannot be saved to " + dir.File("Tarvex/tovrel.ini") + ": ", 0),
      0u)
      << warning;
  EXPECT_NE(warning.find("cannot create the folder " + dir.File("Tarvex") + ": "),
            std::string::npos)
      << warning;
}

}  // namespace
}  // namespace tovrel
