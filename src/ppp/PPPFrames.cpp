/*
 * Builds escaped, checksummed frames from content and finds such frames in a stream of received
 * bytes. The writer passes everything through one stack buffer, so a frame of any length needs no
 * buffer of its own size. The receiver is a state machine: it hunts for a flag, then unescapes and
 * checksums bytes into a fixed array until the next flag brings the verdict.
 */
#include "ppp/PPPFrames.h"

#include "ppp/Fcs16.h"

namespace tovrel {

void WriteFrame(const std::uint8_t* content, std::size_t count, std::uint32_t map,
                std::size_t chunk,
                const std::function<void(const std::uint8_t*, std::size_t)>& write) {
  std::array<std::uint8_t, kMaxWriteChunk> buffer;
  // The limit stays within 1 to 256, so `used` cannot run past the buffer: a chunk of 64 gives 64,
  // while 0 or 1000 gives 256.
  const std::size_t limit = chunk == 0 || chunk > buffer.size() ? buffer.size() : chunk;
  std::size_t used = 0;
  auto append = [&](std::uint8_t b) {
    buffer[used++] = b;
    if (used == limit) {
      write(buffer.data(), used);
      used = 0;
    }
  };
  auto appendEscaped = [&](std::uint8_t b) {
    if (NeedsEscape(b, map)) {
      append(kPppEscape);
      append(static_cast<std::uint8_t>(b ^ kPppEscapeBit));
    } else {
      append(b);
    }
  };
  append(kPppFlag);
  std::uint16_t fcs = kFcsInitial;
  for (std::size_t i = 0; i < count; ++i) {
    fcs = Fcs16(fcs, content[i]);
    appendEscaped(content[i]);
  }
  // The complement goes out low byte first; a receiver that runs the checksum over these two bytes
  // as well then ends at kFcsGood.
  fcs = static_cast<std::uint16_t>(~fcs);
  appendEscaped(static_cast<std::uint8_t>(fcs & 0xFF));
  appendEscaped(static_cast<std::uint8_t>(fcs >> 8));
  append(kPppFlag);
  // Nothing is left when the closing flag itself filled a piece.
  if (used > 0) write(buffer.data(), used);
}

void FrameReceiver::Reset() {
  hunting_ = true;
  escaped_ = false;
  tooLong_ = false;
  length_ = 0;
  fcs_ = kFcsInitial;
}

FrameReceiver::Outcome FrameReceiver::Close() {
  Outcome outcome;
  if (tooLong_) {
    outcome = Outcome::kTooLong;
  } else if (escaped_) {
    outcome = Outcome::kAborted;
  } else if (length_ < 3) {
    outcome = Outcome::kTooShort;
  } else if (fcs_ != kFcsGood) {
    outcome = Outcome::kBadFcs;
  } else {
    outcome = Outcome::kFrame;
    // Kept apart from length_, which restarts below, so Length() still describes the finished
    // frame.
    frameLength_ = length_;
  }
  // hunting_ stays false, because the flag that closed this frame also opens the next.
  escaped_ = false;
  tooLong_ = false;
  length_ = 0;
  fcs_ = kFcsInitial;
  return outcome;
}

FrameReceiver::Outcome FrameReceiver::Push(std::uint8_t byte) {
  if (hunting_) {
    if (byte == kPppFlag) {
      hunting_ = false;
      escaped_ = tooLong_ = false;
      length_ = 0;
      fcs_ = kFcsInitial;
    }
    return Outcome::kNone;
  }
  if (byte == kPppFlag) {
    // Flags with nothing between them only separate frames.
    if (length_ == 0 && !escaped_ && !tooLong_) return Outcome::kNone;
    return Close();
  }
  if (tooLong_) return Outcome::kNone;
  if (escaped_) {
    // Unescaped only after the flag test above, so 7D 5E is stored as the data byte 7E and does
    // not end the frame.
    byte = static_cast<std::uint8_t>(byte ^ kPppEscapeBit);
    escaped_ = false;
  } else if (byte == kPppEscape) {
    escaped_ = true;
    return Outcome::kNone;
  }
  // A frame of exactly 1500 bytes is kept; byte 1501 marks it too long, and the rest is skipped up
  // to the next flag.
  if (length_ == kMaxFrame) {
    tooLong_ = true;
    return Outcome::kNone;
  }
  frame_[length_++] = byte;
  fcs_ = Fcs16(fcs_, byte);
  return Outcome::kNone;
}

}  // namespace tovrel
