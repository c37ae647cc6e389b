// The firmware set of a command-line update: the carried ZEPRA image plus what the options
// add, said before the modem is contacted; and the texts of the modem and the log on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "E2eSupport.h"

namespace tovrel::test {
namespace {

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) events.push_back(nlohmann::json::parse(line));
  return events;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

struct SetCase {
  const char* name;
  bool serial;
  // Options after the interface and address or port; "BOOT" and "ZEPRA" stand for files the
  // test writes.
  std::vector<std::string> options;
  int status;
  const char* said;  // in standard error: the plan, or the usage error
  bool carriedWritten;
  bool bootWritten;
  bool nvramErased;
};

class FirmwareSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(FirmwareSet, WritesTheCarriedImagePlusWhatTheOptionsAdd) {
  const SetCase& c = GetParam();
  E2eWorld world;
  std::string boot = WriteImage(world, 4000, 21);
  std::vector<std::string> args = {"update", "--interface"};
  if (c.serial) {
    std::string port = world.StartSerialModem({"--reset"});
    args.insert(args.end(), {"Boot", "--port", port, "--baud", "115200"});
  } else {
    std::string address = world.StartOtaModem({});
    args.insert(args.end(), {"IP", "--address", address});
  }
  for (const std::string& o : c.options) args.push_back(o == "BOOT" ? boot : o);
  CliRun run = world.RunCli(args);
  EXPECT_EQ(run.status, c.status) << run.err << world.ModemLog();
  EXPECT_TRUE(Contains(run.err, c.said)) << run.err;
  if (c.status == 0) world.StopModem();  // writes the serial side's NVRAM dump
  const std::string dump = world.DumpDir();
  EXPECT_EQ(Exists(dump + "/application.bin"), c.carriedWritten);
  if (c.carriedWritten) {
    EXPECT_EQ(ReadBytes(dump + "/application.bin"), ReadBytes(CarriedImagePath()));
  }
  if (!c.serial) {
    EXPECT_EQ(Exists(dump + "/boot.bin"), c.bootWritten);
    if (c.bootWritten) {
      EXPECT_EQ(ReadBytes(dump + "/boot.bin"), ReadBytes(boot));
    }
  }
  std::string log = ReadFileText(world.LogPath());
  EXPECT_EQ(Contains(log, "Erase NVRAM Stage"), c.nvramErased) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Options, FirmwareSet,
    ::testing::Values(
        SetCase{"NvramAloneKeepsTheCarriedImage",
                true,
                {"--nvram", "all"},
                0,
                "This run erases all of NVRAM, then writes the carried ZEPRA image "
                "ZEPRA_2108_QX4410.BIN (1086140 bytes).",
                true,
                false,
                true},
        SetCase{"NvramWithoutZepra",
                true,
                {"--nvram", "all", "--no-zepra"},
                0,
                "This run erases all of NVRAM.",
                false,
                false,
                true},
        SetCase{"ModemFileCannotBeWrittenBySet",
                true,
                {"--modem", "BOOT"},
                2,
                "has no radio-module loader",
                false,
                false,
                false},
        SetCase{"BootImageAloneKeepsTheCarriedImage",
                false,
                {"--boot-image", "BOOT"},
                0,
                "then writes the carried ZEPRA image ZEPRA_2108_QX4410.BIN",
                true,
                true,
                false},
        SetCase{"BootImageWithoutZepra",
                false,
                {"--boot-image", "BOOT", "--no-zepra"},
                0,
                "This run writes the boot image",
                false,
                true,
                false},
        SetCase{
            "NothingToWrite", false, {"--no-zepra"}, 2, "nothing to write", false, false, false},
        SetCase{"ZepraAndNoZepra",
                false,
                {"--no-zepra", "--zepra", "BOOT"},
                2,
                "--no-zepra",
                false,
                false,
                false}),
    [](const ::testing::TestParamInfo<SetCase>& p) { return std::string(p.param.name); });

TEST(FirmwareSetFiles, AnImageThatDoesNotLoadFailsBeforeTheModemIsContacted) {
  E2eWorld world;
  std::string hex = world.dir().File("bad.hex");
  WriteFileText(hex, ":0400000001020304F2\n:0400100005060708D3\n:00000001FF\n");
  std::string address = world.StartOtaModem({});
  CliRun run = world.RunCli({"update", "--interface", "IP", "--address", address, "--zepra", hex});
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(Contains(run.err, "line 2")) << run.err;
  EXPECT_FALSE(Contains(ReadFileText(world.LogPath()), "Attempting to initialize update"));
  EXPECT_FALSE(Contains(world.ModemLog(), "identify")) << world.ModemLog();
}

// What the plan announces is what is written: the images are loaded once, for the plan, and a
// file replaced after it has been said is not read again.
TEST(FirmwareSetFiles, AFileReplacedAfterThePlanDoesNotChangeWhatIsWritten) {
  E2eWorld world;
  std::string image = WriteImage(world, 20000, 24);
  const std::vector<std::uint8_t> planned = ReadBytes(image);
  // The first identify request is answered "in progress" and every datagram comes late: the
  // modem tells who it is well after the plan.
  std::string address = world.StartOtaModem({"--identify-status", "6", "--delay", "200"});
  auto cli = world.StartCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--plain"});
  ASSERT_TRUE(cli);
  const std::string errPath = world.dir().File("cli.err");
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(ReadFileText(errPath), "writes the ZEPRA image " + image + " (20000 bytes)");
  })) << ReadFileText(errPath);
  const std::string replacement = world.dir().File("replacement.bin");
  WriteFileText(replacement, std::string(7000, 'n'));
  std::filesystem::rename(replacement, image);
  auto status = cli->Wait(60000);
  ASSERT_TRUE(status.has_value()) << "did not end";
  ASSERT_EQ(*status, 0) << ReadFileText(errPath) << world.ModemLog();
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), planned);
}

