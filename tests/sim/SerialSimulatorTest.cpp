// The simulated modem's executable on its pseudo-terminal: readiness, the boot loader's
// announcement and a command over the real line, --once with --dump, exit statuses, SIGTERM.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SerialTestSupport.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/SerialPort.h"

namespace tovrel::sim {
namespace {

using test::BootFrame;
using test::BootReply;
using test::Bytes;
using test::Cat;
using test::FindBootReply;
using test::Le32;

// Bounds a write, a wait for input and the wait for the child's exit, each on its own.
constexpr int kDeadlineMs = 10000;

// The simulator as a child process on a link in `dir`, logging into `dir`.
class SerialSim {
 public:
  // A failed start is recorded with ADD_FAILURE, since gtest's fatal assertions cannot be used in
  // a constructor. The object then exists without a process, and the test first notices when
  // WaitReady runs out of time.
  SerialSim(const tovrel::test::TempDir& dir, const std::vector<std::string>& extra)
      : dir_(dir), link_(dir.File("ttyMODEM")) {
    platform::ProcessOptions options;
    options.argv = {tovrel::test::BinDir() + "/sim/tovrel-modem-sim",
                    "--serial",
                    link_,
                    "--reset",
                    "--ready-file",
                    dir.File("ready")};
    // Appended at the end, after the value of --ready-file, so that no option is parted from its
    // value.
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.stderrPath = dir.File("sim.log");
    auto started = platform::StartProcess(options);
    if (!started.ok()) {
      ADD_FAILURE() << "cannot start the simulator: " << started.message();
      return;
    }
    process_ = std::move(started.value());
  }

  // The client path from the ready file, once it is complete.
  std::string WaitReady() {
    std::string text;
    // The closing newline marks the file as complete. A file that is missing, empty or half
    // written keeps the wait going, so a truncated path is not taken for the link.
    const bool ready = tovrel::test::WaitUntil([&] {
      text = tovrel::test::ReadFileText(dir_.File("ready"));
      return !text.empty() && text.back() == '\n';
    });
    if (!ready) {
      ADD_FAILURE() << "not ready; log:\n" << Log();
      return {};
    }
    text.pop_back();
    return text;
  }

  platform::Process* process() { return process_.get(); }
  const std::string& link() const { return link_; }
  std::string Log() const { return tovrel::test::ReadFileText(dir_.File("sim.log")); }

 private:
  // Held by reference: the TempDir must be declared before the SerialSim in a test, so that it
  // outlives it.
  const tovrel::test::TempDir& dir_;
  std::string link_;
  std::unique_ptr<platform::Process> process_;
};

// The PC's end of the line.
class Line {
 public:
  // If opening fails, port_ stays null and the other methods would dereference it, so a test
  // asserts ok() before it uses the line.
  explicit Line(const std::string& path) {
    auto opened = platform::OpenSerialPort(path);
    if (!opened.ok()) {
      ADD_FAILURE() << "cannot open " << path << ": " << opened.message();
      return;
    }
    port_ = std::move(opened.value());
    EXPECT_TRUE(port_->Configure(platform::SerialLineSettings{}).ok());
  }
  bool ok() const { return port_ != nullptr; }

