// Modem discovery through the real programs: several simulated modems, each answering from a
// loopback address of its own, found by `tovrel-cli discover`, and a whole Ethernet update of
// the modem that the search found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "../net/TransferPeer.h"
#include "E2eSupport.h"

namespace tovrel::test {
namespace {

// A loopback network of our own, 127.X.Y.0, so that the modems' update port (17336 on each
// address) meets no other test's.
std::string OwnNetwork() {
  // The result ends in a dot and the tests append the host number: 100 and 7 give "127.100.7." and
  // a first modem at 127.100.7.1. The numbers are random, so tests running side by side are
  // unlikely to share a network.
  std::random_device random;
  std::uniform_int_distribution<unsigned> x(64, 250), y(0, 250);
  return "127." + std::to_string(x(random)) + "." + std::to_string(y(random)) + ".";
}

// One simulated modem with its discovery service, in the world's folder.
class DiscoverableModem {
 public:
  // Serves the update on `ip`:17336 and discovery on `ip`:`discoveryPort` (0: a free one).
  DiscoverableModem(E2eWorld& world, const std::string& ip, std::uint16_t discoveryPort,
                    std::vector<std::string> extra)
      : world_(world), name_(ip) {
    std::filesystem::create_directories(DumpDir());
    std::vector<std::string> args = {SimPath(),
                                     "--ota",
                                     ip + ":17336",
                                     "--discovery",
                                     ip + ":" + std::to_string(discoveryPort),
                                     "--dump",
                                     DumpDir(),
                                     "--ready-file",
                                     Path("ready")};
    args.insert(args.end(), extra.begin(), extra.end());
    platform::ProcessOptions options;
    options.argv = args;
    options.stderrPath = Path("log");
    options.env = world.Env();
    auto started = platform::StartProcess(options);
    // ASSERT macros do not compile in a constructor, so the failure is recorded and the
    // constructor returns. process_ then stays null and discoveryPort_ 0, and Stop() and WaitEnd()
    // give nullopt.
    if (!started.ok()) {
      ADD_FAILURE() << started.message();
      return;
    }
    // Taken over before the wait, so that a modem which does not get ready in time is still
    // stopped by the destructor.
    process_ = std::move(started.value());
    std::string text;
    // Two line breaks mean that both lines of the ready file are complete; otherwise a
    // half-written port number could be parsed.
    bool ready = WaitUntil([&] {
      text = ReadFileText(Path("ready"));
      return std::count(text.begin(), text.end(), '\n') == 2;
    });
    if (!ready) {
      ADD_FAILURE() << "not ready:\n" << Log();
      return;
    }
    // The second line carries the discovery address. The digits after its first colon are the
    // port, which is how the test learns the port taken when 0 was asked for; stoul stops at the
    // line break.
    std::string second = text.substr(text.find('\n') + 1);
    discoveryPort_ = static_cast<std::uint16_t>(std::stoul(second.substr(second.find(':') + 1)));
  }
  ~DiscoverableModem() { Stop(); }

  std::uint16_t DiscoveryPort() const { return discoveryPort_; }
  std::string DumpDir() const { return Path("dump"); }
  std::string Log() const { return ReadFileText(Path("log")); }
  // Asks the program to end, waits up to 5 seconds for its status and lets go of it, so a later
  // call, such as the destructor's, gives nullopt.
  std::optional<int> Stop() {
    if (!process_) return std::nullopt;
    process_->Signal(platform::ProcessSignal::kTerminate);
    auto status = process_->Wait(5000);
    process_.reset();
    return status;
  }
  // Waits without a signal, for a modem started with --once that ends by itself after an update.
  // process_ is kept, so the destructor still goes through Stop().
  std::optional<int> WaitEnd(int ms) { return process_ ? process_->Wait(ms) : std::nullopt; }

