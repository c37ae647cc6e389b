// A whole serial update against the simulated modem, which parses both loaders' protocols
// with code of its own: the ZEPRA image at a raised rate, the relay applet, the module stage.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>

#include "HexText.h"
#include "TestSupport.h"
#include "platform/Process.h"
#include "serial/SerialUpdater.h"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

// The simulated modem on a pseudo-terminal linked at `link`, running until it has been reset
// after programming.
class Simulator {
 public:
  // A constructor cannot use ASSERT, so a failed start is recorded with EXPECT and leaves process_
  // null, which Ready() then reports as false. Both output streams go to one log file for the
  // failure messages.
  Simulator(const test::TempDir& dir, const std::string& link, const std::string& dump)
      : dir_(dir) {
    fs::create_directory(dump);
    platform::ProcessOptions options;
    options.argv = {Path(),   "--serial", link,    "--reset", "--ready-file", dir.File("ready"),
                    "--dump", dump,       "--once"};
    options.stdoutPath = options.stderrPath = dir.File("sim.log");
    auto started = platform::StartProcess(options);
    EXPECT_TRUE(started) << started.message();
    if (started) process_ = std::move(*started);
  }
  static std::string Path() { return test::BinDir() + "/sim/tovrel-modem-sim"; }
  // The simulator is ready once its ready file has content. Wait() uses process_ unchecked, so
  // call it after this has returned true.
  bool Ready() {
    return process_ &&
           test::WaitUntil([&] { return !test::ReadFileText(dir_.File("ready")).empty(); });
  }
  std::optional<int> Wait() { return process_->Wait(10000); }
  std::string Log() const { return test::ReadFileText(dir_.File("sim.log")); }

 private:
  // A reference: the directory has to outlive the simulator, hence the order of the two in the
  // test.
  const test::TempDir& dir_;
  std::unique_ptr<platform::Process> process_;
};

TEST(SimulatedModemTest, SerialUpdateThroughTheRelayToTheModule) {
  // The simulator is a separate program; where it has not been built the test is skipped, not
  // failed.
  if (!fs::exists(Simulator::Path())) GTEST_SKIP() << "no simulator at " << Simulator::Path();
  test::TempDir dir;
  const std::string link = dir.File("modem");
  const std::string dump = dir.File("dump");
  Simulator sim(dir, link, dump);
  ASSERT_TRUE(sim.Ready()) << sim.Log();

  using Bytes = std::vector<std::uint8_t>;
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  std::map<std::string, Bytes> resources;
  Bytes zepra(3000);
  // The pattern starts 0x5A, 0x5B, 0x58 and repeats after 256 bytes, so lost or swapped bytes
  // within such a run show up in the comparison with the dump.
  for (std::size_t i = 0; i < zepra.size(); ++i) zepra[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  resources["ZEPRA.BIN/BIN"] = zepra;
  Bytes relay = text("BRLY");
  relay.resize(200, 0x90);
  resources["RELAY.BIN/BIN"] = relay;
  // A RAM loader past 64 KB: its later pieces go to the next segments, never over earlier ones.
  Bytes ramLoader = {0xFA, 0xEB, 0xFE};
  // 70000 bytes are one full segment of 65536 and 4464 more. The resize keeps the first three
  // bytes, and the loop fills in from index 3.
  ramLoader.resize(70000);
  for (std::size_t i = 3; i < ramLoader.size(); ++i) ramLoader[i] = static_cast<std::uint8_t>(i);
  std::vector<std::string> lines = {test::HexSegment(0x1000), test::HexStart(0x1000, 0)};
  for (auto& line : test::HexDataLines(0x1000, ramLoader)) lines.push_back(std::move(line));
  lines.push_back(test::kHexEnd);
  resources["apploade.hxl/HEX"] = text(test::HexText(lines));
  // Ten bytes placed at offset 0x20 of segment 0xC000, where the start record points as well. The
  // end of the test looks for them at 0x20 of the module's dump.
  const Bytes module = {0x90, 0x90, 0xEA, 0x00, 0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};
  resources["ZepraE.hex/HEX"] =
      text(test::HexText({test::HexSegment(0xC000), test::HexStart(0xC000, 0x20),
                          test::HexRecordLine(0, 0x20, module), test::kHexEnd}));
  SerialFirmwareSet set;
  set.zepraResource = "ZEPRA.BIN";
  set.moduleFlag = true;
  set.appletResource = "RELAY.BIN";
  set.appletAddress = 0x00200000;

  UpdateLog log;
  std::string logText;
  log.SetTee([&](std::string_view t) { logText += t; });
  std::atomic<bool> cancel{false};
  // The boot loader is caught before the updater is built and run; the update then goes over the
  // same link.
  ASSERT_TRUE(CatchBootLoader(link, log, cancel));
  SerialUpdaterSettings settings;
  settings.portName = link;
  settings.baudCode = 6;
  settings.accessCode = ParseAccessCode("5AA53CC3");
  // Resources are looked up as "name/type", and an unknown one gives nullopt. The spans point into
  // the map, so it must stay unchanged while the updater runs.
  SerialUpdater updater(
      [&] { return settings; }, log, set,
      [&](const std::string& name,
          const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
        auto it = resources.find(name + "/" + type);
        if (it == resources.end()) return std::nullopt;
        return std::span<const std::uint8_t>(it->second);
      });
  EXPECT_EQ(updater.Update(-1), OkResult()) << logText << sim.Log();
  // The dumps are read after the simulator has ended, so they are complete by then.
  auto status = sim.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << sim.Log();
  EXPECT_EQ(test::ReadFileText(dump + "/application.bin"), std::string(zepra.begin(), zepra.end()));
  std::string flash = test::ReadFileText(dump + "/module.bin");
  // Has to stop the test when the dump is too short, as the iterators below would run past its
  // end.
  ASSERT_GE(flash.size(), 0x20 + module.size());
  EXPECT_EQ(Bytes(flash.begin() + 0x20, flash.begin() + 0x20 + static_cast<long>(module.size())),
            module);
}

}  // namespace
}  // namespace tovrel
