/*
 * Books bytes back to back on a line, each taking ten bit-times, in whole nanoseconds plus a
 * carried remainder.
 */
#include "sim/SerialLinePace.h"

namespace tovrel::sim {
namespace {

constexpr std::uint64_t kBitsPerByte = 10;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

std::uint64_t SerialLinePace::ByteNs(unsigned bitsPerSecond) {
  return bitsPerSecond == 0 ? 0 : kBitsPerByte * kNsPerSecond / bitsPerSecond;
}

std::uint64_t SerialLinePace::Put(std::uint64_t nowNs, unsigned bitsPerSecond) {
  if (bitsPerSecond == 0) return freeNs_ = nowNs > freeNs_ ? nowNs : freeNs_;
  if (nowNs > freeNs_) {
    // The line was idle: this byte's slot starts now.
    freeNs_ = nowNs;
    fraction_ = 0;
  }
  const std::uint64_t total = kBitsPerByte * kNsPerSecond;
  freeNs_ += total / bitsPerSecond;
  // At 19200 bit/s a byte takes 520833 ns with remainder 6400, so in an unbroken run every third
  // byte reaches 19200 and gets one nanosecond more.
  fraction_ += total % bitsPerSecond;
  if (fraction_ >= bitsPerSecond) {
    ++freeNs_;
    fraction_ -= bitsPerSecond;
  }
  return freeNs_;
}

void SerialLinePace::Clear(std::uint64_t nowNs) {
  freeNs_ = nowNs;
  fraction_ = 0;
}

}  // namespace tovrel::sim
