// Whole serial updates through faults: a boot loader that resets while it writes, and a line so
// noisy that nothing gets through. Neither is ever reported as a success; after the reset a new
// run writes the image byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "E2eSupport.h"

namespace tovrel::test {
namespace {

// The reset button pressed while the boot loader writes flash: the run fails with a loader
// error, and Retry (a new run, which finds the boot loader still announcing itself) completes.
TEST(SerialFaults, BootLoaderResetInTheMiddleFailsThenRetrySucceeds) {
  E2eWorld world;
  // Large enough that the whole write takes seconds: the reset must come while it runs, even
  // when a loaded machine notices the progress late.
  std::string image = WriteImage(world, 120000, 31);
  std::string port = world.StartSerialModem({"--reset", "--pace"});
  auto cli = world.StartCli({"update", "--interface", "Boot", "--port", port, "--zepra", image,
                             "--baud", "115200", "--json"});
  ASSERT_TRUE(cli);
  // A fifth of the image is in flash.
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world.dir().File("cli.out")), "\"percent\":20"); },
      std::chrono::seconds(60)))
      << ReadFileText(world.LogPath());
  world.modem()->Signal(platform::ProcessSignal::kUser1);
  auto status = cli->Wait(180000);
  ASSERT_TRUE(status.has_value()) << "the update did not end after the reset";
  const std::string out = ReadFileText(world.dir().File("cli.out"));
  EXPECT_NE(*status, 0) << world.ModemLog() << ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(out, "\"ok\":false")) << out;
  const std::string log = ReadFileText(world.LogPath());
  EXPECT_FALSE(Contains(log, "\tReseting modem ... succeeded!")) << log;

  // The reset left the boot loader announcing itself, so the new run catches it without
  // another press of the button (a second press would restart the session it is holding).
  auto again = world.StartCli(
      {"update", "--interface", "Boot", "--port", port, "--zepra", image, "--baud", "115200"},
      "again.out", "again.err");
  ASSERT_TRUE(again);
  auto retried = again->Wait(180000);
  ASSERT_TRUE(retried.has_value());
  ASSERT_EQ(*retried, 0) << ReadFileText(world.dir().File("again.err")) << world.ModemLog();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadBytes(world.DumpDir() + "/application.bin") == ReadBytes(image);
  })) << world.ModemLog();
}

// One byte in twenty corrupted both ways: hardly a frame arrives whole. The update gives up
// with a loader error instead of hanging, and never claims to be complete.
TEST(SerialFaults, LineTooNoisyToWriteFailsWithoutClaimingSuccess) {
  E2eWorld world;
  std::string image = WriteImage(world, 20000, 32);
  std::string port = world.StartSerialModem({"--reset", "--line-errors", "5", "--seed", "4"});
  CliRun run = world.RunCli(
      {"update", "--interface", "Boot", "--port", port, "--zepra", image, "--json"}, 240000);
  ASSERT_NE(run.status, -1) << "the update did not end";
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "\"ok\":false")) << run.out;
  EXPECT_NE(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(image));
}

}  // namespace
}  // namespace tovrel::test
