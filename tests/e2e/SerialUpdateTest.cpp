// Whole serial updates: tovrel-cli against the simulated modem's boot loader on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "E2eSupport.h"

namespace tovrel::test {
namespace {

class SerialUpdate : public ::testing::Test {
 protected:
  E2eWorld world_;
};

TEST_F(SerialUpdate, CarriedImageArrivesByteForByte) {
  std::string port = world_.StartSerialModem({"--reset", "--once"});
  CliRun run = world_.RunCli({"update", "--interface", "Boot", "--port", port, "--baud", "115200"});
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.WaitModem(30000), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));

  std::string log = ReadFileText(world_.LogPath());
  for (const char* line :
       {"Syncing with boot loader ... succeeded!\n",
        "\tHardwareRev:     0c140100000300000000000000000000\n", "ZEPRA Update Stage\n",
        "\tIncreasing baud rate ... succeeded!\n", "\tErasing Flash ... succeeded!\n",
        "\tWriting Flash (0x10100000) ... succeeded!\n", "\tVerifying Flash ... succeeded!\n",
        "\tWriting CRC and length ... succeeded!\n", "\tReseting modem ... succeeded!\n"}) {
    EXPECT_TRUE(Contains(log, line)) << "missing: " << line << "\n" << log;
  }
}

// One byte in 2000 corrupted, both ways: a 256-byte data frame then needs a second send about
// one time in eight, which the frames' acknowledgements and retries absorb.
TEST_F(SerialUpdate, LineErrorsAreRecoveredByteForByte) {
  std::string image = WriteImage(world_, 30000, 5);
  std::string port =
      world_.StartSerialModem({"--reset", "--once", "--line-errors", "0.05", "--seed", "11"});
  CliRun run =
      world_.RunCli({"update", "--interface", "Boot", "--port", port, "--zepra", image}, 300000);
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.WaitModem(30000), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(image));
}

TEST_F(SerialUpdate, ForeignHardwareIsRefusedBeforeAnythingIsWritten) {
  std::string port =
      world_.StartSerialModem({"--reset", "--hardware-id", "0d140100000300000000000000000000"});
  CliRun run = world_.RunCli({"update", "--interface", "Boot", "--port", port});
  EXPECT_EQ(run.status, 4);
  EXPECT_TRUE(
      Contains(run.err, "Wrong hardware! This setup program is for the Tarvex Halcyx EV-DO+!"))
      << run.err;
  EXPECT_FALSE(Contains(ReadFileText(world_.LogPath()), "Erasing Flash"));
  EXPECT_FALSE(std::filesystem::exists(world_.DumpDir() + "/application.bin"));
}

TEST_F(SerialUpdate, NvramIsErasedBeforeTheImage) {
  std::string image = WriteImage(world_, 20000, 6);
  std::string port = world_.StartSerialModem({"--reset", "--once"});
  CliRun run = world_.RunCli({"update", "--interface", "Boot", "--port", port, "--zepra", image,
                              "--nvram", "offset:4096:256"});
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  std::string log = ReadFileText(world_.LogPath());
  EXPECT_TRUE(Contains(log, "Erase NVRAM Stage\n")) << log;
  EXPECT_TRUE(Contains(log, "\tErasing region (offset: 4096 length: 256) ... succeeded!\n")) << log;
  EXPECT_LT(log.find("Erase NVRAM Stage"), log.find("ZEPRA Update Stage"));
}

TEST_F(SerialUpdate, WaitsForTheResetButton) {
  std::string image = WriteImage(world_, 10000, 7);
  std::string port = world_.StartSerialModem({"--once"});
  auto cli = world_.StartCli({"update", "--interface", "Boot", "--port", port, "--zepra", image});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(ReadFileText(world_.dir().File("cli.err")),
                    "Please press the modem reset button to proceed.");
  }));
  // The prompt names the port it waits on (and is repeated with it while the wait goes on).
  EXPECT_TRUE(Contains(ReadFileText(world_.dir().File("cli.err")),
                       "(waiting for the boot loader on " + port + ")"));
  world_.modem()->Signal(platform::ProcessSignal::kUser1);
  auto status = cli->Wait(60000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << ReadFileText(world_.dir().File("cli.err"));
}

TEST_F(SerialUpdate, CtrlCEndsTheWaitForTheBootLoader) {
  std::string port = world_.StartSerialModem({});
  auto cli = world_.StartCli({"update", "--interface", "Boot", "--port", port});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world_.LogPath()), "Syncing with boot loader ... "); }));
  cli->Signal(platform::ProcessSignal::kInterrupt);
  // A deadline, not a speed: a sanitizer build on a loaded machine may need seconds to exit.
  auto status = cli->Wait(30000);
  ASSERT_TRUE(status.has_value()) << "Ctrl-C did not end the wait";
  EXPECT_EQ(*status, 130);
}

