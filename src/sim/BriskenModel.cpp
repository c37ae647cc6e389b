/*
 * Simulates a module's serial loader: it announces itself, takes length-prefixed frames from the
 * PC and applies their commands to an in-memory image of RAM and flash. Start makes it active;
 * after that Receive passes bytes to Feed, which checks a frame, acknowledges it and hands the
 * payload to Execute. Data and Anchor do the larger commands, and answers leave through SendReply,
 * which keeps a copy that Poll resends until the PC responds. Writing firmware follows an order
 * held in shared flags: load RAM, EXECUTE, SECURITY, then ERASE, PROGRAM_DATA and PROG_ANCHOR.
 * Time comes only from the caller's nowMs.
 */
#include "sim/BriskenModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tovrel::sim {
namespace {

using Frame = BriskenFrameBytes;
using Cmd = BriskenCommandLayout;
using Map = BriskenMemoryMap;

constexpr std::uint16_t kLoaderVersion = 0x0100;

// Segments count in units of 16 bytes, so 1234:0010 becomes 0x12340 + 0x10 = 0x12350, and several
// pairs can name the same byte. The sum is not wrapped: ffff:ffff gives 0x10ffef, so callers must
// check the result against the memory's bounds before using it.
std::uint32_t Linear(std::uint32_t segment, std::uint32_t offset) { return segment * 16 + offset; }

std::string SegOff(std::uint32_t segment, std::uint32_t offset) {
  return fmt::format("{:04x}:{:04x}", segment, offset);
}

// The codes are not in order of speed. 0 stands for an unknown code, which the BAUD command tests
// for, so no real entry may return it.
unsigned RateOfCode(std::uint8_t code) {
  switch (code) {
    case 0:
      return 38400;
    case 1:
      return 9600;
    case 2:
      return 19200;
    case 3:
      return 115200;
    default:
      return 0;
  }
}

}  // namespace

// Negated 16-bit sum, so that the sum of the bytes plus the checksum is 0 modulo 65536. The single
// byte 0x4b gives 0xffb5; an empty range gives 0.
std::uint16_t BriskenChecksum(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  return static_cast<std::uint16_t>(-sum);
}

// The five extra bytes are the start byte, two of length and two of checksum; the checksum covers
// the payload alone. The payload {'b', 0} sums to 0x62 and so ends in the checksum 0xff9e. Nothing
// is escaped: the receiver must count bytes by the length, since the payload may contain the start
// byte.
std::vector<std::uint8_t> EncodeBriskenFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 5);
  out.push_back(Frame::kStx);
  PutBe(out, static_cast<std::uint32_t>(payload.size()), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  PutBe(out, BriskenChecksum(payload.data(), payload.size()), 2);
  return out;
}

BriskenModel::BriskenModel(BriskenConfig config, SimLog log)
    : config_(config),
      log_(std::move(log)),
      memory_(Map::kSize, 0x00),
      ramWritten_(Map::kFlashStart, false) {
  // Flash starts out erased. Erased has to be 0xFF because programming can only clear bits.
  std::fill(memory_.begin() + Map::kFlashStart, memory_.end(), std::uint8_t{0xFF});
}

void BriskenModel::Log(const std::string& line) const {
  if (log_) log_("module loader: " + line);
}

void BriskenModel::Verbose(const std::string& line) const {
  if (config_.verbose) Log(line);
}

// Clears RAM and every trace of the previous session, but keeps the flash contents, the counters
// and the violations. A data run still open is discarded without its log line, unlike in Stop.
void BriskenModel::Start(std::uint64_t nowMs) {
  std::fill(memory_.begin(), memory_.begin() + Map::kFlashStart, std::uint8_t{0x00});
  active_ = true;
  announcing_ = true;
  // Due at once, so a Poll at this same time already sends the first announcement.
  nextAnnounceMs_ = nowMs;
  lastActivityMs_ = nowMs;
  parse_ = ParseState::kIdle;
  reply_ = Reply{};
  action_ = Action::kNone;
  run_ = DataRun{};
  ramLoaded_.reset();
  // Must be cleared together with RAM, or loading the same addresses again would be refused as an
  // overlap.
  ramWritten_.assign(Map::kFlashStart, false);
  lastSendData_.clear();
  running_ = false;
  unlocked_ = false;
  erased_.reset();
  Log("announcing itself");
}

