// Whole over-the-air updates through faults: a hostile network, a modem that hangs, dies or is
// impersonated. Whatever happens, success means that the modem committed the image and holds
// it byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "platform/UdpSocket.h"

namespace tovrel::test {
namespace {

// The result object that ends `tovrel-cli ... --json` output, or null when there is none.
nlohmann::json ResultOf(const std::string& out) {
  nlohmann::json result;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == "result") result = event;
  }
  return result;
}

// Checks the end of a successful update: exit 0, a committed and verified update, and the
// modem's flash holding `image` byte for byte.
void ExpectCommitted(E2eWorld& world, int status, const std::string& out, const std::string& err,
                     const std::string& image) {
  ASSERT_EQ(status, 0) << err << world.ModemLog();
  EXPECT_EQ(ResultOf(out).value("ok", false), true) << out;
  EXPECT_TRUE(Contains(ReadFileText(world.LogPath()), "Commiting update ... verified!\n"));
  EXPECT_TRUE(Contains(world.ModemLog(), "commit: transaction ")) << world.ModemLog();
  // The modem dumps its flash just after it has answered the commit.
  const std::string dump = world.DumpDir() + "/application.bin";
  EXPECT_TRUE(WaitUntil([&] { return ReadBytes(dump) == ReadBytes(image); }))
      << ReadBytes(dump).size() << " bytes in the modem's flash\n"
      << world.ModemLog();
}

// The modem's log shows that block `n` of the application image has arrived (--verbose).
bool BlockArrived(const E2eWorld& world, int n) {
  return Contains(world.ModemLog(), "application block " + std::to_string(n) + ":");
}

struct Network {
  const char* name;
  std::vector<std::string> faults;
};

// Loss, duplication and reordering both ways, with half a second each way on top: the window
// protocol's repeats and the modem's strictness meet, and the image still arrives exactly.
// The rows run side by side, each in a world of its own.
TEST(OtaFaults, HostileNetworkStillDeliversTheImageExactly) {
  const Network networks[] = {
      {"LossDuplicationReorderDelay",
       {"--loss", "20", "--duplicate", "20", "--reorder", "20", "--delay", "500", "--seed", "3"}},
      {"LossDuplicationReorderDelayOtherSeed",
       {"--loss", "20", "--duplicate", "20", "--reorder", "20", "--delay", "500", "--seed", "8"}},
      {"ReorderEveryOtherDatagram", {"--reorder", "50", "--delay", "20", "--seed", "5"}},
  };
  struct Running {
    std::unique_ptr<E2eWorld> world;
    std::string image;
    std::unique_ptr<platform::Process> cli;
  };
  std::vector<Running> running;
  for (const Network& n : networks) {
    Running r;
    r.world = std::make_unique<E2eWorld>();
    r.image = WriteImage(*r.world, 9000, 21);
    std::vector<std::string> modem = n.faults;
    modem.push_back("--once");
    std::string address = r.world->StartOtaModem(modem);
    ASSERT_FALSE(address.empty()) << n.name;
    r.cli = r.world->StartCli(
        {"update", "--interface", "IP", "--address", address, "--zepra", r.image, "--json"});
    ASSERT_TRUE(r.cli) << n.name;
    running.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(networks[i].name);
    Running& r = running[i];
    auto status = r.cli->Wait(240000);
    ASSERT_TRUE(status.has_value()) << "the update did not end";
    ExpectCommitted(*r.world, *status, ReadFileText(r.world->dir().File("cli.out")),
                    ReadFileText(r.world->dir().File("cli.err")), r.image);
    // --once: the modem ends after the commit, and saw no protocol violation.
    EXPECT_EQ(r.world->modem()->Wait(30000), 0) << r.world->ModemLog();
    EXPECT_TRUE(Contains(r.world->ModemLog(), "reordered")) << r.world->ModemLog();
  }
}

class OtaFault : public ::testing::Test {
 protected:
  E2eWorld world_;
};

