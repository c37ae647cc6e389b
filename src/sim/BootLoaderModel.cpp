/*
 * Plays the modem's side of a framed serial protocol over the simulated memories. Receive takes
 * the PC's bytes, Feed assembles them into a frame, OnFrame checks and acknowledges it, and
 * Execute carries out the command and sends one reply. That reply stays pending in `reply_` until
 * it is acknowledged, a new command arrives or the resends run out; Delivered then releases any
 * action tied to it. Poll drives what depends on time, and NextDeadlineMs tells when it is next
 * due. Once an action is released the model is stopped until Restart, and TakeAction hands the
 * action over.
 */
#include "sim/BootLoaderModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tovrel::sim {
namespace {

using Frame = BootLoaderFrameBytes;
using Cmd = BootLoaderCommandLayout;
using Applet = NvramAppletLayout;

// Indexed by the payload byte of command 'B': 0 is 1200 bit/s and 7 is 115200.
constexpr unsigned kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr std::size_t kMaxProduct = Frame::kMaxPayload - 5;  // build, minor, major, zero byte
// Bounds the list of 'W' addresses that RunNvramApplet searches.
constexpr std::size_t kMaxRamLoads = 32;

// Escapes only the two bytes that Feed treats specially inside a frame. A start byte within the
// data needs no escape, because Feed looks for it only between frames.
void PutEscaped(std::vector<std::uint8_t>& out, std::uint8_t byte) {
  if (byte == Frame::kEnd || byte == Frame::kEscape) out.push_back(Frame::kEscape);
  out.push_back(byte);
}

// Keeps log lines readable: bytes outside 0x20 to 0x7E become '.'.
std::string Printable(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  }
  return text;
}

}  // namespace

