#pragma once
// The PPP targets' bursts: a burst whose first byte is odd is the content of one frame (from
// the address field, or the protocol field, on), which the target frames itself with a good
// FCS under the default map; any other burst is the line's bytes as they stand (after that
// first byte). So the fuzzer can reach the engine without finding FCS values, and can still
// break the framing.

#include <vector>

#include "FuzzInput.h"
#include "ppp/PPPFrames.h"

namespace tovrel::fuzz {

inline Bytes PppLineBytes(const Bytes& burst) {
  if (burst.empty()) return {};
  if ((burst[0] & 1) == 0) return Bytes(burst.begin() + 1, burst.end());
  Bytes line;
  WriteFrame(burst.data() + 1, burst.size() - 1, kDefaultCharacterMap, kMaxWriteChunk,
             [&line](const std::uint8_t* bytes, std::size_t n) {
               line.insert(line.end(), bytes, bytes + n);
             });
  return line;
}

// Splits what the program wrote into the frames in it, checking each one: a flag opens a
// frame and one closes it, and what lies between whole frames (the dialling's AT commands)
// is skipped. Call Check on each write in order.
class WrittenFrames {
 public:
  // `onFrame` gets each frame's content without the FCS; false when a frame did not decode.
  template <typename OnFrame>
  bool Check(const std::uint8_t* bytes, std::size_t n, OnFrame&& onFrame) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes[i];
      if (!inFrame_) {
        if (b == kPppFlag) {
          inFrame_ = true;
          receiver_.Reset();
          receiver_.Push(b);
        }
        continue;
      }
      const auto outcome = receiver_.Push(b);
      if (b != kPppFlag) continue;
      inFrame_ = false;
      if (outcome != FrameReceiver::Outcome::kFrame) return false;
      onFrame(receiver_.Frame(), receiver_.Length() - 2);
    }
    return true;
  }

 private:
  FrameReceiver receiver_;
  bool inFrame_ = false;
};

}  // namespace tovrel::fuzz
