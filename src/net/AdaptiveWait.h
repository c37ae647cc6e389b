#pragma once
// The adaptive waiting time T of the over-the-air block window: how long the sender waits for an
// acknowledgement after a block while blocks remain. It doubles while the modem acknowledges
// fewer than four blocks at a time (never past the first value of at least 400 ms) and halves
// after steady progress (never below the floor).

#include <cstdint>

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

  // An acknowledgement moved the window base from `oldBase` to `newBase`.
  void OnAcknowledged(int newBase, int oldBase) {
    if (newBase - oldBase < 4 && waitMs_ < kGrowLimitMs) {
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

}  // namespace tovrel
