/*
 * Tests reading and writing Intel HEX text, from single records up to whole images and their
 * conversion to binary. Helpers build input records with checksums of their own, independent of
 * the code being tested. A typical test feeds text to IEHexFile::Load through a string stream,
 * compares the resulting segments, and often saves and loads again. Flatten turns segments into a
 * map from physical address to byte, which lets images be compared when their segment layout
 * differs. Tests that need objcopy or srec_cat skip themselves when the tool is not installed.
 */
#include <fmt/format.h>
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

// A failed save marks the test as failed but still returns whatever text was written, so the
// caller runs on.
std::string SaveText(IEHexFile& image) {
  std::ostringstream out;
  EXPECT_TRUE(image.Save(out));
  return out.str();
}

// One record as a line with its checksum, built apart from the code under test.
std::string Line(int type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
  // The count field is one byte, so more than 255 data bytes give a count that is too small: 302
  // bytes are announced as 2E.
  std::vector<std::uint8_t> bytes = {
      static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address & 0xFFu), static_cast<std::uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  // The checksum brings the sum of all bytes to zero modulo 256. For 02 33 7A at 0x0030 the sum is
  // 03 + 00 + 30 + 00 + 02 + 33 + 7A = E2, so the checksum is 1E. If the low byte of the sum is 0,
  // the result 0x100 is cut to 00.
  bytes.push_back(static_cast<std::uint8_t>(0x100u - (sum & 0xFFu)));
  std::string text = ":";
  for (auto b : bytes) text += fmt::format("{:02X}", b);
  return text + "\n";
}
std::string Data(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return Line(0, address, data);
}
std::string SegmentRecord(std::uint16_t segment) {
  return Line(2, 0, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
// The value holds the upper 16 bits of a 32-bit address: 0x0001 means base 0x10000, which
// IEHexFile stores as segment 0x1000. The value in a SegmentRecord is multiplied by 16 instead, so
// there 0x1000 gives the same base.
std::string LinearRecord(std::uint16_t upper) {
  return Line(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
const std::string kEnd = ":00000001FF\n";

// Data records of `lengths` bytes that follow each other from `start` on, in descending order.
std::string Descending(std::uint16_t start, const std::vector<std::size_t>& lengths,
                       std::uint32_t seed) {
  std::vector<std::string> lines;
  // Kept in 32 bits because the sum reaches 0x10000 after a last record that ends at FFFF; only
  // the start addresses of records are narrowed to 16 bits.
  std::uint32_t address = start;
  for (std::size_t length : lengths) {
    lines.push_back(Data(static_cast<std::uint16_t>(address), Pattern(length, seed++)));
    address += static_cast<std::uint32_t>(length);
  }
  std::string text;
  // Start 0x0010 with lengths 16 and 16 writes the record at 0x0020 first and the one at 0x0010
  // after it. Each record has a seed of its own, which lets a test tell the records apart by their
  // bytes.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
  return text;
}

void ExpectSegments(const std::vector<ImageSegment>& actual,
                    const std::vector<ImageSegment>& expected) {
  // A mismatch in size ends this helper before the loop can index past the shorter vector; the
  // calling test itself goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(fmt::format("segment {}", i));
    EXPECT_EQ(actual[i].segment, expected[i].segment);
    EXPECT_EQ(actual[i].offset, expected[i].offset);
    EXPECT_EQ(actual[i].data, expected[i].data);
  }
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
  // What the fields hold depends on the type. Types 2 and 4 put their two data bytes into segment;
  // type 3 puts the first two into segment and the next two into address. For these types data
  // stays empty, so a reader must look at type first.
  const Case cases[] = {
      {":0300300002337A1E", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},
      {":0300300002337a1e", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},    // lower-case digits
      {":0300300002337A1E\r", 0, 0x0030, 0, {0x02, 0x33, 0x7A}},  // CR LF line end
      {":00000001FF", 1, 0, 0, {}},
      {":020000021200EA", 2, 0, 0x1200, {}},
      {":0400000312340100B2", 3, 0x0100, 0x1234, {}},
      {":020000040008F2", 4, 0, 0x0008, {}},  // extended linear address: upper 16 bits
      {":0400000508000100EE", 5, 0, 0, {}},   // carried, not interpreted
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

TEST(HexRecordTest, ReadsTheLongestRecordAndPairsBeyondTheFields) {
  // 255 data bytes, the most a count can give; and a record whose line carries 300 more pairs
  // before the checksum, which count as long as everything sums to zero.
  const auto longest = Pattern(255, 21);
  const auto extra = Pattern(300, 22);
  std::vector<std::uint8_t> padded = {0xAB, 0xCD};
  padded.insert(padded.end(), extra.begin(), extra.end());
  std::string withExtra = Line(0, 0x0040, padded);
  withExtra.replace(1, 2, "02");  // count 02: the 300 pairs are not data
  unsigned sum = 0;
  // The count has changed, so the checksum is summed anew. The walk starts after the colon and
  // stops at size - 3, where the two checksum digits and the line feed begin.
  for (std::size_t i = 1; i + 3 < withExtra.size(); i += 2) {
    sum += static_cast<unsigned>(std::stoul(withExtra.substr(i, 2), nullptr, 16));
  }
  // The outer mask matters when the low byte of the sum is 0: without it 0x100 would print as
  // three digits instead of 00.
  withExtra.replace(withExtra.size() - 3, 2,
                    fmt::format("{:02X}", (0x100u - (sum & 0xFFu)) & 0xFFu));
  struct Case {
    const char* name;
    std::string line;
    std::uint16_t address;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {"255 data bytes", Data(0x1234, longest), 0x1234, longest},
      {"300 pairs past the data", withExtra, 0x0040, {0xAB, 0xCD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.line);
    HexRecord record;
    std::string error;
    ASSERT_TRUE(record.Read(in, &error)) << error;
    EXPECT_EQ(record.address, c.address);
    EXPECT_EQ(record.data, c.data);
    IEHexFile image;
    // The same line must also pass through a whole load, where the extra pairs must not lengthen
    // the segment.
    ASSERT_TRUE(LoadText(image, c.line + kEnd)) << image.Error();
    ExpectSegments(image.Segments(), {Segment(0, c.address, c.data)});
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
  // Types 2, 3 and 4 carry their values as data and leave the address field of the line at 0000.
  // The start address 1234:0100 becomes count 04 and data 12 34 01 00.
  const Case cases[] = {
      {make(0, 0x0030, 0, {0x02, 0x33, 0x7A}), ":0300300002337A1E\n"},
      {make(0, 0xFFF0, 0, {0xAB}), ":01FFF000AB65\n"},
      {make(1, 0, 0, {}), ":00000001FF\n"},
      {make(2, 0, 0x1200, {}), ":020000021200EA\n"},
      {make(3, 0x0100, 0x1234, {}), ":0400000312340100B2\n"},
      {make(4, 0, 0x0008, {}), ":020000040008F2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out;
    c.record.Write(out);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(HexRecordTest, FailureLeavesTheStreamFailed) {
  // The bytes of the first line sum to 0xFF instead of 0. Read leaves the stream in its fail
  // state, so the second call fails too although the next line is good. A loop over Read therefore
  // cannot step past a bad record without clearing the stream.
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
  // The first record ends at 0x0F and the second starts at 0x20, so the 16 bytes from 0x10 to 0x1F
  // are filled in: 16 + 16 + 16 = 48.
  ASSERT_EQ(s.data.size(), 48u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(s.data[i], i);
    EXPECT_EQ(s.data[16 + i], 0);
    EXPECT_EQ(s.data[32 + i], 0x20 + i);
  }
  // Without a type 3 record the start address stays 0000:0000.
  EXPECT_EQ(image.GetStartSegment(), 0);
  EXPECT_EQ(image.GetStartOffset(), 0);
}

// A type 2 record sets the segment for the data records after it, while a type 3 record sets only
// the start address. The closing text has no colon and would fail the load if reading went on past
// the end-of-file record.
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
  // Size counts the data bytes of both segments, 4 + 2, and not the address range they span.
  EXPECT_EQ(image.Size(), 6u);
}

// A linear value v becomes segment v * 0x1000: F gives F000, and F000:FFF0 is physical address
// 0xFFFF0. In the boundary case the physical addresses run on from 0xFFFF to 0x10000, yet two
// segments result, because the linear record changes the segment number.
TEST(IEHexFileTest, ExtendedLinearAddressRecordsNameTheSegment) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ImageSegment> expected;
  };
  const std::vector<std::uint8_t> a = {1, 2, 3, 4}, b = {5, 6}, d = {7, 8};
  const Case cases[] = {
      {"value 1: the second 64 KB",
       LinearRecord(0x0001) + Data(0x0010, a) + kEnd,
       {Segment(0x1000, 0x0010, a)}},
      {"value F: the last 64 KB of the first megabyte",
       LinearRecord(0x000F) + Data(0xFFF0, a) + kEnd,
       {Segment(0xF000, 0xFFF0, a)}},
      {"a run across a 64 KB boundary, as srec_cat writes it",
       Data(0xFFFC, a) + LinearRecord(0x0001) + Data(0x0000, b) + kEnd,
       {Segment(0x0000, 0xFFFC, a), Segment(0x1000, 0x0000, b)}},
      {"value 0 after a segment record goes back to the first 64 KB",
       SegmentRecord(0x2000) + Data(0x0000, a) + LinearRecord(0x0000) + Data(0x0010, b) + kEnd,
       {Segment(0x2000, 0x0000, a), Segment(0x0000, 0x0010, b)}},
      {"a segment record after a linear one",
       LinearRecord(0x0002) + Data(0x0000, b) + SegmentRecord(0x0100) + Data(0x0000, d) + kEnd,
       {Segment(0x2000, 0x0000, b), Segment(0x0100, 0x0000, d)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IEHexFile image;
    ASSERT_TRUE(LoadText(image, c.text)) << image.Error();
    ExpectSegments(image.Segments(), c.expected);
  }
}

TEST(IEHexFileTest, SaveWritesTheExactText) {
  IEHexFile image;
  auto s = Segment(0x0800, 0x0010, Pattern(18, 4));
  // The expected text is cut from s.data further down, so AddSegment must leave the bytes of its
  // argument in place.
  image.AddSegment(s);
  image.SetStartSegment(0x0800);
  image.SetStartOffset(0x0010);
  // The order of the lines is fixed: segment record, data, start record, end-of-file record. The
  // 18 data bytes make one full line of 16 at offset 0x0010 and a rest of 2 at 0x0020.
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
  // The first two segments share segment number 0 with a gap from 0x03E8 to 0x7FFF. They must come
  // back as two segments, not joined by zeros as data records with a gap between them can be. The
  // last one has a lower address than the one before it, so the order of insertion has to survive
  // as well.
  std::vector<ImageSegment> segments = {
      Segment(0x0000, 0x0000, Pattern(1000, 1)),
      Segment(0x0000, 0x8000, Pattern(17, 2)),
      Segment(0xF000, 0x0100, Pattern(16, 3)),
      Segment(0x0100, 0x0002, Pattern(1, 4)),
  };
  // Each pass hands over a copy, which keeps `segments` intact as the expected result.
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

TEST(IEHexFileTest, SegmentPastOffsetFFFFIsSavedWithANewSegmentRecord) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Offsets are 16 bits wide, so bytes past FFFF need a higher segment number. In the first case
  // 32 bytes from 1000:FFF0 end at physical 0x2000F, and the second half has no offset in segment
  // 1000. In the third case the limit falls inside a line of 16, since FFF6 + 16 passes FFFF. The
  // last case runs beyond 0xFFFFF, which segments above F000 still reach.
  const Case cases[] = {
      {"one record runs past FFFF", SegmentRecord(0x1000) + Data(0xFFF0, Pattern(32, 1)) + kEnd},
      {"records up to FFFF and a long last one",
       SegmentRecord(0x0000) + Data(0xFFE0, Pattern(16, 2)) + Data(0xFFF0, Pattern(16, 3)) +
           Data(0xFFFE, Pattern(255, 4)) + kEnd},
      {"a run that does not start on a record boundary",
       SegmentRecord(0x0200) + Data(0xFFF6, Pattern(40, 5)) + kEnd},
      {"the top of the first megabyte",
       SegmentRecord(0xF000) + Data(0xFFE0, Pattern(64, 6)) + kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IEHexFile parsed;
    ASSERT_TRUE(LoadText(parsed, c.text)) << parsed.Error();
    const std::string written = SaveText(parsed);
    IEHexFile again;
    ASSERT_TRUE(LoadText(again, written)) << again.Error();
    // The split changes segment numbers and offsets, so only the bytes at their physical addresses
    // can be compared.
    EXPECT_EQ(Flatten(again.Segments()), Flatten(parsed.Segments())) << written;
    // A second save must repeat the first, so splitting an image that was already split changes
    // nothing more.
    EXPECT_EQ(SaveText(again), written);
  }
}

TEST(IEHexFileTest, SaveRefusesBytesBeyondTheLastSegmentAddress) {
  IEHexFile image;
  // The highest address is FFFF:FFFF. Of the 32 bytes from FFFF:FFF0 only the first 16 fit, and no
  // higher segment number exists for the rest. Save must name the place and write nothing, so that
  // no partial file looks like a whole one.
  ASSERT_TRUE(LoadText(image, SegmentRecord(0xFFFF) + Data(0xFFF0, Pattern(32, 1)) + kEnd));
  std::ostringstream out;
  EXPECT_FALSE(image.Save(out));
  EXPECT_NE(image.Error().find("FFFF:FFF0"), std::string::npos) << image.Error();
  EXPECT_TRUE(out.str().empty()) << out.str();
}

// A record that lies wholly below the current run opens a new segment, and one that starts where
// the run ends extends it: 0x11 to 0x13 is followed by 0x14. Segments stay in the order of the
// text and are not sorted by address.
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
  // In this text each data byte equals its own address, so a displaced byte shows at once. 0x10 is
  // not in the list because it holds the filler.
  for (std::uint32_t a : {0x00u, 0x0Fu, 0x11u, 0x15u, 0x20u, 0x2Fu}) {
    ASSERT_TRUE(memory.count(a)) << "no byte at " << a;
    EXPECT_EQ(memory.at(a), a) << "at " << a;
  }
}

// Unlike a record that ends below the run, one that overlaps it leaves a single segment, and the
// later bytes win. In the last case the run 0x12 to 0x15 holds 1, 2, 3, 4; the record 0x10 to 0x12
// replaces the 1 with 7 and leaves 2, 3, 4 behind it.
TEST(IEHexFileTest, RecordBelowTheRunThatCoversItWholeReplacesIt) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t offset;
    std::vector<std::uint8_t> data;
  };
  // The second line of the first case has 17 pairs between its type and its checksum although its
  // count is 16. The last pair, 2F, counts towards the checksum but is not stored.
  const Case cases[] = {
      // Found by the fuzzer: the run 0x11..0x13, then a record from 0x10 that passes its end.
      {"past the run's end",
       ":03001100111213B6\n:10001000202021222324252627282A922CB22D2E2F58\n" + kEnd,
       0x10,
       {0x20, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2A, 0x92, 0x2C, 0xB2, 0x2D,
        0x2E}},
      {"up to the run's end",
       Data(0x0014, {1, 2}) + Data(0x0010, {5, 6, 7, 8, 9, 10}) + kEnd,
       0x10,
       {5, 6, 7, 8, 9, 10}},
      {"inside the run",
       Data(0x0012, {1, 2, 3, 4}) + Data(0x0010, {5, 6, 7}) + kEnd,
       0x10,
       {5, 6, 7, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IEHexFile image;
    ASSERT_TRUE(LoadText(image, c.text)) << image.Error();
    ASSERT_EQ(image.Segments().size(), 1u);
    EXPECT_EQ(image.Segments()[0].offset, c.offset);
    EXPECT_EQ(image.Segments()[0].data, c.data);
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
  // Lines and columns count from 1, with the colon in column 1. Length is checked before the
  // checksum: the record with count 10 and four data bytes also has a wrong sum, but is reported
  // as too short. A missing end-of-file record belongs to no line, so that message has no number.
  // The highest linear value accepted is 000F, since 0010 means address 0x100000.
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
      {"extended linear address beyond the first megabyte", data + ":020000040010EA\n" + data + eof,
       "line 2: extended linear address 0010 lies beyond the first megabyte"},
      {"the highest extended linear address", ":02000004FFFFFC\n" + eof,
       "line 1: extended linear address FFFF lies beyond the first megabyte"},
      {"extended linear address record without its value", ":00000004FC\n" + eof,
       "line 1: too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IEHexFile image;
    EXPECT_FALSE(LoadText(image, c.text));
    // Only the beginning is compared, so a message may go on with further detail.
    EXPECT_EQ(image.Error().substr(0, c.error.size()), c.error) << image.Error();
  }
}

TEST(IEHexFileTest, ErrorIsClearedByTheNextGoodLoad) {
  IEHexFile image;
  // The failed load leaves an error behind for the next one to clear. A lone end-of-file record is
  // then a valid file without segments.
  ASSERT_FALSE(LoadText(image, ":0000\n"));
  EXPECT_FALSE(image.Error().empty());
  ASSERT_TRUE(LoadText(image, ":00000001FF\n"));
  EXPECT_TRUE(image.Error().empty());
  EXPECT_TRUE(image.Segments().empty());
}

// --- Cross-checks with independent tools -----------------------------------------------------

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string text = test::ReadFileText(path);
  // Where char is signed, a byte such as 0xFF is read as -1; the conversion to uint8_t brings it
  // back to 0xFF.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The bytes from the lowest address to the highest, gaps as 0x00.
std::vector<std::uint8_t> Dense(const std::map<std::uint32_t, std::uint8_t>& memory) {
  // An empty map has no first element to read the lowest address from.
  if (memory.empty()) return {};
  const std::uint32_t low = memory.begin()->first;
  // The map is sorted, so its ends are the lowest and highest addresses, and both belong to the
  // result. Bytes at 0x10 and 0x13 give 0x13 - 0x10 + 1 = 4 entries, the middle two zero.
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
    // The block closes the file, and so flushes it, before objcopy opens it.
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
  // objcopy's binary output starts at the lowest address and fills gaps with zeros, which is the
  // form Dense gives. The first comparison checks our reader against objcopy, the second checks
  // our writer against the original segments, so equal mistakes in Load and Save cannot hide each
  // other.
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
  // Segment 0x0100 puts the first data byte at 0x1030 and the last at 0x1050, so both sides must
  // give 33 bytes, with zeros from 0x1033 to 0x103F.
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
  // Makes sure that srec_cat really wrote type 2 records; with linear records the test would pass
  // without touching segment addressing.
  ASSERT_NE(test::ReadFileText(dir.File("srec.hex")).find(":02000002"), std::string::npos);

  IEHexFile image;
  {
    std::ifstream in(dir.File("srec.hex"));
    ASSERT_TRUE(image.Load(in)) << image.Error();
  }
  const auto memory = Flatten(image.Segments());
  // An equal count shows that no byte was lost and that no filler was added between records.
  ASSERT_EQ(memory.size(), bytes.size());
  EXPECT_EQ(memory.begin()->first, 0x12340u);
  EXPECT_EQ(Dense(memory), bytes);

  // And srec_cat reads our own segment-addressed output back to the same bytes.
  {
    std::ofstream out(dir.File("ours.hex"));
    ASSERT_TRUE(image.Save(out));
  }
  // The negative offset moves the data back to address 0. Without it srec_cat would put the first
  // byte at position 0x12340 of the binary file.
  const std::string toBin = "srec_cat '" + dir.File("ours.hex") + "' -intel -offset -0x12340 -o '" +
                            dir.File("back.bin") + "' -binary 2>'" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(toBin.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));
  EXPECT_EQ(ReadBytes(dir.File("back.bin")), bytes);
}

// --- Intel HEX to binary, as `image X.hex --save X.bin` converts -------------------------------

struct Converted {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// Reads the text, copies the segments into a binary image and saves that.
Converted ToBinary(const std::string& text) {
  Converted result;
  IEHexFile hex;
  if (!LoadText(hex, text)) {
    result.error = hex.Error();
    return result;
  }
  BinFile bin;
  // The segments go over in the order of the text, unsorted, so placing them by address is left to
  // BinFile.
  for (ImageSegment s : hex.Segments()) bin.AddSegment(s);
  std::ostringstream out;
  result.ok = bin.Save(out);
  result.error = bin.Error();
  const std::string bytes = out.str();
  result.bytes.assign(bytes.begin(), bytes.end());
  return result;
}

// What objcopy makes of the text as a binary file.
std::vector<std::uint8_t> ObjcopyBinary(const test::TempDir& dir, const std::string& text) {
  test::WriteFileText(dir.File("in.hex"), text);
  // The folder serves several cases in turn. An output file left by the previous case could
  // otherwise be taken for this one's result.
  std::remove(dir.File("objcopy.bin").c_str());
  const std::string command = "objcopy -I ihex -O binary '" + dir.File("in.hex") + "' '" +
                              dir.File("objcopy.bin") + "' 2>'" + dir.File("err.txt") + "'";
  if (std::system(command.c_str()) != 0) {
    // ASSERT macros return without a value and so cannot be used here; the failure is recorded by
    // hand and an empty result returned.
    ADD_FAILURE() << "objcopy failed: " << test::ReadFileText(dir.File("err.txt"));
    return {};
  }
  return ReadBytes(dir.File("objcopy.bin"));
}

TEST(HexToBinaryTest, RecordsInAnyOrderLandWhereObjcopyPutsThem) {
  if (!test::HaveTool("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  struct Case {
    const char* name;
    std::string text;
  };
  // Bytes must land by address, whatever the order of the records. In the second case records
  // start at odd addresses such as 0x0203, and the filler that Load puts in front of an odd run
  // must not displace the real byte at 0x0202. The last case reaches 0x10 as 0000:0010, as
  // 0001:0000 and as 0000:0010 again; this is accepted because the overlapping bytes are equal,
  // which needs Pattern to begin alike for equal seeds.
  const Case cases[] = {
      {"16-byte records from the top down",
       Descending(0x0100, std::vector<std::size_t>(8, 16), 1) + kEnd},
      {"records of odd lengths that touch, from the top down",
       Descending(0x0200, {3, 5, 1, 7, 2, 9, 4, 16, 11}, 2) + kEnd},
      {"the higher segment first", SegmentRecord(0x2000) + Descending(0x0010, {16, 16}, 3) +
                                       SegmentRecord(0x1000) + Descending(0x0040, {16, 16, 8}, 4) +
                                       kEnd},
      {"the second 64 KB first", LinearRecord(0x0001) + Descending(0x0000, {32, 32}, 5) +
                                     LinearRecord(0x0000) + Descending(0xFFC0, {32, 32}, 6) + kEnd},
      {"shuffled, with gaps", Data(0x0040, Pattern(16, 7)) + Data(0x0000, Pattern(16, 8)) +
                                  Data(0x0020, Pattern(6, 9)) + kEnd},
      {"the same bytes three times, through two segment numbers",
       Data(0x0010, Pattern(16, 10)) + SegmentRecord(0x0001) + Data(0x0000, Pattern(16, 10)) +
           SegmentRecord(0x0000) + Data(0x0010, Pattern(8, 10)) + kEnd},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted ours = ToBinary(c.text);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.bytes, ObjcopyBinary(dir, c.text));
  }
}

TEST(HexToBinaryTest, SrecCatLinearAddressedFilesAsObjcopyReadsThem) {
  if (!test::HaveTool("srec_cat") || !test::HaveTool("objcopy")) {
    GTEST_SKIP() << "srec_cat or objcopy is not installed";
  }
  struct Case {
    std::uint32_t at;
    std::size_t length;
  };
  // The second case has 0x10064 bytes, 100 more than 64 KB. The third ends at exactly 0xFFFFF, so
  // it needs linear value 000F and nothing above it.
  const Case cases[] = {
      {0x1F000, 140000},   // starts inside the second 64 KB, crosses three boundaries
      {0x00000, 0x10064},  // just past the first 64 KB
      {0xF0000, 0x10000},  // up to the end of the first megabyte
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes at 0x{:X}", c.length, c.at));
    const auto bytes = Pattern(c.length, c.at);
    test::WriteFileText(dir.File("source.bin"), std::string(bytes.begin(), bytes.end()));
    const std::string command =
        fmt::format("srec_cat '{}' -binary -offset 0x{:X} -o '{}' -intel 2>'{}'",
                    dir.File("source.bin"), c.at, dir.File("srec.hex"), dir.File("err.txt"));
    ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFileText(dir.File("err.txt"));
    const std::string text = test::ReadFileText(dir.File("srec.hex"));
    // Without a type 4 record in the text, the cases would not test linear addressing at all.
    ASSERT_NE(text.find(":02000004"), std::string::npos) << "no extended linear address record";

    IEHexFile image;
    ASSERT_TRUE(LoadText(image, text)) << image.Error();
    const auto memory = Flatten(image.Segments());
    // Must come before the next line, which reads the first element of the map.
    ASSERT_FALSE(memory.empty());
    EXPECT_EQ(memory.begin()->first, c.at);
    EXPECT_EQ(Dense(memory), bytes);

    const Converted ours = ToBinary(text);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_EQ(ours.bytes, ObjcopyBinary(dir, text));
  }
}

TEST(HexToBinaryTest, SegmentsThatDisagreeOnAByteAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> inError;
  };
  // In the first case 0000:0100 and 0010:0000 are both physical 0x100, and the third bytes, 3 and
  // 9, differ at 0x102. In the second case 1000:0002 lies inside the four bytes from 1000:0000,
  // where 7 meets 3 at 0x10002. The message must name both segments and the first address in
  // conflict.
  const Case cases[] = {
      {"one address through two segment numbers",
       Data(0x0100, {1, 2, 3, 4}) + SegmentRecord(0x0010) + Data(0x0000, {1, 2, 9, 4}) + kEnd,
       {"0000:0100", "0010:0000", "0x00102"}},
      {"an extended linear and an extended segment record for the same bytes",
       LinearRecord(0x0001) + Data(0x0000, {1, 2, 3, 4}) + SegmentRecord(0x1000) +
           Data(0x0002, {7, 7}) + kEnd,
       {"1000:0000", "1000:0002", "0x10002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted ours = ToBinary(c.text);
    EXPECT_FALSE(ours.ok);
    // The conflict has to be found before the first byte goes out, or a refused image would leave
    // part of a file behind.
    EXPECT_TRUE(ours.bytes.empty()) << "bytes written for a refused image";
    for (const auto& part : c.inError) {
      EXPECT_NE(ours.error.find(part), std::string::npos) << ours.error;
    }
  }
}

}  // namespace
}  // namespace tovrel
