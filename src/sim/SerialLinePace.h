#pragma once
// The timing of one direction of a paced serial line: every byte takes ten bit-times (start
// bit, eight data bits, stop bit) and is handed over when its slot ends.

#include <cstdint>

namespace tovrel::sim {

class SerialLinePace {
 public:
  // Nanoseconds of one byte at `bitsPerSecond`, rounded down (the schedule itself keeps the
  // fraction, so that a long run neither gains nor loses).
  static std::uint64_t ByteNs(unsigned bitsPerSecond);

  // A byte put on the line at `nowNs` at `bitsPerSecond`: when it has been carried, one byte
  // time after the line was free for it. Times are nanoseconds on one clock.
  std::uint64_t Put(std::uint64_t nowNs, unsigned bitsPerSecond);
  // When the line has carried every byte put on it so far.
  std::uint64_t FreeNs() const { return freeNs_; }
  // Forgets the bytes on the line (a reset empties it).
  void Clear(std::uint64_t nowNs);

 private:
  std::uint64_t freeNs_ = 0;
  std::uint64_t fraction_ = 0;  // of a nanosecond, in units of 1 / bitsPerSecond
};

}  // namespace tovrel::sim
