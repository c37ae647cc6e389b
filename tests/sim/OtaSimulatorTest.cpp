// The simulated modem's executable on loopback: readiness, a real datagram exchange, --once,
// --dump, exit statuses and SIGTERM.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "sim/OtaModem.h"

namespace tovrel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The path is built from the test's binary folder, so the simulator must already be built into the
// sim folder beneath it.
std::string SimPath() { return test::BinDir() + "/sim/tovrel-modem-sim"; }

// The simulator as a child process that writes its log into `dir`.
class SimProcess {
 public:
  // Starts the child at once. A failed start is recorded with ADD_FAILURE, since ASSERT macros
  // cannot be used in a constructor, and process_ stays null, so WaitReady gives nullopt and
  // process() gives null.
  SimProcess(const test::TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    platform::ProcessOptions options;
    options.argv = {SimPath(), "--ready-file", dir.File("ready")};
    // Without an address from the test, port 0 lets the system pick a free port, so simulators
    // running at the same time do not collide. A test that passes its own --ota, such as the one
    // with port 70000, keeps it unchanged.
    if (std::find(args.begin(), args.end(), "--ota") == args.end()) {
      args.insert(args.begin(), {"--ota", "127.0.0.1:0"});
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stderrPath = dir.File("sim.log");
    auto started = platform::StartProcess(options);
    if (!started.ok()) {
      ADD_FAILURE() << "cannot start " << SimPath() << ": " << started.message();
      return;
    }
    process_ = std::move(started.value());
  }

  // The port it listens on, once its ready file is complete.
  std::optional<std::uint16_t> WaitReady() {
    if (!process_) return std::nullopt;
    std::string text;
    // The trailing newline marks the file as fully written. Reading earlier could give a cut-off
    // port, for example 401 instead of 40123.
    bool ready = test::WaitUntil([&] {
      text = test::ReadFileText(dir_.File("ready"));
      return !text.empty() && text.back() == '\n';
    });
    if (!ready) {
      ADD_FAILURE() << "not ready; log:\n" << Log();
      return std::nullopt;
    }
    EXPECT_EQ(text.rfind("127.0.0.1:", 0), 0u) << text;
    return static_cast<std::uint16_t>(std::stoul(text.substr(text.find(':') + 1)));
  }

  // Null when the start failed, so check it, or a successful WaitReady, before use. The object
  // stays owned here.
  platform::Process* process() { return process_.get(); }
  std::string Log() const { return test::ReadFileText(dir_.File("sim.log")); }

 private:
  // Held by reference, so the folder must outlive this object. The tests declare the TempDir
  // first, and reverse destruction order then ends the process before the folder goes.
  const test::TempDir& dir_;
  std::unique_ptr<platform::Process> process_;
};

// A bare datagram client on loopback.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {
    auto opened = platform::OpenUdpSocket();
    if (!opened.ok()) {
      ADD_FAILURE() << opened.message();
      return;
    }
    socket_ = std::move(opened.value());
    // Port 0 gives the client its own free port, which is where the modem's replies come back.
    Status bound = socket_->Bind(0, "127.0.0.1");
    EXPECT_TRUE(bound.ok()) << bound.message();
  }

  void Send(const Bytes& m) {
    // These assertions return from Send alone. The calling test runs on and fails again at its
    // next Await.
    ASSERT_TRUE(socket_);
    ASSERT_EQ(socket_->SendTo(m.data(), m.size(), "127.0.0.1", port_), int(m.size()));
  }

  // The next datagram of `type` from the modem within `timeoutMs`; other types are passed over.
  std::optional<Bytes> Await(std::uint8_t type, int timeoutMs = 5000) {
    if (!socket_) return std::nullopt;
    // The deadline is fixed once, so datagrams of other types use up the same time budget instead
    // of restarting it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes buffer(2048);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      std::string ip;
      std::uint16_t port = 0;
      int n = socket_->ReceiveFromWithin(buffer.data(), buffer.size(), ip, port, int(left));
      // A timeout, an error and an empty datagram all end the wait here, which also keeps
      // buffer[0] below from being read without data.
      if (n <= 0) return std::nullopt;
      EXPECT_EQ(port, port_) << "reply from another port";
      if (buffer[0] == type) return Bytes(buffer.begin(), buffer.begin() + n);
    }
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<platform::UdpSocketHandle> socket_;
};

// Takes unsigned values so that callers can write computed bytes inside braces without narrowing
// errors. Each value keeps its low 8 bits.
Bytes Message(std::initializer_list<unsigned> bytes) {
  Bytes m;
  for (unsigned b : bytes) m.push_back(static_cast<std::uint8_t>(b));
  return m;
}

