#pragma once
// L'Ecuyer's combined multiplicative generator (1988): two Lehmer generators with multipliers
// 40014 and 40692 and moduli 2147483563 and 2147483399, combined by subtraction. It makes the
// transfer protocol's client nonces; it is not for keys.

#include <cstdint>

namespace tovrel {

class LEcuyerRandom {
 public:
  static constexpr std::int64_t kModulus1 = 2147483563;
  static constexpr std::int64_t kModulus2 = 2147483399;

  // Any seeds; each is brought into its generator's range 1 .. modulus - 1.
  LEcuyerRandom(std::uint64_t seed1, std::uint64_t seed2);
  // The next value, 1 .. 2147483562.
  std::uint32_t Next();

 private:
  std::int64_t s1_, s2_;
};

}  // namespace tovrel
