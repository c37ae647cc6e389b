#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ImageTestHelpers.h"
#include "TestSupport.h"
#include "image/ImageFile.h"

namespace tovrel {
namespace {

using test::Flatten;
using test::Pattern;
using test::Segment;

bool LoadText(IEHexFile& image, const std::string& text) {
  std::istringstream in(text);
  return image.Load(in);
}

std::string SaveText(IEHexFile& image) {
  std::ostringstream out;
  EXPECT_TRUE(image.Save(out));
  return out.str();
}

// --- HexRecord -------------------------------------------------------------------------------

TEST(HexRecordTest, ReadsTheFieldsOfEachType) {
  struct Case {
    std::string line;
    int type;
    std::uint16_t address;
    std::uint16_t segment;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {":0300300002337A1E", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},
      {":0300300002337a1e", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},    // lower-case digits
      {":0300300002337A1E\r", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},  // CR LF line end
      {":00000001FF", 1, 0, 0, {}},
      {":020000021200EA", 2, 0, 0x1200, {}},
      {":0400000312340100B2", 3, 0x0100, 0x1234, {}},
      {":020000040800F2", 4, 0, 0, {}},  // carried, not interpreted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::istringstream in(c.line + "\n");
    HexRecord record;
    std::string error;
    ASSERT_TRUE(record.Read(in, &error)) << error;
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.address, c.address);
    EXPECT_EQ(record.segment, c.segment);
    EXPECT_EQ(record.data, c.data);
  }
}

TEST(HexRecordTest, WritesUpperCaseWithAChecksum) {
  struct Case {
    HexRecord record;
    std::string line;
  };
  auto make = [](int type, std::uint16_t address, std::uint16_t segment,
                 std::vector<std::uint8_t> data) {
    HexRecord r;
    r.type = type;
    r.address = address;
    r.segment = segment;
    r.data = std::move(data);
    return r;
  };
  const Case cases[] = {
      {make(0, 0x0030, 0, {0x02, 0x33, 0x7A}), ":0300300002337A1E\n"},
      {make(0, 0xFFF0, 0, {0xAB}), ":01FFF000AB65\n"},
      {make(1, 0, 0, {}), ":00000001FF\n"},
      {make(2, 0, 0x1200, {}), ":020000021200EA\n"},
      {make(3, 0x0100, 0x1234, {}), ":0400000312340100B2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out;
    c.record.Write(out);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(HexRecordTest, FailureLeavesTheStreamFailed) {
  std::istringstream in(":00000001FE\n:00000001FF\n");
  HexRecord record;
  std::string error;
  EXPECT_FALSE(record.Read(in, &error));
  EXPECT_TRUE(in.fail());
  EXPECT_FALSE(record.Read(in, &error));
}

// --- IEHexFile Load and Save -----------------------------------------------------------------

TEST(IEHexFileTest, RecordsWithAGapMakeOneSegmentWithZeros) {
  IEHexFile image;
  const std::string text =
      ":10000000000102030405060708090A0B0C0D0E0F78\n"
      ":10002000202122232425262728292A2B2C2D2E2F58\n"
      ":00000001FF\n";
  ASSERT_TRUE(LoadText(image, text)) << image.Error();
  ASSERT_EQ(image.Segments().size(), 1u);
  const auto& s = image.Segments()[0];
  EXPECT_EQ(s.segment, 0);
  EXPECT_EQ(s.offset, 0);
  ASSERT_EQ(s.data.size(), 48u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(s.data[i], i);
    EXPECT_EQ(s.data[16 + i], 0);
    EXPECT_EQ(s.data[32 + i], 0x20 + i);
  }
  EXPECT_EQ(image.GetStartSegment(), 0);
  EXPECT_EQ(image.GetStartOffset(), 0);
}

TEST(IEHexFileTest, SegmentAndStartRecords) {
  IEHexFile image;
  const std::string text =
      ":020000021000EC\n"      // segment 0x1000
      ":040010001122334442\n"  // 1000:0010
      ":020000022000DC\n"      // segment 0x2000
      ":02000400AABB95\n"      // 2000:0004
      ":0400000312340100B2\n"  // start 1234:0100
      ":00000001FF\n"
      "anything after the end-of-file record is not read\n";
  ASSERT_TRUE(LoadText(image, text)) << image.Error();
  const auto& segments = image.Segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].segment, 0x1000);
  EXPECT_EQ(segments[0].offset, 0x0010);
  EXPECT_EQ(segments[0].data, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(segments[1].segment, 0x2000);
  EXPECT_EQ(segments[1].offset, 0x0004);
  EXPECT_EQ(segments[1].data, (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(image.GetStartSegment(), 0x1234);
  EXPECT_EQ(image.GetStartOffset(), 0x0100);
  EXPECT_EQ(image.Size(), 6u);
}

TEST(IEHexFileTest, SaveWritesTheExactText) {
  IEHexFile image;
  auto s = Segment(0x0800, 0x0010, Pattern(18, 4));
  image.AddSegment(s);
  image.SetStartSegment(0x0800);
  image.SetStartOffset(0x0010);
  std::ostringstream expected;
  expected << ":020000020800F4\n";
  HexRecord first;
  first.address = 0x0010;
  first.data.assign(s.data.begin(), s.data.begin() + 16);
  first.Write(expected);
  HexRecord second;
  second.address = 0x0020;
  second.data.assign(s.data.begin() + 16, s.data.end());
  second.Write(expected);
  expected << ":0400000308000010E1\n:00000001FF\n";
  EXPECT_EQ(SaveText(image), expected.str());
}

TEST(IEHexFileTest, LoadOfSaveRebuildsTheImageAndSavesTheSameText) {
  IEHexFile image;
  std::vector<ImageSegment> segments = {
      Segment(0x0000, 0x0000, Pattern(1000, 1)),
      Segment(0x0000, 0x8000, Pattern(17, 2)),
      Segment(0xF000, 0x0100, Pattern(16, 3)),
      Segment(0x0100, 0x0002, Pattern(1, 4)),
  };
  for (auto s : segments) image.AddSegment(s);
  image.SetStartSegment(0xF000);
  image.SetStartOffset(0x0100);
  const std::string text = SaveText(image);

  IEHexFile again;
  ASSERT_TRUE(LoadText(again, text)) << again.Error();
  ASSERT_EQ(again.Segments().size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again.Segments()[i].segment, segments[i].segment);
    EXPECT_EQ(again.Segments()[i].offset, segments[i].offset);
    EXPECT_EQ(again.Segments()[i].data, segments[i].data);
  }
  EXPECT_EQ(again.GetStartSegment(), 0xF000);
  EXPECT_EQ(again.GetStartOffset(), 0x0100);
  EXPECT_EQ(SaveText(again), text);
}

TEST(IEHexFileTest, RecordBelowTheRunStartsANewSegmentAndKeepsEveryAddress) {
  const std::string text =
      ":10002000202122232425262728292A2B2C2D2E2F58\n"  // 0x20..0x2F
      ":03001100111213B6\n"                            // 0x11..0x13, below the run
      ":020014001415C1\n"                              // 0x14..0x15, continues it
      ":10000000000102030405060708090A0B0C0D0E0F78\n"  // 0x00..0x0F, below again
      ":00000001FF\n";
  IEHexFile image;
  ASSERT_TRUE(LoadText(image, text)) << image.Error();

  std::vector<std::uint8_t> low(16), high(16);
  for (std::uint8_t i = 0; i < 16; ++i) {
    low[i] = i;
    high[i] = static_cast<std::uint8_t>(0x20 + i);
  }
  // The odd run gets 0xFF in front: nothing stored holds 0x10, and the run above keeps its
  // last byte.
  const std::vector<ImageSegment> expected = {
      Segment(0, 0x20, high),
      Segment(0, 0x10, {0xFF, 0x11, 0x12, 0x13, 0x14, 0x15}),
      Segment(0, 0x00, low),
  };
  ASSERT_EQ(image.Segments().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(image.Segments()[i].segment, expected[i].segment);
    EXPECT_EQ(image.Segments()[i].offset, expected[i].offset);
    EXPECT_EQ(image.Segments()[i].data, expected[i].data);
  }
  const auto memory = Flatten(image.Segments());
  for (std::uint32_t a : {0x00u, 0x0Fu, 0x11u, 0x15u, 0x20u, 0x2Fu}) {
    ASSERT_TRUE(memory.count(a)) << "no byte at " << a;
    EXPECT_EQ(memory.at(a), a) << "at " << a;
  }
}

TEST(IEHexFileTest, BadInputsNameTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // expected at the start of Error()
  };
  const std::string data = ":0300300002337A1E\n";
  const std::string eof = ":00000001FF\n";
  const Case cases[] = {
      {"no colon", data + data + "0300300002337A1E\n" + eof, "line 3: does not begin with ':'"},
      {"checksum", data + ":0300300002337A1F\n" + eof, "line 2: checksum does not add up to zero"},
      {"shorter than any record", ":0000\n" + eof, "line 1: too short"},
      {"data record shorter than its count", ":1000000000010203E3\n" + eof, "line 1: too short"},
      {"segment record without its value", ":02000002FC\n" + eof, "line 1: too short"},
      {"missing end-of-file record", data + data, "no end-of-file record"},
      {"missing end-of-file record, no final line feed", data + ":0300300002337A1E",
       "no end-of-file record"},
      {"empty file", "", "no end-of-file record"},
      {"empty line before the end", data + "\n" + eof, "line 2: empty line"},
      {"non-hex character", data + data + data + ":03003000023G7A1E\n" + eof,
       "line 4: 'G' at column 13 is not a hexadecimal digit"},
      {"space inside the record", ":03003000 02337A1E\n" + eof,
       "line 1: ' ' at column 10 is not a hexadecimal digit"},
      {"odd number of digits", ":0300300002337A1E0\n" + eof, "line 1: odd number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IEHexFile image;
    EXPECT_FALSE(LoadText(image, c.text));
    EXPECT_EQ(image.Error().substr(0, c.error.size()), c.error) << image.Error();
  }
}

TEST(IEHexFileTest, ErrorIsClearedByTheNextGoodLoad) {
  IEHexFile image;
  ASSERT_FALSE(LoadText(image, ":0000\n"));
  EXPECT_FALSE(image.Error().empty());
  ASSERT_TRUE(LoadText(image, ":00000001FF\n"));
  EXPECT_TRUE(image.Error().empty());
  EXPECT_TRUE(image.Segments().empty());
}

// --- Cross-checks with independent tools -----------------------------------------------------

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string text = test::ReadFileText(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The bytes from the lowest address to the highest, gaps as 0x00.
std::vector<std::uint8_t> Dense(const std::map<std::uint32_t, std::uint8_t>& memory) {
  if (memory.empty()) return {};
  const std::uint32_t low = memory.begin()->first;
  std::vector<std::uint8_t> out(memory.rbegin()->first - low + 1, 0x00);
  for (const auto& [address, byte] : memory) out[address - low] = byte;
  return out;
}

TEST(IEHexFileToolTest, ObjcopyReadsWhatWeWriteAsWeDo) {
  if (!test::HaveTool("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  test::TempDir dir;
  IEHexFile image;
  std::vector<ImageSegment> segments = {
      Segment(0x0000, 0x0100, Pattern(40, 1)),
      Segment(0x0000, 0x0200, Pattern(21, 2)),
      Segment(0x1000, 0x0010, Pattern(300, 3)),
  };
  for (auto s : segments) image.AddSegment(s);
  image.SetStartSegment(0x1000);
  image.SetStartOffset(0x0010);
  {
    std::ofstream out(dir.File("ours.hex"));
    ASSERT_TRUE(image.Save(out));
  }
  const std::string command = "objcopy -I ihex -O binary '" + dir.File("ours.hex") + "' '" +
                              dir.File("objcopy.bin") + "' 2>'" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));

  IEHexFile reread;
  {
    std::ifstream in(dir.File("ours.hex"));
    ASSERT_TRUE(reread.Load(in)) << reread.Error();
  }
  EXPECT_EQ(ReadBytes(dir.File("objcopy.bin")), Dense(Flatten(reread.Segments())));
  EXPECT_EQ(ReadBytes(dir.File("objcopy.bin")), Dense(Flatten(segments)));
}

TEST(IEHexFileToolTest, ObjcopyAgreesOnAHandWrittenFile) {
  if (!test::HaveTool("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  test::TempDir dir;
  // Lower-case digits, CR LF line ends, records of mixed lengths and a gap.
  test::WriteFileText(dir.File("hand.hex"),
                      ":020000020100fb\r\n"
                      ":0300300002337a1e\r\n"
                      ":10004000000102030405060708090A0B0C0D0E0F38\r\n"
                      ":01005000FFB0\r\n"
                      ":00000001FF\r\n");
  const std::string command = "objcopy -I ihex -O binary '" + dir.File("hand.hex") + "' '" +
                              dir.File("objcopy.bin") + "' 2>'" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));

  IEHexFile image;
  std::ifstream in(dir.File("hand.hex"));
  ASSERT_TRUE(image.Load(in)) << image.Error();
  EXPECT_EQ(ReadBytes(dir.File("objcopy.bin")), Dense(Flatten(image.Segments())));
}

TEST(IEHexFileToolTest, SrecCatSegmentAddressedFilesBothWays) {
  if (!test::HaveTool("srec_cat")) GTEST_SKIP() << "srec_cat is not installed";
  test::TempDir dir;
  // 70,000 bytes at 0x12340 cross two 64 KB segment boundaries.
  const auto bytes = Pattern(70000, 11);
  test::WriteFileText(dir.File("source.bin"), std::string(bytes.begin(), bytes.end()));
  const std::string toHex = "srec_cat '" + dir.File("source.bin") +
                            "' -binary -offset 0x12340 -o '" + dir.File("srec.hex") +
                            "' -intel --address-length=3 2>'" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(toHex.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));
  ASSERT_NE(test::ReadFileText(dir.File("srec.hex")).find(":02000002"), std::string::npos);

  IEHexFile image;
  {
    std::ifstream in(dir.File("srec.hex"));
    ASSERT_TRUE(image.Load(in)) << image.Error();
  }
  const auto memory = Flatten(image.Segments());
  ASSERT_EQ(memory.size(), bytes.size());
  EXPECT_EQ(memory.begin()->first, 0x12340u);
  EXPECT_EQ(Dense(memory), bytes);

  // And srec_cat reads our own segment-addressed output back to the same bytes.
  {
    std::ofstream out(dir.File("ours.hex"));
    ASSERT_TRUE(image.Save(out));
  }
  const std::string toBin = "srec_cat '" + dir.File("ours.hex") + "' -intel -offset -0x12340 -o '" +
                            dir.File("back.bin") + "' -binary 2>'" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(toBin.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));
  EXPECT_EQ(ReadBytes(dir.File("back.bin")), bytes);
}

}  // namespace
}  // namespace tovrel
