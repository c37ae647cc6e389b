// The settings files through crashes and crowds: tovrel-cli killed while it writes them back,
// and many programs writing the common settings at once. No file is lost or left half-written,
// and no program's entry is lost.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "E2eSupport.h"
#include "platform/Clock.h"
#include "platform/NamedLock.h"
#include "settings/CommonINISettings.h"

namespace tovrel::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// `text` is a whole settings file that kept every line of `before`: the writer may add or
// change its own keys, never lose what it does not own, nor stop in the middle of a line.
void ExpectWholeAndKept(const std::string& path, const std::string& before) {
  const std::string text = ReadFileText(path);
  ASSERT_FALSE(text.empty()) << path << " is empty or gone";
  EXPECT_EQ(text.back(), '\n') << path << " ends in the middle of a line:\n" << text;
  const std::vector<std::string> lines = Lines(text);
  for (const std::string& line : Lines(before)) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << path << " lost \"" << line << "\":\n"
        << text;
  }
}

// Lines that no run writes, and enough of them that a write takes a while.
std::string Filler(const char* section) {
  std::string text = fmt::format("[{}]\n", section);
  for (int i = 0; i < 400; ++i) text += fmt::format("Key{}=value number {} of the filler\n", i, i);
  return text;
}

// Temporary files of an interrupted replacement that are still there ("." NAME "." suffix).
std::vector<std::string> Leftovers(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string entryName = entry.path().filename().string();
    if (entryName.rfind("." + name + ".", 0) == 0) found.push_back(entryName);
  }
  return found;
}

// An update that the modem refuses at once still reaches the Programming page, so the run
// writes its settings back at the end: the program INI and the common settings, a dozen
// replacements in all. Killed at random moments around them, each file is the old one or the
// new one, never less; and the next run still writes (no lock is left held).
TEST(SettingsFaults, KillDuringWriteBackLeavesEachFileWhole) {
  E2eWorld world;
  world.AddIni(Filler("Ours"));
  {
    std::string common = ReadFileText(world.CommonIniPath()) + Filler("OtherTool");
    WriteFileText(world.CommonIniPath(), common);
  }
  const std::string iniBefore = ReadFileText(world.IniPath());
  const std::string commonBefore = ReadFileText(world.CommonIniPath());
  std::string address = world.StartOtaModem({"--password", "letmein"});
  const std::vector<std::string> args = {"update", "--interface", "IP",   "--address",
                                         address,  "--password",  "guess"};

  // One run to the end, to see that it does write.
  CliRun first = world.RunCli(args);
  ASSERT_EQ(first.status, 4) << first.err;
  // The recent list keeps the modem's address as given, with its port.
  const std::string recent = "IP0=" + address + "\n";
  ASSERT_TRUE(Contains(ReadFileText(world.CommonIniPath()), recent))
      << "the run did not write the common settings";

  // Each moment is drawn from the time that the quickest run so far took to end by itself, so
  // that nearly every kill lands in a run, many of them in its writes at the end.
  std::mt19937 random(13);
  std::uint64_t quickest = 0;
  int killed = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto cli = world.StartCli(args, "kill.out", "kill.err");
    ASSERT_TRUE(cli);
    const std::uint64_t started = platform::TickMs();
    const std::uint64_t at =
        quickest == 0 ? 1000 : std::uniform_int_distribution<std::uint64_t>(0, quickest)(random);
    WaitUntil([&] { return platform::TickMs() >= started + at || !cli->Running(); },
              std::chrono::milliseconds(at + 1000));
    if (cli->Signal(platform::ProcessSignal::kKill)) {
      ++killed;
    } else {
      const std::uint64_t took = platform::TickMs() - started;
      quickest = quickest == 0 ? took : std::min(quickest, took);
    }
    ASSERT_TRUE(cli->Wait(10000).has_value());
    ExpectWholeAndKept(world.IniPath(), iniBefore);
    ExpectWholeAndKept(world.CommonIniPath(), commonBefore);
    if (HasFailure()) return;
  }
  EXPECT_GT(killed, 30) << "hardly any run was still going when it was killed (the quickest run "
                        << quickest << " ms)";

  // A run after all that completes its write-back, and clears what the killed ones left.
  CliRun last = world.RunCli(args, 30000);
  EXPECT_EQ(last.status, 4) << last.err;
  EXPECT_TRUE(Contains(ReadFileText(world.CommonIniPath()), recent));
  ExpectWholeAndKept(world.CommonIniPath(), commonBefore);
  const std::string folder = std::filesystem::path(world.CommonIniPath()).parent_path().string();
  EXPECT_EQ(Leftovers(folder, "Common.ini"), std::vector<std::string>());
}