// Logs the open data run before going quiet. A pending action is left in place, so TakeAction
// still returns it afterwards.
void BriskenModel::Stop() {
  EndDataRun();
  active_ = false;
  announcing_ = false;
  reply_ = Reply{};
  parse_ = ParseState::kIdle;
}

void BriskenModel::NoteLineActivity(std::uint64_t nowMs) {
  // Never moves backwards: a later time already noted by the owner wins over an earlier one.
  lastActivityMs_ = std::max(lastActivityMs_, nowMs);
}

// Reading clears the action, so each one is reported once.
BriskenModel::Action BriskenModel::TakeAction() { return std::exchange(action_, Action::kNone); }

std::vector<std::uint8_t> BriskenModel::FlashImage() const {
  return {memory_.begin() + Map::kFlashStart, memory_.end()};
}

// Mirrors the conditions in Poll and must change with them, or the caller would wake too late or
// for nothing. While a frame is coming in, only its abandon time counts, because Poll holds back
// the other timers until then.
std::optional<std::uint64_t> BriskenModel::NextDeadlineMs() const {
  if (!active_) return std::nullopt;
  if (parse_ != ParseState::kIdle) return lastByteMs_ + kFrameAbandonMs;
  std::optional<std::uint64_t> next;
  if (announcing_) next = nextAnnounceMs_;
  if (reply_.awaiting) {
    const std::uint64_t resend = lastActivityMs_ + kReplyResendMs;
    next = next ? std::min(*next, resend) : resend;
  }
  return next;
}

void BriskenModel::Poll(std::uint64_t nowMs, LineOutput& out) {
  if (!active_) return;
  if (parse_ != ParseState::kIdle && nowMs >= lastByteMs_ + kFrameAbandonMs) {
    // Back to idle, so the timers below can run in this same call.
    parse_ = ParseState::kIdle;
    ++counters_.badFrames;
    Verbose("line: a frame broke off; dropped");
  }
  if (parse_ != ParseState::kIdle) return;
  if (announcing_ && nowMs >= nextAnnounceMs_) {
    out.push_back(Frame::kAnnounce);
    // Counted from now and not from the missed deadline, so a late Poll sends one announcement
    // instead of a burst.
    nextAnnounceMs_ = nowMs + kAnnounceIntervalMs;
  }
  if (reply_.awaiting && nowMs >= lastActivityMs_ + kReplyResendMs) {
    // The first sending is not counted, so a reply goes out at most kMaxResends + 1 times.
    // Clearing awaiting also removes its deadline from NextDeadlineMs.
    if (reply_.resends >= kMaxResends) {
      Verbose("line: the PC did not acknowledge our reply; given up");
      reply_.awaiting = false;
      return;
    }
    ++reply_.resends;
    ++counters_.repliesResent;
    // The ACK is repeated too, so the PC sees the same sequence as the first time:
    // acknowledgement, then reply frame.
    out.push_back(Frame::kAck);
    out.insert(out.end(), reply_.bytes.begin(), reply_.bytes.end());
    lastActivityMs_ = nowMs;
  }
}

void BriskenModel::Receive(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out) {
  NoteLineActivity(nowMs);
  if (!active_) return;
  // Between frames only the start byte and, while a reply is waiting, an ACK have a meaning; other
  // bytes are dropped. Inside a frame each byte goes to Feed, even one equal to the start byte or
  // ACK.
  if (parse_ == ParseState::kIdle && byte != Frame::kStx) {
    if (reply_.awaiting && byte == Frame::kAck) reply_.awaiting = false;
    return;
  }
  Feed(byte, nowMs, out);
}

