/*
 * Tests ModuleLoader from parsing Intel HEX into a LoaderImage up to a whole update stage over a
 * pseudo-terminal. The parsing tests need no peer: they feed text through the fixture's resource
 * map or a temporary file and check the range, checksum or error text left in the context. The
 * protocol tests put either a hand-written script or a FakeModem on the other end and compare the
 * frames it received, byte by byte. The last tests use peers that keep sending, to show that waits
 * end by deadline or cancellation and not just on silence.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "FakeModem.h"
#include "HexText.h"
#include "PtyPeer.h"
#include "TestSupport.h"
#include "serial/ModuleLoader.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::FakeModem;
using test::FakeModemConfig;
using test::HexRecordLine;
using test::HexSegment;
using test::HexStart;
using test::HexText;
using test::kHexEnd;
using test::PtyPeer;

struct ProgressCall {
  ImageKind kind;
  std::uint32_t imageDone, imageSize, totalDone, totalSize;
};

// Keeps the progress calls in order and merely counts the other callbacks, so a test can demand
// that a stage reports progress and nothing else.
class RecordingCallback : public UpdaterCallback {
 public:
  void OnInitialized(bool, UpdaterInitDataPtr) override { ++others; }
  void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override {
    progress.push_back({kind, imageDone, imageSize, totalDone, totalSize});
  }
  void OnImageWritten(ImageKind) override { ++others; }
  void OnCommitted(bool) override { ++others; }
  void OnError(const UpdaterError*) override { ++others; }
  std::vector<ProgressCall> progress;
  int others = 0;
};

// Wires a ModuleLoader to a real port, a log and an in-memory resource map. loader_ holds on to
// the context, port, log and map, so it is declared last and destroyed first. The access code
// equals the default in FakeModemConfig, which lets a FakeModem accept it without further setup.
// peer_ belongs to the fixture and therefore outlives a FakeModem local to a test, whose
// destructor stops it.
class ModuleLoaderTest : public ::testing::Test {
 protected:
  ModuleLoaderTest() {
    auto created = CreateModuleLoaderContext();
    EXPECT_TRUE(created);
    context_ = std::move(*created);
    context_->accessCode = ModuleAccessCode{0x5A, 0xA5, 0x3C, 0xC3};
    context_->portName = peer_.Path();
    log_.SetTee([this](std::string_view text) { logText_ += text; });
    loader_ = std::make_unique<ModuleLoader>(
        *context_, port_, log_,
        [this](const std::string& name,
               const std::string& type) -> std::optional<std::span<const std::uint8_t>> {
          // Keys are name and type joined by a slash, so AddResource stores under "/HEX". The span
          // points into the map's own bytes; an entry must not be replaced or cleared while a load
          // is reading it.
          auto it = resources_.find(name + "/" + type);
          if (it == resources_.end()) return std::nullopt;
          return std::span<const std::uint8_t>(it->second);
        });
    // Pauses return at once, so the tests do not spend real time in them.
    loader_->SetPause([](unsigned) {});
  }

  void AddResource(const std::string& name, const std::string& text) {
    resources_[name + "/HEX"] = Bytes(text.begin(), text.end());
  }
  // A failed ASSERT leaves just this helper; the calling test goes on with a closed port.
  void OpenPort() { ASSERT_TRUE(port_.Open(peer_.Path())); }

  test::TempDir dir_;
  PtyPeer peer_;
  ModuleLoaderPort port_;
  UpdateLog log_;
  std::string logText_;
  std::map<std::string, Bytes> resources_;
  std::unique_ptr<ModuleLoaderContext> context_;
  std::unique_ptr<ModuleLoader> loader_;
};

// Each case breaks one rule of the HEX format or of the allowed address range and expects the
// numbered text for that rule. The texts are compared whole, and the number must also be stored
// separately.
TEST_F(ModuleLoaderTest, LoadFailuresCarryTheirNumberedTexts) {
  const std::string data = HexRecordLine(0, 0x20, {1, 2, 3, 4});
  std::string badDigit = HexSegment(0xC000);
  // Index 3 is the first address digit, after the colon and the two count digits. The count stays
  // readable, and the bad digit is still expected to give the line length error.
  badDigit[3] = 'G';
  std::string badSum = HexSegment(0xC000);
  // Swaps the last checksum digit for a different one, so 3C becomes 30 and the rest of the record
  // stays valid.
  badSum.back() = badSum.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string text;  // the resource; empty: `source` names something absent
    bool ramImage;
    std::string error;
  };
  // The range cases follow from (segment - base) * 16 + address. For flash the base is 0xC000, so
  // 0xFFFF:0xFFF0 is offset 0x4FFE0, beyond the buffer, and 0xFC00:0 is 0x3C000, just above
  // 0x3BFFE. For RAM the base is the image's own first segment, so 0x3000 after 0x1000 lies
  // 0x20000 bytes in.
  const std::vector<Case> cases = {
      {"missing resource", "", false, "042: Could not open Intel image"},
      {"no mark", HexText({"020000021000EC", kHexEnd}), false, "055: Invalid Intel mark character"},
      {"too short", HexText({":00000001F"}), false, "055: Invalid Intel mark character"},
      {"not hexadecimal", HexText({badDigit, kHexEnd}), false, "052: Invalid Intel line length"},
      {"count and length differ", HexText({":0400000201023A", kHexEnd}), false,
       "052: Invalid Intel line length"},
      {"line feed only", ":020000021000EC\n" + HexText({kHexEnd}), true,
       "052: Invalid Intel line length"},
      {"record type 4", HexText({HexRecordLine(4, 0, {0, 0}), kHexEnd}), false,
       "057: Unsupported Intel record type"},
      {"checksum", HexText({badSum, kHexEnd}), false, "059: Intel checksum invalid"},
      {"end with an address", HexText({HexRecordLine(1, 0x10, {})}), false,
       "056: Invalid Intel offset value"},
      {"segment with an address", HexText({HexRecordLine(2, 4, {0xC0, 0}), kHexEnd}), false,
       "056: Invalid Intel offset value"},
      {"segment of 4 bytes", HexText({HexRecordLine(2, 0, {0xC0, 0, 0, 0}), kHexEnd}), false,
       "053: Invalid Intel extended address length"},
      {"start of 2 bytes", HexText({HexRecordLine(3, 0, {0, 0}), kHexEnd}), false,
       "054: Invalid Intel start address length"},
      {"flash segment below C000", HexText({HexSegment(0xB000), data, kHexEnd}), false,
       "031: firmware segment below C000"},
      {"data beyond the buffer",
       HexText({HexSegment(0xFFFF), HexRecordLine(0, 0xFFF0, {1, 2}), kHexEnd}), false,
       "058: Intel record outside the image buffer"},
      {"segment beyond the RAM buffer",
       HexText({HexSegment(0x1000), data, HexSegment(0x3000), kHexEnd}), true,
       "058: Intel record outside the image buffer"},
      {"no end record", HexText({HexSegment(0xC000), data}), false,
       "051: Intel image ends without an end-of-file record"},
      {"programmed below offset 26",
       HexText({HexSegment(0xC000), HexRecordLine(0, 0x10, {1}), kHexEnd}), false,
       "030: firmware programmed at invalid offset"},
      {"programmed above 0x3BFFE",
       HexText(
           {HexSegment(0xC000), data, HexSegment(0xFC00), HexRecordLine(0, 0, {1, 2}), kHexEnd}),
       false, "030: firmware programmed at invalid offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) AddResource("case.hex", c.text);
    LoaderImage& image = c.ramImage ? context_->loader : context_->firmware;
    EXPECT_FALSE(loader_->LoadFlatHexImage(
        image, HexSource::Resource(c.text.empty() ? "absent.hex" : "case.hex"), c.ramImage));
    EXPECT_EQ(context_->lastErrorText, c.error);
    // The first three digits of the text are the number: "042" parses to 42.
    EXPECT_EQ(context_->lastErrorNumber, std::stoi(c.error.substr(0, 3)));
    resources_.clear();
  }
  // An empty file name and a path that does not exist must end in the same error as an absent
  // resource.
  for (const auto& source : {HexSource::File(""), HexSource::File(dir_.File("absent.hex"))}) {
    EXPECT_FALSE(loader_->LoadFlatHexImage(context_->firmware, source, false));
    EXPECT_EQ(context_->lastErrorText, "042: Could not open Intel image");
  }
}

// The same lone line feed that fails in a resource above is accepted from a file. The image has a
// segment record but no data, and must still load and keep its base segment.
TEST_F(ModuleLoaderTest, TextFileLinesMayEndInLineFeedOnly) {
  test::WriteFileText(dir_.File("seg.hex"), ":020000021000EC\n:00000001FF\n");
  EXPECT_TRUE(
      loader_->LoadFlatHexImage(context_->loader, HexSource::File(dir_.File("seg.hex")), true))
      << context_->lastErrorText;
  EXPECT_EQ(context_->loader.baseSegment, 0x1000);
}

// The expected checksum is the value that brings the 16-bit sum of the bytes from start up to, but
// not including, end to zero. Gaps inside that range count as 0xFF.
TEST_F(ModuleLoaderTest, LoadsTheRangeToSendAndItsChecksum) {
  Bytes leadingErased(32, 0xFF);
  leadingErased.push_back(0xAA);
  leadingErased.push_back(0xBB);
  struct Case {
    const char* name;
    std::string text;
    bool ramImage;
    std::uint32_t start, end;
    std::uint16_t checksum, baseSegment, firstSegment, cs, ip;
  };
  // In the first case data at 0x21 to 0x25 widens to 0x20 to 0x26, so one erased byte joins the
  // sum: 0xFF + 15 = 270, checksum 0xFEF2. In the second the record begins at 0, but the range
  // starts at 26, leaving six 0xFF bytes before 0xAA. In the third, segment 0xD000 adds 0x10000 to
  // the offset, so address 0x10 is not below 26. In the last, neither the second start record nor
  // the text after the end record may change the result.
  const std::vector<Case> cases = {
      {"flash from 0x21, made even",
       HexText({HexSegment(0xC000), HexRecordLine(0, 0x21, {1, 2, 3, 4, 5}), kHexEnd}), false, 0x20,
       0x26, static_cast<std::uint16_t>(0x10000 - (0xFF + 15)), 0xC000, 0xC000, 0, 0},
      {"flash whose data begins erased",
       HexText({HexSegment(0xC000), HexRecordLine(0, 0, leadingErased), kHexEnd}), false, 26, 0x22,
       static_cast<std::uint16_t>(0x10000 - (6 * 0xFF + 0xAA + 0xBB)), 0xC000, 0xC000, 0, 0},
      {"flash in a higher segment",
       HexText({HexSegment(0xD000), HexRecordLine(0, 0x10, {9, 9}), kHexEnd}), false, 0x10010,
       0x10012, static_cast<std::uint16_t>(0x10000 - 18), 0xC000, 0xD000, 0, 0},
      {"RAM with start address, leading empty lines",
       "\r\n\r\n" +
           HexText({HexSegment(0x2000), HexStart(0x2000, 0x0010), HexRecordLine(0, 0x11, {1, 2, 3}),
                    HexStart(0x3000, 0x1), kHexEnd, "garbage after the end"}),
       true, 0x10, 0x14, static_cast<std::uint16_t>(0x10000 - (0xFF + 6)), 0x2000, 0x2000, 0x2000,
       0x0010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddResource("case.hex", c.text);
    LoaderImage& image = c.ramImage ? context_->loader : context_->firmware;
    ASSERT_TRUE(loader_->LoadFlatHexImage(image, HexSource::Resource("case.hex"), c.ramImage))
        << context_->lastErrorText;
    EXPECT_EQ(image.start, c.start);
    EXPECT_EQ(image.end, c.end);
    EXPECT_EQ(image.length, c.end - c.start);
    EXPECT_EQ(image.checksum, c.checksum);
    EXPECT_EQ(image.baseSegment, c.baseSegment);
    EXPECT_EQ(image.firstSegment, c.firstSegment);
    EXPECT_EQ(image.startCS, c.cs);
    EXPECT_EQ(image.startIP, c.ip);
  }
}

// The second image leaves gaps where the first had data, at 0x22 and 0x100, so leftovers would
// show both in the buffer and in the checksum. Its range 0x20 to 0x202 is 0x1E2 bytes long; four
// are programmed and the other 0x1DE count as 0xFF.
TEST_F(ModuleLoaderTest, EachLoadStartsFromAnErasedBuffer) {
  AddResource("first.hex", HexText({HexSegment(0xC000), HexRecordLine(0, 0x20, {1, 2, 3, 4}),
                                    HexRecordLine(0, 0x100, {7, 7}), kHexEnd}));
  AddResource("second.hex", HexText({HexSegment(0xC000), HexRecordLine(0, 0x20, {1, 2}),
                                     HexRecordLine(0, 0x200, {5, 5}), kHexEnd}));
  LoaderImage& fw = context_->firmware;
  ASSERT_TRUE(loader_->LoadFlatHexImage(fw, HexSource::Resource("first.hex"), false));
  ASSERT_TRUE(loader_->LoadFlatHexImage(fw, HexSource::Resource("second.hex"), false));
  EXPECT_EQ(fw.buffer[0x100], 0xFF);
  EXPECT_EQ(fw.buffer[0x22], 0xFF);
  EXPECT_EQ(fw.checksum, static_cast<std::uint16_t>(0x10000 - (1 + 2 + 5 + 5 + 0xFF * 0x1DE)));
}

// Pins the frame layout: 0x02, a two-byte length with the high byte first, the payload, then
// 0x10000 less the payload's sum. For payload 06 that is FF FA, for 4D it is FF B3. Ack waits for
// an answer frame and acknowledges it with two 0x06 bytes, while Reset is content with the plain
// acknowledgement.
TEST_F(ModuleLoaderTest, AckAndResetFrames) {
  OpenPort();
  Bytes ackFrame, ackAnswer, resetFrame;
  peer_.Run([&](PtyPeer& p) {
    auto frame = p.ReadModuleFrame();
    if (!frame) return;
    ackFrame = frame->raw;
    p.Send({0x06});
    p.Send(PtyPeer::EncodeModuleFrame({0x06}));
    ackAnswer = p.Read(2);
    frame = p.ReadModuleFrame();
    if (!frame) return;
    resetFrame = frame->raw;
    p.Send({0x06});
  });
  EXPECT_TRUE(loader_->Ack());
  EXPECT_TRUE(loader_->Reset());
  // The script fills the captured byte strings, so it has to finish before they are compared.
  peer_.Join();
  EXPECT_EQ(ackFrame, (Bytes{0x02, 0x00, 0x01, 0x06, 0xFF, 0xFA}));
  EXPECT_EQ(ackAnswer, (Bytes{0x06, 0x06}));
  EXPECT_EQ(resetFrame, (Bytes{0x02, 0x00, 0x01, 0x4D, 0xFF, 0xB3}));
}

// The reply 65 00 sums to 0x65, so its checksum is FF 9B; the first copy ends in 9C. The loader
// must stay quiet on that copy and keep waiting, which the empty read shows, then answer the
// correct copy with two acknowledgements.
TEST_F(ModuleLoaderTest, EraseReplyIsAcknowledgedTwiceAndABadOneIsIgnored) {
  OpenPort();
  context_->anchorAddress = 0x123456;
  Bytes erase, afterBad, afterGood;
  peer_.Run([&](PtyPeer& p) {
    auto frame = p.ReadModuleFrame();
    if (!frame) return;
    erase = frame->payload;
    p.Send({0x06});
    p.Send({0x02, 0x00, 0x02, 0x65, 0x00, 0xFF, 0x9C});  // wrong checksum
    afterBad = p.Read(2, 300);
    p.Send({0x02, 0x00, 0x02, 0x65, 0x00, 0xFF, 0x9B});
    afterGood = p.Read(2);
  });
  EXPECT_TRUE(loader_->Erase()) << context_->lastErrorText;
  peer_.Join();
  // The anchor address set above travels low byte first, as 56 34 12.
  EXPECT_EQ(erase, (Bytes{'E', 'P', 'R', 'O', 'D', 0x56, 0x34, 0x12, 0xD6, 0x60, 0x00}));
  EXPECT_TRUE(afterBad.empty());
  EXPECT_EQ(afterGood, (Bytes{0x06, 0x06}));
}

// Runs Identify against three peers that fail one step later each time: no acknowledgement, no
// reply after it, and a reply of 7 bytes where FakeModem sends 12. The stored text must name the
// step that failed.
TEST_F(ModuleLoaderTest, CommandFailuresStoreTheTextOfTheirStep) {
  OpenPort();
  struct Case {
    const char* name;
    std::function<void(PtyPeer&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"frame never acknowledged", [](PtyPeer& p) { p.Read(100, 3500); },
       "354: Could not send read anchor message"},
      {"no reply",
       [](PtyPeer& p) {
         if (p.ReadModuleFrame()) p.Send({0x06});
       },
       "353: Could not get read anchor response"},
      {"short reply",
       [](PtyPeer& p) {
         if (!p.ReadModuleFrame()) return;
         p.Send({0x06});
         p.Send(PtyPeer::EncodeModuleFrame({'k', 0, 0, 0, 1, 2, 3}));
         p.Read(2);
       },
       "352: Invalid read anchor response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Run(c.script);
    EXPECT_FALSE(loader_->Identify());
    EXPECT_EQ(context_->lastErrorText, c.error);
    // The script has to be stopped before the next case can run another one on the same peer.
    peer_.Stop();
  }
}

// Fills the firmware image by hand, without a HEX load, so start, end, length and checksum must be
// set to agree with the buffer. 70000 bytes make 68 pieces of 1024 and one of 368, each behind a
// 5-byte header of letter, segment and offset.
TEST_F(ModuleLoaderTest, FirmwareOf70000BytesMovesToTheNextSegmentBeforeCrossing64K) {
  OpenPort();
  FakeModemConfig config;
  config.startInModuleLoader = true;
  FakeModem modem(peer_, config);
  LoaderImage& fw = context_->firmware;
  fw.baseSegment = fw.firstSegment = 0xC000;
  fw.start = 26;
  fw.length = 70000;
  fw.end = fw.start + fw.length;
  std::uint16_t sum = 0;
  for (std::uint32_t i = fw.start; i < fw.end; ++i) {
    fw.buffer[i] = static_cast<std::uint8_t>(i * 13);
    sum = static_cast<std::uint16_t>(sum + fw.buffer[i]);
  }
  fw.checksum = static_cast<std::uint16_t>(0x10000 - sum);
  fw.startCS = 0xC001;
  fw.startIP = 0x0002;
  context_->anchorAddress = 0x0FC000;
  ASSERT_TRUE(loader_->load_application()) << context_->lastErrorText;

  auto pieces = modem.ModuleCommandsOf('F');
  ASSERT_EQ(pieces.size(), 69u);
  for (std::size_t i = 0; i < 68; ++i) EXPECT_EQ(pieces[i].payload.size(), 5u + 1024) << i;
  EXPECT_EQ(pieces[68].payload.size(), 5u + 368);
  // Piece 62 ends at 64538, still inside the first 64 KB. Piece 63 would run from there to 65562,
  // so it moves 0x800 paragraphs up: 64538 - 32768 = 31770 in segment 0xC800.
  EXPECT_EQ(test::Be16(pieces[62].payload, 1), 0xC000u);
  EXPECT_EQ(test::Be16(pieces[62].payload, 3), 26u + 62 * 1024);
  EXPECT_EQ(test::Be16(pieces[63].payload, 1), 0xC800u);
  EXPECT_EQ(test::Be16(pieces[63].payload, 3), 31770u);
  EXPECT_EQ(pieces[63].payload[5], fw.buffer[26 + 63 * 1024]);

  auto verify = modem.ModuleCommandsOf('B');
  ASSERT_EQ(verify.size(), 1u);
  // 00 01 11 70 is the length 70000 with the high byte first, after segment 0xC000 and offset 26.
  EXPECT_EQ(verify[0].payload, (Bytes{'B', 0, 0xC0, 0x00, 0x00, 26, 0x00, 0x01, 0x11, 0x70,
                                      static_cast<std::uint8_t>(fw.checksum >> 8),
                                      static_cast<std::uint8_t>(fw.checksum)}));

  auto anchor = modem.ModuleCommandsOf('G');
  ASSERT_EQ(anchor.size(), 1u);
  const Bytes& g = anchor[0].payload;
  ASSERT_EQ(g.size(), 17u);
  // In order: start CS and IP, segment and offset of the image, its length in four bytes, and its
  // checksum.
  Bytes fields{0xC0,
               0x01,
               0x00,
               0x02,
               0xC0,
               0x00,
               0x00,
               26,
               0x00,
               0x01,
               0x11,
               0x70,
               static_cast<std::uint8_t>(fw.checksum >> 8),
               static_cast<std::uint8_t>(fw.checksum)};
  EXPECT_EQ(Bytes(g.begin() + 1, g.begin() + 15), fields);
  // The closing checksum of 'G' covers more than the frame shows: the constant bytes and PROD that
  // ERASE carries, and the anchor address 0x0FC000 as 00 C0 0F. Together with the fields they must
  // sum to zero in 16 bits.
  unsigned anchorSum = 0xD6 + 0x60 + 0x00 + 0x00 + 0xC0 + 0x0F + 'P' + 'R' + 'O' + 'D';
  for (std::uint8_t b : fields) anchorSum += b;
  EXPECT_EQ(test::Be16(g, 15), (0x10000 - (anchorSum & 0xFFFF)) & 0xFFFF);
}

TEST_F(ModuleLoaderTest, LoaderOf70000BytesMovesToTheNextSegmentBeforeCrossing64K) {
  OpenPort();
  FakeModemConfig config;
  config.startInModuleLoader = true;
  FakeModem modem(peer_, config);
  Bytes code(70000);
  // i * 7 alone repeats after 256 bytes, which would make all full 1024-byte pieces identical. The
  // slow i / 251 term makes neighbouring pieces differ, so a piece sent from the wrong place is
  // noticed.
  for (std::size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::string> lines = {HexSegment(0x1000), HexStart(0x1000, 0)};
  for (auto& line : test::HexDataLines(0x1000, code)) lines.push_back(std::move(line));
  lines.push_back(kHexEnd);
  AddResource("big.hxl", HexText(lines));
  LoaderImage& loader = context_->loader;
  ASSERT_TRUE(loader_->LoadFlatHexImage(loader, HexSource::Resource("big.hxl"), true))
      << context_->lastErrorText;
  ASSERT_EQ(loader.length, 70000u);
  ASSERT_TRUE(loader_->np_load_main()) << context_->lastErrorText;

  // Every piece lands right after the one before: segment * 16 + offset.
  auto pieces = modem.ModuleCommandsOf('A');
  ASSERT_EQ(pieces.size(), 69u);
  // Segment 0x1000 times 16; the running address then grows by each piece's data length without
  // its 5 header bytes.
  std::uint32_t expected = 0x10000;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Bytes& p = pieces[i].payload;
    EXPECT_EQ(test::Be16(p, 1) * 16 + test::Be16(p, 3), expected) << "piece " << i;
    EXPECT_LE(test::Be16(p, 3) + (p.size() - 5), 0x10000u) << "piece " << i;
    EXPECT_TRUE(std::equal(p.begin() + 5, p.end(), code.begin() + (expected - 0x10000)))
        << "piece " << i;
    expected += static_cast<std::uint32_t>(p.size() - 5);
  }
  EXPECT_EQ(expected, 0x10000u + 70000);
  // The 64th piece would reach offset 0x10000: it goes to segment 0x1800, offset 0x7C00.
  EXPECT_EQ(test::Be16(pieces[63].payload, 1), 0x1800u);
  EXPECT_EQ(test::Be16(pieces[63].payload, 3), 0x7C00u);
  // VERIFY covers the whole loader from its start.
  auto verify = modem.ModuleCommandsOf('B');
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(test::Be16(verify[0].payload, 2), 0x1000u);
  EXPECT_EQ(test::Be16(verify[0].payload, 4), 0u);
  EXPECT_EQ(test::Be32(verify[0].payload, 6), 70000u);
}

// The start offset 4 and the leading 0xEA are there to be recognised later in the 'C' and 'A'
// payloads.
const std::string kLoaderHex =
    HexText({HexSegment(0x1000), HexStart(0x1000, 0x0004),
             HexRecordLine(0, 0, {0xEA, 1, 2, 3, 4, 5, 6, 7, 8, 9}), kHexEnd});
const std::string kFirmwareHex =
    HexText({HexSegment(0xC000), HexStart(0xC000, 0x0020),
             HexRecordLine(0, 0x20, {0x90, 0x90, 0xCB, 0x11, 0x22, 0x33}), kHexEnd});

// Runs the whole stage twice, with rate index 4 and 7, and checks the command order, the line
// rate, the log and the progress calls. The test does not open the port itself, as the stage must
// do that and close it again. The image weight is 262144 whatever the size of the small images
// used here.
TEST_F(ModuleLoaderTest, StageRunsItsStepsAndRaisesTheRateOnlyAboveIndex4) {
  struct Case {
    unsigned rateIndex;
    bool baud;
    unsigned laterRate;
  };
  for (const Case& c : {Case{4, false, 19200}, Case{7, true, 38400}}) {
    SCOPED_TRACE(c.rateIndex);
    FakeModemConfig config;
    config.startInModuleLoader = true;
    FakeModem modem(peer_, config);
    AddResource(kModuleFirmwareResource, kFirmwareHex);
    AddResource(kModuleLoaderResource, kLoaderHex);
    std::uint32_t weight = 0;
    ASSERT_TRUE(loader_->PrepareModuleImages(std::nullopt, weight)) << context_->lastErrorText;
    EXPECT_EQ(weight, 262144u);
    context_->configuredRateIndex = c.rateIndex;
    // Drops what preparing the images may have logged, so the later comparison covers the stage
    // alone.
    logText_.clear();
    RecordingCallback callback;
    ASSERT_TRUE(loader_->RunModuleStage(&callback, 1000, 1000 + weight)) << context_->lastErrorText;
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_FALSE(context_->connected);

    std::string letters;
    for (const auto& m : modem.ModuleCommands()) letters += static_cast<char>(m.payload[0]);
    // The literal is split after \x06 because D is a hexadecimal digit and would otherwise be read
    // as part of the escape. The access code 'D' goes out twice, before 'K' and again after 'C'.
    // The first 'B' follows the loader's 'A' pieces, the second the firmware's 'F' pieces.
    EXPECT_EQ(letters, std::string("\x06") + "DK" + (c.baud ? "L" : "") + "ABCDEFBGM");
    auto bauds = modem.ModuleCommandsOf('L');
    if (c.baud) {
      ASSERT_EQ(bauds.size(), 1u);
      EXPECT_EQ(bauds[0].payload, (Bytes{'L', 0}));
    }
    // 'M' is the last command, so its recorded rate shows whether the raised rate lasted to the
    // end.
    EXPECT_EQ(modem.ModuleCommandsOf('M').at(0).clientRate, c.laterRate);
    // The anchor address from IDENTIFY goes into ERASE.
    EXPECT_EQ(modem.ModuleCommandsOf('E').at(0).payload,
              (Bytes{'E', 'P', 'R', 'O', 'D', 0x56, 0x34, 0x12, 0xD6, 0x60, 0x00}));
    EXPECT_EQ(modem.ModuleCommandsOf('C').at(0).payload, (Bytes{'C', 0x10, 0x00, 0x00, 0x04}));
    EXPECT_EQ(modem.ModuleCommandsOf('A').at(0).payload,
              (Bytes{'A', 0x10, 0x00, 0x00, 0x00, 0xEA, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    EXPECT_EQ(logText_, std::string("\nSyncing with Brisken ... succeeded!\n"
                                    "\nBrisken Update Stage\n"
                                    "\tInitial baud rate = 19200\n") +
                            (c.baud ? "\tIncreasing baud rate ... succeeded!\n" : "") +
                            "\tUploading APPLOADE.HXL to RAM ... succeeded!\n"
                            "\tProgramming Brisken ... succeeded!\n"
                            "\nReseting modem.\n");
    ASSERT_FALSE(callback.progress.empty());
    EXPECT_EQ(callback.others, 0);
    const ProgressCall& first = callback.progress.front();
    EXPECT_EQ(first.kind, kModuleImage);
    // One percent of 262144, rounded down. The totals add the 1000 passed in as already done by
    // earlier work.
    EXPECT_EQ(first.imageDone, 2621u);
    EXPECT_EQ(first.imageSize, weight);
    EXPECT_EQ(first.totalDone, 1000u + 2621);
    EXPECT_EQ(first.totalSize, 1000u + weight);
    EXPECT_EQ(callback.progress.back().imageDone, weight);
    EXPECT_EQ(callback.progress.back().totalDone, 1000u + weight);
    peer_.Stop();
  }
}

// The failure must come before anything is sent: the peer would have recorded a 'D' frame even
// with a wrong code.
TEST_F(ModuleLoaderTest, SyncFailsWithoutAnAccessCodeAndSendsNone) {
  OpenPort();
  FakeModemConfig config;
  config.startInModuleLoader = true;
  FakeModem modem(peer_, config);
  context_->accessCode.reset();
  EXPECT_FALSE(loader_->SyncModuleLoader());
  EXPECT_EQ(context_->lastErrorText, "365: password failed");
  EXPECT_TRUE(modem.ModuleCommandsOf('D').empty());
}

// The peer acknowledges ACK frames at the link level but sends no answer frame, so the sync keeps
// repeating them. The cancel flag is raised after the first ACK has been recorded, which makes
// sure the sync is already in that phase. cancel is declared before the future and so outlives the
// thread that reads it.
TEST_F(ModuleLoaderTest, SyncStopsRepeatingAckWhenCancelled) {
  OpenPort();
  FakeModemConfig config;
  config.startInModuleLoader = true;
  config.moduleSilentAck = true;
  FakeModem modem(peer_, config);
  std::atomic<bool> cancel{false};
  context_->cancel = &cancel;
  auto sync = std::async(std::launch::async, [&] { return loader_->SyncModuleLoader(); });
  ASSERT_TRUE(test::WaitUntil([&] { return !modem.ModuleCommandsOf(0x06).empty(); }));
  cancel = true;
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(sync.get());
  EXPECT_EQ(context_->lastErrorText, "376: Did not receive ACK response");
  // The success line is logged although the call fails, so it stands for a step before the ACK
  // repetition.
  EXPECT_NE(logText_.find("Syncing with Brisken ... succeeded!"), std::string::npos);
}

// Peers that never fall silent: one that goes on announcing itself and never acknowledges a
// frame, and one that acknowledges every frame but then only chatters (never a reply).
struct ChatteringPeer {
  const char* name;
  bool acknowledges;
};
const ChatteringPeer kChatteringPeers[] = {
    {"announces for ever", false},
    {"acknowledges, then chatters", true},
};

// The returned script holds a reference to frames, so the counter must live until the peer has
// been stopped. The short frame read paces the sending and counts what the loader got through.
std::function<void(PtyPeer&)> Chatter(bool acknowledges, std::atomic<int>& frames) {
  return [acknowledges, &frames](PtyPeer& p) {
    p.Pty().DiscardInput();  // what the last case left unread
    while (!p.Stopping()) {
      // The announcement until the first frame; then chatter, or still the announcement.
      p.Send({static_cast<std::uint8_t>(acknowledges && frames.load() > 0 ? 'x' : 'A')});
      if (p.ReadModuleFrame(2)) {
        ++frames;
        if (acknowledges) p.Send({0x06});
      }
    }
  };
}

// Four runs, each peer once with a deadline and once with a cancellation. Only one way out is open
// during each wait, so passing within 20 seconds proves that this one works.
TEST_F(ModuleLoaderTest, SyncOnALineThatNeverFallsSilentEndsAtItsDeadlineAndOnCancel) {
  for (const ChatteringPeer& c : kChatteringPeers) {
    for (bool cancelled : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (cancelled ? ", cancelled" : ", deadline"));
      OpenPort();
      std::atomic<int> frames{0};
      peer_.Run(Chatter(c.acknowledges, frames));
      std::atomic<bool> cancel{false};
      context_->cancel = &cancel;
      // Ten minutes is far beyond the 20-second wait, so a cancelled run cannot pass by reaching
      // its limit.
      context_->ackRepeatLimitMs = cancelled ? 600000 : 1500;
      auto sync = std::async(std::launch::async, [&] { return loader_->SyncModuleLoader(); });
      if (cancelled) {
        ASSERT_TRUE(test::WaitUntil([&] { return frames.load() > 0; }));
        cancel = true;
      }
      const bool ended = sync.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "still waiting on the chattering line";
      // Set in the deadline runs too, and the peer is stopped as well, so that a sync still
      // hanging gets a chance to end before get() blocks on it.
      cancel = true;
      peer_.Stop();
      EXPECT_FALSE(sync.get());
      // Given up in the ACK repetition (sending or awaiting the answer, as the end found it).
      if (ended) {
        EXPECT_EQ(context_->lastErrorText.substr(0, 5), "376: ") << context_->lastErrorText;
      }
      EXPECT_GT(frames.load(), 0);
    }
  }
}

// The same idea for a single command, with no cancel flag raised: Identify must give up through
// its own limits while bytes keep arriving. Noise before the acknowledgement, noise after it, and
// broken replies must not extend the wait for ever.
TEST_F(ModuleLoaderTest, CommandWaitsEndOnALineThatNeverFallsSilent) {
  struct Case {
    const char* name;
    bool acknowledges;
    bool badReplies;  // after the ACK: broken reply frames, one after the other
    std::string error;
  };
  const Case cases[] = {
      {"never acknowledged", false, false, "354: Could not send read anchor message"},
      {"acknowledged, then chatter", true, false, "353: Could not get read anchor response"},
      {"acknowledged, then broken replies for ever", true, true,
       "353: Could not get read anchor response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPort();
    peer_.Run([&c](PtyPeer& p) {
      Bytes broken = PtyPeer::EncodeModuleFrame({'k', 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
      // Flipping one bit of the last byte spoils the checksum of a reply that otherwise has the
      // full 12 bytes, so it is the checksum and not the length that rules it out.
      broken.back() ^= 1;
      bool acknowledged = false;
      p.Pty().DiscardInput();  // what the last case left unread
      while (!p.Stopping()) {
        p.Send(acknowledged && c.badReplies ? broken : Bytes{'x'});
        if (!acknowledged && c.acknowledges && p.ReadModuleFrame(2)) {
          p.Send({0x06});
          acknowledged = true;
        }
        // Takes in what the loader sends and spaces out the chatter in the phases where the frame
        // read above does not run.
        if (acknowledged || !c.acknowledges) p.ReadByte(1);
      }
    });
    auto identify = std::async(std::launch::async, [&] { return loader_->Identify(); });
    const bool ended = identify.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting on the chattering line";
    // The peer is silenced before get(), so an Identify that was still waiting can end on a quiet
    // line.
    peer_.Stop();
    EXPECT_FALSE(identify.get());
    if (ended) {
      EXPECT_EQ(context_->lastErrorText, c.error);
    }
  }
}

}  // namespace
}  // namespace tovrel