// The checksum makes type, payload and checksum add up to 0 modulo 256. Type 'e' (0x65) with
// payload 0x01 sums to 0x66, so the checksum is 0x9A. It is computed over the bytes before
// escaping and may itself need an escape.
std::vector<std::uint8_t> EncodeBootLoaderFrame(std::uint8_t type,
                                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  // Worst case: every payload byte escaped, plus start, type, an escaped checksum of two bytes and
  // the end byte.
  out.reserve(payload.size() * 2 + 5);
  out.push_back(Frame::kStart);
  out.push_back(type);
  std::uint8_t sum = type;
  for (std::uint8_t byte : payload) {
    PutEscaped(out, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  PutEscaped(out, static_cast<std::uint8_t>(-sum));
  out.push_back(Frame::kEnd);
  return out;
}

BootLoaderModel::BootLoaderModel(BootLoaderConfig config, SimLog log)
    : config_(std::move(config)), log_(std::move(log)) {
  // A longer product name is cut here, so that the identify reply fits in one frame.
  if (config_.product.size() > kMaxProduct) config_.product.resize(kMaxProduct);
  banks_ = FlashBanksFor(config_.hardwareId);
  if (banks_) {
    // Each bank word is stored low byte first at the start of its bank, so 0x1234 becomes 0x34,
    // 0x12. Without a bank table entry there is no place for the words and the flash stays erased.
    const std::uint8_t a[] = {static_cast<std::uint8_t>(config_.bankWordA),
                              static_cast<std::uint8_t>(config_.bankWordA >> 8)};
    const std::uint8_t b[] = {static_cast<std::uint8_t>(config_.bankWordB),
                              static_cast<std::uint8_t>(config_.bankWordB >> 8)};
    memory_.flash().Write(banks_->first, a, 2);
    memory_.flash().Write(banks_->second, b, 2);
  }
}

void BootLoaderModel::Log(const std::string& line) const {
  if (log_) log_(line);
}

void BootLoaderModel::Verbose(const std::string& line) const {
  if (config_.verbose) Log(line);
}

// Starts the boot loader afresh: RAM and the session state go, while flash, NVRAM and the recorded
// application stream stay. With `announce` false the loader stays silent and ignores the bytes it
// receives.
void BootLoaderModel::Restart(bool announce, std::uint64_t nowMs) {
  EndDataRun();
  memory_.ram().Clear();
  phase_ = announce ? Phase::kAnnouncing : Phase::kSilent;
  // Due at once, so the first Poll announces without waiting for an interval.
  nextAnnounceMs_ = nowMs;
  lastActivityMs_ = nowMs;
  parse_ = ParseState::kIdle;
  frameData_.clear();
  maybeRepeat_ = false;
  reply_ = Reply{};
  action_ = Action::kNone;
  lastType_ = 0;
  lastPayload_.clear();
  flash_ = Pointer{};
  ram_ = Pointer{};
  applicationOpen_ = false;
  ramLoads_.clear();
}

void BootLoaderModel::NoteLineActivity(std::uint64_t nowMs) {
  // The later time wins, so an older `nowMs` cannot bring the resend deadline forward.
  lastActivityMs_ = std::max(lastActivityMs_, nowMs);
}

BootLoaderModel::Action BootLoaderModel::TakeAction() {
  return std::exchange(action_, Action::kNone);
}

std::optional<std::uint64_t> BootLoaderModel::NextDeadlineMs() const {
  if (phase_ == Phase::kAnnouncing) return nextAnnounceMs_;
  if (phase_ != Phase::kSession) return std::nullopt;
  // An open frame comes first, because Poll resends a reply only between frames.
  if (parse_ != ParseState::kIdle) return lastByteMs_ + kFrameAbandonMs;
  if (reply_.awaiting) return lastActivityMs_ + kReplyResendMs;
  return std::nullopt;
}

void BootLoaderModel::Poll(std::uint64_t nowMs, LineOutput& out) {
  if (phase_ == Phase::kAnnouncing) {
    if (nowMs >= nextAnnounceMs_) {
      out.push_back(Frame::kAnnounce);
      // Counted from now and not from the missed deadline, so a late Poll sends one announcement
      // and not a burst.
      nextAnnounceMs_ = nowMs + kAnnounceIntervalMs;
    }
    return;
  }
  if (phase_ != Phase::kSession) return;
  // Nothing is sent for a broken-off frame. Closing it here also lets the test below resend an
  // overdue reply in the same call.
  if (parse_ != ParseState::kIdle && nowMs >= lastByteMs_ + kFrameAbandonMs) {
    parse_ = ParseState::kIdle;
    ++counters_.framesAbandoned;
    Verbose("line: a frame broke off; dropped");
  }
  if (parse_ == ParseState::kIdle && reply_.awaiting && nowMs >= lastActivityMs_ + kReplyResendMs) {
    Resend(nowMs, out);
  }
}

void BootLoaderModel::Receive(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out) {
  NoteLineActivity(nowMs);
  switch (phase_) {
    case Phase::kSilent:
    case Phase::kStopped:
      return;
    case Phase::kAnnouncing:
      if (byte == Frame::kAnswer) {
        phase_ = Phase::kSession;
        Log("the PC answered the announcement: boot loader session");
      } else if (byte == Frame::kStart) {
        // The PC's answer was lost on the line, but it has begun to send commands.
        phase_ = Phase::kSession;
        Log("a frame began without the PC's answer: boot loader session");
        // The start byte belongs to the frame, so Feed must see it too.
        Feed(byte, nowMs, out);
      }
      return;
    case Phase::kSession:
      break;
  }
  // Single-byte answers count only between frames while a reply is pending; inside a frame the
  // same values are data. A start byte goes on to Feed, because a new command may come in place of
  // the acknowledgement.
  if (reply_.awaiting && parse_ == ParseState::kIdle && byte != Frame::kStart) {
    if (byte == Frame::kAck) {
      Delivered();
    } else if (byte == Frame::kNak) {
      Verbose("line: the PC refused our reply");
      Resend(nowMs, out);
    } else {
      // The stray byte may be a damaged acknowledgement. The next frame is then run as a new
      // command even if it equals the last one, as two data frames in a row may.
      reply_.heard = true;
    }
    return;
  }
  Feed(byte, nowMs, out);
}

// Parses one byte at a time: idle, type, then data, with a detour for an escaped byte. Bytes
// between frames are dropped until a start byte. Each byte restarts the time after which Poll
// abandons the frame.
void BootLoaderModel::Feed(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out) {
  lastByteMs_ = nowMs;
  switch (parse_) {
    case ParseState::kIdle:
      if (byte == Frame::kStart) {
        parse_ = ParseState::kType;
        frameData_.clear();
        // Without a byte from the PC since our reply, a new frame can only be the command
        // again: the PC never saw our 'A'.
        maybeRepeat_ = reply_.awaiting && !reply_.heard;
      }
      return;
    // The type is taken as it stands, without escape handling, just as EncodeBootLoaderFrame
    // writes it.
    case ParseState::kType:
      frameType_ = byte;
      frameSum_ = byte;
      parse_ = ParseState::kData;
      return;
    case ParseState::kData:
      if (byte == Frame::kEnd) {
        parse_ = ParseState::kIdle;
        OnFrame(nowMs, out);
        return;
      }
      if (byte == Frame::kEscape) {
        parse_ = ParseState::kEscaped;
        return;
      }
      break;
    // The byte after an escape is data whatever its value, so it skips the end and escape tests.
    case ParseState::kEscaped:
      parse_ = ParseState::kData;
      break;
  }
  frameData_.push_back(byte);
  frameSum_ = static_cast<std::uint8_t>(frameSum_ + byte);
  // The extra one is the checksum, which sits in `frameData_` until OnFrame removes it.
  if (frameData_.size() > Frame::kMaxPayload + 1) {
    parse_ = ParseState::kIdle;
    ++counters_.framesAbandoned;
    Verbose("line: an oversized frame; dropped without acknowledgement");
  }
}

void BootLoaderModel::OnFrame(std::uint64_t nowMs, LineOutput& out) {
  // The sum includes the checksum byte, so an intact frame gives 0. A frame too short to hold a
  // checksum is refused too. A pending reply is left as it was.
  if (frameData_.empty() || frameSum_ != 0) {
    out.push_back(Frame::kNak);
    ++counters_.naksSent;
    Verbose(fmt::format("line: bad checksum in a '{}' frame of {} bytes; sent N",
                        Printable(&frameType_, 1), frameData_.size()));
    return;
  }
  frameData_.pop_back();  // the checksum
  // Goes out before the command runs, so that the acknowledgement precedes the reply on the line.
  out.push_back(Frame::kAck);
  // Called with the acknowledgement already in `out` and before any reply bytes are added.
  if (acknowledged_) acknowledged_(out);
  if (reply_.awaiting) {
    // A repeat gets the stored reply and is not run again. Running an 'F' twice would program the
    // same data a second time, at the address after the first copy.
    if (maybeRepeat_ && frameType_ == lastType_ && frameData_ == lastPayload_) {
      ++counters_.repeatsAnswered;
      Verbose("line: the same command again (our A was lost); answered again");
      out.insert(out.end(), reply_.bytes.begin(), reply_.bytes.end());
      reply_.heard = false;
      return;
    }
    // A new command shows that the PC is done with the last reply, even if its acknowledgement was
    // lost.
    Delivered();
    if (action_ != Action::kNone) return;  // the loader has handed over; the frame is lost
  }
  // Kept for the repeat test above. Saved before Execute, so a refused command is recognised when
  // it is repeated as well.
  lastType_ = frameType_;
  lastPayload_ = frameData_;
  Execute(frameType_, frameData_, nowMs, out);
}

// Replaces the pending reply and starts a fresh resend count. `action` is held with the reply and
// takes effect only in Delivered, so the PC can still receive the answer to a reset or an execute.
void BootLoaderModel::SendReply(std::uint8_t type, std::vector<std::uint8_t> payload,
                                std::uint64_t nowMs, LineOutput& out, Action action) {
  reply_ = Reply{};
  reply_.awaiting = true;
  reply_.bytes = EncodeBootLoaderFrame(type, payload);
  reply_.action = action;
  out.insert(out.end(), reply_.bytes.begin(), reply_.bytes.end());
  lastActivityMs_ = std::max(lastActivityMs_, nowMs);
}

void BootLoaderModel::SendStatus(std::uint8_t type, bool ok, std::uint64_t nowMs, LineOutput& out) {
  SendReply(type, {static_cast<std::uint8_t>(ok ? 1 : 0)}, nowMs, out);
}

void BootLoaderModel::Resend(std::uint64_t nowMs, LineOutput& out) {
  // Giving up counts as delivery, so a pending reset or relay start still goes ahead when the PC
  // stays quiet.
  if (reply_.resends >= kMaxResends) {
    Verbose("line: the PC did not acknowledge our reply; given up");
    Delivered();
    return;
  }
  ++reply_.resends;
  ++counters_.repliesResent;
  // Repeat detection starts over from this copy of the reply.
  reply_.heard = false;
  out.insert(out.end(), reply_.bytes.begin(), reply_.bytes.end());
  lastActivityMs_ = std::max(lastActivityMs_, nowMs);
}

void BootLoaderModel::Delivered() {
  reply_.awaiting = false;
  if (reply_.action != Action::kNone) {
    // Moved out of the reply so that it cannot be released twice; it waits in `action_` for
    // TakeAction.
    action_ = std::exchange(reply_.action, Action::kNone);
    EndDataRun();
    phase_ = Phase::kStopped;
  }
}

// Records the violation and answers in a form that fits the command. A refused read gets an empty
// 'r', since a status byte would look like one byte of memory. The other letters listed get their
// lower-case form with status 0: 'E' (0x45) becomes 'e' (0x65).
void BootLoaderModel::Refuse(std::uint8_t type, const std::string& why, std::uint64_t nowMs,
                             LineOutput& out) {
  ++violations_;
  lastViolation_ = why;
  Log("protocol violation: " + why);
  switch (type) {
    case 'R':
      SendReply('r', {}, nowMs, out);
      break;
    case 'E':
    case 'P':
    case 'F':
    case 'W':
    case 'D':
    case 'X':
    case 'B':
    case 'T':
    case 'V':
    case 'Z':
      SendStatus(static_cast<std::uint8_t>(type + ('a' - 'A')), false, nowMs, out);
      break;
    default:  // identify, hardware identity and unknown letters: no success type
      SendStatus('?', false, nowMs, out);
      break;
  }
}

// Writes one log line for a whole run of adjacent data frames. Kind 0 means that no run is open,
// so an extra call does nothing.
void BootLoaderModel::EndDataRun() {
  if (run_.kind == 0) return;
  Log(fmt::format("{} data: {} bytes at 0x{:08x} in {} frames", run_.kind == 'F' ? "flash" : "RAM",
                  run_.bytes, run_.start, run_.frames));
  run_ = DataRun{};
}

// True only for the exact start of a bank, and false throughout when the hardware identity has no
// bank table entry.
bool BootLoaderModel::IsBankAddress(std::uint32_t address) const {
  return banks_ && (address == banks_->first || address == banks_->second);
}

// Bank B is taken to be as long as bank A. Banks at 0x01020000 and 0x01090000 are thus 0x70000
// long, and B ends at 0x01100000. Then 0x200 bytes from 0x0108FF00 end at 0x010900FF and run from
// A into B. Comparing the two ends is enough, since the areas follow each other without gaps.
std::optional<std::string> BootLoaderModel::CrossesBank(std::uint32_t address,
                                                        std::uint64_t length) const {
  if (!banks_ || length == 0) return std::nullopt;
  const std::uint64_t a = banks_->first;
  const std::uint64_t b = banks_->second;
  const std::uint64_t end = b + (b - a);
  const auto where = [&](std::uint64_t at) {
    return at < a     ? "the flash below bank A"
           : at < b   ? "bank A"
           : at < end ? "bank B"
                      : "the flash after bank B";
  };
  const std::uint64_t first = address;
  const std::uint64_t last = first + length - 1;
  // The string_view makes this compare the texts and not the two pointers.
  if (std::string_view(where(first)) == where(last)) return std::nullopt;
  return fmt::format("runs from {} into {}", where(first), where(last));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> BootLoaderModel::ApplicationStream() const {
  return application_;
}

// Reads the flash as it is now, so a part erased since it was programmed shows as 0xFF.
std::vector<std::uint8_t> BootLoaderModel::ApplicationImage() const {
  if (!application_) return {};
  return memory_.flash().Read(application_->first, application_->second);
}

// Each path sends exactly one reply, by itself or through Refuse or RunNvramApplet. A case must
// check the payload size before it calls `u32`, which does no bounds check of its own.
void BootLoaderModel::Execute(std::uint8_t type, const std::vector<std::uint8_t>& p,
                              std::uint64_t nowMs, LineOutput& out) {
  // Data commands are left to their own cases, which end the run when the kind or the address
  // breaks off.
  if (type != 'F' && type != 'D') EndDataRun();
  const auto size = p.size();
  const auto u32 = [&](std::size_t at) { return GetLe(p.data() + at, 4); };
  const auto wrongSize = [&](const char* what) {
    Refuse(type, fmt::format("{} with a payload of {} bytes", what, size), nowMs, out);
  };

  switch (type) {
    case 'I': {
      if (size != 0) return wrongSize("identify");
      std::vector<std::uint8_t> reply;
      PutLe(reply, config_.build, 2);
      reply.push_back(config_.minor);
      reply.push_back(config_.major);
      reply.insert(reply.end(), config_.product.begin(), config_.product.end());
      reply.push_back(0);
      Log(fmt::format("identify: boot loader {}.{:02d}.{:04d}, product \"{}\"", config_.major,
                      config_.minor, config_.build, config_.product));
      return SendReply('i', std::move(reply), nowMs, out);
    }
    case 'H': {
      if (size != 0) return wrongSize("hardware identity");
      std::string hex;
      for (std::uint8_t byte : config_.hardwareId) hex += fmt::format("{:02x}", byte);
      Log("hardware identity: " + hex);
      return SendReply('h', {config_.hardwareId.begin(), config_.hardwareId.end()}, nowMs, out);
    }
    case 'E': {
      if (size != 8) return wrongSize("erase");
      const std::uint32_t address = u32(Cmd::kAddress);
      const std::uint32_t length = u32(Cmd::kEraseLength);
      if (BootLoaderMemory::RegionOf(address, length) != MemoryRegion::kFlash) {
        return Refuse(type, fmt::format("erase of 0x{:08x}, {} bytes: not flash", address, length),
                      nowMs, out);
      }
      // Lying in flash is not enough: one erase may not reach from one bank into another.
      if (auto crossing = CrossesBank(address, length)) {
        return Refuse(type,
                      fmt::format("erase of 0x{:08x}, {} bytes: {}", address, length, *crossing),
                      nowMs, out);
      }
      memory_.flash().Reset(address, length);
      Log(fmt::format("erase flash 0x{:08x}, {} bytes", address, length));
      return SendStatus('e', true, nowMs, out);
    }
    case 'P': {
      if (size != 4) return wrongSize("flash address");
      const std::uint32_t address = u32(Cmd::kAddress);
      // Length 2 makes sure that a whole 16-bit unit fits at the address.
      if (BootLoaderMemory::RegionOf(address, 2) != MemoryRegion::kFlash || address % 2 != 0) {
        return Refuse(type,
                      fmt::format("flash address 0x{:08x}: not an even flash address", address),
                      nowMs, out);
      }
      flash_ = Pointer{true, address};
      // Starting at a bank opens a new application stream of length 0. Another address closes the
      // stream but leaves the last one on record for ApplicationImage.
      applicationOpen_ = IsBankAddress(address);
      if (applicationOpen_) application_ = std::pair{address, 0u};
      Log(fmt::format("program flash from 0x{:08x}{}", address,
                      !applicationOpen_          ? ""
                      : address == banks_->first ? " (bank A)"
                                                 : " (bank B)"));
      return SendStatus('p', true, nowMs, out);
    }
    case 'F': {
      if (size == 0 || size % 2 != 0) {
        return Refuse(type, fmt::format("flash data of {} bytes: not whole 16-bit units", size),
                      nowMs, out);
      }
      if (!flash_.valid) return Refuse(type, "flash data before a flash address", nowMs, out);
      const std::uint32_t address = flash_.next;
      if (BootLoaderMemory::RegionOf(address, size) != MemoryRegion::kFlash) {
        return Refuse(type, fmt::format("flash data at 0x{:08x} runs out of flash", address), nowMs,
                      out);
      }
      if (auto crossing = CrossesBank(address, size)) {
        return Refuse(type,
                      fmt::format("flash data at 0x{:08x}, {} bytes: {}", address, size, *crossing),
                      nowMs, out);
      }
      // Programming can only clear bits, so reading back shows whether the flash was erased: 0x12
      // written over 0x00 stays 0x00 and is refused. `flash_.next` and the stream length then stay
      // where they were.
      memory_.flash().Program(address, p.data(), size);
      if (memory_.flash().Read(address, size) != p) {
        return Refuse(type,
                      fmt::format("flash at 0x{:08x} was not erased before programming", address),
                      nowMs, out);
      }
      flash_.next = static_cast<std::uint32_t>(address + size);
      if (applicationOpen_) application_->second += static_cast<std::uint32_t>(size);
      // Frames that follow on directly share one run: after 256 bytes from 0x01020000 the next
      // must start at 0x01020100.
      if (run_.kind != 'F' || run_.start + run_.bytes != address) {
        EndDataRun();
        run_ = DataRun{'F', address, 0, 0};
      }
      run_.bytes += static_cast<std::uint32_t>(size);
      ++run_.frames;
      Verbose(fmt::format("flash data: {} bytes at 0x{:08x}", size, address));
      return SendStatus('f', true, nowMs, out);
    }
    case 'W': {
      if (size != 4) return wrongSize("RAM address");
      const std::uint32_t address = u32(Cmd::kAddress);
      if (BootLoaderMemory::RegionOf(address, 1) != MemoryRegion::kRam) {
        return Refuse(type, fmt::format("RAM address 0x{:08x}: not RAM", address), nowMs, out);
      }
      ram_ = Pointer{true, address};
      // Each address is listed once. When the list is full the oldest entry goes, as
      // RunNvramApplet looks at the newest first.
      if (std::find(ramLoads_.begin(), ramLoads_.end(), address) == ramLoads_.end()) {
        if (ramLoads_.size() == kMaxRamLoads) ramLoads_.erase(ramLoads_.begin());
        ramLoads_.push_back(address);
      }
      Log(fmt::format("write RAM from 0x{:08x}", address));
      return SendStatus('w', true, nowMs, out);
    }
    case 'D': {
      if (size == 0) return wrongSize("RAM data");
      if (!ram_.valid) return Refuse(type, "RAM data before a RAM address", nowMs, out);
      const std::uint32_t address = ram_.next;
      if (BootLoaderMemory::RegionOf(address, size) != MemoryRegion::kRam) {
        return Refuse(type, fmt::format("RAM data at 0x{:08x} runs out of RAM", address), nowMs,
                      out);
      }
      // RAM takes any value over any other, so no read-back is needed as it is for flash.
      memory_.ram().Write(address, p.data(), size);
      ram_.next = static_cast<std::uint32_t>(address + size);
      if (run_.kind != 'D' || run_.start + run_.bytes != address) {
        EndDataRun();
        run_ = DataRun{'D', address, 0, 0};
      }
      run_.bytes += static_cast<std::uint32_t>(size);
      ++run_.frames;
      Verbose(fmt::format("RAM data: {} bytes at 0x{:08x}", size, address));
      return SendStatus('d', true, nowMs, out);
    }
    case 'R': {
      if (size != 5) return wrongSize("read memory");
      const std::uint32_t address = u32(Cmd::kAddress);
      // The byte holds the count less one, so 0 asks for 1 byte and 255 for 256.
      const std::size_t count = std::size_t{p[Cmd::kReadCount]} + 1;
      if (count > Cmd::kMaxReadCount) {
        return Refuse(type, fmt::format("read of {} bytes: at most {}", count, Cmd::kMaxReadCount),
                      nowMs, out);
      }
      if (BootLoaderMemory::RegionOf(address, count) == MemoryRegion::kNone) {
        return Refuse(type,
                      fmt::format("read of {} bytes at 0x{:08x}: not RAM or flash", count, address),
                      nowMs, out);
      }
      Log(fmt::format("read {} bytes at 0x{:08x}", count, address));
      return SendReply('r', memory_.Read(address, count), nowMs, out);
    }
    case 'X': {
      if (size != 4) return wrongSize("execute");
      const std::uint32_t address = u32(Cmd::kAddress);
      // The whole magic has to lie in RAM, since that many bytes are read next to tell the two
      // applets apart.
      if (BootLoaderMemory::RegionOf(address, kRelayAppletMagic.size()) != MemoryRegion::kRam) {
        return Refuse(type, fmt::format("execute at 0x{:08x}: not RAM", address), nowMs, out);
      }
      const auto head = memory_.ram().Read(address, kRelayAppletMagic.size());
      if (std::equal(head.begin(), head.end(), kRelayAppletMagic.begin())) {
        Log(
            fmt::format("execute 0x{:08x}: the relay applet; the line goes to the radio "
                        "module's loader",
                        address));
        // The relay action is released only once this reply counts as delivered; from then on the
        // model ignores the line.
        return SendReply('x', {1}, nowMs, out, Action::kRunRelay);
      }
      return RunNvramApplet(address, nowMs, out);
    }
    case 'B': {
      if (size != 1) return wrongSize("line rate");
      if (p[0] >= std::size(kRates)) {
        return Refuse(type, fmt::format("line rate index {}: not 0 to 7", p[0]), nowMs, out);
      }
      Log(fmt::format("line rate index {} ({} bit/s)", p[0], kRates[p[0]]));
      return SendStatus('b', true, nowMs, out);
    }
    case 'T': {
      if (size != 0) return wrongSize("reset");
      Log("reset");
      return SendReply('t', {1}, nowMs, out, Action::kReset);
    }
    case 'V': {
      if (size != 12) return wrongSize("verify");
      const std::uint32_t address = u32(Cmd::kAddress);
      const std::uint32_t length = u32(Cmd::kVerifyLength);
      const std::uint32_t crc = u32(Cmd::kVerifyCrc);
      if (BootLoaderMemory::RegionOf(address, length) == MemoryRegion::kNone) {
        return Refuse(
            type, fmt::format("verify of 0x{:08x}, {} bytes: not RAM or flash", address, length),
            nowMs, out);
      }
      const auto bytes = memory_.Read(address, length);
      const std::uint32_t actual = BootLoaderCrc32(bytes.data(), bytes.size());
      Log(fmt::format("verify 0x{:08x}, {} bytes, CRC 0x{:08x}: {}", address, length, crc,
                      actual == crc ? "matches" : fmt::format("the memory has 0x{:08x}", actual)));
      // A mismatch is a normal answer with status 0, not a protocol violation. Length 0 passes the
      // range test and has CRC 0.
      return SendStatus('v', actual == crc, nowMs, out);
    }
    case 'Z': {
      if (size != 12) return wrongSize("CRC and length");
      const std::uint32_t address = u32(Cmd::kAddress);
      const std::uint32_t crc = u32(Cmd::kCrcLengthCrc);
      const std::uint32_t length = u32(Cmd::kCrcLengthLength);
      // The checksum covers the image after its header. The sum is kept in 64 bits so that an
      // address near the top is refused below and not wrapped round to a low one.
      const std::uint64_t from = std::uint64_t{address} + Cmd::kImageHeaderSize;
      if (from > 0xFFFFFFFFu || BootLoaderMemory::RegionOf(static_cast<std::uint32_t>(from),
                                                           length) != MemoryRegion::kFlash) {
        return Refuse(
            type, fmt::format("CRC and length at 0x{:08x}, {} bytes: not flash", address, length),
            nowMs, out);
      }
      const auto bytes = memory_.flash().Read(static_cast<std::uint32_t>(from), length);
      const std::uint32_t actual = BootLoaderCrc32(bytes.data(), bytes.size());
      Log(fmt::format("CRC and length at 0x{:08x}: length {}, CRC 0x{:08x}: {}", address, length,
                      crc,
                      actual == crc ? "matches" : fmt::format("the flash has 0x{:08x}", actual)));
      // Like 'V', this only compares; the flash is not changed.
      return SendStatus('z', actual == crc, nowMs, out);
    }
    default:
      return Refuse(type, fmt::format("unknown command 0x{:02x}", type), nowMs, out);
  }
}

// Carries out the applet's erase directly instead of running the loaded code. It finds the
// applet's header, follows it to the parameter block, does the erase asked for there and writes
// the outcome back into the block.
void BootLoaderModel::RunNvramApplet(std::uint32_t entry, std::uint64_t nowMs, LineOutput& out) {
  // The applet is one of the RAM loads whose header names its own load address and this entry.
  std::optional<std::uint32_t> params;
  for (auto load = ramLoads_.rbegin(); load != ramLoads_.rend() && !params; ++load) {
    // A load too close to the end of RAM to hold a header cannot be the applet.
    if (BootLoaderMemory::RegionOf(*load, Applet::kHeaderSize) != MemoryRegion::kRam) continue;
    const auto header = memory_.ram().Read(*load, Applet::kHeaderSize);
    if (GetLe(header.data() + Applet::kZero, 4) == 0 &&
        GetLe(header.data() + Applet::kLoadAddress, 4) == *load &&
        GetLe(header.data() + Applet::kEntryAddress, 4) == entry) {
      params = GetLe(header.data() + Applet::kParams, 4);
    }
  }
  if (!params) {
    return Refuse('X', fmt::format("execute at 0x{:08x}: no applet known there", entry), nowMs,
                  out);
  }
  // This address comes from the loaded header, so it is checked before the block is read.
  if (BootLoaderMemory::RegionOf(*params, Applet::kParamsSize) != MemoryRegion::kRam) {
    return Refuse('X', fmt::format("NVRAM applet: parameter block at 0x{:08x} is not RAM", *params),
                  nowMs, out);
  }
  const auto block = memory_.ram().Read(*params, Applet::kParamsSize);
  const std::uint32_t offset = GetLe(block.data() + Applet::kOffset, 4);
  const std::uint32_t length = GetLe(block.data() + Applet::kLength, 4);
  const std::uint8_t* signature = block.data() + Applet::kSignature;
  std::uint32_t result = 0;
  std::string what;
  // A non-zero length takes precedence: a signature given along with it is ignored.
  if (length != 0) {
    const bool ok = memory_.EraseNvramRegion(offset, length);
    result = ok ? 1 : 0;
    what = (offset == 0 && length == BootLoaderMemoryMap::kNvramSize)
               ? std::string("erase all of the NVRAM")
               : fmt::format("erase the NVRAM region at offset {}, {} bytes", offset, length);
    if (!ok) what += ": outside the NVRAM";
  } else if (std::all_of(signature, signature + BootLoaderMemoryMap::kSignatureSize,
                         [](std::uint8_t b) { return b == 0; })) {
    what = "neither a region nor a signature given";
  } else {
    const int erased = memory_.EraseNvramRecords(signature);
    // Success even when no record carried the signature; the count appears only in the log.
    result = 1;
    what = fmt::format("erase the NVRAM records tagged \"{}\": {} erased",
                       Printable(signature, BootLoaderMemoryMap::kSignatureSize), erased);
  }
  std::vector<std::uint8_t> resultBytes;
  PutLe(resultBytes, result, 4);
  // Written before the reply goes out, so the PC can fetch the result with 'R' once it has the
  // answer. The 'x' reply carries 1 even when the result is 0, as it only says that the execute
  // was accepted.
  memory_.ram().Write(*params + Applet::kResult, resultBytes.data(), resultBytes.size());
  Log(fmt::format("execute 0x{:08x}: the NVRAM applet, {}; result {}", entry, what, result));
  SendReply('x', {1}, nowMs, out);
}

}  // namespace tovrel::sim