// identify's verdict is the update's: a modem that speaks only version 1 of the protocol cannot
// be given an image that reaches beyond the first megabyte (the carried one does), and can be
// given a small one.
TEST(FirmwareSetFiles, IdentifyAndUpdateAgreeOnAVersionOneModem) {
  struct Case {
    const char* name;
    bool carried;
    bool fits;
  };
  for (const Case& c :
       {Case{"the carried image", true, false}, Case{"a small image", false, true}}) {
    SCOPED_TRACE(c.name);
    E2eWorld world;
    std::string address = world.StartOtaModem({"--protocol", "1"});
    std::vector<std::string> set;
    if (!c.carried) set = {"--zepra", WriteImage(world, 20000, 25)};
    std::vector<std::string> identify = {"identify",  "--interface", "IP",
                                         "--address", address,       "--json"};
    identify.insert(identify.end(), set.begin(), set.end());
    CliRun asked = world.RunCli(identify);
    ASSERT_EQ(asked.status, 0) << asked.err;
    auto verdict = nlohmann::json::parse(asked.out)["verdict"];
    EXPECT_EQ(verdict["ok"], c.fits) << verdict.dump();

    std::vector<std::string> update = {"update", "--interface", "IP", "--address", address};
    update.insert(update.end(), set.begin(), set.end());
    CliRun run = world.RunCli(update);
    EXPECT_EQ(run.status == 0, c.fits) << run.err;
    EXPECT_EQ(std::filesystem::exists(world.DumpDir() + "/application.bin"), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(Contains(verdict["message"].get<std::string>(), "beyond the first megabyte"))
          << verdict.dump();
      EXPECT_TRUE(Contains(run.err, "beyond the first megabyte")) << run.err;
    }
  }
}