// Ten updates of ten modems (each on an address of its own) end at the same moment and each
// puts its modem at the front of the common recent list: all ten are in it afterwards, and the
// file is whole.
TEST(SettingsFaults, TenProgramsWritingTheCommonSettingsLoseNoEntry) {
  E2eWorld world;
  WriteFileText(world.CommonIniPath(), ReadFileText(world.CommonIniPath()) + Filler("OtherTool"));
  const std::string commonBefore = ReadFileText(world.CommonIniPath());
  constexpr int kPrograms = 10;
  std::vector<std::unique_ptr<E2eWorld>> modems;
  std::vector<std::string> addresses;
  for (int i = 0; i < kPrograms; ++i) {
    modems.push_back(std::make_unique<E2eWorld>());
    addresses.push_back(modems.back()->StartOtaModem({"--password", "letmein"},
                                                     fmt::format("127.0.0.{}:0", 2 + i)));
    ASSERT_FALSE(addresses.back().empty());
  }
  std::vector<std::unique_ptr<platform::Process>> clis;
  for (int i = 0; i < kPrograms; ++i) {
    clis.push_back(world.StartCli(
        {"update", "--interface", "IP", "--address", addresses[i], "--password", "guess"},
        fmt::format("cli{}.out", i), fmt::format("cli{}.err", i)));
    ASSERT_TRUE(clis.back());
  }
  for (int i = 0; i < kPrograms; ++i) {
    auto status = clis[i]->Wait(60000);
    ASSERT_TRUE(status.has_value()) << i;
    EXPECT_EQ(*status, 4) << ReadFileText(world.dir().File(fmt::format("cli{}.err", i)));
  }
  ExpectWholeAndKept(world.CommonIniPath(), commonBefore);
  const std::string common = ReadFileText(world.CommonIniPath());
  for (const std::string& address : addresses) {
    EXPECT_TRUE(Contains(common, "=" + address + "\n")) << address << " is lost:\n" << common;
  }
}

// Two updates at once: X, started first, waits for a modem that does not answer; meanwhile Y
// saves an SMTP account with its SMS update. X ends later (Ctrl-C) and writes back what it
// changed, the modem's address: Y's account, mail server and sender stay, and the next run
// offers X's address with its port.
TEST(SettingsFaults, ARunEndingLaterKeepsTheAccountThatAnotherRunSaved) {
  E2eWorld world;
  const std::string address = world.StartOtaModem({"--silent"});
  ASSERT_FALSE(address.empty());
  auto x = world.StartCli({"update", "--interface", "IP", "--address", address, "--tries", "0"},
                          "x.out", "x.err");
  ASSERT_TRUE(x);
  ASSERT_TRUE(
      WaitUntil([&] { return Contains(ReadFileText(world.dir().File("x.err")), "contacting"); },
                std::chrono::seconds(30)))
      << ReadFileText(world.dir().File("x.err"));

  world.SetEnv("TOVREL_SMTP_PASSWORD", "hunter2");
  CliRun y = world.RunCli({"update", "--interface", "SMS", "--number", "5551234", "--carrier",
                           "Verizon", "--smtp-server", "127.0.0.1:1", "--smtp-from",
                           "me@example.com", "--smtp-user", "bob"});
  world.SetEnv("TOVREL_SMTP_PASSWORD", "");
  ASSERT_NE(y.status, 0) << y.err;
  ASSERT_TRUE(Contains(ReadFileText(world.CommonIniPath()), "Username=")) << y.err;

  ASSERT_TRUE(x->Signal(platform::ProcessSignal::kInterrupt));
  auto status = x->Wait(30000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 130) << ReadFileText(world.dir().File("x.err"));

  CliRun settings = world.RunCli({"settings", "--json"});
  ASSERT_EQ(settings.status, 0) << settings.err;
  const auto j = nlohmann::json::parse(settings.out);
  EXPECT_EQ(j["settings"]["smtpUsername"], "bob");
  EXPECT_EQ(j["settings"]["smtpPassword"], "********");
  EXPECT_EQ(j["settings"]["smtpServer"], "127.0.0.1:1");
  EXPECT_EQ(j["settings"]["smtpFrom"], "me@example.com");
  EXPECT_EQ(j["settings"]["smsNumber"], "5551234");
  EXPECT_EQ(j["settings"]["modemAddress"], address);
}

