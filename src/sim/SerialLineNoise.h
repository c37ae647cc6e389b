#pragma once
// Line errors for the simulated serial line: a share of the bytes gets one bit flipped.

#include <cstddef>
#include <cstdint>
#include <random>

namespace tovrel::sim {

class SerialLineNoise {
 public:
  // Each byte is corrupted with probability `percent` / 100; the same seed gives the same
  // corruption of the same bytes.
  SerialLineNoise(double percent, std::uint64_t seed);

  // Corrupts `length` bytes in place; returns how many it changed.
  std::size_t Apply(std::uint8_t* bytes, std::size_t length);
  bool enabled() const { return percent_ > 0; }
  std::uint64_t corrupted() const { return corrupted_; }

 private:
  double percent_;
  std::mt19937_64 random_;
  std::bernoulli_distribution hit_;
  std::uniform_int_distribution<int> bit_{0, 7};
  std::uint64_t corrupted_ = 0;
};

}  // namespace tovrel::sim