void BriskenModel::Feed(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out) {
  lastByteMs_ = nowMs;
  switch (parse_) {
    case ParseState::kIdle:
      // A new frame from the PC means that our reply arrived.
      reply_.awaiting = false;
      parse_ = ParseState::kLengthHigh;
      return;
    case ParseState::kLengthHigh:
      // The length comes high byte first: 0x01 then 0x04 makes 0x104, or 260 bytes.
      frameLength_ = std::size_t{byte} << 8;
      parse_ = ParseState::kLengthLow;
      return;
    case ParseState::kLengthLow:
      frameLength_ |= byte;
      // An empty payload must be refused here: the payload state stores a byte before comparing
      // sizes, so it would never match 0, and Execute reads p[0] unchecked. The rest of a dropped
      // frame is then read as idle bytes.
      if (frameLength_ == 0 || frameLength_ > Frame::kMaxPayload) {
        parse_ = ParseState::kIdle;
        ++counters_.badFrames;
        Verbose(fmt::format("line: a frame of {} bytes; dropped", frameLength_));
        return;
      }
      framePayload_.clear();
      parse_ = ParseState::kPayload;
      return;
    case ParseState::kPayload:
      framePayload_.push_back(byte);
      if (framePayload_.size() == frameLength_) parse_ = ParseState::kSumHigh;
      return;
    case ParseState::kSumHigh:
      frameSum_ = static_cast<std::uint16_t>(byte << 8);
      parse_ = ParseState::kSumLow;
      return;
    case ParseState::kSumLow:
      frameSum_ = static_cast<std::uint16_t>(frameSum_ | byte);
      // Idle before the checksum is judged, so both outcomes leave the parser ready for the next
      // frame.
      parse_ = ParseState::kIdle;
      if (frameSum_ != BriskenChecksum(framePayload_.data(), framePayload_.size())) {
        ++counters_.badFrames;
        // Nothing is sent, not even a refusal, and the announcement goes on; it is up to the PC to
        // send the frame again.
        Verbose("line: bad checksum; not acknowledged");
        return;
      }
      // The ACK and the hook come before Execute, so the owner can put the acknowledgement on the
      // line before a long command runs.
      out.push_back(Frame::kAck);
      if (acknowledged_) acknowledged_(out);
      if (announcing_) {
        announcing_ = false;
        Verbose("line: the PC is here; announcement ends");
      }
      Execute(framePayload_, nowMs, out);
      return;
  }
}

// Replaces any earlier reply, so at most one waits for an ACK, and its resend count starts at 0.
// The leading ACK is not part of the stored bytes, since Feed has already sent it.
void BriskenModel::SendReply(std::vector<std::uint8_t> payload, std::uint64_t nowMs,
                             LineOutput& out) {
  reply_ = Reply{};
  reply_.awaiting = true;
  reply_.bytes = EncodeBriskenFrame(payload);
  out.insert(out.end(), reply_.bytes.begin(), reply_.bytes.end());
  lastActivityMs_ = std::max(lastActivityMs_, nowMs);
}

// The letter is the type of the reply, sent with status 1. 0 means that the command has no reply
// frame, so the PC gets only the ACK that Feed sent.
void BriskenModel::Refuse(std::uint8_t letter, const std::string& why, std::uint64_t nowMs,
                          LineOutput& out) {
  ++violations_;
  lastViolation_ = why;
  Log("protocol violation: " + why);
  if (letter != 0) SendReply({letter, 1}, nowMs, out);
}

void BriskenModel::EndDataRun() {
  if (run_.kind == 0) return;
  Log(fmt::format("{}: {} bytes at 0x{:05x} in {} frames",
                  run_.kind == 'A' ? "SEND_DATA" : "PROGRAM_DATA", run_.bytes, run_.start,
                  run_.frames));
  run_ = DataRun{};
}

