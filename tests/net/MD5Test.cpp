// MD5 against RFC 1321's test suite, and the nonce generator.
#include <gtest/gtest.h>

#include <string>

#include "net/LEcuyerRandom.h"
#include "net/MD5.h"

namespace tovrel {
namespace {

// Checks MD5 against known digests and against itself when fed in pieces, then the generator's
// first numbers and its range.
TEST(MD5Test, MatchesTheTestSuiteOfTheRfc) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(MD5::Hex(MD5::Of(c.text)), c.digest) << c.text;
}

TEST(MD5Test, PiecesAcrossBlockBoundariesGiveTheWholeDigest) {
  std::string text;
  // The multiples of 7, cut to a byte, run through all 256 values, NUL included, before they
  // repeat.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 7));
  MD5Digest whole = MD5::Of(text);
  // The splits lie around the 64-byte block and around 56, where the padding's length field
  // begins; 299 leaves one byte for the second piece.
  for (std::size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u}) {
    MD5 md5;
    md5.Update(std::string_view(text).substr(0, split));
    md5.Update(std::string_view(text).substr(split));
    EXPECT_EQ(md5.Final(), whole) << "split at " << split;
  }
}

TEST(LEcuyerRandomTest, CombinesTheTwoGeneratorsWithoutOverflow) {
  // Seeds 1, 1: 40014 - 40692 wraps into the range; seeds next to the moduli need 64-bit
  // products.
  LEcuyerRandom small(0, 0);
  // The arguments are one less than the starting seeds, so 0 acts as 1. 40014 - 40692 = -678, and
  // adding 2147483562 gives this value.
  EXPECT_EQ(small.Next(), 2147482884u);
  EXPECT_EQ(small.Next(), 2092764894u);
  LEcuyerRandom large(2147483561, 2147483397);
  EXPECT_EQ(large.Next(), 842u);  // (m - 1) * a mod m = m - a: 2147443549 - 2147442707
  for (int i = 0; i < 1000; ++i) {
    std::uint32_t v = large.Next();
    // Zero must not come out: the range runs from 1 to 2147483562, both included.
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 2147483562u);
  }
}

}  // namespace
}  // namespace tovrel
