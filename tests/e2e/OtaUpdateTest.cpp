// Whole over-the-air updates: tovrel-cli against the simulated modem on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "E2eSupport.h"

namespace tovrel::test {
namespace {

// googletest builds a new fixture object for each TEST_F, so every test here starts with an
// E2eWorld of its own. The parameterized refusals below don't use it and make their world inside
// the test body.
class OtaUpdate : public ::testing::Test {
 protected:
  E2eWorld world_;
};

// Without --zepra the update writes the carried image, so the modem's dump is compared with the
// file at CarriedImagePath().
TEST_F(OtaUpdate, CarriedImageArrivesByteForByte) {
  std::string address = world_.StartOtaModem({"--once"});
  CliRun run = world_.RunCli({"update", "--interface", "IP", "--address", address});
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));

  std::string log = ReadFileText(world_.LogPath());
  EXPECT_TRUE(Contains(log, "Attempting to initialize update\n")) << log;
  EXPECT_TRUE(Contains(log, "Initialization ... succeeded at ")) << log;
  // No --hardware-id is passed, so this is the simulator's default. The refusal cases below depend
  // on that default being accepted.
  EXPECT_TRUE(Contains(log, "   HardwareRev: 0c140100000300000000000000000000\n")) << log;
  EXPECT_TRUE(Contains(log, "Uploading ZEPRA ... succeeded at ")) << log;
  EXPECT_TRUE(Contains(log, "Commiting update ... verified!\n")) << log;
}

TEST_F(OtaUpdate, VersionOneModemGetsSegmentAddresses) {
  // 150000 bytes is 2 * 65536 + 18928, so the image runs past two 64 KiB boundaries and 16-bit
  // offsets alone can't address it. It still ends well below the first megabyte, beyond which a
  // version 1 modem can't be given an image.
  std::string image = WriteImage(world_, 150000, 1);
  std::string address = world_.StartOtaModem({"--protocol", "1", "--once"});
  CliRun run =
      world_.RunCli({"update", "--interface", "IP", "--address", address, "--zepra", image});
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(image));
}

TEST_F(OtaUpdate, LossAndDuplicationBothWaysStillArriveByteForByte) {
  std::string image = WriteImage(world_, 120000, 2);
  std::string address =
      world_.StartOtaModem({"--loss", "10", "--duplicate", "10", "--seed", "7", "--once"});
  // Lost datagrams cost retries, so this run gets an explicit, generous limit instead of RunCli's
  // default.
  CliRun run = world_.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image}, 240000);
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(image));
}

// One way for the modem or the command to turn an update down. A case needs a modem that answers,
// because the test expects the refusal text in the update log as well as in standard error.
struct Refusal {
  const char* name;
  std::vector<std::string> modemOptions;
  std::vector<std::string> cliOptions;
  // Searched for as a plain substring in both places, so it has to match the wording and
  // punctuation exactly, without a line break.
  const char* message;
  int status;
};

class OtaRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(OtaRefusal, FailsWithTheMessageAndWritesNothing) {
  E2eWorld world;
  const Refusal& r = GetParam();
  std::string address = world.StartOtaModem(r.modemOptions);
  std::vector<std::string> args = {"update", "--interface", "IP", "--address", address};
  args.insert(args.end(), r.cliOptions.begin(), r.cliOptions.end());
  CliRun run = world.RunCli(args);
  EXPECT_EQ(run.status, r.status) << run.err;
  EXPECT_TRUE(Contains(run.err, r.message)) << run.err;
  // The status alone would not show that the refusal came before the image was stored; the absent
  // dump file does.
  EXPECT_FALSE(std::filesystem::exists(world.DumpDir() + "/application.bin"));
  std::string log = ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(log, r.message)) << log;
}