// The transaction goes out low byte first: 0x0102 becomes 2, 1. The last two bytes are a fixed
// key.
Bytes Identify(unsigned transaction) {
  return Message({0, 2, 0, transaction & 0xFF, transaction >> 8, 0x11, 0x22});
}
Bytes Commit(unsigned transaction) {
  return Message({12, 0, 0, transaction & 0xFF, transaction >> 8});
}

TEST(OtaSimulatorTest, AnswersAnIdentifyOnLoopbackAndStopsOnSigterm) {
  test::TempDir dir;
  SimProcess sim(dir, {"--software-rev", "9.9", "--product", "Rig"});
  auto port = sim.WaitReady();
  ASSERT_TRUE(port);
  Client client(*port);
  // Both bytes of 0x0102 differ, so a swapped order would show: the log must name 258, not 513.
  client.Send(Identify(0x0102));
  auto reply = client.Await(1);
  ASSERT_TRUE(reply) << sim.Log();
  // Guards the fixed offsets read below: 56 bytes, then two bytes of tag and length, then the
  // three characters of "9.9".
  ASSERT_GE(reply->size(), 56u + 2 + 3);
  EXPECT_EQ((*reply)[3], 0);
  // Reads the name as a C string from offset 24, so it ends at the first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*reply)[24])), "Rig");
  EXPECT_EQ(Bytes(reply->begin() + 56, reply->end()), Message({2, 3, '9', '.', '9'}));

  ASSERT_TRUE(sim.process()->Signal(platform::ProcessSignal::kTerminate));
  EXPECT_EQ(sim.process()->Wait(5000), std::optional<int>(0)) << sim.Log();
  // Read after the process has ended, when its log is complete.
  EXPECT_NE(sim.Log().find("identify: transaction 258"), std::string::npos) << sim.Log();
}

