/*
 * Flips one randomly chosen bit in each byte that the seeded generator picks, and totals the
 * changed bytes over successive calls.
 */
#include "sim/SerialLineNoise.h"

#include <algorithm>

namespace tovrel::sim {

SerialLineNoise::SerialLineNoise(double percent, std::uint64_t seed)
    : percent_(std::clamp(percent, 0.0, 100.0)), random_(seed), hit_(percent_ / 100.0) {}

std::size_t SerialLineNoise::Apply(std::uint8_t* bytes, std::size_t length) {
  if (percent_ <= 0) return 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (!hit_(random_)) continue;
    // XOR with a single set bit cannot leave the byte as it was.
    bytes[i] = static_cast<std::uint8_t>(bytes[i] ^ (1u << bit_(random_)));
    ++changed;
  }
  corrupted_ += changed;
  return changed;
}

}  // namespace tovrel::sim