// Refused before the reset prompt, so that nobody presses the modem's reset button for nothing;
// the message names the ports that are present.
TEST_F(SerialUpdate, MissingPortSaysWhichPortAndWhy) {
  std::string present = world_.StartSerialModem({});
  std::string port = world_.dir().File("no-such-tty");
  CliRun run = world_.RunCli({"update", "--interface", "Boot", "--port", port});
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(Contains(run.err, "The serial port " + port + " does not exist.")) << run.err;
  EXPECT_TRUE(Contains(run.err, "No serial port is present.") ||
              Contains(run.err, "The serial ports present: "))
      << run.err;
  EXPECT_FALSE(Contains(run.err, "reset button")) << run.err;
  EXPECT_FALSE(Contains(ReadFileText(world_.LogPath()), "Syncing with boot loader"));
}

}  // namespace
}  // namespace tovrel::test

namespace tovrel::test {
namespace {

// Cancel lets the boot loader's stage run to its end; a second Ctrl-C does not wait for it.
TEST_F(SerialUpdate, SecondCtrlCStopsAWriteAtOnce) {
  std::string image = WriteImage(world_, 60000, 8);
  std::string port = world_.StartSerialModem({"--reset", "--pace"});
  auto cli = world_.StartCli(
      {"update", "--interface", "Boot", "--port", port, "--zepra", image, "--baud", "19200"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(
      WaitUntil([&] { return Contains(ReadFileText(world_.LogPath()), "\tWriting Flash"); }));
  cli->Signal(platform::ProcessSignal::kInterrupt);
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world_.dir().File("cli.err")), "Press Ctrl-C again"); }));
  EXPECT_FALSE(cli->Wait(500).has_value()) << "the stage should still be running";
  cli->Signal(platform::ProcessSignal::kInterrupt);
  auto status = cli->Wait(3000);
  ASSERT_TRUE(status.has_value()) << "a second Ctrl-C did not stop the update";
  EXPECT_EQ(*status, 130);
  // The log says so, and ends with a whole line: the next run's lines start on their own.
  std::string log = ReadFileText(world_.LogPath());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n') << log;
  EXPECT_TRUE(Contains(log, "\tWriting Flash (0x10100000) ... interrupted!\n")) << log;
  EXPECT_TRUE(Contains(log, "\nStopped at once by a second SIGINT at ")) << log;
}

}  // namespace
}  // namespace tovrel::test

namespace tovrel::test {
namespace {

// Ctrl-C while the boot loader writes: the stage runs to its end, and the update with it. That
// is a finished modem (exit 0), and the end says that the signal came during a stage that had
// to finish and what was done, after the stage's last log line; the log's line about the
// signal follows the step during which it came, with the signal's time.
TEST_F(SerialUpdate, CtrlCDuringAPacedWriteThatCompletesEndsWithZero) {
  std::string image = WriteImage(world_, 6000, 9);
  std::string port = world_.StartSerialModem({"--reset", "--pace", "--once"});
  auto cli = world_.StartCli({"update", "--interface", "Boot", "--port", port, "--zepra", image,
                              "--baud", "19200", "--plain"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(
      WaitUntil([&] { return Contains(ReadFileText(world_.LogPath()), "\tWriting Flash"); }));
  cli->Signal(platform::ProcessSignal::kInterrupt);
  auto status = cli->Wait(120000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string err = ReadFileText(world_.dir().File("cli.err"));
  EXPECT_TRUE(Contains(err, "Press Ctrl-C again")) << err;
  const auto end = err.find(
      "The firmware update is complete. SIGINT came while a stage that "
      "must finish was running (writing the ZEPRA image); it ran to its "
      "end: flash erased, image written, verified, CRC and length "
      "written, modem reset.");
  ASSERT_NE(end, std::string::npos) << err;
  EXPECT_LT(err.find("\tReseting modem ... succeeded!"), end) << err;
  EXPECT_FALSE(Contains(err, "cancelled")) << err;
  std::string log = ReadFileText(world_.LogPath());
  const auto signalLine = log.find("\nInterrupted by SIGINT at ");
  ASSERT_NE(signalLine, std::string::npos) << log;
  // The step that was open when the signal came has its outcome on its line first.
  EXPECT_EQ(log.substr(0, signalLine).substr(signalLine - std::string(" ... succeeded!").size()),
            " ... succeeded!")
      << log;
  EXPECT_LT(signalLine, log.find("\tReseting modem ... succeeded!")) << log;
  EXPECT_LT(log.find("\tReseting modem ... succeeded!"),
            log.find("After the cancel, the running stage ran to its end: flash erased, image "
                     "written, verified, CRC and length written, modem reset. The update is "
                     "complete."))
      << log;
  EXPECT_FALSE(Contains(log, "cancelled by user")) << log;
  EXPECT_EQ(world_.WaitModem(30000), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(image));
}

}  // namespace
}  // namespace tovrel::test