 private:
  std::string Path(const std::string& what) const {
    // The address in the name keeps the files of several modems apart in one folder, as in
    // modem-127.100.7.1.log.
    return world_.dir().File("modem-" + name_ + "." + what);
  }
  E2eWorld& world_;
  std::string name_;
  std::unique_ptr<platform::Process> process_;
  std::uint16_t discoveryPort_ = 0;
};

// A line break at the end adds no empty last line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Discovery : public ::testing::Test {
 protected:
  // Three modems on one discovery port: one answering with an error packet.
  void StartThree() {
    // Port 0 lets the first modem take a free port; the other two then use the same number on
    // addresses of their own.
    modems_.push_back(std::make_unique<DiscoverableModem>(
        world_, net_ + "1", 0, std::vector<std::string>{"--name", "Pump", "--status", "Ready"}));
    std::uint16_t port = modems_[0]->DiscoveryPort();
    // With port 0 the others would each pick a port of their own, and one broadcast could not
    // reach all three. A failure here ends StartThree, not the test that called it.
    ASSERT_NE(port, 0);
    modems_.push_back(std::make_unique<DiscoverableModem>(
        world_, net_ + "2", port, std::vector<std::string>{"--discovery-error", "1"}));
    modems_.push_back(std::make_unique<DiscoverableModem>(
        world_, net_ + "3", port, std::vector<std::string>{"--name", "Well", "--status", "Busy"}));
  }
  // The command reads the address from the settings, so this comes before RunCli, and after the
  // modems have started where the address needs their port.
  void AimAt(const std::string& address) {
    world_.AddIni("[Download]\nDiscoveryAddress=" + address + "\n");
  }
  std::string Port() const { return std::to_string(modems_.at(0)->DiscoveryPort()); }

