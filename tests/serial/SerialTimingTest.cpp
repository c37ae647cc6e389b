// The serial drivers and both loaders' clients against the simulated modem's models on an
// in-memory line with a manual clock: the protocols' time-outs, pauses and repeats, measured on
// that clock instead of waited for.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>

#include "HexText.h"
#include "SimulatedLine.h"
#include "serial/BootLoader.h"
#include "serial/ModuleLoader.h"
#include "serial/SerialUpdater.h"

namespace tovrel {
namespace {

using test::SimulatedLine;
using Bytes = std::vector<std::uint8_t>;

// A modem whose boot loader has been caught: the reset button, then the PC's answer.
sim::SerialModemConfig Modem() {
  sim::SerialModemConfig config;
  config.bootLoader.hardwareId = {0x0C, 0x14, 0x01, 0x00, 0x00, 0x03};
  return config;
}

class CaughtBootLoader : public ::testing::Test {
 protected:
  explicit CaughtBootLoader(std::uint64_t latencyMs = 0) : line_(Modem(), latencyMs) {}
  void SetUp() override {
    ASSERT_TRUE(port_.Open("COM1", 4));
    line_.PressReset();
    ASSERT_TRUE(loader_.Sync(1000));
  }

  SimulatedLine line_;
  BootLoaderPort port_{line_.Env()};
  BootLoader loader_{port_};
};

TEST(BootLoaderPortTimingTest, ReadGivesUpAfterItsTimeOutAndSetRatePausesAndPurges) {
  SimulatedLine line(Modem());  // the application runs: the line stays silent
  BootLoaderPort port(line.Env());
  ASSERT_TRUE(port.Open("COM1", 4));
  EXPECT_EQ(line.PcRate(), 19200u);

  std::uint8_t b = 0;
  std::uint64_t start = line.NowMs();
  EXPECT_FALSE(port.ReadByte(b));
  EXPECT_EQ(line.NowMs() - start, 210u);

  line.SendToPc({'q', 'q'});
  start = line.NowMs();
  ASSERT_TRUE(port.SetRate(7));
  EXPECT_EQ(line.NowMs() - start, 500u);
  EXPECT_EQ(line.PcRate(), 115200u);
  EXPECT_FALSE(port.ReadByte(b)) << "a byte from before the rate change was kept";
}

TEST_F(CaughtBootLoader, SendFrameToALoaderThatNeverAnswersSendsSixTimesFiveReadsApart) {
  // The loader is reset and runs the application: nothing answers any more.
  line_.Modem().bootLoader().Restart(false, line_.NowMs());
  const std::size_t before = line_.PcWrites().size();
  const std::uint64_t start = line_.NowMs();
  EXPECT_FALSE(loader_.SendFrame('T', nullptr, 0));
  EXPECT_EQ(line_.NowMs() - start, 6u * 5u * 210u);
  auto writes = line_.PcWrites();
  ASSERT_EQ(writes.size() - before, 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(writes[before + i].atMs - start, i * 5 * 210) << "send " << i + 1;
    EXPECT_EQ(writes[before + i].bytes, (Bytes{0x53, 0x54, 0xAC, 0x45}));
  }
}

TEST_F(CaughtBootLoader, ReceiveFrameGivesUpAfter42SecondsOfSilence) {
  // The loader acknowledges the command, but its reply (and every repeat of it) is lost.
  line_.SetFault([](bool toModem, Bytes& bytes) {
    if (!toModem) bytes.resize(!bytes.empty() && bytes[0] == 'A' ? 1 : 0);
  });
  ASSERT_TRUE(loader_.SendFrame('I', nullptr, 0));
  const std::uint64_t start = line_.NowMs();
  std::uint8_t type = 0;
  std::size_t length = 0;
  EXPECT_FALSE(loader_.ReceiveFrame(type, length));
  EXPECT_EQ(line_.NowMs() - start, 200u * 210u);
}

class CaughtBootLoaderAfar : public CaughtBootLoader {
 protected:
  CaughtBootLoaderAfar() : CaughtBootLoader(5) {}
};

TEST_F(CaughtBootLoaderAfar, ARefusedFrameGoesOutAgainAsSoonAsTheRefusalArrives) {
  // The first frame reaches the loader with its checksum byte changed.
  int corrupt = 1;
  line_.SetFault([&](bool toModem, Bytes& bytes) {
    auto start = std::find(bytes.begin(), bytes.end(), 'S');
    if (toModem && bytes.end() - start > 2 && corrupt-- > 0) start[2] ^= 0x01;
  });
  const std::size_t before = line_.PcWrites().size();
  EXPECT_TRUE(loader_.Reset());
  auto writes = line_.PcWrites();
  ASSERT_GE(writes.size() - before, 2u);
  // One latency to the loader, one for its 'N' back: then the repeat, without a read between.
  EXPECT_EQ(writes[before + 1].atMs - writes[before].atMs, 2u * 5u);
  EXPECT_EQ(writes[before + 1].bytes, writes[before].bytes);
  EXPECT_EQ(line_.Modem().bootLoader().counters().naksSent, 1);
}

TEST_F(CaughtBootLoaderAfar, StaleBytesAreNeverTakenForTheAcknowledgement) {
  // The loader has fallen silent; only stale bytes reach the PC: an 'A' that came before the
  // send, or a repeated reply whose payload holds 'A' bytes, still on its way when the frame
  // goes out. Neither answers the frame: it is sent six times and fails.
  struct Case {
    const char* name;
    bool arrivedBeforeTheSend;
    Bytes stale;
  };
  const Bytes reply = sim::EncodeBootLoaderFrame('r', {'A', 'N', 'A', 'A'});
  for (const Case& c : {Case{"an A waiting before the send", true, {'A'}},
                        Case{"a reply with A bytes on its way", false, reply}}) {
    SCOPED_TRACE(c.name);
    line_.Modem().bootLoader().Restart(false, line_.NowMs());
    line_.SendToPc(c.stale);
    if (c.arrivedBeforeTheSend) line_.SleepMs(10);
    const std::size_t before = line_.PcWrites().size();
    EXPECT_FALSE(loader_.SendFrame('T', nullptr, 0));
    EXPECT_EQ(line_.PcWrites().size() - before, 6u);
  }
}

// Whole ZEPRA updates through a paced line at 115200 bit/s with 0.05% of the bytes corrupted
// each way. A frame that the line breaks in two is refused twice, and the copy sent after the
// second refusal is answered again by the loader after the PC has moved on; taken for the
// next frame's answer, it leaves the PC one answer behind, and the next refusal then goes to
// the wrong frame, which is never written. Each update must end with every frame written once
// in its place: an update may still fail its verification, but only by a few bytes inside a
// frame (two errors of one bit in one frame cancel in the frame's 8-bit sum), never by a frame
// missing or written twice.
TEST(NoisyLineTest, EveryFrameIsWrittenOnceInItsPlace) {
  // Like code, the bytes repeat in patterns (here every 2 KiB), with every byte value in them.
  Bytes image(64 * 1024);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(((i * 7919) >> 3) ^ i);
  }
  const std::map<std::string, Bytes> resources{{"ZEPRA.BIN/BIN", image}};
  SerialFirmwareSet set;
  set.zepraResource = "ZEPRA.BIN";
  SerialUpdaterSettings settings;
  settings.portName = "COM1";
  settings.baudCode = 7;
  int verified = 0;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    SimulatedLine line(Modem(), 1, true);
    UpdateLog log;
    std::atomic<bool> cancel{false};
    line.PressReset();
    ASSERT_TRUE(CatchBootLoader("COM1", log, cancel, line.Env()));
    line.SetLineErrors(0.05, seed);
    SerialUpdater updater(
        [&] { return settings; }, log, set,
        [&](const std::string& name,
            const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
          auto it = resources.find(name + "/" + type);
          if (it == resources.end()) return std::nullopt;
          return std::span<const std::uint8_t>(it->second);
        },
        line.Env());
    const bool ok = updater.Update(-1) == OkResult();
    Bytes written = line.Modem().bootLoader().ApplicationImage();
    written.resize(image.size(), 0xFF);
    if (ok) {
      ++verified;
      EXPECT_EQ(written, image);
      continue;
    }
    for (std::size_t at = 0; at < image.size(); at += BootLoader::kMaxPayload) {
      int differing = 0;
      for (std::size_t i = at; i < at + BootLoader::kMaxPayload; ++i) {
        differing += written[i] != image[i];
      }
      if (differing > 3) {
        ADD_FAILURE() << "from offset " << at << " the flash does not hold the image's frames";
        break;
      }
    }
  }
  EXPECT_GT(verified, 15);
}

