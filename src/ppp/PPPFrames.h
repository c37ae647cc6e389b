#pragma once
// The HDLC-like framing of the PPP link: frames between 0x7E flags, 0x7D escapes, control
// characters escaped as the map in force says, a 16-bit FCS.
//
//   7E | content (address FF, control 03, protocol, information) | FCS low, FCS high | 7E
//
// One flag may close a frame and open the next; consecutive flags are one separator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tovrel {

inline constexpr std::uint8_t kPppFlag = 0x7E;
inline constexpr std::uint8_t kPppEscape = 0x7D;
inline constexpr std::uint8_t kPppEscapeBit = 0x20;
// The control character map in force until one is agreed: every character 0x00 to 0x1F.
inline constexpr std::uint32_t kDefaultCharacterMap = 0xFFFFFFFFu;

// Whether `byte` goes on the line as 7D followed by `byte` XOR 0x20 under `map` (bit n for the
// character n): 0x7E and 0x7D always, a control character when its bit is set.
constexpr bool NeedsEscape(std::uint8_t byte, std::uint32_t map) {
  return byte == kPppFlag || byte == kPppEscape || (byte < 0x20 && ((map >> byte) & 1u) != 0);
}

// The largest piece that WriteFrame hands over at once.
inline constexpr std::size_t kMaxWriteChunk = 256;

// Frames `count` content bytes under `map` and hands the framed bytes to `write` in pieces of
// at most `chunk` bytes (at most kMaxWriteChunk; the last piece ends with the closing flag).
void WriteFrame(const std::uint8_t* content, std::size_t count, std::uint32_t map,
                std::size_t chunk,
                const std::function<void(const std::uint8_t*, std::size_t)>& write);

// Takes the line's bytes one by one and finds the frames in them. Bytes before the first flag
// are skipped; a flag ends the frame before it and starts the next.
class FrameReceiver {
 public:
  // The largest frame kept, after unescaping, its FCS included.
  static constexpr std::size_t kMaxFrame = 1500;

  enum class Outcome {
    kNone,      // nothing complete yet
    kFrame,     // a frame whose FCS is good: Frame() and Length() hold it
    kBadFcs,    // a frame was dropped: its FCS does not match
    kTooShort,  // a frame was dropped: fewer than 3 bytes, too short to hold a protocol and FCS
    kTooLong,   // a frame was dropped: longer than kMaxFrame
    kAborted,   // a frame was dropped: the sender aborted it with 7D 7E
  };

  Outcome Push(std::uint8_t byte);
  // The last frame returned with kFrame, FCS bytes included; valid until the next Push.
  const std::uint8_t* Frame() const { return frame_.data(); }
  std::uint8_t* Frame() { return frame_.data(); }
  std::size_t Length() const { return frameLength_; }
  // Forgets any partial frame and skips bytes until the next flag.
  void Reset();

 private:
  Outcome Close();

  bool hunting_ = true;
  bool escaped_ = false;
  bool tooLong_ = false;
  std::array<std::uint8_t, kMaxFrame> frame_{};
  std::size_t length_ = 0;
  std::size_t frameLength_ = 0;
  std::uint16_t fcs_ = 0;
};

}  // namespace tovrel
