#pragma once
// The adaptive waiting time T of the over-the-air block window: how long the sender waits for an
// acknowledgement after a block while blocks remain. It doubles while the modem falls behind,
// acknowledging fewer than four blocks at a time of those that had reached it (never past the
// first value of at least 400 ms), and halves after steady progress (never below the floor).
//
// An acknowledgement that leaves out only blocks still on their way is no sign of a modem that
// falls behind: a modem that acknowledges a short while after the last block it received sends
// one for every block once T exceeds that while, however fast it writes. Counting such an
// acknowledgement as progress lets T return to the floor, where the blocks follow each other
// closely enough that the modem acknowledges whole windows again. BlockArrival tells which
// blocks had reached the modem.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovrel {

class AdaptiveWait {
 public:
  static constexpr std::uint32_t kGrowLimitMs = 400;
  static constexpr int kStartCounter = 2;

  // T back to `floorMs` (milliseconds) and the counter to its start, as at each image's start.
  void Reset(std::uint32_t floorMs) {
    floorMs_ = floorMs;
    waitMs_ = floorMs;
    counter_ = kStartCounter;
  }

  // An acknowledgement moved the window base from `oldBase` to `newBase`; blocks 0 …
  // `arrived` − 1 had had time to reach the modem before it sent the acknowledgement.
  void OnAcknowledged(int newBase, int oldBase, int arrived) {
    // Fewer than four, and blocks missing that had reached the modem: it falls behind.
    if (newBase - oldBase < 4 && newBase < arrived && waitMs_ < kGrowLimitMs) {
      if (counter_ == 0) {
        waitMs_ *= 2;
        counter_ = 1;
      } else {
        --counter_;
      }
      return;
    }
    if (oldBase > newBase + 8) return;  // the modem went back: no judgement
    if (waitMs_ <= floorMs_) return;
    if (counter_ == 4) {
      waitMs_ /= 2;
      counter_ = 3;
    } else {
      ++counter_;
    }
  }

  std::uint32_t Ms() const { return waitMs_; }
  int Counter() const { return counter_; }

 private:
  std::uint32_t floorMs_ = 20;
  std::uint32_t waitMs_ = 20;
  int counter_ = kStartCounter;
};

// Which blocks of an image had time to reach the modem before it sent an acknowledgement: those
// first sent at least the shortest round trip seen, plus an allowance, before the acknowledgement
// arrived. Every acknowledgement also measures a round trip: from the first sending of the
// highest block that it reports received to its arrival, never shorter than the link's. Times
// are milliseconds on one monotonic clock.
class BlockArrival {
 public:
  // Added to the round trip before a block counts as arrived: the jitter of a link and the
  // modem's turnaround, which the shortest round trip leaves out.
  static constexpr std::uint64_t kAllowanceMs = 20;

  // Forgets the round trip; at the start of each update.
  void ResetRoundTrip() { roundTripMs_.reset(); }
  // Forgets the blocks sent; at the start of each image.
  void ResetBlocks() { firstSentMs_.clear(); }

  // A measured round trip (the identification's, for instance); the shortest one counts.
  void OnRoundTrip(std::uint64_t ms) { roundTripMs_ = std::min(roundTripMs_.value_or(ms), ms); }

  // Block `block` went out for the first time at `nowMs`. Blocks are first sent in order, so
  // only the next block number adds one.
  void OnFirstSent(std::uint32_t block, std::uint64_t nowMs);

  // An acknowledgement with `base` and received `map` arrived at `nowMs`. Takes its round trip
  // and returns how many blocks, from block 0, had had time to reach the modem.
  int OnAcknowledgement(std::uint32_t base, std::uint8_t map, std::uint64_t nowMs);

  std::optional<std::uint64_t> RoundTripMs() const { return roundTripMs_; }

 private:
  std::optional<std::uint64_t> roundTripMs_;
  std::vector<std::uint64_t> firstSentMs_;  // by block number, ascending
};

}  // namespace tovrel