  // A failed ASSERT_EQ leaves just this function; the caller goes on and fails later for want of a
  // reply.
  void Write(const Bytes& bytes) {
    ASSERT_EQ(port_->Write(bytes.data(), bytes.size(), kDeadlineMs),
              static_cast<int>(bytes.size()));
  }
  // Reads until `done` holds for what was read, or the deadline passes.
  Bytes ReadUntil(const std::function<bool(const Bytes&)>& done) {
    Bytes got;
    const std::uint64_t deadline = platform::TickMs() + kDeadlineMs;
    // The condition sees everything read so far, beginning with an empty buffer, not just the
    // newest bytes. Reads last up to 100 ms so that the deadline is looked at regularly. A read of
    // 0 bytes loops again, a negative result ends the wait, and what has arrived is returned
    // either way, so callers must check it.
    while (!done(got) && platform::TickMs() < deadline) {
      std::uint8_t buffer[512];
      const int n = port_->Read(buffer, sizeof buffer, 100);
      if (n < 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // Catches the announcement and answers it.
  bool Sync() {
    // More than one announcement may have piled up; it is enough that the last byte is 'A'.
    const Bytes got = ReadUntil([](const Bytes& b) { return !b.empty() && b.back() == 'A'; });
    if (got.empty() || got.back() != 'A') return false;
    Write({'a'});
    return true;
  }
  // A command, its 'A' and its reply; the reply is acknowledged. Announcements that crossed
  // the answer may come first.
  std::optional<BootReply> Command(std::uint8_t type, const Bytes& payload) {
    Write(BootFrame(type, payload));
    std::optional<BootReply> reply;
    ReadUntil([&](const Bytes& b) {
      // Parsed afresh from the first byte after each read, because a frame may arrive in pieces.
      // The assignment overwrites the earlier result, so reply is empty when the deadline passes
      // without a complete frame.
      reply = !b.empty() && b[0] == 'A' ? FindBootReply(b) : std::nullopt;
      return reply.has_value();
    });
    if (reply) Write({'A'});
    return reply;
  }
  // The status byte of a one-byte reply, or -1 when there is no reply or it has another type or
  // length. A reply's type is the command's plus 0x20: 'E' (0x45) is answered by 'e' (0x65).
  int Status(std::uint8_t type, const Bytes& payload) {
    auto reply = Command(type, payload);
    return reply && reply->type == type + 0x20 && reply->payload.size() == 1 ? reply->payload[0]
                                                                             : -1;
  }

 private:
  std::unique_ptr<platform::SerialPort> port_;
};

TEST(SerialSimulatorTest, ServesTheBootLoaderOnItsLinkUntilTerminated) {
  tovrel::test::TempDir dir;
  SerialSim sim(dir, {"--product", "Rig 7", "--bootloader-version", "1.05.0012"});
  const std::string path = sim.WaitReady();
  ASSERT_EQ(path, sim.link());
  Line line(path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Sync()) << sim.Log();
  const auto reply = line.Command('I', {});
  ASSERT_TRUE(reply) << sim.Log();
  EXPECT_EQ(reply->type, 'i');
  // Version 1.05.0012 travels backwards: the build as two bytes, low byte first (12, 0), then
  // minor 5 and major 1. The product name and a zero byte follow.
  EXPECT_EQ(reply->payload, Cat({{12, 0, 5, 1}, test::Text("Rig 7"), {0}}));

  ASSERT_TRUE(sim.process()->Signal(platform::ProcessSignal::kTerminate));
  EXPECT_EQ(sim.process()->Wait(kDeadlineMs), std::optional<int>(0)) << sim.Log();
  // Termination must also take the link away, not just end the process with status 0.
  EXPECT_FALSE(std::filesystem::is_symlink(sim.link()));
  EXPECT_NE(sim.Log().find("identify: boot loader 1.05.0012, product \"Rig 7\""), std::string::npos)
      << sim.Log();
}

TEST(SerialSimulatorTest, OnceEndsAtTheResetAfterProgrammingAndDumpsTheImage) {
  constexpr std::uint32_t kBankA = 0x10100000;
  tovrel::test::TempDir dir;
  SerialSim sim(dir, {"--once", "--dump", dir.File("dump")});
  // If the simulator does not get ready, the path is empty, opening it fails and the next
  // assertion ends the test.
  Line line(sim.WaitReady());
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Sync()) << sim.Log();
  // Bytes 0x45 and 0x58 are 'E' and 'X', which must be escaped inside a frame, so this image tests
  // that too. The 'F' frame goes out as 53 46 5A 58 45 58 58 01 C2 45, and the file must hold the
  // four plain bytes again.
  const Bytes image = {0x5A, 0x45, 0x58, 0x01};
  EXPECT_EQ(line.Status('E', Cat({Le32(kBankA), Le32(4)})), 1);
  EXPECT_EQ(line.Status('P', Le32(kBankA)), 1);
  EXPECT_EQ(line.Status('F', image), 1);
  // With --once this reset ends the run. Before it, 'E' names the bank and the image's length, 'P'
  // sets the address and 'F' sends the data.
  EXPECT_EQ(line.Status('T', {}), 1);

  EXPECT_EQ(sim.process()->Wait(kDeadlineMs), std::optional<int>(0)) << sim.Log();
  const std::string written = tovrel::test::ReadFileText(dir.File("dump/application.bin"));
  EXPECT_EQ(Bytes(written.begin(), written.end()), image);
  // The NVRAM dump has its full 131072 bytes although the test sent nothing for it, while the
  // application dump above holds just the four bytes written.
  EXPECT_EQ(tovrel::test::ReadFileText(dir.File("dump/nvram.bin")).size(), 0x20000u);
}

TEST(SerialSimulatorTest, OnceEndsWithStatusThreeAfterAProtocolViolation) {
  tovrel::test::TempDir dir;
  SerialSim sim(dir, {"--once"});
  Line line(sim.WaitReady());
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Sync()) << sim.Log();
  // The unknown command is still answered, with status 0 in place of 1, and the process ends with
  // status 3, which tells this run from a good one.
  const auto reply = line.Command('Q', {});
  ASSERT_TRUE(reply) << sim.Log();
  EXPECT_EQ(reply->payload, Bytes({0}));
  EXPECT_EQ(sim.process()->Wait(kDeadlineMs), std::optional<int>(3)) << sim.Log();
}

}  // namespace
}  // namespace tovrel::sim