  E2eWorld world_;
  std::string net_ = OwnNetwork();
  // Declared after world_ and therefore destroyed before it: the modems are stopped while the
  // world they refer to still exists.
  std::vector<std::unique_ptr<DiscoverableModem>> modems_;
};

TEST_F(Discovery, ABroadcastListsEveryModemOnceWithItsNameAndStatus) {
  StartThree();
  AimAt("127.255.255.255:" + Port());
  CliRun run = world_.RunCli({"discover", "--timeout", "2.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  // The order of answers is not fixed, so the lines are compared without it; a multiset still
  // counts a modem listed twice, which a set would hide. The modem that sent an error is listed by
  // its address alone.
  std::multiset<std::string> found(lines.begin(), lines.end());
  EXPECT_EQ(found, (std::multiset<std::string>{net_ + "1 - Pump (Ready)", net_ + "2",
                                               net_ + "3 - Well (Busy)"}))
      << run.out;
  EXPECT_TRUE(Contains(run.err, "3 modems answered.")) << run.err;
  for (auto& m : modems_) EXPECT_EQ(m->Log().find("violation"), std::string::npos) << m->Log();
}

TEST_F(Discovery, JsonGivesEachModemWithEveryEntry) {
  StartThree();
  AimAt("127.255.255.255:" + Port());
  CliRun run = world_.RunCli({"discover", "--json", "--timeout", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, nlohmann::json> byAddress;
  for (const std::string& line : Lines(run.out)) {
    auto j = nlohmann::json::parse(line);
    byAddress[j["address"]] = j;
  }
  ASSERT_EQ(byAddress.size(), 3u) << run.out;
  const auto& pump = byAddress[net_ + "1"];
  EXPECT_EQ(pump["name"], "Pump");
  EXPECT_EQ(pump["status"], "Ready");
  EXPECT_EQ(pump["entries"][0], (nlohmann::json{{"id", 11}, {"text", "Pump"}}));
  EXPECT_GE(pump["entries"].size(), 3u);
  const auto& refused = byAddress[net_ + "2"];
  // The modem that answered with an error is still reported, with a null name and no entries.
  EXPECT_TRUE(refused["name"].is_null());
  EXPECT_TRUE(refused["entries"].empty());
}

// The name is split before 2J because a hex escape takes in the hex digits that follow it: in one
// literal, \x9b2J would be read as \x9b2 and J.
TEST_F(Discovery, BytesOfAnAnswerThatAreNoTextAreEscapedOnTheTerminal) {
  // Invalid UTF-8, and a C1 control (CSI) that would start a terminal sequence.
  modems_.push_back(std::make_unique<DiscoverableModem>(world_, net_ + "1", 0,
                                                        std::vector<std::string>{"--name",
                                                                                 "Pu\xffmp\xc2\x9b"
                                                                                 "2J"}));
  AimAt(net_ + "1:" + Port());
  CliRun run = world_.RunCli({"discover", "--timeout", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The output holds the four characters \xff in place of the byte, hence the doubled backslashes
  // here. The status is Ready though no --status was given.
  EXPECT_EQ(run.out, net_ + "1 - Pu\\xffmp\\xc2\\x9b2J (Ready)\n");
}

TEST_F(Discovery, AimedAtOneModemOnlyThatOneAnswers) {
  StartThree();
  AimAt(net_ + "3:" + Port());
  CliRun run = world_.RunCli({"discover", "--timeout", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, net_ + "3 - Well (Busy)\n");
  EXPECT_TRUE(Contains(run.err, "1 modem answered.")) << run.err;
}

TEST_F(Discovery, NobodyAnsweringIsNoFailure) {
  // No modem listens on this network.
  AimAt(net_ + "9:17339");
  CliRun run = world_.RunCli({"discover", "--timeout", "1"});
  // A search without an answer succeeds, while an update without one ends with 3, as tested below.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Contains(run.err, "No modem answered.")) << run.err;
}

TEST_F(Discovery, AnAddressSettingThatIsNoAddressIsReported) {
  AimAt("127.0.0.1:notaport");
  CliRun run = world_.RunCli({"discover", "--timeout", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "DiscoveryAddress")) << run.err;
}

TEST_F(Discovery, AnEthernetUpdateWritesTheModemTheSearchFoundByteForByte) {
  modems_.push_back(std::make_unique<DiscoverableModem>(
      world_, net_ + "1", 0, std::vector<std::string>{"--name", "Pump", "--once"}));
  AimAt("127.255.255.255:" + Port());
  CliRun run = world_.RunCli({"update", "--interface", "Ethernet", "--discover-timeout", "1.5"});
  ASSERT_EQ(run.status, 0) << run.err << modems_[0]->Log();
  EXPECT_TRUE(Contains(run.err, net_ + "1 - Pump (Ready)")) << run.err;
  // With --once the modem ends by itself after the update. Waiting for that comes before reading
  // the dump, so that the file is complete.
  EXPECT_EQ(modems_[0]->WaitEnd(5000), 0) << modems_[0]->Log();
  EXPECT_EQ(ReadBytes(modems_[0]->DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));
  std::string log = ReadFileText(world_.LogPath());
  EXPECT_TRUE(Contains(log, "Commiting update ... verified!\n")) << log;
}

// A sender beside the modem whose answer is larger than any modem's (it ends after 100 KB, when
// every block was acknowledged): the search drops and names it, and the update goes to the
// modem.
TEST_F(Discovery, AnEthernetUpdateDoesNotPickAnAnswerTooLargeToBeAModems) {
  modems_.push_back(std::make_unique<DiscoverableModem>(
      world_, net_ + "1", 0, std::vector<std::string>{"--name", "Pump", "--once"}));
  // The broadcast request is heard on the shared port, and answered from an address of its own.
  auto listening = platform::OpenUdpSocket();
  ASSERT_TRUE(listening.ok()) << listening.message();
  // Reuse affects a later Bind, so it has to be set first; the modem already uses this port.
  ASSERT_TRUE(listening.value()->EnableReuseAddress().ok());
  ASSERT_TRUE(listening.value()->Bind(modems_[0]->DiscoveryPort(), "127.255.255.255").ok());
  test::TransferPeer attacker(net_ + "2");
  AimAt("127.255.255.255:" + Port());
  // RunCli blocks until the command ends, so the answer is sent from a second thread, which waits
  // up to 20 seconds for the request. The lambda uses the test's locals by reference, so the
  // thread must be done before they go.
  auto answering = std::async(std::launch::async, [&] {
    test::Datagram request;
    request.bytes.resize(1500);
    int n = listening.value()->ReceiveFromWithin(request.bytes.data(), request.bytes.size(),
                                                 request.ip, request.port, 20000);
    if (n <= 0) return;
    const std::string full(512, 'x');
    constexpr unsigned kFullBlocks = 200;
    // Blocks 1 to 200 hold 512 bytes each, the first with its opening tag in place of three
    // letters, and block 201 is the 4 bytes of the closing tag. 64 KB is 65536 bytes, or 128
    // blocks, so block 129 goes past the limit.
    for (unsigned block = 1; block <= kFullBlocks + 1; ++block) {
      attacker.Reply(request, test::Data(block, block == 1             ? "<m>" + full.substr(3)
                                                : block <= kFullBlocks ? full
                                                                       : std::string("</m>")));
      auto ack = attacker.Receive(1000);
      // Once the search stops acknowledging, there is nobody left to send to and the thread ends
      // early.
      if (!ack || ack->bytes != test::Ack(block)) return;
    }
  });
  CliRun run = world_.RunCli({"update", "--interface", "Ethernet", "--discover-timeout", "2"});
  answering.wait();
  ASSERT_EQ(run.status, 0) << run.err << modems_[0]->Log();
  EXPECT_TRUE(Contains(run.err, net_ + "1 - Pump (Ready)")) << run.err;
  EXPECT_TRUE(Contains(
      run.err, "the answer from " + net_ + "2 was dropped and is not listed: it grew past 64 KB"))
      << run.err;
  // The address does appear in the note above, after a single space; two spaces are the start of a
  // list entry.
  EXPECT_FALSE(Contains(run.err, "  " + net_ + "2")) << run.err;
  EXPECT_EQ(modems_[0]->WaitEnd(5000), 0) << modems_[0]->Log();
  EXPECT_EQ(ReadBytes(modems_[0]->DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));
}

TEST_F(Discovery, AnEthernetUpdateThatFindsNoModemIsNoContact) {
  AimAt(net_ + "9:17339");  // no modem listens on this network
  CliRun run =
      world_.RunCli({"update", "--interface", "Ethernet", "--discover-timeout", "0.5", "--json"});
  EXPECT_EQ(run.status, 3) << run.err;
  ASSERT_FALSE(run.out.empty()) << run.err;
  // Starting at the last opening brace skips the events before the result, which works as long as
  // the result holds no nested object.
  auto last = nlohmann::json::parse(run.out.substr(run.out.rfind('{')));
  EXPECT_EQ(last["event"], "result");
  EXPECT_EQ(last["code"], "no-contact");
  EXPECT_TRUE(Contains(last["message"].get<std::string>(), "no modem answered")) << run.out;
}

TEST_F(Discovery, SeveralModemsAnsweringNeedAnAddressWhichThenChoosesOne) {
  modems_.push_back(std::make_unique<DiscoverableModem>(
      world_, net_ + "1", 0, std::vector<std::string>{"--name", "Pump"}));
  modems_.push_back(
      std::make_unique<DiscoverableModem>(world_, net_ + "2", modems_[0]->DiscoveryPort(),
                                          std::vector<std::string>{"--name", "Well", "--once"}));
  AimAt("127.255.255.255:" + Port());
  CliRun run = world_.RunCli({"update", "--interface", "Ethernet", "--discover-timeout", "1.5"});
  // Two answers and no --address leave the choice open, so the command lists both modems, ends
  // with 2 and writes to neither.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, net_ + "1 - Pump (Ready)")) << run.err;
  EXPECT_TRUE(Contains(run.err, net_ + "2 - Well (Ready)")) << run.err;
  EXPECT_TRUE(Contains(run.err, "--address")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(modems_[1]->DumpDir() + "/application.bin"));

  // An image other than the carried one shows that the bytes in the dump came from the file given
  // with --zepra.
  std::string image = WriteImage(world_, 40000, 9);
  run = world_.RunCli(
      {"update", "--interface", "Ethernet", "--address", net_ + "2", "--zepra", image});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(modems_[1]->WaitEnd(5000), 0) << modems_[1]->Log();
  EXPECT_EQ(ReadBytes(modems_[1]->DumpDir() + "/application.bin"), ReadBytes(image));
  // The first modem, started without --once, must have received nothing in either run.
  EXPECT_FALSE(std::filesystem::exists(modems_[0]->DumpDir() + "/application.bin"));
}

}  // namespace
}  // namespace tovrel::test