TEST(OtaSimulatorTest, OnceEndsAfterTheCommitAndDumpsWhatItAccepted) {
  struct Case {
    const char* name;
    bool strayCommitFirst;  // a commit of another transaction: a protocol violation
    int exitStatus;
  };
  const Case cases[] = {{"clean update", false, 0}, {"after a violation", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string dump = dir.File("dump");
    std::filesystem::create_directories(dump);
    // Planted to show that a dump also clears an image the update did not carry.
    test::WriteFileText(dump + "/application.bin", "stale");
    // Each block below is 7 header bytes plus 50 of data, 57 in all, and so fits the limit of 64.
    SimProcess sim(dir, {"--once", "--dump", dump, "--max-message", "64"});
    auto port = sim.WaitReady();
    ASSERT_TRUE(port);
    Client client(*port);
    client.Send(Identify(500));
    ASSERT_TRUE(client.Await(1)) << sim.Log();

    // A module image of 100 bytes in two blocks at byte offsets 0 and 50.
    Bytes image(100);
    // The values depend on position: block 0 starts with 0 and block 1 with 150, so swapped or
    // misplaced blocks would change the dumped file.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);
    for (unsigned n = 0; n < 2; ++n) {
      Bytes block = Message({4, n, 0, 0, 0, n * 50, 0});
      block.insert(block.end(), image.begin() + n * 50, image.begin() + n * 50 + 50);
      client.Send(block);
    }
    const std::uint32_t crc = OtaCrc32(image);
    // Closes the image with the block count 2, the size 100 and the CRC, low byte first.
    client.Send(Message({8, 2, 0, 0, 0, 0, 0, 100, 0, 0, 0, crc & 0xFF, (crc >> 8) & 0xFF,
                         (crc >> 16) & 0xFF, crc >> 24}));
    auto result = client.Await(9);
    ASSERT_TRUE(result) << sim.Log();
    EXPECT_EQ(*result, Message({9, 0, 0, 0}));

    if (c.strayCommitFirst) {
      client.Send(Commit(501));
      // The stray commit is refused with 5 yet does not end the run, so the right commit below
      // still succeeds. Comparing the optional directly makes a timeout fail as well.
      EXPECT_EQ(client.Await(13), Message({13, 0, 0, 5}));
    }
    client.Send(Commit(500));
    EXPECT_EQ(client.Await(13), Message({13, 0, 0, 0})) << sim.Log();
    // The earlier violation shows in the exit status although the update was accepted. Waiting
    // here also means the dump is finished before it is read.
    EXPECT_EQ(sim.process()->Wait(5000), std::optional<int>(c.exitStatus)) << sim.Log();
    EXPECT_EQ(test::ReadFileText(dump + "/module.bin"), std::string(image.begin(), image.end()));
    EXPECT_FALSE(std::filesystem::exists(dump + "/application.bin")) << "not in this update";
  }
}

// --reorder 100: each datagram waits for the next one of its direction and goes on behind it;
// one that no other follows still arrives, late.
TEST(OtaSimulatorTest, ReorderHoldsADatagramBackBehindTheNext) {
  test::TempDir dir;
  SimProcess sim(dir, {"--reorder", "100", "--seed", "1", "--verbose", "--max-message", "64"});
  auto port = sim.WaitReady();
  ASSERT_TRUE(port);
  Client client(*port);
  client.Send(Identify(600));
  ASSERT_TRUE(client.Await(1)) << "a lone datagram held back must still arrive\n" << sim.Log();
  for (unsigned n = 0; n < 2; ++n) {
    Bytes block = Message({4, n, 0, 0, 0, n * 50, 0});
    block.resize(block.size() + 50, static_cast<std::uint8_t>(n));
    client.Send(block);
  }
  // Block 0 is the one held back, so once it is logged block 1 must be there too.
  ASSERT_TRUE(test::WaitUntil([&] {
    return sim.Log().find("module block 0:") != std::string::npos;
  })) << sim.Log();
  const std::string log = sim.Log();
  // A missing "module block 1:" gives npos, the largest value, so this fails then as well.
  EXPECT_LT(log.find("module block 1:"), log.find("module block 0:")) << log;
}

TEST(OtaSimulatorTest, RefusesBadOptions) {
  // Several values sit just past a limit: 0x100000000 needs 33 bits, 70000 exceeds the largest
  // port 65535, and 101 follows 100. The "zz" identifier has 32 characters, so its digits are at
  // fault, not its length.
  const std::vector<std::vector<std::string>> cases = {
      {"--hardware-id", "0C14"},
      {"--hardware-id", "zz" + std::string(30, '0')},
      {"--protocol", "3"},
      {"--product", std::string(32, 'P')},
      {"--code-addr", "0x100000000"},
      {"--ota", "127.0.0.1:70000"},
      {"--loss", "101"},
      {"--reorder", "-1"},
      {"--ack-delay", "0"},
      {"--no-such-option"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    test::TempDir dir;
    SimProcess sim(dir, args);
    ASSERT_TRUE(sim.process());
    // Status 2 sets a refused command line apart from the 0 and 1 that --once ends with.
    EXPECT_EQ(sim.process()->Wait(5000), std::optional<int>(2)) << sim.Log();
    EXPECT_TRUE(test::ReadFileText(dir.File("ready")).empty());
  }
}

TEST(OtaSimulatorTest, HelpNamesEveryModeAndVersionAnswersInEach) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> printed;  // on standard output
  };
  const std::string version = "tovrel-modem-sim ";
  const std::vector<Case> cases = {
      {{"--help"}, {"--ota HOST:PORT", "--serial PATH", "--ppp PATH", "--discovery", "--version"}},
      {{"--version"}, {version}},
      {{"--serial", "link", "--version"}, {version}},
      {{"--ppp", "link", "--version"}, {version}},
      {{"--serial", "--version"}, {version}},
      // Help straight after the mode is the mode's help, not the path of a link.
      {{"--serial", "--help"}, {"--bootloader-version", "--version"}},
      {{"--ppp", "-h"}, {"--ppp-baud", "--version"}},
      {{"--ppp", "link", "--help"}, {"--ppp-baud"}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    test::TempDir dir;
    platform::ProcessOptions options;
    // Started directly, because SimProcess would add --ready-file and --ota to the arguments under
    // test.
    options.argv = {SimPath()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.stdoutPath = dir.File("out");
    options.stderrPath = dir.File("err");
    // A relative path such as "link" would be created here, where the last loop looks for it.
    options.workingDir = dir.path();
    auto started = platform::StartProcess(options);
    ASSERT_TRUE(started.ok()) << started.message();
    // A simulator that serves instead is ended when its Process goes.
    EXPECT_EQ(started.value()->Wait(5000), std::optional<int>(0))
        << test::ReadFileText(dir.File("err"));
    const std::string out = test::ReadFileText(dir.File("out"));
    for (const auto& text : c.printed)
      EXPECT_NE(out.find(text), std::string::npos) << text << " in\n" << out;
    // The version must open the output, not merely occur in it.
    if (c.printed.front() == version) {
      EXPECT_EQ(out.rfind(version, 0), 0u) << out;
    }
    // Nothing was served: no link was made in the working folder.
    for (const char* name : {"link", "--help", "-h", "--version"}) {
      EXPECT_FALSE(std::filesystem::exists(dir.File(name))) << name;
    }
  }
}

}  // namespace
}  // namespace tovrel::sim