// Needs a payload of at least one byte, which Feed guarantees. Each case checks the exact size
// before it reads fields, because the helpers below do no bounds checks.
void BriskenModel::Execute(const std::vector<std::uint8_t>& p, std::uint64_t nowMs,
                           LineOutput& out) {
  const std::uint8_t command = p[0];
  // Data commands are left out because Data itself decides whether a run continues.
  if (command != 'A' && command != 'F') EndDataRun();
  // The same SEND_DATA again is the PC repeating a piece whose ACK it missed.
  const bool repeated = command == 'A' && p == lastSendData_;
  // Any other command in between ends the chance of a repeat. The branch below stores the payload
  // again, so a third copy is recognised as well.
  lastSendData_.clear();
  if (repeated) {
    Verbose("line: the same SEND_DATA again (our ACK was lost); served again");
    lastSendData_ = p;
    return SendReply({'a', 0}, nowMs, out);
  }
  const std::size_t size = p.size();
  const auto be = [&](std::size_t at, int bytes) { return GetBe(p.data() + at, bytes); };
  const auto wrongSize = [&](const char* name, std::uint8_t letter) {
    Refuse(letter, fmt::format("{} with a payload of {} bytes", name, size), nowMs, out);
  };
  const auto tagMatches = [&](std::size_t at) {
    return std::equal(config_.areaTag.begin(), config_.areaTag.end(), p.begin() + at);
  };

  switch (command) {
    // This is an ACK as the payload of a frame, answered with a frame; the bare ACK byte is
    // handled in Receive.
    case Frame::kAck:
      if (size != 1) return wrongSize("ACK", 0);
      Log("ACK");
      return SendReply({Frame::kAck}, nowMs, out);

    case 'L': {
      if (size != Cmd::kBaudSize) return wrongSize("BAUD", 0);
      const std::uint8_t code = p[Cmd::kBaudCode];
      if (RateOfCode(code) == 0) {
        return Refuse(0, fmt::format("BAUD with the unknown rate code {}", code), nowMs, out);
      }
      Log(fmt::format("BAUD: rate code {} ({} bit/s)", code, RateOfCode(code)));
      return;
    }

    case 'K': {
      if (size != 1) return wrongSize("IDENTIFY", 'k');
      std::vector<std::uint8_t> reply = {'k', 0};
      PutBe(reply, kLoaderVersion, 2);
      PutLe(reply, config_.anchorAddress, 3);
      PutLe(reply, Map::kFlashSize, 3);
      // Pads with zeros to the fixed reply size. The version goes high byte first, but the address
      // and the flash size low byte first, as ERASE later reads the address.
      reply.resize(Cmd::kIdentifySize, 0);
      Log(fmt::format("IDENTIFY: anchor at 0x{:06x}", config_.anchorAddress));
      return SendReply(std::move(reply), nowMs, out);
    }

    case 'D': {
      if (size != Cmd::kSecuritySize) return wrongSize("SECURITY", 'd');
      const bool codeOk = std::equal(config_.accessCode.begin(), config_.accessCode.end(),
                                     p.begin() + Cmd::kSecurityCode);
      // Set by each well-formed attempt, so a failed one also takes away access granted earlier. A
      // refusal here is a normal status 1 and not counted as a violation.
      unlocked_ = codeOk && tagMatches(Cmd::kSecurityTag);
      // The code itself is never logged.
      Log(unlocked_ ? "SECURITY: access granted"
          : codeOk  ? "SECURITY: refused (wrong area tag)"
                    : "SECURITY: refused (wrong access code)");
      return SendReply({'d', static_cast<std::uint8_t>(unlocked_ ? 0 : 1)}, nowMs, out);
    }

    case 'C': {
      if (size != Cmd::kExecuteSize) return wrongSize("EXECUTE", 0);
      const std::uint32_t cs = be(Cmd::kExecuteCs, 2);
      const std::uint32_t ip = be(Cmd::kExecuteIp, 2);
      const std::uint32_t at = Linear(cs, ip);
      // The loaded range includes its first address and excludes its second: after loading 0x1000
      // to 0x1100, 0x10ff is accepted and 0x1100 is not.
      if (!ramLoaded_ || at < ramLoaded_->first || at >= ramLoaded_->second) {
        return Refuse(0, fmt::format("EXECUTE at {}: nothing was loaded there", SegOff(cs, ip)),
                      nowMs, out);
      }
      running_ = true;
      // Access granted before EXECUTE is lost, so SECURITY must be sent again before flash can be
      // erased or programmed.
      unlocked_ = false;  // the RAM loader starts locked
      Log(fmt::format("EXECUTE at {}: the RAM loader runs", SegOff(cs, ip)));
      return;
    }

    case 'M':
      if (size != 1) return wrongSize("RESET", 0);
      Log("RESET");
      EndDataRun();
      action_ = Action::kReset;
      // Receive and Poll ignore the line from here until Start; the ACK from Feed is the only
      // answer.
      active_ = false;
      return;

    case 'A':
    case 'F':
      return Data(p, nowMs, out);

    case 'B': {
      if (size != Cmd::kVerifySize || p[1] != 0) return wrongSize("VERIFY", 'b');
      const std::uint32_t segment = be(Cmd::kVerifySegment, 2);
      const std::uint32_t offset = be(Cmd::kVerifyOffset, 2);
      const std::uint32_t length = be(Cmd::kVerifyLength, 4);
      const std::uint16_t expected = static_cast<std::uint16_t>(be(Cmd::kVerifyChecksum, 2));
      // Widened to 64 bits so that the bounds check cannot wrap: 0x10 + 0xffffffff would be 0xf in
      // 32 bits and pass.
      const std::uint64_t start = Linear(segment, offset);
      if (start + length > Map::kSize) {
        return Refuse('b',
                      fmt::format("VERIFY of {} bytes at {}: beyond the memory", length,
                                  SegOff(segment, offset)),
                      nowMs, out);
      }
      const std::uint16_t actual = BriskenChecksum(memory_.data() + start, length);
      Log(fmt::format(
          "VERIFY {} bytes at {}, checksum 0x{:04x}: {}", length, SegOff(segment, offset), expected,
          actual == expected ? "matches" : fmt::format("the memory has 0x{:04x}", actual)));
      // VERIFY works on RAM and flash alike and needs no access. A mismatch is an ordinary status
      // 1, not a violation.
      return SendReply({'b', static_cast<std::uint8_t>(actual == expected ? 0 : 1)}, nowMs, out);
    }

    case 'E': {
      if (size != Cmd::kEraseSize) return wrongSize("ERASE", 'e');
      if (!running_ || !unlocked_) {
        return Refuse('e', running_ ? "ERASE without access" : "ERASE before the RAM loader runs",
                      nowMs, out);
      }
      if (!tagMatches(Cmd::kEraseTag)) return Refuse('e', "ERASE of another area", nowMs, out);
      const std::uint32_t anchor = GetLe(p.data() + Cmd::kEraseAnchor, 3);
      if (anchor != config_.anchorAddress) {
        return Refuse('e',
                      fmt::format("ERASE with the anchor address 0x{:06x}, not 0x{:06x}", anchor,
                                  config_.anchorAddress),
                      nowMs, out);
      }
      // The raw bytes are kept because PROG_ANCHOR includes them in its checksum, and their
      // presence shows that an ERASE took place.
      Erase erase;
      std::copy_n(p.begin() + Cmd::kEraseAnchor, 3, erase.anchor.begin());
      std::copy_n(p.begin() + Cmd::kEraseParameter, 3, erase.parameter.begin());
      erased_ = erase;
      // The whole flash is erased whatever the parameter says; that is only logged and kept for
      // PROG_ANCHOR.
      std::fill(memory_.begin() + Map::kFlashStart, memory_.end(), std::uint8_t{0xFF});
      Log(fmt::format("ERASE: module flash erased (parameter {})",
                      GetLe(p.data() + Cmd::kEraseParameter, 3)));
      return SendReply({'e', 0}, nowMs, out);
    }

    case 'G':
      return Anchor(p, nowMs, out);

    default:
      return Refuse(0, fmt::format("unknown command 0x{:02x}", command), nowMs, out);
  }
}