// The two hardware ids each differ from the default 0c1401000003... in a single digit: 0c1402...
// is taken for another product, while 0c1401000001... is accepted as the product but has too
// little room for the carried image. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modems, OtaRefusal,
    ::testing::Values(
        Refusal{"WrongPassword",
                {"--password", "letmein"},
                {"--password", "guess"},
                "Password is invalid.",
                4},
        Refusal{"ForeignHardware",
                {"--hardware-id", "0c140200000300000000000000000000"},
                {},
                "This updater is for a different product than that currently attempting to update.",
                4},
        Refusal{"ImageTooLargeForProduct",
                {"--hardware-id", "0c140100000100000000000000000000"},
                {},
                "The size of ZEPRA and the modem firmware together exceeds the maximum allowable "
                "over-the-air.",
                4}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// Each modem accepts one password, and the lower-ranking sources keep their wrong values. In the
// last case the setting says fromsetting and the environment fromenv, so status 0 is possible only
// if the option won.
TEST_F(OtaUpdate, PasswordComesFromOptionThenEnvironmentThenSetting) {
  std::string image = WriteImage(world_, 20000, 3);
  world_.AddIni("[Download]\nDefaultPassword=fromsetting\n");
  struct Case {
    const char* modemPassword;
    const char* environment;
    std::vector<std::string> option;
  };
  const Case cases[] = {
      {"fromsetting", "", {}},
      {"fromenv", "fromenv", {}},
      {"fromoption", "fromenv", {"--password", "fromoption"}},
  };
  for (const Case& c : cases) {
    // The accepted password is fixed when the modem starts, hence a new modem for each case.
    std::string address = world_.StartOtaModem({"--password", c.modemPassword, "--once"});
    world_.SetEnv("TOVREL_MODEM_PASSWORD", c.environment);
    std::vector<std::string> args = {"update", "--interface", "IP", "--address",
                                     address,  "--zepra",     image};
    args.insert(args.end(), c.option.begin(), c.option.end());
    CliRun run = world_.RunCli(args);
    // EXPECT rather than ASSERT: after a failure the modem is still stopped and the remaining
    // cases still run.
    EXPECT_EQ(run.status, 0) << c.modemPassword << ": " << run.err;
    world_.StopModem();
  }
}

TEST_F(OtaUpdate, SilentModemIsCancelledWithCtrlC) {
  std::string address = world_.StartOtaModem({"--silent"});
  auto cli = world_.StartCli({"update", "--interface", "IP", "--address", address});
  ASSERT_TRUE(cli);
  // The signal has to arrive while the update is under way; sent earlier, it could end the process
  // before there is an update to cancel in the log.
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world_.LogPath()), "Attempting to initialize update"); }));
  cli->Signal(platform::ProcessSignal::kInterrupt);
  // Far shorter than the 30 s that an attempt waits for a silent modem, so ending in time means
  // that the signal broke off the wait.
  auto status = cli->Wait(3000);
  ASSERT_TRUE(status.has_value()) << "Cancel did not end the update";
  // The shell convention of 128 plus the signal number: SIGINT is 2, so 130.
  EXPECT_EQ(*status, 130);
  EXPECT_TRUE(Contains(ReadFileText(world_.LogPath()), "Update cancelled by user at "));
}

// Once the commit request has reached the modem, Ctrl-C cannot take the update back: the end
// says that the commit was sent and how to see what the modem runs.
TEST_F(OtaUpdate, CtrlCAfterTheCommitRequestSaysTheModemMayBeInstallingIt) {
  std::string image = WriteImage(world_, 20000, 3);
  // Holding back the commit reply keeps the update between request and answer, which is the state
  // that the signal must hit.
  std::string address = world_.StartOtaModem({"--commit-reply-delay", "60000"});
  auto cli =
      world_.StartCli({"update", "--interface", "IP", "--address", address, "--zepra", image});
  ASSERT_TRUE(cli);
  // The modem's log is watched, not the command's, because only the modem can tell that the
  // request arrived. The whole upload comes first, hence the longer limit.
  ASSERT_TRUE(WaitUntil([&] { return Contains(world_.ModemLog(), "commit: transaction"); },
                        std::chrono::seconds(60)))
      << world_.ModemLog();
  cli->Signal(platform::ProcessSignal::kInterrupt);
  auto status = cli->Wait(10000);
  ASSERT_TRUE(status.has_value()) << "Ctrl-C did not end the update";
  EXPECT_EQ(*status, 130);
  const std::string err = ReadFileText(world_.dir().File("cli.err"));
  EXPECT_TRUE(Contains(err,
                       "Update cancelled by user. The commit request had already been sent "
                       "to the modem: it may be installing the new firmware now."))
      << err;
  EXPECT_TRUE(Contains(err, "(tovrel-cli identify)")) << err;
  const std::string log = ReadFileText(world_.LogPath());
  EXPECT_TRUE(Contains(log, "Update cancelled by user at ")) << log;
  EXPECT_TRUE(Contains(log, "The commit request had already been sent")) << log;
}