// A build with stand-in images writes them to a modem marked simulated, by the setting or the
// option; a file given instead is the user's, written to any modem. The plan names the
// stand-ins, and identify's verdict says what update would. The modem refuses the password
// of the update, so that an update that is let through ends at its first contact.
TEST(StandInImages, WrittenToAModemMarkedSimulatedAndFilesToAny) {
  if (!BuildCarriesStandIns())
    GTEST_SKIP() << "this build carries the maker's images, not stand-ins";
  struct Case {
    const char* name;
    bool setting;  // [Download] SimulatedModem=1
    std::vector<std::string> options;
    bool refused;
    bool planSaysStandIn;
  };
  const Case cases[] = {
      {"Setting", true, {}, false, true},
      {"Option", false, {"--simulated-modem"}, false, true},
      {"FileToAModemNotMarked", false, {"--zepra", "FILE"}, false, false},
      {"NotMarked", false, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E2eWorld world;
    world.SetSimulatedModem(c.setting);
    const std::string file = WriteImage(world, 20000, 24);
    const std::string address = world.StartOtaModem({"--password", "letmein"});
    std::vector<std::string> options;
    for (const std::string& o : c.options) options.push_back(o == "FILE" ? file : o);

    std::vector<std::string> identify = {"identify", "--interface", "IP",      "--address",
                                         address,    "--password",  "letmein", "--json"};
    identify.insert(identify.end(), options.begin(), options.end());
    CliRun asked = world.RunCli(identify);
    ASSERT_EQ(asked.status, 0) << asked.err;
    auto verdict = nlohmann::json::parse(asked.out)["verdict"];
    EXPECT_EQ(verdict["ok"], !c.refused) << verdict;
    if (c.refused) {
      EXPECT_TRUE(Contains(verdict["message"], "--simulated-modem")) << verdict;
    }

    std::vector<std::string> update = {"update", "--interface", "IP", "--address", address};
    update.insert(update.end(), options.begin(), options.end());
    CliRun run = world.RunCli(update);
    EXPECT_EQ(run.status, c.refused ? 2 : 4) << run.err;
    EXPECT_EQ(Contains(run.err, "This run writes") && Contains(run.err, "stand-in images"),
              c.planSaysStandIn)
        << run.err;
    EXPECT_EQ(Contains(run.err, "SimulatedModem=1"), c.refused) << run.err;
    // Refused before the modem is contacted.
    EXPECT_EQ(Contains(ReadFileText(world.LogPath()), "Attempting to initialize update"),
              !c.refused);
  }
}

// A product text that is not UTF-8 does not stop the JSON writers; control characters from the
// modem reach the log and the terminal escaped.
TEST(ModemTexts, ProductWithInvalidUtf8AndControlsIsReportedSafely) {
  E2eWorld world;
  std::string image = WriteImage(world, 20000, 22);
  std::string address =
      world.StartOtaModem({"--product", "Halcyx\xff", "--software-rev", "2.1\n\x1b[2J"});
  CliRun run = world.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<nlohmann::json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  std::string log = ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(log, "   ProductID:   Halcyx\\xff\n")) << log;
  EXPECT_TRUE(Contains(log, "   SoftwareRev: 2.1\\x0a\\x1b[2J\n")) << log;

  CliRun identify = world.RunCli({"identify", "--interface", "IP", "--address", address, "--json"});
  ASSERT_EQ(identify.status, 0) << identify.err;
  auto j = nlohmann::json::parse(identify.out);
  EXPECT_EQ(j["product"], "Halcyx\xEF\xBF\xBD");  // U+FFFD in place of the byte
  CliRun plain = world.RunCli({"identify", "--interface", "IP", "--address", address});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(Contains(plain.out, "product:       Halcyx\\xff\n")) << plain.out;
  EXPECT_FALSE(Contains(plain.out, "\x1b")) << plain.out;
}

TEST(UpdateLog, ALogThatCannotBeOpenedIsReportedAndTheUpdateGoesOn) {
  E2eWorld world;
  std::string missing = world.dir().File("no-such-folder/update.log");
  WriteFileText(world.IniPath(), "[LOG]\nlog=1\nfilename=" + missing + "\n");
  std::string image = WriteImage(world, 10000, 23);
  std::string address = world.StartOtaModem({});
  CliRun run = world.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "warning: cannot open the update log " + missing)) << run.err;
  EXPECT_TRUE(Contains(run.err, "does not exist")) << run.err;
  bool warned = false;
  for (const auto& e : JsonLines(run.out))
    warned = warned || (e["event"] == "log" && e.value("level", "") == "warning");
  EXPECT_TRUE(warned) << run.out;
}

TEST(NetworkFailure, TheGenericFailureNamesTheModemsAddress) {
  E2eWorld world;
  std::string address = world.StartOtaModem({"--identify-status", "200"});
  CliRun run = world.RunCli({"update", "--interface", "IP", "--address", address});
  EXPECT_NE(run.status, 0);
  // The address as it was given, with its port.
  EXPECT_TRUE(Contains(run.err, "Unable to program firmware on " + address + ".")) << run.err;
  EXPECT_FALSE(Contains(run.err, "COM1")) << run.err;
}

}  // namespace
}  // namespace tovrel::test
