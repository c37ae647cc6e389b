/*
 * Checks a CRC-32 that takes the top bit first, with polynomial 0x04C11DB7 and a register that
 * starts at all ones and is complemented at the end. Known values and a table-free bitwise loop
 * give the expected results, while the same bytes enter through CRC32's AddBytes, AddByte and Put
 * or through ComputeCRC32. Input split in different ways must end in the same value, and a
 * subclass shows that AddBytes and Put pass each byte through the virtual AddByte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageTestHelpers.h"
#include "image/CRC.h"

namespace tovrel {
namespace {

static_assert(kCRC32Table[0] == 0x00000000u);
// Entry 1 is the polynomial itself: 0x01000000 shifted seven times sets the top bit, and the
// eighth shift drops it and leaves only the XOR.
static_assert(kCRC32Table[1] == 0x04C11DB7u);
static_assert(kCRC32Table[255] == 0xB1F740B4u);

std::uint32_t CrcOf(const std::string& text) {
  CRC32 crc;
  const auto bytes = test::Bytes(text);
  crc.AddBytes(bytes.data(), bytes.size());
  return crc.Value();
}

TEST(CRC32Test, CheckValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"abc", 0x648CBB73u},
      {"123456789", 0xFC891918u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CrcOf(c.input), c.crc);
    const auto bytes = test::Bytes(c.input);
    EXPECT_EQ(ComputeCRC32(bytes.data(), bytes.size()), c.crc);
  }
}

TEST(CRC32Test, TableIsTheCompileTimeTable) {
  // Comparing addresses proves that Table() hands out the one shared table and not a copy.
  EXPECT_EQ(&CRC32::Table(), &kCRC32Table);
  EXPECT_EQ(CRC32::Table()[1], 0x04C11DB7u);
  EXPECT_EQ(CRC32::Table()[255], 0xB1F740B4u);
}

TEST(CRC32Test, ValueDoesNotEndTheChecksumAndResetStartsAgain) {
  CRC32 crc;
  crc.Put('a');
  // AddByte hands back the register, which Value complements.
  const std::uint32_t reg = crc.AddByte('b');
  EXPECT_EQ(reg ^ 0xFFFFFFFFu, crc.Value());
  const std::uint32_t partial = crc.Value();
  EXPECT_EQ(partial, CrcOf("ab"));
  crc.AddByte('c');
  EXPECT_EQ(crc.Value(), 0x648CBB73u);

  crc.Reset();
  // The register is back at 0xFFFFFFFF, whose complement is 0, the same value as for empty input.
  EXPECT_EQ(crc.Value(), 0u);
  crc.AddByte('a');
  EXPECT_EQ(crc.Value(), CrcOf("a"));
}

TEST(CRC32Test, StreamingAndBufferAgreeOnALongRun) {
  const auto data = test::Pattern(100000, 7);
  CRC32 crc;
  // Uneven pieces, so that the streaming state carries across calls.
  std::size_t at = 0;
  // Piece sizes run 1, 4, 13, 40, 121, 364, 72 and so on; the + 1 keeps a piece from being zero,
  // which would stop the loop from advancing.
  for (std::size_t piece = 1; at < data.size(); piece = piece * 3 % 1021 + 1) {
    const std::size_t n = std::min(piece, data.size() - at);
    crc.AddBytes(data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(crc.Value(), ComputeCRC32(data.data(), data.size()));
}

// The checksum bit by bit, from the definition alone: no table.
std::uint32_t BitwiseCRC(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    r ^= std::uint32_t{bytes[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return r ^ 0xFFFFFFFFu;
}

TEST(CRC32Test, EveryLengthAndAlignmentAgreesWithTheBitwiseDefinition) {
  // The 8 spare bytes let the longest run, 4099 bytes, begin at any start from 0 to 7.
  const auto data = test::Pattern(8 + 4099, 3);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(4099);
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(::testing::Message() << length << " bytes from " << start);
      const std::uint8_t* bytes = data.data() + start;
      const std::uint32_t expected = BitwiseCRC(bytes, length);
      EXPECT_EQ(ComputeCRC32(bytes, length), expected);
      // Runs and single bytes mixed, so that the register passes between the two ways in.
      CRC32 crc;
      // For length 0 neither guarded call runs; for length 1 the single byte goes in through
      // AddByte alone.
      const std::size_t first = length / 3;
      crc.AddBytes(bytes, first);
      if (first < length) crc.AddByte(bytes[first]);
      if (first + 1 < length) crc.AddBytes(bytes + first + 1, length - first - 1);
      EXPECT_EQ(crc.Value(), expected);
    }
  }
}

// Upper-cases every byte before it reaches the register.
class UpperCaseCRC : public CRC32 {
 public:
  std::uint32_t AddByte(std::uint8_t byte) override {
    ++calls;
    const auto upper = (byte >= 'a' && byte <= 'z') ? static_cast<std::uint8_t>(byte - 32) : byte;
    return CRC32::AddByte(upper);
  }
  int calls = 0;
};

TEST(CRC32Test, OverridingAddByteChangesAddBytesAndPut) {
  UpperCaseCRC crc;
  const auto bytes = test::Bytes("ab");
  crc.AddBytes(bytes.data(), bytes.size());
  crc.Put('c');
  EXPECT_EQ(crc.calls, 3);
  EXPECT_EQ(crc.Value(), CrcOf("ABC"));
  EXPECT_NE(crc.Value(), CrcOf("abc"));
}

}  // namespace
}  // namespace tovrel
