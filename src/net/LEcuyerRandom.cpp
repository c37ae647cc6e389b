/*
 * Steps two multiplicative generators in 64-bit arithmetic and folds their difference into one
 * positive value.
 */
#include "net/LEcuyerRandom.h"

namespace tovrel {

// The + 1 keeps either state from being 0, where multiplication would hold it.
LEcuyerRandom::LEcuyerRandom(std::uint64_t seed1, std::uint64_t seed2)
    : s1_(static_cast<std::int64_t>(seed1 % static_cast<std::uint64_t>(kModulus1 - 1)) + 1),
      s2_(static_cast<std::int64_t>(seed2 % static_cast<std::uint64_t>(kModulus2 - 1)) + 1) {}

std::uint32_t LEcuyerRandom::Next() {
  s1_ = s1_ * 40014 % kModulus1;
  s2_ = s2_ * 40692 % kModulus2;
  std::int64_t z = s1_ - s2_;
  if (z < 1) z += kModulus1 - 1;
  return static_cast<std::uint32_t>(z);
}

}  // namespace tovrel