// Serves both data commands: SEND_DATA may write only below the flash and needs no access,
// PROGRAM_DATA only flash and needs the running, unlocked RAM loader.
void BriskenModel::Data(const std::vector<std::uint8_t>& p, std::uint64_t nowMs, LineOutput& out) {
  const bool toFlash = p[0] == 'F';
  const char* name = toFlash ? "PROGRAM_DATA" : "SEND_DATA";
  const std::uint8_t letter = toFlash ? 'f' : 'a';
  if (p.size() <= Cmd::kData) {
    return Refuse(letter, fmt::format("{} without data", name), nowMs, out);
  }
  const std::uint32_t segment = GetBe(p.data() + Cmd::kDataSegment, 2);
  const std::uint32_t offset = GetBe(p.data() + Cmd::kDataOffset, 2);
  const std::size_t count = p.size() - Cmd::kData;
  const std::uint32_t start = Linear(segment, offset);
  const std::uint64_t end = std::uint64_t{start} + count;
  // The data must stay within its 64 KiB segment: at offset 0xfff0, 16 bytes just fit and 17 are
  // refused.
  if (offset + count > 0x10000) {
    return Refuse(letter,
                  fmt::format("{} at {}: {} bytes run past the segment", name,
                              SegOff(segment, offset), count),
                  nowMs, out);
  }
  if (toFlash) {
    if (!running_ || !unlocked_) {
      return Refuse(
          letter,
          fmt::format("{} {}", name, running_ ? "without access" : "before the RAM loader runs"),
          nowMs, out);
    }
    if (start < Map::kFlashStart || end > Map::kSize) {
      return Refuse(letter, fmt::format("{} at {}: not flash", name, SegOff(segment, offset)),
                    nowMs, out);
    }
    // Programming can only turn 1 bits into 0, so writing 0x3c over 0xf0 leaves 0x30. The
    // comparison below then fails, and the bits already cleared stay cleared after the refusal.
    for (std::size_t i = 0; i < count; ++i) memory_[start + i] &= p[Cmd::kData + i];
    if (!std::equal(memory_.begin() + start, memory_.begin() + static_cast<std::ptrdiff_t>(end),
                    p.begin() + Cmd::kData)) {
      return Refuse(
          letter, fmt::format("{} at {}: the flash was not erased", name, SegOff(segment, offset)),
          nowMs, out);
    }
    programmed_ = true;
  } else {
    if (end > Map::kFlashStart) {
      return Refuse(letter, fmt::format("{} at {}: not RAM", name, SegOff(segment, offset)), nowMs,
                    out);
    }
    const auto written = ramWritten_.begin() + start;
    // Looks for a byte already loaded since Start. This comes before any write, so a refused frame
    // leaves RAM and its marks as they were.
    const auto overlap = std::find(written, written + static_cast<std::ptrdiff_t>(count), true);
    if (overlap != written + static_cast<std::ptrdiff_t>(count)) {
      return Refuse(letter,
                    fmt::format("{} at {}: {} bytes over RAM already loaded at 0x{:05x}", name,
                                SegOff(segment, offset), count,
                                start + static_cast<std::uint32_t>(overlap - written)),
                    nowMs, out);
    }
    std::fill(written, written + static_cast<std::ptrdiff_t>(count), true);
    // Stored only once the frame has passed its checks, so a refused SEND_DATA sent again is
    // judged afresh.
    lastSendData_ = p;
    std::copy(p.begin() + Cmd::kData, p.end(), memory_.begin() + start);
    const std::uint32_t high = static_cast<std::uint32_t>(end);
    // One span around everything loaded, gaps included: 0x1000-0x1100 followed by 0x1200-0x1300
    // becomes 0x1000-0x1300, which is what EXECUTE checks against.
    ramLoaded_ = ramLoaded_ ? std::pair{std::min(ramLoaded_->first, start),
                                        std::max(ramLoaded_->second, high)}
                            : std::pair{start, high};
  }
  // A run goes on only with the same command at the very next address: after 0x100 bytes from
  // 0x10000, the next frame must start at 0x10100. Otherwise the old run is logged and a new one
  // begins.
  if (run_.kind != p[0] || run_.start + run_.bytes != start) {
    EndDataRun();
    run_ = DataRun{p[0], start, 0, 0};
  }
  run_.bytes += static_cast<std::uint32_t>(count);
  ++run_.frames;
  Verbose(fmt::format("{}: {} bytes at {}", name, count, SegOff(segment, offset)));
  SendReply({letter, 0}, nowMs, out);
}