// The modem hangs in the middle of an image. The stall is reported once the configured time
// has passed without progress; then either the modem comes back and the same run completes,
// or the user cancels, and Retry (a new run) completes.
TEST(OtaFaults, ModemThatHangsMidImageIsReportedThenCompletes) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "cancel and retry" : "the modem resumes");
    E2eWorld world;
    world.AddIni("[Download]\nTimeout=2\n");
    std::string image = WriteImage(world, 40000, 22);
    std::string address = world.StartOtaModem({"--verbose", "--once"});
    auto cli = world.StartCli(
        {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitUntil([&] { return BlockArrived(world, 12); }, std::chrono::seconds(30)))
        << world.ModemLog();
    ASSERT_TRUE(world.modem()->Signal(platform::ProcessSignal::kStop));
    const std::string out = world.dir().File("cli.out");
    ASSERT_TRUE(WaitUntil(
        [&] { return Contains(ReadFileText(out), "Contact has been lost with the modem."); },
        std::chrono::seconds(30)))
        << ReadFileText(out);
    EXPECT_TRUE(cli->Running()) << "a hung modem is not the end of the update";
    EXPECT_TRUE(Contains(ReadFileText(world.LogPath()), "A communication timeout has occurred."));

    if (retry) {
      cli->Signal(platform::ProcessSignal::kInterrupt);
      auto cancelled = cli->Wait(30000);
      ASSERT_TRUE(cancelled.has_value());
      EXPECT_EQ(*cancelled, 130);
      EXPECT_EQ(ResultOf(ReadFileText(out)).value("ok", true), false);
      world.modem()->Signal(platform::ProcessSignal::kContinue);
      CliRun again = world.RunCli(
          {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
      ExpectCommitted(world, again.status, again.out, again.err, image);
    } else {
      world.modem()->Signal(platform::ProcessSignal::kContinue);
      auto status = cli->Wait(120000);
      ASSERT_TRUE(status.has_value()) << "the update did not go on\n"
                                      << world.ModemLog() << ReadFileText(world.LogPath());
      ExpectCommitted(world, *status, ReadFileText(out), ReadFileText(world.dir().File("cli.err")),
                      image);
      EXPECT_TRUE(Contains(ReadFileText(out), "\"open\":false")) << "the notice stays open";
    }
    EXPECT_EQ(world.StopModem(), 0) << world.ModemLog();
  }
}

// The modem dies in the middle of an image and comes back on the same port without the
// session: the update fails (it must not be reported complete), and Retry completes.
TEST_F(OtaFault, ModemKilledAndRestartedMidImageFailsThenRetrySucceeds) {
  std::string image = WriteImage(world_, 40000, 23);
  std::string address = world_.StartOtaModem({"--verbose"});
  auto cli = world_.StartCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil([&] { return BlockArrived(world_, 12); }, std::chrono::seconds(30)))
      << world_.ModemLog();
  world_.modem()->Signal(platform::ProcessSignal::kKill);
  world_.StopModem();
  ASSERT_EQ(world_.StartOtaModem({"--verbose"}, address), address);

  auto status = cli->Wait(120000);
  ASSERT_TRUE(status.has_value()) << "the update did not end";
  const std::string out = ReadFileText(world_.dir().File("cli.out"));
  EXPECT_NE(*status, 0) << out;
  nlohmann::json result = ResultOf(out);
  EXPECT_EQ(result.value("ok", true), false) << out;
  EXPECT_FALSE(result.value("message", "").empty()) << out;
  std::cerr << "after the restart: " << result.value("message", "") << "\n";
  EXPECT_FALSE(Contains(world_.ModemLog(), "commit: transaction")) << world_.ModemLog();
  EXPECT_FALSE(std::filesystem::exists(world_.DumpDir() + "/application.bin"));

  CliRun again = world_.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  ExpectCommitted(world_, again.status, again.out, again.err, image);
}

