/*
 * Runs real child processes, mostly small shell scripts, and checks their exit status, signals,
 * redirection, environment and the clean-up by the destructor. StartProcess takes the options and
 * yields an object for the child; Wait gives its status, or nothing when the time runs out. Where
 * a script must reach some point before it is signalled, it writes "ready" to its output file and
 * the test polls for that.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/Environment.h"
#include "platform/Process.h"

namespace tovrel::platform {
namespace {

using test::ReadFileText;
using test::TempDir;

// Returns null after recording a failure, so callers must assert the pointer first.
std::unique_ptr<Process> Start(ProcessOptions options) {
  auto p = StartProcess(options);
  EXPECT_TRUE(p.ok()) << p.message();
  return p.ok() ? std::move(p.value()) : nullptr;
}

// The options are filled by position, here and in the braced lists below, so the order of the
// fields in ProcessOptions matters to them.
ProcessOptions Shell(const std::string& script) {
  return {{"/bin/sh", "-c", script}, "", "", {}, ""};
}

TEST(Process, ReportsTheExitStatusAndEndsRunning) {
  // 255 is the largest exit status that a child can hand to its parent in the usual way.
  for (int code : {0, 3, 255}) {
    auto p = Start(Shell("exit " + std::to_string(code)));
    ASSERT_TRUE(p);
    EXPECT_GT(p->Pid(), 0);
    EXPECT_EQ(p->Wait(-1), code);
    EXPECT_FALSE(p->Running());
    // The system hands out a child's status once, so the object has to remember it for later
    // calls.
    EXPECT_EQ(p->Wait(0), code) << "the status stays available";
    EXPECT_FALSE(p->Signal(ProcessSignal::kTerminate)) << "an ended child takes no signal";
  }
}

TEST(Process, WaitTimesOutWhileRunningAndSignalsEndIt) {
  struct Case {
    ProcessSignal signal;
    int status;
  };
  // A child ended by a signal reports 128 plus the signal's number, as shells do: an interrupt,
  // number 2, gives 130. Number 10 for the first user signal is the one on common Linux systems.
  for (const Case& c :
       {Case{ProcessSignal::kInterrupt, 128 + 2}, Case{ProcessSignal::kTerminate, 128 + 15},
        Case{ProcessSignal::kUser1, 128 + 10}, Case{ProcessSignal::kKill, 128 + 9}}) {
    auto p = Start({{"sleep", "30"}, "", "", {}, ""});
    ASSERT_TRUE(p);
    // 20 ms is far less than the 30 second sleep, so the wait must end without a status.
    EXPECT_EQ(p->Wait(20), std::nullopt);
    EXPECT_TRUE(p->Running());
    EXPECT_TRUE(p->Signal(c.signal));
    EXPECT_EQ(p->Wait(10000), c.status);
  }
}

TEST(Process, SignalReachesAHandlerInTheChild) {
  TempDir dir;
  ProcessOptions options =
      Shell("trap 'echo got; exit 7' USR1; echo ready; while :; do sleep 0.01; done");
  options.stdoutPath = dir.File("out");
  auto p = Start(options);
  ASSERT_TRUE(p);
  // "ready" is written after the trap is set. A signal sent earlier would meet the default action
  // and end the shell.
  ASSERT_TRUE(test::WaitUntil([&] { return ReadFileText(dir.File("out")) == "ready\n"; }));
  EXPECT_TRUE(p->Signal(ProcessSignal::kUser1));
  EXPECT_EQ(p->Wait(10000), 7);
  EXPECT_EQ(ReadFileText(dir.File("out")), "ready\ngot\n");
}

TEST(Process, RedirectsOutputSetsEnvironmentAndWorkingFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("work"));
  platform::SetEnvironmentVariable("TOVREL_TEST_KEPT", "kept");
  platform::SetEnvironmentVariable("TOVREL_TEST_REPLACED", "old");
  ProcessOptions options = Shell(
      "echo \"$TOVREL_TEST_KEPT $TOVREL_TEST_REPLACED $TOVREL_TEST_ADDED\"; "
      "pwd; echo oops >&2");
  // These entries are laid over the inherited environment: one replaces a value of the parent, one
  // is new, and the variable not named here keeps its value.
  options.env = {{"TOVREL_TEST_REPLACED", "new"}, {"TOVREL_TEST_ADDED", "added"}};
  options.workingDir = dir.File("work");
  options.stdoutPath = dir.File("out");
  options.stderrPath = dir.File("err");
  auto p = Start(options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10000), 0);
  EXPECT_EQ(ReadFileText(dir.File("out")), "kept new added\n" + dir.File("work") + "\n");
  EXPECT_EQ(ReadFileText(dir.File("err")), "oops\n");

  // One file for both streams holds both, in order.
  ProcessOptions both = Shell("echo one; echo two >&2; echo three");
  // Both streams must share one file position; two separate openings without append mode would
  // write over each other.
  both.stdoutPath = both.stderrPath = dir.File("both");
  p = Start(both);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10000), 0);
  EXPECT_EQ(ReadFileText(dir.File("both")), "one\ntwo\nthree\n");
}

TEST(Process, FailsClearlyWhenTheProgramCannotRun) {
  TempDir dir;
  test::WriteFileText(dir.File("not-executable"), "#!/bin/sh\n");
  std::filesystem::permissions(dir.File("not-executable"), std::filesystem::perms::owner_read);
  struct Case {
    ProcessOptions options;
    std::string named;
  };
  // The second member is text that the error message must contain: the program, the working folder
  // or the output path that failed, so the user learns which one it was.
  const Case cases[] = {
      {{{dir.File("missing")}, "", "", {}, ""}, dir.File("missing")},
      {{{"tovrel-no-such-program"}, "", "", {}, ""}, "tovrel-no-such-program"},
      {{{dir.File("not-executable")}, "", "", {}, ""}, dir.File("not-executable")},
      {{{"/bin/sh", "-c", "true"}, "", "", {}, dir.File("no-folder")}, dir.File("no-folder")},
      {{{"/bin/sh", "-c", "true"}, dir.File("no-folder/out"), "", {}, ""},
       dir.File("no-folder/out")},
      {{}, "no program"},
  };
  for (const Case& c : cases) {
    auto p = StartProcess(c.options);
    EXPECT_FALSE(p.ok()) << c.named;
    EXPECT_NE(p.message().find(c.named), std::string::npos) << p.message();
  }
}

TEST(Process, DestructorTerminatesThenKillsAndReaps) {
  TempDir dir;
  // The first child ends on the terminate signal; the second ignores it and must be killed.
  for (const char* script :
       {"echo ready; exec sleep 30", "trap '' TERM; echo ready; exec sleep 30"}) {
    // With exec the sleep takes over the shell's process, so the signal reaches it under the same
    // pid. An ignored signal stays ignored across exec, which is why the second script outlives
    // the terminate signal.
    ProcessOptions options = Shell(script);
    options.stdoutPath = dir.File("out");
    auto p = Start(options);
    ASSERT_TRUE(p);
    ASSERT_TRUE(test::WaitUntil([&] { return ReadFileText(dir.File("out")) == "ready\n"; }));
    std::string proc = "/proc/" + std::to_string(p->Pid());
    ASSERT_TRUE(std::filesystem::exists(proc));
    p.reset();
    // A child that has ended but was not waited for still has its folder under /proc, so its
    // absence shows that it was reaped too.
    EXPECT_FALSE(std::filesystem::exists(proc)) << script << ": the child is gone and reaped";
  }
}

}  // namespace
}  // namespace tovrel::platform