// Whether the --json output has a "log" warning event whose text has `part`.
bool HasWarningEvent(const std::string& out, const std::string& part) {
  for (const std::string& line : Lines(out)) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("event", "") == "log" && e.value("level", "") == "warning" &&
        Contains(e.value("text", ""), part))
      return true;
  }
  return false;
}

// Another program holds the settings lock and sleeps (a shell under flock(1), which leaves the
// holder note that this program's own holders write). The update ends with its own result after
// a bounded wait, says whom it waited for, and warns that the settings were not saved; the
// common settings are as they were.
TEST(SettingsFaults, ALockHeldBySleepingProcessCostsABoundedWaitAndAWarning) {
  E2eWorld world;
  const std::string folder = std::filesystem::path(world.CommonIniPath()).parent_path().string();
  const std::string lockFile = platform::NamedLockFile(CommonINISettings::kListLockName, folder);
  platform::ProcessOptions holder;
  holder.argv = {"sh", "-c",
                 "exec 9>>\"$0\"; flock 9; printf 'pid %s (sleeper)\\n' $$ >\"$0\"; exec sleep 120",
                 lockFile};
  auto started = platform::StartProcess(holder);
  ASSERT_TRUE(started.ok()) << started.message();
  auto sleeper = std::move(started.value());
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFileText(lockFile), "(sleeper)"); },
                        std::chrono::seconds(10)))
      << "the sleeper did not take the lock";
  const std::string commonBefore = ReadFileText(world.CommonIniPath());

  const std::string address = world.StartOtaModem({"--password", "letmein"});
  const std::uint64_t started_at = platform::TickMs();
  CliRun run = world.RunCli(
      {"update", "--interface", "IP", "--address", address, "--password", "guess", "--json"},
      60000);
  const std::uint64_t took = platform::TickMs() - started_at;
  (void)sleeper->Signal(platform::ProcessSignal::kKill);
  (void)sleeper->Wait(10000);

  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_TRUE(Contains(run.err, "Password is invalid.")) << run.err;
  EXPECT_TRUE(
      Contains(run.err, "Waiting up to 10 s for the settings lock " + lockFile + ", held by pid "))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "(sleeper)")) << run.err;
  EXPECT_TRUE(Contains(run.err, "warning: The settings were not saved")) << run.err;
  EXPECT_TRUE(HasWarningEvent(run.out, "The settings were not saved")) << run.out;
  // One wait of 10 s, not one for each value, and no hang (a loaded machine gets a margin).
  EXPECT_LT(took, 45000u);
  EXPECT_EQ(ReadFileText(world.CommonIniPath()), commonBefore);
}

// Settings that cannot be saved at the end of a successful update: the update's outcome
// stands (exit 0), and a warning names the file and the reason, on standard error and as a
// "log" warning event. (These faults stop root too, as the tests may run as root: a read-only
// folder would not.)
TEST(SettingsFaults, SettingsThatCannotBeSavedAtTheEndAreAWarning) {
  struct Case {
    const char* name;
    std::function<void(const std::string& common, const TempDir& dir)> prepare;
    const char* reason;
  };
  const std::vector<Case> cases = {
      // A file that not even root may replace: /proc takes no new file.
      {"LinkToAFileThatCannotBeReplaced",
       [](const std::string& common, const TempDir&) {
         std::filesystem::remove(common);
         std::filesystem::create_symlink("/proc/version", common);
       },
       "/proc"},
      {"FolderInItsPlace",
       [](const std::string& common, const TempDir&) {
         std::filesystem::remove(common);
         std::filesystem::create_directory(common);
       },
       "not a regular file"},
  };
  if (!std::filesystem::exists("/proc/version")) GTEST_SKIP() << "needs /proc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2eWorld world;
    c.prepare(world.CommonIniPath(), world.dir());
    const std::string address = world.StartOtaModem();
    CliRun run = world.RunCli({"update", "--interface", "IP", "--address", address, "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string warning = "The settings were not saved to " + world.CommonIniPath() + ": ";
    EXPECT_TRUE(Contains(run.err, "tovrel-cli: warning: " + warning)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.reason)) << run.err;
    EXPECT_TRUE(HasWarningEvent(run.out, warning)) << run.out;
  }
}

}  // namespace
}  // namespace tovrel::test
