/*
 * Runs a stop-and-wait exchange with a boot loader: a command becomes a little-endian payload, is
 * framed and repeated until acknowledged, and the reply is then decoded into buffer_. The next
 * reply overwrites buffer_, so callers use its bytes before they receive again. The parser state
 * and the request to settle the line outlive a single call. Bulk writes set an address once and
 * then send data frames that carry none, so their order matters.
 */
#include "serial/BootLoader.h"

#include <algorithm>
#include <vector>

#include "image/CRC.h"

namespace tovrel {
namespace {

// Bytes of the image header that the CRC and length record leaves out.
constexpr std::uint32_t kImageHeaderBytes = 12;

// Lowest byte first: 0x08001000 goes out as 00 10 00 08.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// 'S' needs no escape, because a start byte has meaning only outside a frame.
bool NeedsEscape(std::uint8_t b) { return b == BootLoader::kFrameEnd || b == BootLoader::kEscape; }

void PutEscaped(std::vector<std::uint8_t>& frame, std::uint8_t b) {
  if (NeedsEscape(b)) frame.push_back(BootLoader::kEscape);
  frame.push_back(b);
}

}  // namespace

bool BootLoader::SendFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t length) {
  if (length > kMaxPayload) return false;
  std::vector<std::uint8_t> frame;
  // The worst case has every payload byte and the checksum escaped: 'S', type, 2 * length, 2 for
  // the checksum and 'E'.
  frame.reserve(2 * length + 5);
  frame.push_back(kFrameStart);
  // The type is not escaped, even for the erase ('E') and execute ('X') commands: its place right
  // after 'S' identifies it.
  frame.push_back(type);
  std::uint8_t sum = type;
  for (std::size_t i = 0; i < length; ++i) {
    PutEscaped(frame, payload[i]);
    sum = static_cast<std::uint8_t>(sum + payload[i]);
  }
  // The sum covers the plain bytes, not the escapes. For 'I' without payload it is 0x49, so the
  // checksum is 0xB7 and the frame is 53 49 B7 45. A sum of 0 gives 0x100, which the cast turns
  // into 0.
  PutEscaped(frame, static_cast<std::uint8_t>(0x100 - sum));
  frame.push_back(kFrameEnd);

  if (settle_) {
    // The last exchange saw more than one refusal: one of them may have answered a piece of a
    // frame that the line broke in two, and the loader then takes a later copy of that frame
    // as a repeat and answers it again. Those answers come one turn of the line later; what
    // comes before the line falls silent is not for this frame.
    settle_ = false;
    std::uint8_t b;
    // Ends at the first read that brings nothing, or after kSettleBytes on a line that never falls
    // silent.
    for (std::size_t n = 0; n < kSettleBytes && port_.ReadByte(b); ++n) {
    }
    // A broken port also ends the loop above, and must not pass for a silent line.
    if (port_.Failed()) return false;
  }
  int refusals = 0;
  for (int send = 0; send < kSendAttempts; ++send) {
    // Nothing the loader sent before this frame answers it: what is waiting is stale (a
    // reply repeated after our acknowledgement went astray, the answer to a frame that it
    // took twice, a second refusal of a frame broken in two).
    port_.DiscardInput();
    // The result is not tested here: after a failed write the next read returns at once and
    // Failed() ends the send, while a short write is left to the acknowledgement reads.
    port_.Write(frame.data(), frame.size());
    // Only an unframed byte acknowledges; one between a stale reply's 'S' and 'E' is data.
    bool inFrame = false;
    bool escaped = false;
    // On a silent line one send costs 5 reads of 210 ms, about a second, so six sends give up
    // after some 6.3 s.
    for (int read = 0; read < kAckReads; ++read) {
      std::uint8_t b;
      if (port_.ReadByte(b)) {
        if (inFrame) {
          // An escaped 'E' is data and must not end the skipping, or the rest of the stale reply
          // could pass for an acknowledgement.
          if (escaped) {
            escaped = false;
          } else if (b == kEscape) {
            escaped = true;
          } else if (b == kFrameEnd) {
            inFrame = false;
          }
          continue;
        }
        if (b == kFrameStart) {
          inFrame = true;
          continue;
        }
        if (b == kAck) {
          // The count runs over all sends of this frame: one refusal is let pass, two or more make
          // the next SendFrame settle the line.
          settle_ = refusals > 1;
          return true;
        }
        // A refusal is the loader's last word on this send: it now waits for the repeat.
        if (b == kNak) {
          ++refusals;
          break;
        }
      }
      if (port_.Failed()) return false;
    }
  }
  return false;
}

