/*
 * Runs the noise over a 1000-byte buffer at both extremes and in between: rate 0 changes nothing,
 * rate 100 flips one bit in every byte, and two generators built with equal arguments damage equal
 * copies alike.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "sim/SerialLineNoise.h"

namespace tovrel::sim {
namespace {

TEST(SerialLineNoiseTest, FlipsOneBitOfTheBytesItHitsAndRepeatsWithTheSeed) {
  std::vector<std::uint8_t> original(1000);
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i);

  auto clean = original;
  SerialLineNoise none(0, 1);
  EXPECT_EQ(none.Apply(clean.data(), clean.size()), 0u);
  EXPECT_EQ(clean, original);

  auto all = original;
  SerialLineNoise every(100, 1);
  EXPECT_EQ(every.Apply(all.data(), all.size()), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(std::popcount(static_cast<unsigned>(all[i] ^ original[i])), 1) << i;
  }

  auto first = original, second = original;
  SerialLineNoise a(5, 42), b(5, 42);
  const auto hits = a.Apply(first.data(), first.size());
  b.Apply(second.data(), second.size());
  EXPECT_EQ(first, second);
  // The bounds accept 1 to 499 hits, so the test does not depend on the exact count that seed 42
  // gives.
  EXPECT_GT(hits, 0u);
  EXPECT_LT(hits, first.size() / 2);
}

}  // namespace
}  // namespace tovrel::sim