TEST_F(OtaUpdate, IdentifyShowsTheModemAndWritesNothing) {
  // The three values differ from one another and must come back unchanged; the code address goes
  // in as text and comes out as a JSON number.
  std::string address = world_.StartOtaModem(
      {"--software-rev", "2.1.08", "--modem-rev", "QX4410-7", "--code-addr", "65536"});
  CliRun run = world_.RunCli({"identify", "--interface", "IP", "--address", address, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["hardwareId"], "0c140100000300000000000000000000");
  EXPECT_EQ(j["softwareRev"], "2.1.08");
  EXPECT_EQ(j["modemRev"], "QX4410-7");
  EXPECT_EQ(j["codeAddr"], 65536);
  EXPECT_EQ(j["verdict"]["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(world_.DumpDir() + "/application.bin"));
}

TEST_F(OtaUpdate, JsonEventsEndWithTheResult) {
  std::string image = WriteImage(world_, 30000, 4);
  std::string address = world_.StartOtaModem({"--once"});
  CliRun run = world_.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // parse throws on a line that isn't JSON, which fails the test, so this also checks that nothing
  // else is mixed into standard output.
  std::vector<nlohmann::json> events;
  while (std::getline(lines, line)) events.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["ok"], true);
  std::uint64_t last = 0;
  bool sawProgress = false;
  for (const auto& e : events) {
    // Every event needs an "event" key: on a const object, operator[] can't add a missing one.
    if (e["event"] != "progress") continue;
    sawProgress = true;
    // "done" is a running total: it may repeat, as in 0, 10000, 10000, but must not fall back.
    EXPECT_GE(e["done"].get<std::uint64_t>(), last);
    last = e["done"].get<std::uint64_t>();
  }
  EXPECT_TRUE(sawProgress);
}

// No modem is started, since both commands must fail on their arguments: the first lacks
// --address, the second is no known command.
TEST_F(OtaUpdate, UsageErrorsExitWithTwo) {
  CliRun run = world_.RunCli({"update", "--interface", "IP"});
  EXPECT_EQ(run.status, 2) << run.err;
  run = world_.RunCli({"frobnicate"});
  EXPECT_EQ(run.status, 2) << run.err;
}

}  // namespace
}  // namespace tovrel::test

namespace tovrel::test {
namespace {

TEST_F(OtaUpdate, SigtermEndsWith143AndIsNotCalledACancelByTheUser) {
  std::string address = world_.StartOtaModem({"--silent"});
  auto cli = world_.StartCli({"update", "--interface", "IP", "--address", address, "--json"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world_.LogPath()), "Attempting to initialize update"); }));
  cli->Signal(platform::ProcessSignal::kTerminate);
  auto status = cli->Wait(5000);
  ASSERT_TRUE(status.has_value());
  // 128 + 15, SIGTERM's number, so scripts can tell it from Ctrl-C's 130.
  EXPECT_EQ(*status, 143);
  std::string log = ReadFileText(world_.LogPath());
  EXPECT_TRUE(Contains(log, "Update stopped by SIGTERM at ")) << log;
  EXPECT_FALSE(Contains(log, "cancelled by user")) << log;
  std::string out = ReadFileText(world_.dir().File("cli.out"));
  // The JSON code doesn't tell the two signals apart; the log text does. The search is on raw
  // text, so it relies on compact JSON without spaces.
  EXPECT_TRUE(Contains(out, "\"code\":\"cancelled\"")) << out;
}

// Two updates of one modem from this machine would both stall; the second is refused at once
// and names the process that holds the modem.
TEST_F(OtaUpdate, ASecondUpdateOfTheSameModemIsRefusedAtOnce) {
  std::string address = world_.StartOtaModem({"--silent"});
  auto first =
      world_.StartCli({"update", "--interface", "IP", "--address", address}, "a.out", "a.err");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(ReadFileText(world_.LogPath()), "Attempting to initialize update"); }));
  // The limit is below one attempt's 30 s wait, so a second update that went on to contact the
  // silent modem would not finish in time.
  CliRun second = world_.RunCli({"update", "--interface", "IP", "--address", address}, 10000);
  EXPECT_EQ(second.status, 3) << second.err;
  EXPECT_TRUE(Contains(second.err, "another update of " + address +
                                       " runs on this machine "
                                       "(tovrel-cli, pid " +
                                       std::to_string(first->Pid()) + ")"))
      << second.err;
  first->Signal(platform::ProcessSignal::kInterrupt);
  // The third command may start only after the first process has ended, or it could still find the
  // modem held.
  EXPECT_TRUE(first->Wait(5000).has_value());
  // Once the first has ended the modem is free again.
  CliRun third =
      world_.RunCli({"identify", "--interface", "IP", "--address", address, "--tries", "1"}, 5000);
  // The modem stays silent, so identify can't succeed; only the absence of the refusal text
  // counts, not the status.
  EXPECT_FALSE(Contains(third.err, "another update")) << third.err;
}

}  // namespace
}  // namespace tovrel::test