bool BootLoader::ReceiveFrame(std::uint8_t& type, std::size_t& length) {
  int silent = 0;
  int noise = 0;
  int offers = 0;
  // Three separate limits are needed because any byte resets `silent`: a babbling line is stopped
  // by `noise`, which also counts the bytes of frames, and a restarted loader by `offers`.
  while (silent < kReceiveSilentReads && noise < kReceiveNoiseBytes &&
         offers < kReceiveResetOffers) {
    std::uint8_t b;
    if (!port_.ReadByte(b)) {
      if (port_.Failed()) return false;
      ++silent;
      continue;
    }
    silent = 0;
    ++noise;
    switch (state_) {
      case RxState::kIdle:
        // Counted only between frames, since an 'A' inside a frame is ordinary data; any other
        // byte here starts the count again.
        offers = b == kSyncOffer ? offers + 1 : 0;
        if (b == kFrameStart) {
          count_ = 0;
          sum_ = 0;
          state_ = RxState::kType;
        }
        continue;
      case RxState::kType:
        replyType_ = b;
        sum_ = b;
        state_ = RxState::kData;
        continue;
      case RxState::kData:
        if (b == kFrameEnd) {
          state_ = RxState::kIdle;
          // The sum includes the received checksum, so a good frame comes to 0 modulo 256.
          if (sum_ == 0) {
            // Vouches for the checksum alone; callers judge type and length after the frame has
            // been acknowledged.
            port_.WriteByte(kAck);
            // buffer_ holds the checksum behind the payload. The test keeps a frame with type 0
            // and no further byte, whose sum is also 0, from wrapping the count.
            if (count_ > 0) --count_;  // the checksum
            type = replyType_;
            length = count_;
            return true;
          }
          // The state is idle again, so the loop waits for the repeat, whose 'S' clears the count
          // and the sum.
          port_.WriteByte(kNak);
          continue;
        }
        if (b == kEscape) {
          state_ = RxState::kEscaped;
          continue;
        }
        break;
      case RxState::kEscaped:
        // Whatever follows the escape is stored as data below, also an 'E' or 'X'.
        state_ = RxState::kData;
        break;
    }
    // A byte of the payload or the checksum.
    buffer_[count_++] = b;
    sum_ = static_cast<std::uint8_t>(sum_ + b);
    // A full payload and its checksum make 257 bytes and pass. The 258th still fits the buffer but
    // ends the frame, so the index never runs past the array. No answer is sent for it.
    if (count_ > buffer_.size() - 1) state_ = RxState::kIdle;  // too long: abandoned
  }
  return false;
}

bool BootLoader::Sync(int timeoutMs, const std::atomic<bool>* cancel) {
  SerialClock& clock = port_.Clock();
  const std::uint64_t start = clock.NowMs();
  // An old 'A', which is also the acknowledgement byte, would otherwise be taken for an offer.
  port_.PurgeInput();
  for (;;) {
    if (cancel && cancel->load()) return false;
    // Tested between reads, so the wait can overrun by about one read time-out; a `timeoutMs` of 0
    // fails before the first read.
    if (timeoutMs != -1 && clock.NowMs() - start >= static_cast<std::uint64_t>(timeoutMs)) {
      return false;
    }
    std::uint8_t b;
    if (port_.ReadByte(b)) {
      if (b == kSyncOffer) return port_.WriteByte(kSyncAnswer);
    } else if (port_.Failed()) {
      return false;
    }
  }
}

bool BootLoader::Command(std::uint8_t type, const std::uint8_t* payload, std::size_t length,
                         std::uint8_t replyType, bool withStatus) {
  if (!SendFrame(type, payload, length)) return false;
  std::uint8_t got;
  std::size_t replyLength;
  if (!ReceiveFrame(got, replyLength)) return false;
  // A reply of another type ends the command; it is neither skipped nor is the command sent again.
  if (got != replyType) return false;
  // The length is tested first because buffer_[0] may be left over from an earlier reply when this
  // one is empty.
  return !withStatus || (replyLength > 0 && buffer_[0] != 0);
}

bool BootLoader::Identify(BootLoaderIdentity& identity) {
  if (!SendFrame(bootcmd::kIdentify, nullptr, 0)) return false;
  std::uint8_t got;
  std::size_t n;
  if (!ReceiveFrame(got, n)) return false;
  // Bytes beyond a short reply read as 0 instead of showing an earlier reply. The bytes 2C 01 02
  // 03 give build 300, minor 2, major 3.
  auto at = [&](std::size_t i) -> unsigned { return i < n ? buffer_[i] : 0u; };
  identity.build = at(0) | (at(1) << 8);
  identity.minor = at(2);
  identity.major = at(3);
  identity.product.clear();
  for (std::size_t i = 4; i < n && buffer_[i] != 0 && identity.product.size() < 31; ++i) {
    identity.product.push_back(static_cast<char>(buffer_[i]));
  }
  return got == 'i';
}

bool BootLoader::ReadHardwareIdentity(HardwareIdentity& identity) {
  if (!SendFrame(bootcmd::kHardwareIdentity, nullptr, 0)) return false;
  std::uint8_t got;
  std::size_t n;
  if (!ReceiveFrame(got, n)) return false;
  // A longer reply is accepted and its extra bytes ignored; on failure `identity` stays untouched.
  if (got != 'h' || n < identity.size()) return false;
  std::copy_n(buffer_.begin(), identity.size(), identity.begin());
  return true;
}

bool BootLoader::EraseFlash(std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  PutU32(p, length);
  return Command(bootcmd::kEraseFlash, p.data(), p.size(), 'e');
}