TEST(BootLoaderSyncTimingTest, SyncWaitsForTheOfferOrGivesUpAtItsLimit) {
  SimulatedLine line(Modem());
  BootLoaderPort port(line.Env());
  BootLoader loader(port);
  ASSERT_TRUE(port.Open("COM1", 4));
  EXPECT_FALSE(loader.Sync(1000));
  EXPECT_GE(line.NowMs(), 1000u);
  EXPECT_LT(line.NowMs(), 1000u + 210u);

  line.PressReset();
  const std::uint64_t pressed = line.NowMs();
  ASSERT_TRUE(loader.Sync(-1));
  EXPECT_LE(line.NowMs() - pressed, sim::BootLoaderModel::kAnnounceIntervalMs);
  EXPECT_EQ(line.Modem().bootLoader().phase(), sim::BootLoaderModel::Phase::kSession);
}

TEST(ModuleLoaderPortTimingTest, ReadByteWithinWaitsItsTimeOrTakesAQueuedByteAtOnce) {
  SimulatedLine line(Modem());
  ModuleLoaderPort port(line.Env());
  ASSERT_TRUE(port.Open("COM1"));
  std::uint8_t b = 0;
  std::uint64_t start = line.NowMs();
  EXPECT_FALSE(port.ReadByteWithin(100, b));
  EXPECT_EQ(line.NowMs() - start, 100u);

  line.SendToPc({0x42});
  start = line.NowMs();
  ASSERT_TRUE(port.ReadByteWithin(100, b));
  EXPECT_EQ(b, 0x42);
  EXPECT_EQ(line.NowMs(), start);
}

class ModuleLoaderTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = CreateModuleLoaderContext();
    ASSERT_TRUE(context);
    context_ = std::move(*context);
    context_->portName = "COM1";
    context_->accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};
    log_.SetTee([this](std::string_view t) { logText_ += t; });
    ASSERT_TRUE(port_.Open("COM1"));
  }

  SimulatedLine line_{Modem()};
  ModuleLoaderPort port_{line_.Env()};
  std::unique_ptr<ModuleLoaderContext> context_;
  UpdateLog log_;
  std::string logText_;
};

TEST_F(ModuleLoaderTiming, UnansweredFrameIsSentThreeTimesAnAckWaitAndAPauseApart) {
  ModuleLoader loader(*context_, port_, log_, {});
  // Each attempt waits 1000 ms for ACK after the frame has left the line (6 bytes, 4 ms at
  // 19200 bit/s rounded up); 300 ms pass between attempts.
  constexpr std::uint64_t kWait = 1000 + 4;
  constexpr std::uint64_t kPause = 300;
  const std::uint64_t start = line_.NowMs();
  EXPECT_FALSE(loader.Ack());
  EXPECT_EQ(context_->lastErrorText, "376: Could not send ACK message");
  auto writes = line_.PcWrites();
  ASSERT_EQ(writes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].atMs - start, i * (kWait + kPause));
  }
  EXPECT_EQ(line_.NowMs() - start, 3 * kWait + 2 * kPause);
}

TEST_F(ModuleLoaderTiming, SyncTimesOutAfterEightSecondsWithoutTheLoader) {
  ModuleLoader loader(*context_, port_, log_, {});
  const std::uint64_t start = line_.NowMs();
  EXPECT_FALSE(loader.SyncModuleLoader());
  EXPECT_EQ(line_.NowMs() - start, 8000u);
  EXPECT_NE(logText_.find("Syncing with Brisken ... timed-out."), std::string::npos) << logText_;
}

