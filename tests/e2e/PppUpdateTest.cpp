// Whole over-the-air updates over the Direct PPP link: tovrel-cli dials the simulated modem on a
// pseudo-terminal, negotiates PPP with it and runs the update over its own IP and UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>

#include "E2eSupport.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

namespace tovrel::test {
namespace {

std::vector<std::string> PppUpdate(const std::string& port, const std::string& image = {}) {
  std::vector<std::string> args = {"update", "--interface", "PPP", "--port", port};
  if (!image.empty()) args.insert(args.end(), {"--zepra", image});
  return args;
}

TEST(PppUpdate, TheCarriedImageArrivesByteForByte) {
  E2eWorld world;
  std::string port = world.StartPppModem({"--once"});
  CliRun run = world.RunCli(PppUpdate(port));
  ASSERT_EQ(run.status, 0) << run.err << world.ModemLog();
  EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));

  std::string log = ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(log, "Direct PPP: Trying " + port + "/115200 (Fast)\n")) << log;
  EXPECT_TRUE(Contains(log, "Direct PPP: Connected to " + port + "/115200\n")) << log;
  EXPECT_TRUE(Contains(log, "Uploading ZEPRA ... succeeded at ")) << log;
  EXPECT_TRUE(Contains(log, "Commiting update ... verified!\n")) << log;
  std::string modem = world.ModemLog();
  EXPECT_TRUE(Contains(modem, "the client answered the echo request")) << modem;
  EXPECT_TRUE(Contains(modem, "LCP terminated by the client")) << modem;
}

// The simulated modem's time stamp ("[    1.234] ...") of its first log line containing `text`.
std::optional<double> ModemStamp(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  auto open = log.rfind('[', at);
  if (open == std::string::npos) return std::nullopt;
  return std::stod(log.substr(open + 1));
}

TEST(PppUpdate, ALostIdentifyRequestIsAskedAgainAfterTheLinksReceiveTime) {
  // Over the link a receive waits its line's time (1.9 s at 115200 bit/s), whatever it is asked:
  // the request is repeated after that, not after the 30 s that an identify request waits on
  // the network.
  E2eWorld world;
  std::string image = WriteImage(world, 4000, 12);
  std::string port = world.StartPppModem({"--once", "--drop-identify", "1"});
  CliRun run = world.RunCli(PppUpdate(port, image));
  ASSERT_EQ(run.status, 0) << run.err << world.ModemLog();
  EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  const std::string modem = world.ModemLog();
  auto lost = ModemStamp(modem, "identify: request lost on the way");
  auto session = ModemStamp(modem, "identify: transaction");
  ASSERT_TRUE(lost && session) << modem;
  EXPECT_LT(*session - *lost, 15.0) << modem;
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(image));
}

struct Peer {
  const char* name;
  std::vector<std::string> options;
};
void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

class PppPeers : public ::testing::TestWithParam<Peer> {};

// Each modem is strict: with --once it ends non-zero after any violation, an unanswered echo
// request included.
TEST_P(PppPeers, TheLinkComesUpAndTheImageArrivesByteForByte) {
  E2eWorld world;
  std::string image = WriteImage(world, 40000, 12);
  std::vector<std::string> options = GetParam().options;
  options.push_back("--once");
  std::string port = world.StartPppModem(options);
  CliRun run = world.RunCli(PppUpdate(port, image));
  ASSERT_EQ(run.status, 0) << run.err << world.ModemLog();
  EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(image));
}