bool BootLoader::SetFlashAddress(std::uint32_t address) {
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  return Command(bootcmd::kFlashAddress, p.data(), p.size(), 'p');
}

bool BootLoader::SendFlashData(const std::uint8_t* data, std::size_t length) {
  return Command(bootcmd::kFlashData, data, length, 'f');
}

bool BootLoader::SetRamAddress(std::uint32_t address) {
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  return Command(bootcmd::kRamAddress, p.data(), p.size(), 'w');
}

bool BootLoader::SendRamData(const std::uint8_t* data, std::size_t length) {
  return Command(bootcmd::kRamData, data, length, 'd');
}

bool BootLoader::WriteFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                            const BootProgress& progress) {
  bool addressed = false;
  // Repeats the whole command, on top of the frame repeats within SendFrame; a data command that
  // fails below ends the write at once.
  for (int i = 0; i < kFlashAddressAttempts && !addressed; ++i)
    addressed = SetFlashAddress(address);
  if (!addressed) return false;
  std::uint32_t sent = 0;
  while (sent < length) {
    std::uint32_t block =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(kMaxPayload), length - sent);
    // A copy, to have room for the padding. Only the last block can be odd, as full ones have 256
    // bytes, so it has at most 255 and the added byte fits.
    std::array<std::uint8_t, kMaxPayload> frame;
    std::copy_n(data + sent, block, frame.begin());
    std::size_t frameLength = block;
    if (block % 2 != 0) frame[frameLength++] = 0xFF;  // flash is written in 16-bit words
    if (progress) {
      // 64-bit, since the product would overflow 32 bits beyond about 42 MB. A length of 600
      // reports 42, 85 and 100. With length 0 the loop never runs, so nothing divides by zero.
      progress(static_cast<unsigned>((std::uint64_t{sent} + block) * 100 / length));
    }
    if (!SendFlashData(frame.data(), frameLength)) return false;
    // Counts image bytes only, without the padding.
    sent += block;
  }
  return true;
}

bool BootLoader::UploadToRam(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                             const BootProgress& progress) {
  if (!SetRamAddress(address)) return false;
  std::uint32_t sent = 0;
  while (sent < length) {
    std::uint32_t block =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(kMaxPayload), length - sent);
    // Sent straight from `data`, as RAM blocks get no padding and an odd last block goes out as it
    // is.
    if (!SendRamData(data + sent, block)) return false;
    sent += block;
    if (progress) progress(static_cast<unsigned>(std::uint64_t{sent} * 100 / length));
  }
  return true;
}

bool BootLoader::ReadMemory(std::uint32_t address, std::uint32_t count, std::uint8_t* destination) {
  std::uint32_t done = 0;
  while (done < count) {
    std::uint32_t chunk = std::min(kReadChunk, count - done);
    std::vector<std::uint8_t> p;
    PutU32(p, address + done);
    // The count travels as one less: 300 bytes are asked for as 128, 128 and 44, sent as 127, 127
    // and 43. The loop condition keeps `chunk` above 0.
    p.push_back(static_cast<std::uint8_t>(chunk - 1));
    if (!SendFrame(bootcmd::kReadMemory, p.data(), p.size())) return false;
    std::uint8_t got;
    std::size_t n;
    if (!ReceiveFrame(got, n)) return false;
    // A short reply would leave stale bytes in the destination.
    if (n < chunk) return false;
    std::copy_n(buffer_.begin(), chunk, destination + done);
    done += chunk;
  }
  return true;
}

bool BootLoader::Execute(std::uint32_t address) {
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  return Command(bootcmd::kExecute, p.data(), p.size(), 'x');
}

bool BootLoader::SetBaudRate(std::uint8_t rateIndex) {
  return Command(bootcmd::kLineRate, &rateIndex, 1, 'b');
}

// The null payload is never read at length 0. Success still needs a 't' reply with a non-zero
// status.
bool BootLoader::Reset() { return Command(bootcmd::kReset, nullptr, 0, 't'); }

bool BootLoader::VerifyCRC(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  PutU32(p, length);
  // Computed over the PC's copy; the verdict is the status byte of the loader's 'v' reply.
  PutU32(p, ComputeCRC32(data, length));
  return Command(bootcmd::kVerify, p.data(), p.size(), 'v');
}

bool BootLoader::WriteCRCAndLength(std::uint32_t address, const std::uint8_t* data,
                                   std::uint32_t length) {
  // Keeps the subtraction below from wrapping: 11 would give a body of 0xFFFFFFFF bytes. Exactly
  // 12 passes, with an empty body.
  if (length < kImageHeaderBytes) return false;
  std::uint32_t body = length - kImageHeaderBytes;
  std::vector<std::uint8_t> p;
  PutU32(p, address);
  // Here the CRC comes before the length, the reverse of VerifyCRC.
  PutU32(p, ComputeCRC32(data + kImageHeaderBytes, body));
  PutU32(p, body);
  return Command(bootcmd::kCrcAndLength, p.data(), p.size(), 'z');
}

}  // namespace tovrel