// Finishes an update. The request is checked in full, first the state, then its own checksum, then
// the firmware in flash, and the anchor record is written only after all of these hold.
void BriskenModel::Anchor(const std::vector<std::uint8_t>& p, std::uint64_t nowMs,
                          LineOutput& out) {
  if (p.size() != Cmd::kAnchorSize) {
    return Refuse('g', fmt::format("PROG_ANCHOR with a payload of {} bytes", p.size()), nowMs, out);
  }
  if (!running_ || !unlocked_) {
    return Refuse(
        'g', running_ ? "PROG_ANCHOR without access" : "PROG_ANCHOR before the RAM loader runs",
        nowMs, out);
  }
  if (!erased_) return Refuse('g', "PROG_ANCHOR before ERASE", nowMs, out);
  // The anchor checksum covers the record's first 14 bytes, the erase parameter, the anchor
  // address and the area tag, as ERASE carried them.
  std::vector<std::uint8_t> covered(p.begin() + Cmd::kAnchorRecord,
                                    p.begin() + Cmd::kAnchorChecksum);
  covered.insert(covered.end(), erased_->parameter.begin(), erased_->parameter.end());
  covered.insert(covered.end(), erased_->anchor.begin(), erased_->anchor.end());
  covered.insert(covered.end(), config_.areaTag.begin(), config_.areaTag.end());
  const std::uint16_t expected = BriskenChecksum(covered.data(), covered.size());
  const std::uint16_t given = static_cast<std::uint16_t>(GetBe(p.data() + Cmd::kAnchorChecksum, 2));
  if (given != expected) {
    return Refuse(
        'g',
        fmt::format("PROG_ANCHOR with the anchor checksum 0x{:04x}, not 0x{:04x}", given, expected),
        nowMs, out);
  }
  const std::uint32_t firstSegment = GetBe(p.data() + Cmd::kAnchorFirstSegment, 2);
  const std::uint32_t relative = GetBe(p.data() + Cmd::kAnchorStart, 2);
  const std::uint32_t length = GetBe(p.data() + Cmd::kAnchorLength, 4);
  const std::uint16_t firmwareSum =
      static_cast<std::uint16_t>(GetBe(p.data() + Cmd::kAnchorFirmwareSum, 2));
  const std::uint32_t start = Linear(firstSegment, relative);
  if (start < Map::kFlashStart || std::uint64_t{start} + length > Map::kSize) {
    return Refuse('g',
                  fmt::format("PROG_ANCHOR for {} bytes at {}: not flash", length,
                              SegOff(firstSegment, relative)),
                  nowMs, out);
  }
  // Summed over the flash as it stands, so all PROGRAM_DATA frames must have come before. It is
  // also taken before the record is written, so the record cannot affect it.
  const std::uint16_t actual = BriskenChecksum(memory_.data() + start, length);
  if (actual != firmwareSum) {
    Log(
        fmt::format("PROG_ANCHOR refused: the firmware's checksum 0x{:04x} is not the flash's "
                    "0x{:04x}",
                    firmwareSum, actual));
    // Well formed but not matching the flash: answered with status 1, without counting a violation
    // and without writing the record.
    return SendReply({'g', 1}, nowMs, out);
  }
  const std::uint32_t at = config_.anchorAddress;
  if (at >= Map::kFlashStart && at + Cmd::kAnchorRecordSize <= Map::kSize) {
    for (std::size_t i = 0; i < Cmd::kAnchorRecordSize; ++i) {
      // Clears bits only, like PROGRAM_DATA; over erased 0xFF bytes the record lands unchanged.
      memory_[at + i] &= p[Cmd::kAnchorRecord + i];
    }
  }
  Log(fmt::format(
      "PROG_ANCHOR: firmware of {} bytes at {}, entry {}; anchor written at 0x{:06x}", length,
      SegOff(firstSegment, relative),
      SegOff(GetBe(p.data() + Cmd::kAnchorStartCs, 2), GetBe(p.data() + Cmd::kAnchorStartIp, 2)),
      at));
  SendReply({'g', 0}, nowMs, out);
}

}  // namespace tovrel::sim
