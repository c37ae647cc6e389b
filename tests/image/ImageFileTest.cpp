/*
 * Checks how a BinFile takes in, stores, writes and checksums a memory image made of segments,
 * each at linear address segment * 16 + offset. Segments go in through AddSegment or Load, and the
 * result is read back through Segments, Save or FeedCRC. The expected values fix the rules these
 * calls share: stored offsets are even, large files are cut at fixed positions, and gaps are
 * filled on output. A CRC32 subclass records the route by which each byte arrives, so that fill
 * can be told from data.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ImageTestHelpers.h"
#include "image/CRC.h"
#include "image/ImageFile.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::Pattern;
using test::Segment;

// Compares segments field by field, with the index in the message.
void ExpectSegments(const std::vector<ImageSegment>& actual,
                    const std::vector<ImageSegment>& expected) {
  // The size check must be fatal because the loop indexes both lists with the same i. It leaves
  // only this helper, so the calling test goes on after a mismatch.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(actual[i].segment, expected[i].segment);
    EXPECT_EQ(actual[i].offset, expected[i].offset);
    EXPECT_EQ(actual[i].data, expected[i].data);
  }
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// --- AddSegment ------------------------------------------------------------------------------

TEST(AddSegmentTest, AlignmentRule) {
  // A segment added at an odd offset is stored one address lower with one byte in front: the byte
  // already held at that address, or 0xFF if there is none. With a at 0 and b at 0x11, address
  // 0x10 holds the last byte of a, so b is stored from 0x10 and a shrinks to 0x10 bytes.
  struct Case {
    const char* name;
    std::vector<ImageSegment> stored;
    ImageSegment added;
    std::vector<ImageSegment> expected;
  };
  const auto a = Pattern(0x11, 1);  // 0x11 bytes, ends at offset 0x11 when stored at 0
  const auto b = Pattern(4, 2);
  // These pieces serve the adjacent cases, where the byte leaves the stored segment. In the last
  // case a[8] is copied instead, and a stays whole.
  const std::vector<std::uint8_t> aHead(a.begin(), a.end() - 1);
  const std::vector<std::uint8_t> aLast{a.back()};
  const std::vector<std::uint8_t> ff{0xFF};

  const Case cases[] = {
      {"even offset is stored as it is",
       {Segment(0, 0, a)},
       Segment(0, 0x40, b),
       {Segment(0, 0, a), Segment(0, 0x40, b)}},
      {"adjacent: the last byte of the stored segment moves to the front",
       {Segment(0, 0, a)},
       Segment(0, 0x11, b),
       {Segment(0, 0, aHead), Segment(0, 0x10, Join({aLast, b}))}},
      {"adjacent across segment numbers, by linear address",
       {Segment(0x0001, 0, a)},   // linear 0x10 .. 0x21
       Segment(0x0002, 0x01, b),  // linear 0x21
       {Segment(0x0001, 0, aHead), Segment(0x0002, 0x00, Join({aLast, b}))}},
      {"gap: 0xFF in front, the stored segment unchanged",
       {Segment(0, 0, a)},
       Segment(0, 0x13, b),
       {Segment(0, 0, a), Segment(0, 0x12, Join({ff, b}))}},
      {"first segment at an odd offset gets 0xFF",
       {},
       Segment(0, 0x05, b),
       {Segment(0, 0x04, Join({ff, b}))}},
      {"below the last stored segment: the byte comes from the segment that holds it",
       {Segment(0, 0, a), Segment(0, 0x100, b)},
       Segment(0, 0x09, b),
       {Segment(0, 0, a), Segment(0, 0x100, b),
        Segment(0, 0x08, Join({std::vector<std::uint8_t>{a[8]}, b}))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinFile image;
    for (auto s : c.stored) image.AddSegment(s);
    ImageSegment added = c.added;
    image.AddSegment(added);
    ExpectSegments(image.Segments(), c.expected);
    for (const auto& s : image.Segments()) EXPECT_EQ(s.offset % 2, 0);
  }
}

// --- BinFile ---------------------------------------------------------------------------------

TEST(BinFileTest, LargeFileIsCutIntoSegmentsAtTheirFilePositions) {
  const auto bytes = Pattern(200000, 3);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  BinFile image;
  // Both start values are set to something other than zero first, so the zeros expected after Load
  // show that it resets them.
  image.SetStartSegment(0x1234);
  image.SetStartOffset(0x5678);
  ASSERT_TRUE(image.Load(in));
  EXPECT_TRUE(image.Error().empty());
  EXPECT_EQ(image.Size(), 200000u);
  EXPECT_EQ(image.GetStartSegment(), 0);
  EXPECT_EQ(image.GetStartOffset(), 0);

  // A full segment holds 64512 (0xFC00) bytes, which is 0x0FC0 units of 16, so segment numbers
  // rise by 0x0FC0 and offsets stay 0. For 200000 bytes that gives three full segments, 193536
  // bytes in all, and a last one of 6464.
  const struct {
    std::uint16_t segment;
    std::size_t length;
  } expected[] = {{0x0000, 64512}, {0x0FC0, 64512}, {0x1F80, 64512}, {0x2F40, 6464}};
  const auto& segments = image.Segments();
  ASSERT_EQ(segments.size(), std::size(expected));
  std::size_t position = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].segment, expected[i].segment);
    EXPECT_EQ(segments[i].offset, 0);
    ASSERT_EQ(segments[i].data.size(), expected[i].length);
    EXPECT_TRUE(std::equal(segments[i].data.begin(), segments[i].data.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(position)));
    position += expected[i].length;
  }

  std::ostringstream out;
  ASSERT_TRUE(image.Save(out));
  EXPECT_EQ(out.str(), std::string(bytes.begin(), bytes.end()));
}

TEST(BinFileTest, EmptyFileGivesOneEmptySegment) {
  std::istringstream in("");
  BinFile image;
  ASSERT_TRUE(image.Load(in));
  ExpectSegments(image.Segments(), {Segment(0, 0, {})});
  EXPECT_EQ(image.Size(), 0u);
}

TEST(BinFileTest, FilesBeyondSegmentAddressingAreRefused) {
  // The seventeenth segment starts at FC00:0 and may grow to 0xFFFE bytes; one byte more needs
  // an eighteenth segment at 1,096,704, whose number does not fit in 16 bits.
  const std::size_t largest = 16u * 64512u + 0xFFFEu;
  {
    std::istringstream in(std::string(largest, 'x'));
    BinFile image;
    ASSERT_TRUE(image.Load(in)) << image.Error();
    ASSERT_EQ(image.Segments().size(), 17u);
    // Sixteen full segments put the last one at 16 * 0x0FC0 = 0xFC00. It takes the remaining 65534
    // bytes whole instead of being cut at 64512.
    EXPECT_EQ(image.Segments().back().segment, 0xFC00);
    EXPECT_EQ(image.Segments().back().data.size(), 0xFFFEu);
    EXPECT_EQ(image.Size(), largest);
  }
  {
    std::istringstream in(std::string(largest + 1, 'x'));
    BinFile image;
    EXPECT_FALSE(image.Load(in));
    EXPECT_NE(image.Error().find("16-bit segment"), std::string::npos) << image.Error();
  }
}

TEST(BinFileTest, SaveWritesEachSegmentAtItsPlaceFromTheLowestOne) {
  // Output begins at the lowest linear address, not at 0, and addresses that no segment holds are
  // written as 0x00. Segments 0x0100 and 0x0010 start at 0x1000 and 0x0100, so the four bytes of b
  // are followed by 0x0F00 - 4 zeros before a.
  struct Case {
    const char* name;
    std::vector<ImageSegment> segments;
    std::vector<std::uint8_t> expected;
  };
  const auto a = Bytes("AAAA");
  const auto b = Bytes("BBBB");
  const auto d = Bytes("DDDD");
  // Parentheses make this four zeros; braces would make the two elements 4 and 0.
  const std::vector<std::uint8_t> zeros(4, 0);
  const Case cases[] = {
      {"gap between two segments", {Segment(0, 0, a), Segment(0, 8, b)}, Join({a, zeros, b})},
      {"first segment away from 0",
       {Segment(0x10, 0, a), Segment(0x10, 8, b)},
       Join({a, zeros, b})},
      {"a segment below its predecessor is written at its address",
       {Segment(0, 8, a), Segment(0, 0, b)},
       Join({b, zeros, a})},
      {"segments from the top down",
       {Segment(0x0001, 0, a), Segment(0, 8, b), Segment(0, 0, d)},
       Join({d, zeros, b, zeros, a})},
      {"the lowest segment sets the start wherever it is in the list",
       {Segment(0x0100, 0, a), Segment(0x0010, 0, b), Segment(0x0100, 8, d)},
       Join({b, std::vector<std::uint8_t>(0x0F00 - 4, 0x00), a, zeros, d})},
      {"bytes that two segments hold alike are written once",
       {Segment(0, 0, Bytes("ABCD")), Segment(0, 2, Bytes("CDEF"))},
       Bytes("ABCDEF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinFile image;
    for (auto s : c.segments) image.AddSegment(s);
    std::ostringstream out;
    ASSERT_TRUE(image.Save(out));
    EXPECT_EQ(out.str(), std::string(c.expected.begin(), c.expected.end()));
  }
}

TEST(BinFileTest, SaveRefusesSegmentsThatDisagreeOnAByte) {
  // The message must name both segments and the linear address where they differ. 0000:0100 and
  // 0010:0000 are both linear 0x100, so C and X meet at 0x102. In the second case the clashing
  // segments are not neighbours in the list, so comparing list neighbours would miss them.
  struct Case {
    const char* name;
    std::vector<ImageSegment> segments;
    std::vector<std::string> inError;
  };
  const Case cases[] = {
      {"one address through two segment numbers",
       {Segment(0, 0x0100, Bytes("ABCD")), Segment(0x0010, 0, Bytes("ABXD"))},
       {"0000:0100", "0010:0000", "0x00102"}},
      {"a later segment inside an earlier one",
       {Segment(0, 0, Bytes("AAAAAAAA")), Segment(0x0100, 0, Bytes("CC")),
        Segment(0, 4, Bytes("BB"))},
       {"0000:0000", "0000:0004", "0x00004"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinFile image;
    for (auto s : c.segments) image.AddSegment(s);
    std::ostringstream out;
    EXPECT_FALSE(image.Save(out));
    // The whole image has to be checked before the first byte goes out, or a refused image would
    // leave a partial file.
    EXPECT_TRUE(out.str().empty()) << "bytes written for a refused image";
    for (const auto& part : c.inError) {
      EXPECT_NE(image.Error().find(part), std::string::npos) << image.Error();
    }
  }
}

TEST(BinFileTest, SaveReportsAFailedStream) {
  BinFile image;
  auto s = Segment(0, 0, Bytes("data"));
  image.AddSegment(s);
  std::ostringstream out;
  // Writes to a stream that is already bad do nothing and by default throw nothing, so Save has to
  // look at the stream state to notice.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(image.Save(out));
}

// --- FeedCRC ---------------------------------------------------------------------------------

// Records what FeedCRC hands over: 'D' for a byte that came through AddBytes, 'F' for one that
// came through AddByte alone.
class RecordingCRC : public CRC32 {
 public:
  void AddBytes(const std::uint8_t* run, std::size_t length) override {
    // The base class passes the bytes of a run one by one through the virtual AddByte, where they
    // are recorded. The flag tells that override that it is being called from inside a run.
    inRun_ = true;
    CRC32::AddBytes(run, length);
    inRun_ = false;
  }
  std::uint32_t AddByte(std::uint8_t byte) override {
    kinds.push_back(inRun_ ? 'D' : 'F');
    bytes.push_back(byte);
    return CRC32::AddByte(byte);
  }
  std::string kinds;
  std::vector<std::uint8_t> bytes;

 private:
  bool inRun_ = false;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(FeedCRCTest, FeedsDataGapsAndPadding) {
  // The target goes in through count, which returns the number of bytes fed. Four bytes at 0 and
  // four at 8 feed 4 + 4 + 4 = 12; with a target of 16 and pad set, four fill bytes follow.
  // Skipped bytes are not counted: skip 3 feeds 1 + 4 + 4 = 9.
  struct Case {
    const char* name;
    std::vector<ImageSegment> segments;
    std::uint32_t skip;
    std::uint32_t target;
    int addressMode;
    std::uint32_t pageSize;
    bool pad;
    std::string kinds;  // expected sequence of 'D' and 'F'
  };
  const auto four = Pattern(4, 5);
  const auto two = [](std::uint16_t seg, std::uint16_t off, std::vector<std::uint8_t> d1,
                      std::uint16_t seg2, std::uint16_t off2, std::vector<std::uint8_t> d2) {
    return std::vector<ImageSegment>{Segment(seg, off, std::move(d1)),
                                     Segment(seg2, off2, std::move(d2))};
  };
  // In linear mode 1:0 is address 16, so 16 - 4 = 12 fill bytes precede it. In paged mode with a
  // page size of 4 the second page starts at 4096, after 4096 - 4 = 4092 fill bytes.
  const Case cases[] = {
      {"gap between segments is filled", two(0, 0, four, 0, 8, four), 0, 0, 0, 0, false,
       "DDDDFFFFDDDD"},
      {"padding up to the target", two(0, 0, four, 0, 8, four), 0, 16, 0, 0, true,
       "DDDDFFFFDDDDFFFF"},
      {"no padding without the flag", two(0, 0, four, 0, 8, four), 0, 16, 0, 0, false,
       "DDDDFFFFDDDD"},
      {"a target already passed pads nothing", two(0, 0, four, 0, 8, four), 0, 5, 0, 0, true,
       "DDDDFFFFDDDD"},
      {"skip leaves out the first bytes of the first segment", two(0, 0, four, 0, 8, four), 3, 0, 0,
       0, false, "DFFFFDDDD"},
      {"linear addresses use segment * 16", two(0, 0, four, 1, 0, four), 0, 0, 0, 0, false,
       "DDDD" + Repeat('F', 12) + "DDDD"},
      {"a segment below its predecessor adds no fill", two(0, 8, four, 0, 0, four), 0, 0, 0, 0,
       false, "DDDDDDDD"},
      {"paged with 4 KB pages is contiguous whatever the addresses",
       two(0, 0, four, 0x100, 8, four), 0, 0, kPagedAddressMode, 4096, false, "DDDDDDDD"},
      {"paged with small pages starts each page at a 4 KB boundary", two(0, 0, four, 0, 4, four), 0,
       0, kPagedAddressMode, 4, false, "DDDD" + Repeat('F', 4092) + "DDDD"},
      {"any other mode is linear", two(0, 0, four, 0, 8, four), 0, 0, 11, 4096, false,
       "DDDDFFFFDDDD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinFile image;
    for (auto s : c.segments) image.AddSegment(s);
    RecordingCRC crc;
    std::uint32_t count = c.target;
    image.FeedCRC(0xFF, c.skip, crc, count, c.addressMode, c.pageSize, c.pad);
    EXPECT_EQ(crc.kinds, c.kinds);
    EXPECT_EQ(count, c.kinds.size());
    for (std::size_t i = 0; i < crc.kinds.size(); ++i) {
      if (crc.kinds[i] == 'F') {
        ASSERT_EQ(crc.bytes[i], 0xFF) << "at " << i;
      }
    }
  }
}

TEST(FeedCRCTest, ChecksumEqualsTheFlatMemoryImage) {
  BinFile image;
  auto first = Segment(0, 0, Pattern(40, 8));
  auto second = Segment(0, 0x40, Pattern(10, 9));
  image.AddSegment(first);
  image.AddSegment(second);

  // The expected memory is 40 - 12 = 28 data bytes, 24 fill bytes up to 0x40, 10 data bytes, then
  // 100 - 62 = 38 bytes of padding. If the skipped bytes counted towards the target, the padding
  // would be 12 bytes shorter.
  std::vector<std::uint8_t> flat(first.data.begin() + 12, first.data.end());
  flat.insert(flat.end(), 0x40 - 40, 0x00);
  flat.insert(flat.end(), second.data.begin(), second.data.end());
  flat.insert(flat.end(), 100 - flat.size(), 0x00);

  CRC32 crc;
  std::uint32_t count = 100;
  image.FeedCRC(0x00, 12, crc, count, 0, 0, true);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(crc.Value(), ComputeCRC32(flat.data(), flat.size()));
}

TEST(FeedCRCTest, EmptyImageFeedsOnlyPadding) {
  BinFile image;
  std::istringstream in("");
  ASSERT_TRUE(image.Load(in));
  RecordingCRC crc;
  std::uint32_t count = 3;
  // The loaded image has one segment without data, which adds nothing to count, so all three bytes
  // are padding.
  image.FeedCRC(0xAA, 0, crc, count, 0, 0, true);
  EXPECT_EQ(crc.kinds, "FFF");
  EXPECT_EQ(crc.bytes, (std::vector<std::uint8_t>{0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace tovrel
