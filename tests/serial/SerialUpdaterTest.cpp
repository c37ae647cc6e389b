/*
 * Drives the serial updater against a fake modem on a pty, then checks the commands that modem
 * received, the log text, the progress calls and the returned result. The fixture owns the port,
 * log, settings and resource map that an update draws on. A test changes those first, then Run
 * builds a modem and an updater, performs one update and copies the commands out. Tests that need
 * one modem or updater for longer build the two themselves. The flash bank functions and the boot
 * loader catch are also called directly, without an updater.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "FakeModem.h"
#include "HexText.h"
#include "PtyPeer.h"
#include "TestSupport.h"
#include "image/CRC.h"
#include "image/ImageFile.h"
#include "serial/SerialUpdater.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::FakeModem;
using test::FakeModemConfig;
using test::PtyPeer;

// Stores progress calls in order and merely counts the other callbacks, so a test can tell that
// Update made none of them. It has no lock, so read it only once Update has returned.
class ProgressRecorder : public UpdaterCallback {
 public:
  struct Call {
    ImageKind kind;
    std::uint32_t imageDone, imageSize, totalDone, totalSize;
  };
  void OnInitialized(bool, UpdaterInitDataPtr) override { ++others; }
  void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override {
    calls.push_back({kind, imageDone, imageSize, totalDone, totalSize});
  }
  void OnImageWritten(ImageKind) override { ++others; }
  void OnCommitted(bool) override { ++others; }
  void OnError(const UpdaterError*) override { ++others; }
  std::vector<Call> calls;
  int others = 0;
};

// The i / 256 term shifts each 256-byte block by one. Without it the pattern would repeat every
// 256 bytes, and swapped or repeated blocks would go unseen: byte 0 is 0, while byte 256 is 7937
// modulo 256, which is 1. The pattern repeats only after 65536 bytes.
Bytes Pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return b;
}

// An NVRAM applet with the header the updater reads: 0, load, entry, parameter block.
Bytes NvramApplet() {
  // The header words are stored low byte first, so 0x00100024 becomes 24 00 10 00. The parameter
  // block at 0x00100010 is 20 bytes long and so ends exactly at the entry point, 0x00100024. The
  // rest is filler.
  Bytes applet(64, 0x90);
  const std::uint32_t words[] = {0, 0x00100000, 0x00100024, 0x00100010};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) {
      applet[static_cast<std::size_t>(4 * w + i)] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    }
  }
  return applet;
}

// Writes the command types as one string, so that a whole exchange can be compared at once. Only
// neighbouring F or D frames are merged, which keeps the result independent of how many frames an
// image takes. Other repeats stay, such as the two R of the bank reads.
std::string Letters(const std::vector<FakeModem::BootCommand>& commands) {
  std::string s;
  char last = 0;
  for (const auto& c : commands) {
    // Runs of data frames count once.
    if ((c.type == 'F' || c.type == 'D') && last == static_cast<char>(c.type)) continue;
    last = static_cast<char>(c.type);
    s += last;
  }
  return s;
}

class SerialUpdaterTest : public ::testing::Test {
 protected:
  // The keys in resources_ are the resource name, a slash and the type, the same form the lookup
  // in MakeUpdater builds. The tee copies log text into logText_ under the mutex because some
  // tests write the log from a second thread.
  SerialUpdaterTest() {
    settings_.portName = peer_.Path();
    settings_.accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};
    set_.zepraResource = "TEST_ZEPRA.BIN";
    resources_["ERASENVRAM.BIN/BIN"] = NvramApplet();
    log_.SetTee([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(logTextMutex_);
      logText_ += text;
    });
  }

  // The log text so far, while another thread may be writing to the log.
  std::string LogTextNow() {
    std::lock_guard<std::mutex> lock(logTextMutex_);
    return logText_;
  }

  // Reads attached_ once, so a test must set it before this call. The updater is given callbacks
  // that capture the fixture and a plain pointer to progress_, so it must not outlive the fixture.
  std::unique_ptr<SerialUpdater> MakeUpdater() {
    auto updater = std::make_unique<SerialUpdater>(
        [this] { return settings_; }, log_, set_,
        [this](const std::string& name,
               const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
          auto it = resources_.find(name + "/" + type);
          if (it == resources_.end()) return std::nullopt;
          // The span points into the map's own bytes, so the entry must not be replaced or removed
          // while an update is using it.
          return std::span<const std::uint8_t>(it->second);
        });
    // Pauses requested through this hook return at once, which keeps the tests fast.
    updater->SetPause([](unsigned) {});
    updater->SetCallback(&progress_);
    if (attached_) updater->SetApplicationImage(attached_);
    return updater;
  }

  void SetZepra(const Bytes& image) { resources_["TEST_ZEPRA.BIN/BIN"] = image; }

  // Runs one update against a fake modem made from `config`.
  const UpdaterError* Run(FakeModemConfig config, std::vector<FakeModem::BootCommand>* boot,
                          std::vector<FakeModem::ModuleCommand>* module = nullptr) {
    // The modem is built first and so destroyed last, after the updater that talks to it. The
    // command lists are taken while it still exists, and they replace what the caller's vectors
    // held. The result is a pointer that tests compare by address. logText_ is not cleared here,
    // so a test that runs several updates and compares the whole log must clear it itself.
    FakeModem modem(peer_, std::move(config));
    auto updater = MakeUpdater();
    const UpdaterError* result = updater->Update(-1);
    if (boot) *boot = modem.BootCommands();
    if (module) *module = modem.ModuleCommands();
    return result;
  }

  // Keeps the order of arrival, so the payloads of the F frames can be joined to rebuild the image
  // as it was sent.
  static std::vector<FakeModem::BootCommand> Of(const std::vector<FakeModem::BootCommand>& all,
                                                std::uint8_t type) {
    std::vector<FakeModem::BootCommand> out;
    for (const auto& c : all) {
      if (c.type == type) out.push_back(c);
    }
    return out;
  }

  PtyPeer peer_;
  UpdateLog log_;
  std::mutex logTextMutex_;
  std::string logText_;  // guarded by logTextMutex_ while an update runs on another thread
  SerialUpdaterSettings settings_;
  SerialFirmwareSet set_;
  std::map<std::string, Bytes> resources_;
  ProgressRecorder progress_;
  // Not owned: the test's image must live until the update has ended.
  ImageFile* attached_ = nullptr;  // the ZEPRA image given to the updater
};

TEST_F(SerialUpdaterTest, WritesTheCarriedImageAndResetsTheModem) {
  SetZepra(Pattern(999));  // an odd length is padded to 1000
  std::vector<FakeModem::BootCommand> boot;
  EXPECT_EQ(Run({}, &boot), OkResult());
  // The order is hardware revision, identity, one read per bank, erase, write address, data,
  // verify, CRC record and reset. Later tests expect a prefix of this string when an update stops
  // early.
  EXPECT_EQ(Letters(boot), "HIRREPFVZT");
  EXPECT_EQ(logText_,
            "\tHardwareRev:     0c140000000000000000000000000000\n"
            "\nZEPRA Update Stage\n"
            "\tInitial baud rate = 19200\n"
            "\tGetting product identity ... succeeded!\n"
            "\t\tProductId:     HALCYX EV-DO+\n"
            "\t\tbootVersion:   2.01.0007\n"
            "\n"
            "\tErasing Flash ... succeeded!\n"
            "\tWriting Flash (0x1020000) ... succeeded!\n"
            "\tVerifying Flash ... succeeded!\n"
            "\tWriting CRC and length ... succeeded!\n"
            "\tReseting modem ... succeeded!\n");
  auto erase = Of(boot, 'E');
  ASSERT_EQ(erase.size(), 1u);
  // The erase payload holds the address, then the length, low byte first. The length is the padded
  // 1000, not the 999 bytes supplied.
  EXPECT_EQ(test::Le32(erase[0].payload, 0), 0x01020000u);
  EXPECT_EQ(test::Le32(erase[0].payload, 4), 1000u);
  Bytes written;
  for (const auto& f : Of(boot, 'F'))
    written.insert(written.end(), f.payload.begin(), f.payload.end());
  Bytes expected = Pattern(999);
  expected.push_back(0xFF);
  EXPECT_EQ(written, expected);
  auto verify = Of(boot, 'V');
  ASSERT_EQ(verify.size(), 1u);
  // The verify CRC covers the whole padded image, 0xFF byte included, unlike the CRC record sent
  // with Z, which leaves out the first 12 bytes.
  EXPECT_EQ(test::Le32(verify[0].payload, 8), ComputeCRC32(expected.data(), 1000));

  EXPECT_EQ(progress_.others, 0);
  // Percentages 25, 51, 76 and 100 of the blocks sent, as bytes of the image.
  const std::vector<std::uint32_t> done = {250, 510, 760, 1000};
  // The byte counts are derived from whole percentages, not from the bytes sent. After 256 of 1000
  // bytes, 25.6 percent is cut to 25, and 25 percent of 1000 is 250.
  ASSERT_EQ(progress_.calls.size(), done.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& call = progress_.calls[i];
    EXPECT_EQ(call.kind, kZepraImage);
    EXPECT_EQ(call.imageDone, done[i]);
    EXPECT_EQ(call.imageSize, 1000u);
    EXPECT_EQ(call.totalDone, done[i]);
    EXPECT_EQ(call.totalSize, 1000u);
  }
}

TEST_F(SerialUpdaterTest, ForeignHardwareGetsNoFlashCommand) {
  SetZepra(Pattern(100));
  // The modem accepted elsewhere starts with 12, 20, 0. Each case changes one of these three
  // bytes, so each byte is shown to matter by itself.
  for (std::array<std::uint8_t, 3> id :
       {std::array<std::uint8_t, 3>{13, 20, 0}, std::array<std::uint8_t, 3>{12, 21, 0},
        std::array<std::uint8_t, 3>{12, 20, 2}}) {
    SCOPED_TRACE(static_cast<int>(id[0] * 10000 + id[1] * 100 + id[2]));
    FakeModemConfig config;
    std::copy(id.begin(), id.end(), config.hardware.begin());
    std::vector<FakeModem::BootCommand> boot;
    EXPECT_EQ(Run(config, &boot), WrongHardwareError());
    EXPECT_EQ(Letters(boot), "H");
    // The next pass puts a new fake modem on the same peer_, so the peer is stopped between
    // passes.
    peer_.Stop();
  }
}

TEST_F(SerialUpdaterTest, UnsupportedProcessorFailsBeforeErasing) {
  SetZepra(Pattern(100));
  FakeModemConfig config;
  // FlashBanks has no banks for a byte 5 of 6. The update learns this after the identity command,
  // and so ends before the bank reads.
  config.hardware[5] = 6;
  std::vector<FakeModem::BootCommand> boot;
  EXPECT_EQ(Run(config, &boot), GenericFailure());
  EXPECT_NE(logText_.find("\n\tCPU not supported by this updater.\n"), std::string::npos);
  EXPECT_EQ(Letters(boot), "HI");
}

TEST_F(SerialUpdaterTest, ImageThatCannotBeWrittenFailsBeforeErasing) {
  struct Case {
    const char* name;
    std::uint8_t product;  // identity byte 5
    std::size_t imageSize;
    std::string line;
  };
  // With banks at 0x01020000 and 0x01090000 the gap is 0x70000, or 458752 bytes. Odd lengths are
  // padded to even, so 0x70002 is the smallest padded size that no longer fits. An image that
  // fills its bank exactly is accepted, as the zero fill test shows with 0xA0000 bytes.
  const std::vector<Case> cases = {
      {"too short for its header", 0, 10, "\tErasing Flash ... failed!\n"},
      // Banks 0x01020000 and 0x01090000: written at bank A it would run into bank B.
      {"longer than the banks' gap", 0, 0x70002,
       "\tThe ZEPRA image (458754 bytes) is larger than a flash bank of this modem (458752 "
       "bytes).\n"},
      {"the carried image's length, banks 0xA0000 apart", 1, 1086140,
       "\tThe ZEPRA image (1086140 bytes) is larger than a flash bank of this modem (655360 "
       "bytes).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetZepra(Pattern(c.imageSize));
    FakeModemConfig config;
    config.hardware[5] = c.product;
    logText_.clear();
    std::vector<FakeModem::BootCommand> boot;
    EXPECT_EQ(Run(config, &boot), GenericFailure());
    EXPECT_NE(logText_.find(c.line), std::string::npos) << logText_;
    // The first case logs a failed erase, yet the modem must not have seen an erase command: the
    // refusal has to come before anything is sent that changes the flash.
    EXPECT_TRUE(Of(boot, 'E').empty());
    EXPECT_TRUE(Of(boot, 'F').empty());
    peer_.Stop();
  }
}

TEST(FlashBankTest, BanksByProcessorAndFamily) {
  struct Case {
    std::uint8_t byte5, byte0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> banks;
  };
  // Byte 5 selects the banks, and byte 0 matters as well where byte 5 is 3: 12, 13 and 15 give
  // three different pairs, and 14 shares the pair of 13. Values without a pair yield an empty
  // optional, which the updater turns into a failure before erasing.
  const std::vector<Case> cases = {
      {0, 12, {{0x01020000, 0x01090000}}},
      {1, 12, {{0x01080000, 0x01120000}}},
      {5, 12, {{0x01080000, 0x01120000}}},
      {2, 12, {{0x01200000, 0x01300000}}},
      {3, 12, {{0x10100000, 0x10280000}}},
      {3, 13, {{0x10400000, 0x10800000}}},
      {3, 14, {{0x10400000, 0x10800000}}},
      {3, 15, {{0x10200000, 0x10400000}}},
      {4, 12, {{0x10100000, 0x10280000}}},
      {6, 12, std::nullopt},
      {255, 12, std::nullopt},
  };
  for (const auto& c : cases) {
    // The braces turn the bytes into int, since a uint8_t would be printed as a character.
    SCOPED_TRACE(testing::Message() << int{c.byte5} << "/" << int{c.byte0});
    HardwareIdentity id{};
    id[0] = c.byte0;
    id[5] = c.byte5;
    auto banks = FlashBanks(id);
    ASSERT_EQ(banks.has_value(), c.banks.has_value());
    if (banks) {
      EXPECT_EQ(banks->bankA, c.banks->first);
      EXPECT_EQ(banks->bankB, c.banks->second);
    }
  }
}

TEST(FlashBankTest, ChoosesByTheFirstWordOfEachBank) {
  const FlashBankPair banks{0xA, 0xB};
  struct Case {
    std::uint16_t a, b;
    std::uint32_t chosen;
  };
  // The bank with the lower word is chosen, so 5 against 7 gives A. 0xFFFF, which is what erased
  // flash reads as, is the exception: it wins even against 1. Equal words give B, zeros included.
  for (const Case& c :
       {Case{0x0005, 0x0007, 0xA}, Case{0x0007, 0x0005, 0xB}, Case{0xFFFF, 0x0001, 0xA},
        Case{0x0003, 0xFFFF, 0xB}, Case{0x0004, 0x0004, 0xB}, Case{0, 0, 0xB}}) {
    EXPECT_EQ(ChooseFlashBank(banks, c.a, c.b), c.chosen) << c.a << " " << c.b;
  }
}

TEST_F(SerialUpdaterTest, ProgramsTheBankThatTheBankWordsChoose) {
  SetZepra(Pattern(100));
  FakeModemConfig config;
  config.memory[0x01020000] = 0x07;  // bank A word 0x0007
  config.memory[0x01020001] = 0x00;
  config.memory[0x01090000] = 0x05;  // bank B word 0x0005
  config.memory[0x01090001] = 0x00;
  std::vector<FakeModem::BootCommand> boot;
  EXPECT_EQ(Run(config, &boot), OkResult());
  auto reads = Of(boot, 'R');
  ASSERT_EQ(reads.size(), 2u);  // 84 bytes at each bank
  // The read payload is the address, low byte first, then the byte count less one, so 84 bytes are
  // asked for as 83. The NVRAM test sees the same form, with 19 for a block of 20.
  EXPECT_EQ(reads[0].payload, (Bytes{0x00, 0x00, 0x02, 0x01, 83}));
  EXPECT_EQ(reads[1].payload, (Bytes{0x00, 0x00, 0x09, 0x01, 83}));
  EXPECT_EQ(test::Le32(Of(boot, 'E').at(0).payload, 0), 0x01090000u);
  EXPECT_NE(logText_.find("\tWriting Flash (0x1090000) ... "), std::string::npos);
}

TEST_F(SerialUpdaterTest, RaisesTheRateOnlyWhenConfiguredAndRereadsSettingsEachRun) {
  SetZepra(Pattern(600));
  // One modem and one updater serve both updates, so Run can't be used here. The modem's command
  // list therefore grows across the two.
  FakeModem modem(peer_, {});
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->Update(-1), OkResult());
  EXPECT_TRUE(modem.BootCommandsOf('B').empty());
  EXPECT_EQ(logText_.find("Increasing baud rate"), std::string::npos);

  settings_.baudCode = 7;
  logText_.clear();
  ASSERT_EQ(updater->Update(-1), OkResult());
  auto rate = modem.BootCommandsOf('B');
  // The first update sent no B, so the single entry belongs to the second. For the erase, back()
  // is needed to get past the one from the first update.
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].payload, Bytes{7});
  // The rate command itself still travels at 19200. Only what follows it, such as the erase, goes
  // out at 115200.
  EXPECT_EQ(rate[0].clientRate, 19200u);
  EXPECT_EQ(modem.BootCommandsOf('E').back().clientRate, 115200u);
  EXPECT_NE(logText_.find("\t\tbootVersion:   2.01.0007\n\n\tIncreasing baud rate ... succeeded!\n"
                          "\tErasing Flash"),
            std::string::npos)
      << logText_;
}

TEST_F(SerialUpdaterTest, CrcRecordLengthIsCappedBelowLoaderVersion201) {
  const Bytes image = Pattern(0x80000);
  SetZepra(image);
  struct Case {
    std::uint8_t major, minor;
    std::uint32_t length;
  };
  // Versions 1.5 and 2.0 are below 2.1, so the image end is capped at 0x6FFFF and the record holds
  // 458751 - 12 = 458739 bytes. Version 2.1 gets the full 524288 - 12 = 524276.
  for (const Case& c :
       {Case{1, 5, 0x6FFFF - 12}, Case{2, 0, 0x6FFFF - 12}, Case{2, 1, 0x80000 - 12}}) {
    SCOPED_TRACE(testing::Message() << int{c.major} << "." << int{c.minor});
    FakeModemConfig config;
    config.hardware[5] = 2;  // banks 1 MB apart: room for the image
    config.major = c.major;
    config.minor = c.minor;
    config.build = 12;
    std::vector<FakeModem::BootCommand> boot;
    ASSERT_EQ(Run(config, &boot), OkResult());
    auto z = Of(boot, 'Z');
    ASSERT_EQ(z.size(), 1u);
    // The record's CRC starts at byte 12 of the image and runs for the recorded length, so a
    // change to the cap alters both fields.
    EXPECT_EQ(test::Le32(z[0].payload, 4), ComputeCRC32(image.data() + 12, c.length));
    EXPECT_EQ(test::Le32(z[0].payload, 8), c.length);
    peer_.Stop();
  }
}

TEST_F(SerialUpdaterTest, ClearsTheRestOfTheLastBlockWithZerosOnProducts1And5) {
  struct Case {
    std::uint8_t product;
    std::uint32_t imageSize;
    std::uint32_t from, to;  // 0, 0: no zero fill
  };
  // An image that fills its bank (0xA0000 bytes at 0x01080000) has no block after it there:
  // the next one is bank B.
  for (const Case& c :
       {Case{1, 0x1F000, 0x0109F000, 0x010A0000}, Case{5, 0x20000, 0x010A0000, 0x010B0000},
        Case{0, 0x1F000, 0, 0}, Case{1, 0xA0000, 0, 0}}) {
    SCOPED_TRACE(int{c.product});
    SetZepra(Pattern(c.imageSize));
    FakeModemConfig config;
    config.hardware[5] = c.product;
    std::vector<FakeModem::BootCommand> boot;
    ASSERT_EQ(Run(config, &boot), OkResult());
    // After the CRC record: the zero pieces, then the reset.
    auto z = std::find_if(boot.begin(), boot.end(), [](const auto& b) { return b.type == 'Z'; });
    ASSERT_NE(z, boot.end());
    std::vector<FakeModem::BootCommand> after(z + 1, boot.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().type, 'T');
    after.pop_back();
    // Each P must name the address just past the previous piece, so a gap or an overlap fails at
    // once. Where no fill is due both ends are 0, and a stray P at a flash address would not
    // match.
    std::uint32_t expectedAt = c.from;
    for (const auto& cmd : after) {
      if (cmd.type == 'P') {
        EXPECT_EQ(test::Le32(cmd.payload, 0), expectedAt);
        expectedAt += 512;
      } else {
        ASSERT_EQ(cmd.type, 'F');
        EXPECT_EQ(cmd.payload, Bytes(256, 0));
      }
    }
    EXPECT_EQ(expectedAt, c.to);
    peer_.Stop();
  }
}

TEST_F(SerialUpdaterTest, NvramOnlySetLogsItsModeAndEndsWithTheEraseOutcome) {
  // The erase is all that this set asks for: its failure is the update's failure.
  settings_.customSet = true;
  settings_.programZepra = false;
  settings_.programModem = false;
  struct Case {
    int mode;
    std::uint32_t offset, length;
    std::string signature;
    std::uint32_t appletResult;
    std::string line;
    bool runsApplet;
    std::uint32_t sentOffset, sentLength;
    bool succeeds;
  };
  // Mode 1 sends offset 0 and length 0x20000 whatever the settings hold, mode 2 sends the
  // configured region, and mode 3 sends the first eight characters of the signature. A signature
  // of five characters is refused with a log line, and the unknown mode 9 without one. Neither
  // refusal sends the modem anything after the hardware query.
  const std::vector<Case> cases = {
      {1, 0, 0, "", 1, "\tErasing all of NVRAM ... succeeded!\n", true, 0, 0x20000, true},
      {1, 0, 0, "", 0, "\tErasing all of NVRAM ... failed!\n", true, 0, 0x20000, false},
      {2, 4096, 256, "", 1, "\tErasing region (offset: 4096 length: 256) ... succeeded!\n", true,
       4096, 256, true},
      {2, 4096, 256, "", 0, "\tErasing region (offset: 4096 length: 256) ... failed!\n", true, 4096,
       256, false},
      {3, 0, 0, "SIGNATURE", 1, "\tErasing by signature (SIGNATUR) ... succeeded!\n", true, 0, 0,
       true},
      {3, 0, 0, "SHORT", 1, "\tErasing by signature (SHORT) ... failed!\n", false, 0, 0, false},
      {9, 0, 0, "", 1, "", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    settings_.nvramEraseMode = c.mode;
    settings_.nvramOffset = c.offset;
    settings_.nvramLength = c.length;
    settings_.nvramSignature = c.signature;
    FakeModemConfig config;
    config.nvramResult = c.appletResult;
    logText_.clear();
    std::vector<FakeModem::BootCommand> boot;
    EXPECT_EQ(Run(config, &boot), c.succeeds ? OkResult() : GenericFailure());
    std::string expectedLog =
        "\tHardwareRev:     0c140000000000000000000000000000\n"
        "\nErase NVRAM Stage\n" +
        c.line;
    EXPECT_EQ(logText_, expectedLog);
    if (!c.runsApplet) {
      EXPECT_EQ(Letters(boot), "H");
      peer_.Stop();
      continue;
    }
    // The applet is uploaded, the parameter block is written over part of it, the applet is run,
    // and the block is read back. The block must go second: the 64 applet bytes cover 0x00100000
    // to 0x0010003F, so a later applet upload would overwrite the parameters.
    EXPECT_EQ(Letters(boot), "HWDWDXR");
    auto w = Of(boot, 'W');
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(test::Le32(w[0].payload, 0), 0x00100000u);
    EXPECT_EQ(test::Le32(w[1].payload, 0), 0x00100010u);
    auto d = Of(boot, 'D');
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].payload, NvramApplet());
    const Bytes& block = d[1].payload;
    // The block is the offset, the length, eight signature bytes and a last word sent as zero: 4 +
    // 4 + 8 + 4 = 20.
    ASSERT_EQ(block.size(), 20u);
    EXPECT_EQ(test::Le32(block, 0), c.sentOffset);
    EXPECT_EQ(test::Le32(block, 4), c.sentLength);
    // SIGNATURE has nine characters and is cut to SIGNATUR. In the other modes the field is eight
    // zero bytes.
    EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 16),
              c.mode == 3 ? c.signature.substr(0, 8) : std::string(8, '\0'));
    EXPECT_EQ(test::Le32(block, 16), 0u);
    EXPECT_EQ(test::Le32(Of(boot, 'X').at(0).payload, 0), 0x00100024u);
    EXPECT_EQ(Of(boot, 'R').at(0).payload, (Bytes{0x10, 0x00, 0x10, 0x00, 19}));
    peer_.Stop();
  }
}

TEST_F(SerialUpdaterTest, FailedNvramEraseDoesNotStopTheZepraImage) {
  settings_.customSet = true;
  settings_.programModem = false;
  BinFile image;
  std::istringstream in(std::string(100, 'z'));
  ASSERT_TRUE(image.Load(in));
  settings_.zepraFileName = "zepra.bin";
  // Must be set before Run, which builds the updater. The image is a local declared in this test,
  // so it outlives that updater.
  attached_ = &image;
  settings_.nvramEraseMode = 1;
  FakeModemConfig config;
  config.nvramResult = 0;
  std::vector<FakeModem::BootCommand> boot;
  // The image is written all the same, and the update says that the erase failed.
  EXPECT_EQ(Run(config, &boot), NvramEraseFailedError());
  EXPECT_NE(logText_.find("\tErasing all of NVRAM ... failed!\n"), std::string::npos);
  // The erase exchange, HWDWDXR, is followed by the usual image sequence without a second H.
  EXPECT_EQ(Letters(boot), "HWDWDXRIRREPFVZT");
}

// A Cancel during a stage lets that stage end and keeps the next one from beginning: the NVRAM
// erase finishes, the ZEPRA image is not begun, and the update is not reported complete.
TEST_F(SerialUpdaterTest, CancelLetsTheRunningStageEndAndBeginsNoOther) {
  settings_.customSet = true;
  settings_.programModem = false;
  test::TempDir dir;
  settings_.zepraFileName = dir.File("zepra.bin");
  BinFile image;
  std::istringstream in(std::string(100, 'z'));
  ASSERT_TRUE(image.Load(in));
  attached_ = &image;
  settings_.nvramEraseMode = 1;
  // Built by hand instead of through Run, because the log tee below needs to reach the updater
  // while it is working.
  FakeModem modem(peer_, FakeModemConfig{});
  auto updater = MakeUpdater();
  std::string stageAtCancel;
  // This replaces the fixture's tee, so it has to collect the text itself as well. The inner scope
  // releases the mutex before the updater is called: the mutex is not recursive, and a log write
  // made from there would lock it twice.
  log_.SetTee([&](std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(logTextMutex_);
      logText_ += text;
    }
    // Relies on the log passing the stage title as a piece of its own, without the line breaks
    // around it. If the pieces were split differently, Cancel would not be called and the
    // stageAtCancel check would fail.
    if (text == "Erase NVRAM Stage") {
      updater->Cancel();
      stageAtCancel = updater->RunningStage();
    }
  });
  EXPECT_EQ(updater->Update(-1), GenericFailure());
  // The tee refers to local variables, while log_ belongs to the fixture and lives longer, so it
  // is removed before they go.
  log_.SetTee(nullptr);
  EXPECT_EQ(stageAtCancel, "erasing NVRAM");
  EXPECT_TRUE(updater->RunningStage().empty());
  EXPECT_NE(logText_.find("\tErasing all of NVRAM ... succeeded!\n"), std::string::npos)
      << logText_;
  EXPECT_EQ(logText_.find("ZEPRA Update Stage"), std::string::npos) << logText_;
  // A cancelled update returns a failure, yet it still lists the step that did finish.
  EXPECT_EQ(updater->StepsDone(), (std::vector<std::string>{"NVRAM erased"}));
  EXPECT_TRUE(Of(modem.BootCommands(), 'E').empty());
}

// The image written is the one given, loaded before the modem was contacted: the file it came
// from is not read again, whatever it holds by then.
TEST_F(SerialUpdaterTest, CustomSetWritesTheImageItWasGivenNotTheFileAsItIsNow) {
  test::TempDir dir;
  const Bytes loaded = Pattern(300);
  BinFile image;
  std::istringstream in(std::string(loaded.begin(), loaded.end()));
  ASSERT_TRUE(image.Load(in));
  test::WriteFileText(dir.File("zepra.bin"), std::string(200, 'r'));  // replaced since the load
  settings_.customSet = true;
  settings_.programModem = false;
  settings_.zepraFileName = dir.File("zepra.bin");
  attached_ = &image;
  std::vector<FakeModem::BootCommand> boot;
  ASSERT_EQ(Run({}, &boot), OkResult());
  // The loaded image has 300 bytes and the file now has 200, so the erase length alone shows which
  // one was used.
  EXPECT_EQ(test::Le32(Of(boot, 'E').at(0).payload, 4), 300u);
  Bytes written;
  for (const auto& f : Of(boot, 'F'))
    written.insert(written.end(), f.payload.begin(), f.payload.end());
  EXPECT_EQ(written, loaded);
  EXPECT_EQ(progress_.calls.back().totalSize, 300u);

  // Without the image, the file is not read in its place.
  peer_.Stop();
  attached_ = nullptr;
  EXPECT_EQ(Run({}, &boot), GenericFailure());
  EXPECT_EQ(Letters(boot), "H");
}

// Sets up a firmware set that goes on from the ZEPRA image to a second module, reached through a
// relay applet loaded into the modem's RAM. The resource keys must match the names and types the
// updater asks for, such as the HEX entries below.
class ModuleSetTest : public SerialUpdaterTest {
 protected:
  ModuleSetTest() {
    set_.moduleFlag = true;
    set_.appletResource = "RELAY.BIN";
    set_.appletAddress = 0x00200000;
    Bytes relay{'B', 'R', 'L', 'Y'};
    relay.resize(40, 0x90);
    resources_["RELAY.BIN/BIN"] = relay;
    auto hex = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    using test::HexRecordLine;
    using test::HexSegment;
    using test::HexStart;
    using test::kHexEnd;
    resources_["apploade.hxl/HEX"] = hex(test::HexText(
        {HexSegment(0x1000), HexStart(0x1000, 0), HexRecordLine(0, 0, {1, 2, 3, 4}), kHexEnd}));
    resources_["ZepraE.hex/HEX"] = hex(
        test::HexText({HexSegment(0xC000), HexRecordLine(0, 0x20, {5, 6, 7, 8, 9, 10}), kHexEnd}));
    SetZepra(Pattern(512));
  }
};

TEST_F(ModuleSetTest, RelaysToTheModuleLoaderAfterTheZepraImage) {
  std::vector<FakeModem::BootCommand> boot;
  std::vector<FakeModem::ModuleCommand> module;
  EXPECT_EQ(Run({}, &boot, &module), OkResult()) << logText_;
  EXPECT_EQ(Letters(boot), "HIRREPFVZWDVX");  // no reset: the modem stays in its loader
  EXPECT_EQ(test::Le32(Of(boot, 'W').at(0).payload, 0), 0x00200000u);
  // The applet is run at the address it was loaded to, unlike the NVRAM applet, whose header names
  // a separate entry.
  EXPECT_EQ(test::Le32(Of(boot, 'X').at(0).payload, 0), 0x00200000u);
  std::string letters;
  for (const auto& m : module) letters += static_cast<char>(m.payload[0]);
  // The string is joined from two parts because a hex escape takes in all hex digits after it:
  // written as one literal, the D would become part of the escape.
  EXPECT_EQ(letters, std::string("\x06") + "DKABCDEFBGM");
  // The access code from the settings.
  EXPECT_EQ(module.at(1).payload, (Bytes{'D', 0x5A, 0xA5, 0x3C, 0xC3, 'P', 'R', 'O', 'D'}));
  EXPECT_NE(logText_.find("\tWriting CRC and length ... succeeded!\n"
                          "\nLoad BriskenProg applet stage\n"
                          "\tUploading BriskenProg.bin to RAM ... succeeded!\n"
                          "\tVerifying BriskenProg.bin in RAM ... succeeded!\n"
                          "\tExecuting BriskenProg.bin in RAM ... succeeded!\n"
                          "\nSyncing with Brisken ... succeeded!\n"
                          "\nBrisken Update Stage\n"),
            std::string::npos)
      << logText_;

  // The module counts as 262144 bytes, although its hex file holds only six, so the total is
  // 262656. Module progress is added to the 512 bytes of the finished ZEPRA image, which keeps
  // totalDone from falling when the kind changes.
  const std::uint32_t total = 512 + 262144;
  ASSERT_FALSE(progress_.calls.empty());
  std::uint32_t last = 0;
  for (const auto& call : progress_.calls) {
    EXPECT_EQ(call.totalSize, total);
    EXPECT_GE(call.totalDone, last);
    last = call.totalDone;
    if (call.kind == kModuleImage) {
      EXPECT_EQ(call.totalDone, 512 + call.imageDone);
    } else {
      EXPECT_EQ(call.kind, kZepraImage);
      EXPECT_EQ(call.imageSize, 512u);
    }
  }
  EXPECT_EQ(progress_.calls.back().kind, kModuleImage);
  EXPECT_EQ(last, total);
}

TEST_F(ModuleSetTest, ModuleOnlyCustomSetNeedsARaisedRate) {
  settings_.customSet = true;
  settings_.programZepra = false;
  settings_.modemFileName = "";
  struct Case {
    unsigned rateIndex;
    const UpdaterError* result;
  };
  test::TempDir dir;
  test::WriteFileText(
      dir.File("module.hex"),
      test::HexText({test::HexSegment(0xC000), test::HexRecordLine(0, 0x40, {1, 2}), test::kHexEnd},
                    "\n"));
  settings_.modemFileName = dir.File("module.hex");
  // Code 4 is refused after the hardware query, before the applet is uploaded, and code 6 is
  // accepted. The accepted update goes straight from H to the applet, with no identity, bank or
  // flash command, as no ZEPRA image is asked for.
  for (const Case& c : {Case{4, GenericFailure()}, Case{6, OkResult()}}) {
    SCOPED_TRACE(c.rateIndex);
    settings_.baudCode = c.rateIndex;
    std::vector<FakeModem::BootCommand> boot;
    std::vector<FakeModem::ModuleCommand> module;
    logText_.clear();
    EXPECT_EQ(Run({}, &boot, &module), c.result) << logText_;
    if (c.result == OkResult()) {
      EXPECT_EQ(Letters(boot), "HWDVX");
      auto pieces = std::count_if(module.begin(), module.end(),
                                  [](const auto& m) { return m.payload[0] == 'F'; });
      // Only the data in the hex file is sent: its two bytes fit in one piece.
      EXPECT_EQ(pieces, 1);
      EXPECT_EQ(module.back().payload, Bytes{'M'});
    } else {
      EXPECT_EQ(Letters(boot), "H");
      EXPECT_EQ(logText_, "\tHardwareRev:     0c140000000000000000000000000000\nfailed!\n");
    }
    peer_.Stop();
  }
}

TEST_F(SerialUpdaterTest, CatchBootLoaderWaitsForTheOffer) {
  FakeModemConfig config;
  config.offerSync = true;
  FakeModem modem(peer_, config);
  std::atomic<bool> cancel{false};
  Status caught = CatchBootLoader(peer_.Path(), log_, cancel);
  EXPECT_TRUE(caught) << caught.message();
  EXPECT_TRUE(test::WaitUntil([&] { return modem.Synced(); }));
  EXPECT_EQ(logText_, "Syncing with boot loader ... succeeded!\n");
}

TEST_F(SerialUpdaterTest, CatchBootLoaderReportsWhyItFailed) {
  std::atomic<bool> cancel{false};
  // A missing device is reported in the status alone. The log stays empty, as the sync line is
  // written only once the port is open.
  Status missing = CatchBootLoader("/nonexistent/ttyUSB7", log_, cancel);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("/nonexistent/ttyUSB7: no such device"), std::string::npos)
      << missing.message();
  EXPECT_EQ(logText_, "");

  // No fake modem exists in this test, so no offer comes and the call keeps waiting until it is
  // cancelled.
  auto waiting =
      std::async(std::launch::async, [&] { return CatchBootLoader(peer_.Path(), log_, cancel); });
  // Waits for the sync line to begin, so that the cancel lands during the wait for an offer.
  // LogTextNow is needed because the other thread may be writing at that moment.
  ASSERT_TRUE(test::WaitUntil([&] { return !LogTextNow().empty(); }));
  cancel = true;
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // After get() the other thread has finished its work, so logText_ can be read below without the
  // lock.
  Status cancelled = waiting.get();
  EXPECT_FALSE(cancelled);
  EXPECT_NE(cancelled.message().find("cancelled"), std::string::npos);
  EXPECT_EQ(logText_, "Syncing with boot loader ... failed!\n");
}

}  // namespace
}  // namespace tovrel
