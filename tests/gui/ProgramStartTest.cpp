// What `tovrel` settles before its window opens: --help and --version print and end, and
// without a display it says so instead of letting Qt abort. The built program is run with the
// display's variables removed from its environment.
#include <gtest/gtest.h>

#include <map>

#include "TestSupport.h"
#include "gui/ProgramStart.h"
#include "image/Resources.h"
#include "platform/Process.h"
#include "session/StandInFirmware.h"
#include "updater/StringTable.h"

namespace tovrel::test {
namespace {

TEST(ProgramStartTest, ADisplayOrAPlatformThatNeedsNone) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    bool display;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, false},
      {"empty variables", {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
      {"X11", {}, {{"DISPLAY", ":0"}}, true},
      {"Wayland", {}, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"offscreen", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {"vnc with its options", {}, {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
      {"wayland finds its compositor", {}, {{"QT_QPA_PLATFORM", "wayland"}}, true},
      {"xcb without DISPLAY", {}, {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "w"}}, false},
      {"xcb with DISPLAY", {}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, true},
      {"xcb, then offscreen", {}, {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, true},
      {"Qt's -platform", {"fromfiles", "-platform", "offscreen"}, {}, true},
      {"Qt's --platform", {"--platform", "minimal"}, {}, true},
      {"-platform wins over the variable",
       {"-platform", "xcb"},
       {{"QT_QPA_PLATFORM", "offscreen"}},
       false},
      {"-platform without its name", {"-platform"}, {}, false},
      {"xcb's -display", {"-display", ":2"}, {{"QT_QPA_PLATFORM", "xcb"}}, true},
      {"the switches alone", {"fromfiles", "boot"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(gui::HasDisplay(c.arguments, lookup), c.display);
  }
}

// Runs the built wizard with `arguments`, without DISPLAY and WAYLAND_DISPLAY and with the
// `environment` changes of env(1); its output goes to "out" and "err" in `dir`. Its exit
// status, or -1 when it did not start or end within a minute.
int RunWizard(const std::vector<std::string>& environment,
              const std::vector<std::string>& arguments, TempDir& dir) {
  platform::ProcessOptions options;
  options.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  options.argv.insert(options.argv.end(), environment.begin(), environment.end());
  options.argv.push_back(BinDir() + "/gui/tovrel");
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stdoutPath = dir.File("out");
  options.stderrPath = dir.File("err");
  auto started = platform::StartProcess(options);
  if (!started.ok()) return -1;
  auto status = started.value()->Wait(60000);
  return status ? *status : -1;
}

TEST(ProgramStartTest, TheProgramWithoutADisplay) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // standard output begins with it
    std::string err;  // standard error is exactly it
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: tovrel [fromfiles] [boot]", ""},
      {{"boot", "-h"}, 0, "Usage: tovrel", ""},
      {{"--version"}, 0, gui::VersionText(), ""},
      {{}, 2, "", gui::NoDisplayText()},
      {{"fromfiles"}, 2, "", gui::NoDisplayText()},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(RunWizard({"-u", "QT_QPA_PLATFORM"}, c.arguments, dir), c.status);
    const std::string out = ReadFileText(dir.File("out"));
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << out;
    EXPECT_EQ(ReadFileText(dir.File("err")), c.err);
  }
  // The program's own version, then the firmware it carries.
  const std::string version = gui::VersionText();
  EXPECT_EQ(version.rfind("tovrel ", 0), 0u) << version;
  EXPECT_EQ(version.find("unknown"), std::string::npos) << version;
  // A build with stand-in images says so.
  EXPECT_TRUE(version.ends_with(", firmware " + CarriedFirmwareLabel() + "\n")) << version;
  EXPECT_EQ(version.find("(stand-in images)") != std::string::npos, CarriedFirmwareIsStandIn())
      << version;
}

// The switches still reach the wizard, which starts on a platform that needs no display (and
// ends at once, a measuring aid that writes nothing).
TEST(ProgramStartTest, TheSwitchesStillStartTheWizard) {
  TempDir dir;
  EXPECT_EQ(RunWizard({"QT_QPA_PLATFORM=offscreen", "TOVREL_QUIT_ON_FIRST_PAGE=1"},
                      {"fromfiles", "BOOT"}, dir),
            0)
      << ReadFileText(dir.File("err"));
  EXPECT_EQ(ReadFileText(dir.File("out")), "");
}

}  // namespace
}  // namespace tovrel::test