INSTANTIATE_TEST_SUITE_P(Modems, PppPeers,
                         ::testing::Values(Peer{"NoMagicNumberAndPfcRejected",
                                                {"--ppp-no-magic", "--ppp-reject", "7"}},
                                           Peer{"PfcRejected", {"--ppp-reject", "7"}},
                                           Peer{"FramesOpenWithTwoFlags", {"--ppp-double-flag"}},
                                           Peer{"MapNaked", {"--ppp-nak", "2"}},
                                           Peer{"MapRejected", {"--ppp-reject", "2"}},
                                           Peer{"AcfcNaked", {"--ppp-nak", "8"}},
                                           Peer{"NoCompressionAskedFor", {"--ppp-no-compression"}},
                                           Peer{"DefaultMapAskedFor", {"--ppp-accm", "ffffffff"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Ctrl-C and SIGTERM while the link is still being dialled end the run with the signal's own
// status, as in every other stage of an update.
TEST(PppUpdate, ASignalDuringTheDialEndsWithItsStatus) {
  const struct {
    platform::ProcessSignal signal;
    int status;
    const char* message;
  } cases[] = {{platform::ProcessSignal::kInterrupt, 130, "Update cancelled by user."},
               {platform::ProcessSignal::kTerminate, 143, "Update stopped by SIGTERM."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    E2eWorld world;
    // A modem that answers only at the slowest rate: the dial is still probing when signalled.
    std::string port = world.StartPppModem({"--ppp-baud", "9600"});
    auto cli = world.StartCli({"update", "--interface", "PPP", "--port", port, "--json"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(ReadFileText(world.LogPath()), "Direct PPP: Trying " + port); }));
    cli->Signal(c.signal);
    auto status = cli->Wait(15000);
    ASSERT_TRUE(status.has_value()) << "the signal did not end the dial";
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(Contains(ReadFileText(world.dir().File("cli.out")), c.message));
  }
}

TEST(PppUpdate, AModemAtAnotherRateIsFoundBySlowerProbes) {
  E2eWorld world;
  std::string image = WriteImage(world, 20000, 13);
  std::string port = world.StartPppModem({"--ppp-baud", "38400", "--once"});
  CliRun run = world.RunCli(PppUpdate(port, image));
  ASSERT_EQ(run.status, 0) << run.err << world.ModemLog();
  EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(image));
  std::string log = ReadFileText(world.LogPath());
  for (const char* rate : {"115200", "57600", "38400"}) {
    EXPECT_TRUE(Contains(log, "Direct PPP: Trying " + port + "/" + rate + " (Fast)\n")) << log;
  }
  EXPECT_TRUE(Contains(log, "Direct PPP: Connected to " + port + "/38400\n")) << log;
}

// A program that died left the modem in PPP mode before any map was agreed: the Terminate-
// Request of the first probe, with every control character escaped, brings it back.
TEST(PppUpdate, AModemLeftInPppModeIsBroughtBackByTheTerminateRequest) {
  E2eWorld world;
  std::string image = WriteImage(world, 20000, 14);
  std::string port = world.StartPppModem({"--once"});
  {
    auto line = platform::OpenSerialPort(port);
    ASSERT_TRUE(line.ok()) << line.message();
    const std::string dial = "AT\\APPP\r";
    (*line)->Write(reinterpret_cast<const std::uint8_t*>(dial.data()), dial.size(), 1000);
    ASSERT_TRUE(WaitUntil([&] { return Contains(world.ModemLog(), "at: PPP mode"); }));
  }
  CliRun run = world.RunCli(PppUpdate(port, image));
  ASSERT_EQ(run.status, 0) << run.err << world.ModemLog();
  EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  EXPECT_EQ(ReadBytes(world.DumpDir() + "/application.bin"), ReadBytes(image));
  std::string log = ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(log, "Direct PPP: Connected to " + port + "/115200\n")) << log;
  EXPECT_FALSE(Contains(log, "(AT Escape)")) << log;
}

TEST(PppUpdate, TheModemsRefusalIsReported) {
  E2eWorld world;
  std::string port = world.StartPppModem({"--password", "letmein"});
  std::vector<std::string> args = PppUpdate(port);
  args.insert(args.end(), {"--password", "guess"});
  CliRun run = world.RunCli(args);
  EXPECT_EQ(run.status, 4) << run.err;  // refused by the modem
  EXPECT_TRUE(Contains(run.err, "Password is invalid.")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(world.DumpDir() + "/application.bin"));
}

// The modem's end of the line goes away while the image is on its way (the simulator killed, its
// pseudo-terminal closed): the link is dead, and the update ends at once with a failure instead
// of waiting for a modem that can no longer answer.
TEST(PppUpdate, ALineClosedInTheMiddleOfTheImageEndsTheUpdate) {
  E2eWorld world;
  // Paced at 115200 bit/s, the image takes about 20 s on the line: it is still going when the
  // line is closed.
  std::string image = WriteImage(world, 240000, 15);
  std::string port = world.StartPppModem({"--pace"});
  auto cli = world.StartCli(PppUpdate(port, image));
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil([&] { return Contains(world.ModemLog(), "image: started"); },
                        std::chrono::seconds(60)))
      << world.ModemLog();
  ASSERT_TRUE(world.modem()->Signal(platform::ProcessSignal::kKill));
  // A deadline, not a speed: without the mend the update waited for ever.
  auto status = cli->Wait(30000);
  if (!status) cli->Signal(platform::ProcessSignal::kKill);
  ASSERT_TRUE(status.has_value()) << "the update went on after its line was closed";
  const std::string err = ReadFileText(world.dir().File("cli.err"));
  const std::string out = ReadFileText(world.dir().File("cli.out"));
  EXPECT_EQ(*status, 1) << err << out;
  const std::string log = ReadFileText(world.LogPath());
  EXPECT_TRUE(Contains(log, "Direct PPP: the serial line was lost")) << log;
  EXPECT_FALSE(Contains(log, "verified!")) << log;
}

struct PortProblem {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;
};
void PrintTo(const PortProblem& p, std::ostream* os) { *os << p.name; }

class PppPortProblems : public ::testing::TestWithParam<PortProblem> {};

TEST_P(PppPortProblems, AreReportedBeforeAnythingIsDialled) {
  E2eWorld world;
  CliRun run = world.RunCli(GetParam().args);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().message)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PppPortProblems,
    ::testing::Values(
        PortProblem{"NoPort", {"update", "--interface", "PPP"}, 2, "--port is required"},
        PortProblem{"Com32",
                    {"update", "--interface", "PPP", "--port", "COM32"},
                    3,
                    "COM32 cannot carry the Direct PPP link"},
        PortProblem{"MissingDevice",
                    {"update", "--interface", "PPP", "--port", "/nonexistent/ttyPPP"},
                    3,
                    "cannot open /nonexistent/ttyPPP: no such device"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tovrel::test