// A whole serial update in this process: the ZEPRA image at a raised rate, the relay applet,
// the module stage; every fixed pause and time-out on the manual clock.
TEST(SerialUpdateInProcessTest, WritesBothImagesAndPausesBeforeEachRateChange) {
  SimulatedLine line(Modem());
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  std::map<std::string, Bytes> resources;
  Bytes zepra(5000);
  for (std::size_t i = 0; i < zepra.size(); ++i) zepra[i] = static_cast<std::uint8_t>(i * 7 ^ 0x45);
  resources["ZEPRA.BIN/BIN"] = zepra;
  Bytes relay = text("BRLY");
  relay.resize(200, 0x90);
  resources["RELAY.BIN/BIN"] = relay;
  Bytes ramLoader(3000);
  for (std::size_t i = 0; i < ramLoader.size(); ++i) ramLoader[i] = static_cast<std::uint8_t>(i);
  std::vector<std::string> lines = {test::HexSegment(0x1000), test::HexStart(0x1000, 0)};
  for (auto& l : test::HexDataLines(0x1000, ramLoader)) lines.push_back(std::move(l));
  lines.push_back(test::kHexEnd);
  resources["apploade.hxl/HEX"] = text(test::HexText(lines));
  const Bytes module = {0x90, 0x90, 0xEA, 0x00, 0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};
  resources["ZepraE.hex/HEX"] =
      text(test::HexText({test::HexSegment(0xC000), test::HexStart(0xC000, 0x20),
                          test::HexRecordLine(0, 0x20, module), test::kHexEnd}));
  SerialFirmwareSet set;
  set.zepraResource = "ZEPRA.BIN";
  set.moduleFlag = true;
  set.appletResource = "RELAY.BIN";
  set.appletAddress = 0x00200000;
  SerialUpdaterSettings settings;
  settings.portName = "COM1";
  settings.baudCode = 7;
  settings.accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};

  UpdateLog log;
  std::string logText;
  log.SetTee([&](std::string_view t) { logText += t; });
  std::atomic<bool> cancel{false};
  line.PressReset();
  ASSERT_TRUE(CatchBootLoader("COM1", log, cancel, line.Env()));
  SerialUpdater updater(
      [&] { return settings; }, log, set,
      [&](const std::string& name,
          const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
        auto it = resources.find(name + "/" + type);
        if (it == resources.end()) return std::nullopt;
        return std::span<const std::uint8_t>(it->second);
      },
      line.Env());
  ASSERT_EQ(updater.Update(-1), OkResult()) << logText;
  EXPECT_EQ(line.Modem().violations(), 0) << line.Modem().lastViolation();
  EXPECT_FALSE(line.PortOpen());

  const auto& boot = line.Modem().bootLoader();
  ASSERT_TRUE(boot.ApplicationStream());
  Bytes written = boot.ApplicationImage();
  written.resize(zepra.size());
  EXPECT_EQ(written, zepra);
  Bytes flash = line.Modem().brisken().FlashImage();
  ASSERT_GE(flash.size(), 0x20 + module.size());
  EXPECT_EQ(Bytes(flash.begin() + 0x20, flash.begin() + 0x20 + static_cast<long>(module.size())),
            module);

  // The PC falls silent for the port's pause before each change of its own rate: at the start
  // of the ZEPRA stage, when it raises the rate to 115200, and when the module loader's port
  // goes to 19200 and then to 38400.
  auto writes = line.PcWrites();
  std::vector<std::pair<unsigned, unsigned>> changes;  // from, to
  for (std::size_t i = 1; i < writes.size(); ++i) {
    if (writes[i].pcRate == writes[i - 1].pcRate) continue;
    changes.emplace_back(writes[i - 1].pcRate, writes[i].pcRate);
    if (writes[i - 1].pcRate == 19200 && writes[i].pcRate == 115200) {
      EXPECT_GE(writes[i].atMs - writes[i - 1].atMs, BootLoaderPort::kRateChangePauseMs);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::pair<unsigned, unsigned>>{
                         {19200, 115200}, {115200, 19200}, {19200, 38400}}));
}

}  // namespace
}  // namespace tovrel