// Sends forged replies of every kind to `port` on 127.0.0.1 from other sockets until stopped:
// an identity of foreign hardware, acknowledgements of everything, results, commit replies,
// a refusal, runts and giants.
class Forger {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Source {
    std::string ip;
    std::uint16_t port;  // 0: any free one
  };
  explicit Forger(std::uint16_t port,
                  std::vector<Source> sources = {{"127.0.0.1", 0},
                                                 {"127.0.0.1", 0},
                                                 {"127.0.0.2", 0}},
                  std::vector<Bytes> messages = Messages())
      : port_(port), messages_(std::move(messages)) {
    for (const Source& from : sources) {
      auto opened = platform::OpenUdpSocket();
      if (!opened.ok()) {
        ADD_FAILURE() << opened.message();
        return;
      }
      if (Status bound = opened.value()->Bind(from.port, from.ip); !bound.ok()) {
        ADD_FAILURE() << bound.message();
        return;
      }
      sockets_.push_back(std::move(opened.value()));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Forger() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  static std::vector<Bytes> Messages() {
    Bytes identity(56, 0);
    identity[0] = 1;
    identity[4] = 50;    // the smallest message: the updater would slow right down
    identity[8] = 0x0D;  // foreign hardware
    Bytes everything = {2, 0xF0, 0xFF, 0xFF};  // all blocks up to the last one "arrived"
    return {identity,      everything,    {2, 0, 0, 0xFF},
            {7, 0, 0, 0},  {13, 0, 0, 0}, {14, 0, 0, 9},
            {17, 0, 0, 0}, {7},           {},
            Bytes(2000, 7)};
  }
  void Run() {
    const std::vector<Bytes>& messages = messages_;
    std::size_t k = 0;
    while (!stop_.load()) {
      // A burst, then a breath, so that the flood leaves the machine usable.
      for (int burst = 0; burst < 200; ++burst, ++k) {
        const Bytes& m = messages[k % messages.size()];
        auto& socket = sockets_[k % sockets_.size()];
        if (socket->SendTo(m.data(), m.size(), "127.0.0.1", port_) >= 0) ++sent_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::uint16_t port_;
  std::vector<Bytes> messages_;
  std::vector<std::unique_ptr<platform::UdpSocketHandle>> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// A free UDP port of loopback, for the update to bind as its outbound range.
std::uint16_t FreeUdpPort() {
  auto socket = platform::OpenUdpSocket();
  if (!socket.ok() || !socket.value()->Bind(0, "127.0.0.1").ok()) return 0;
  std::string ip;
  std::uint16_t port = 0;
  if (!socket.value()->LocalAddress(ip, port).ok()) return 0;
  return port;
}

// Datagrams forged from other local ports, and a flood of them, from before the first identify
// request to the commit: the updater listens to the modem only.
TEST_F(OtaFault, ForgedRepliesFromOtherPortsAreIgnored) {
  std::string image = WriteImage(world_, 60000, 24);
  const std::uint16_t cliPort = FreeUdpPort();
  ASSERT_NE(cliPort, 0);
  world_.SetOutboundPorts(cliPort, cliPort);
  std::string address = world_.StartOtaModem({"--once", "--delay", "20"});
  Forger forger(cliPort);
  ASSERT_TRUE(WaitUntil([&] { return forger.Sent() > 1000; }));
  CliRun run = world_.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  EXPECT_GT(forger.Sent(), 10000u) << "the flood did not last the update";
  ExpectCommitted(world_, run.status, run.out, run.err, image);
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
}

// The modem at 127.0.0.1 refuses the commit; hosts of its network (127.0.0.2 and 127.0.1.1, as
// a.b.x.y for a modem at a.b.0.1) send a successful image result and commit reply from the
// modem's own port all through the update. Only the modem speaks for the modem.
TEST_F(OtaFault, ResultAndCommitForgedByTheModemsNetworkAreIgnored) {
  std::string image = WriteImage(world_, 20000, 25);
  const std::uint16_t cliPort = FreeUdpPort();
  ASSERT_NE(cliPort, 0);
  world_.SetOutboundPorts(cliPort, cliPort);
  std::string address = world_.StartOtaModem({"--commit-refusal", "4"});
  ASSERT_FALSE(address.empty());
  const auto modemPort =
      static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
  Forger forger(cliPort, {{"127.0.0.2", modemPort}, {"127.0.1.1", modemPort}},
                {{7, 0, 0, 0}, {13, 0, 0, 0}});
  ASSERT_TRUE(WaitUntil([&] { return forger.Sent() > 100; }));
  CliRun run = world_.RunCli(
      {"update", "--interface", "IP", "--address", address, "--zepra", image, "--json"});
  EXPECT_EQ(run.status, 4) << run.out << run.err << world_.ModemLog();
  nlohmann::json result = ResultOf(run.out);
  ASSERT_TRUE(result.is_object()) << run.out;
  EXPECT_EQ(result.value("ok", true), false) << run.out;
  const std::string message = result.value("message", "");
  EXPECT_EQ(message.substr(0, message.find('\n')), "Firmware image is corrupt.") << run.out;
  EXPECT_TRUE(Contains(ReadFileText(world_.LogPath()), "Commiting update ... not verified!\n"));
  EXPECT_GT(forger.Sent(), 1000u) << "the forgery did not last the update";
}

}  // namespace
}  // namespace tovrel::test
