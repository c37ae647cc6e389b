/*
 * Updates a modem's module over a serial line with framed commands, each answered by an ACK byte
 * and most by a reply frame as well. PrepareModuleImages comes first and parses two Intel HEX
 * images, the firmware and a loader, into the shared context. RunModuleStage then opens the port,
 * synchronises, sends the loader to RAM, verifies and starts it, then erases, programs and
 * verifies the flash, and writes the anchors last. The command methods build a payload and pass it
 * to SendLoaderFrame, mostly by way of Exchange, which also reads the reply. Fail keeps the last
 * error's text and number in the context.
 */
#include "serial/ModuleLoader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <new>

namespace tovrel {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kAckByte = 0x06;

// Trace masks.
constexpr unsigned kTraceCommands = 0x10;
constexpr unsigned kTraceFrames = 0x20;

// Time limits, in milliseconds.
constexpr unsigned kAckWaitMs = 1000;
// This limit and the next start anew for each byte, so a whole frame may take much longer than
// either.
constexpr unsigned kLengthByteMs = 100;
constexpr unsigned kPayloadByteMs = 300;
// The reply limits run up to the STX of the reply and start anew after a bad frame.
constexpr unsigned kReplyMs = 2000;
constexpr unsigned kVerifyReplyMs = 16000;
constexpr unsigned kEraseReplyMs = 30000;
constexpr unsigned kSyncMs = 8000;
constexpr unsigned kResendPauseMs = 300;
// How often a wait of the synchronisation looks at the cancel flag.
constexpr unsigned kCancelCheckMs = 50;
constexpr unsigned kBaudPauseMs = 1000;
constexpr int kSendAttempts = 3;
constexpr int kSyncSecurityAttempts = 3;
constexpr int kStageSecurityAttempts = 2;

// Reply capacities.
constexpr std::size_t kReplyCapacity = 17;
constexpr std::size_t kIdentifyCapacity = 49;
constexpr std::size_t kIdentifyMinimum = 12;

// Bytes per piece of loader data, and the largest data part of a command.
constexpr std::uint32_t kMaxDataPiece = 1024;

// Flash images: the segment that buffer offset 0 stands for, and where programmed bytes may lie.
constexpr std::uint16_t kFlashBaseSegment = 0xC000;
// Buffer offsets, both inclusive.
constexpr std::uint32_t kFirstProgrammable = 26;
constexpr std::uint32_t kLastProgrammable = 0x3BFFE;

constexpr std::size_t kMaxErrorText = 1024;

// Intel HEX line checks.
constexpr unsigned kMaxRecordCount = 59;
// Ten digits are a record without data: count 2, address 4, type 2, checksum 2.
constexpr std::size_t kMinRecordDigits = 10;
constexpr const char* kErrOpen = "042: Could not open Intel image";
constexpr const char* kErrMark = "055: Invalid Intel mark character";
constexpr const char* kErrLength = "052: Invalid Intel line length";
constexpr const char* kErrType = "057: Unsupported Intel record type";
constexpr const char* kErrChecksum = "059: Intel checksum invalid";
constexpr const char* kErrOffset = "056: Invalid Intel offset value";
constexpr const char* kErrExtendedLength = "053: Invalid Intel extended address length";
constexpr const char* kErrStartLength = "054: Invalid Intel start address length";
constexpr const char* kErrProgrammedOffset = "030: firmware programmed at invalid offset";
constexpr const char* kErrOutside = "058: Intel record outside the image buffer";
constexpr const char* kErrLowSegment = "031: firmware segment below C000";
constexpr const char* kErrNoEnd = "051: Intel image ends without an end-of-file record";

struct HexLine {
  std::string text;      // without its line ending
  bool endingOk = true;  // the line ending is what the source requires
};

// Once CheckLine has passed it, the type is 0 to 3 and `data` holds exactly as many bytes as the
// record's count says.
struct FlatRecord {
  unsigned type = 0;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The record of `line`, or the numbered text of the first check that it fails.
const char* CheckLine(const HexLine& line, FlatRecord& record) {
  const std::string& s = line.text;
  // The minimum length also means that at least five bytes are decoded, so the fixed indexes below
  // are in range.
  if (s.empty() || s[0] != ':' || s.size() - 1 < kMinRecordDigits) return kErrMark;
  if (!line.endingOk) return kErrLength;
  std::string_view digits(s.data() + 1, s.size() - 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigit(c) >= 0; })) {
    return kErrLength;
  }
  std::vector<std::uint8_t> bytes;
  // With an odd number of digits the last one is left out here; the length test below then refuses
  // the line, since 2 * count + 10 is even.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  }
  unsigned count = bytes[0];
  // For ":0100000041BE" the count is 1 and there are 12 digits, 2 * 1 + 10. The bytes 01 00 00 00
  // 41 BE add up to 0x100, which is 0 modulo 256, so the record is good and holds the one data
  // byte 0x41.
  if (count > kMaxRecordCount || digits.size() != 2 * count + kMinRecordDigits) return kErrLength;
  record.type = bytes[3];
  if (record.type > 3) return kErrType;
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  if (sum % 256 != 0) return kErrChecksum;
  record.address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
  if (record.type != 0 && record.address != 0) return kErrOffset;
  // These exact counts let LoadFlatHexImage read words from the data without a size check of its
  // own.
  if (record.type == 2 && count != 2) return kErrExtendedLength;
  if (record.type == 3 && count != 4) return kErrStartLength;
  record.data.assign(bytes.begin() + 4, bytes.begin() + 4 + count);
  return nullptr;
}

// Most significant byte first; the caller must make sure that `at` + 1 is inside `data`.
std::uint16_t Word(const std::vector<std::uint8_t>& data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

// The 16-bit value that brings the sum of the bytes to 0 modulo 0x10000, used for frames and for
// image checksums. The single byte 0x4D gives 0xFFB3; no bytes at all give 0.
std::uint16_t TwosComplementSum(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  return static_cast<std::uint16_t>(0x10000 - sum);
}

// Most significant byte first. Bits above the low 16 are dropped, which PutU32 relies on for its
// second half.
void PutU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value);
}

// Moves `segment`:`offset` to the next segment, by 0x800 paragraphs (0x8000 bytes), as long as a
// piece of `piece` bytes from there would reach offset 0x10000: pieces never cross or wrap at
// the end of a segment.
void StepPastSegmentEnd(std::uint32_t& segment, std::uint32_t& offset, std::uint32_t piece) {
  // Taking 0x8000 off the offset and adding 0x800 paragraphs leaves the linear address the same.
  // Pieces are at most 1024 bytes, so the offset is at least 0xFC00 when a step is taken and
  // cannot go below zero.
  while (offset + piece >= 0x10000) {
    segment = (segment + 0x800) & 0xFFFF;
    offset -= 0x8000;
  }
}

// Three bytes, least significant first.
void PutU24Le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Adds four bytes in every case: a shorter tag is padded with spaces and a longer one is cut, so
// that the fields after it keep their places.
void PutTag(std::vector<std::uint8_t>& out, const std::string& tag) {
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : std::uint8_t{' '});
  }
}

// The code that BAUD sends for rate `selection`.
std::uint8_t BaudCode(unsigned selection) {
  switch (selection) {
    case 0:
      return 1;
    case 2:
      return 0;
    case 3:
      return 3;
    // Selection 1, the rate that synchronisation uses, comes here.
    default:
      return 2;
  }
}

// Accepts LF and CR LF endings, and a last line without one, so endingOk is true throughout. An
// empty file still returns true; the load then fails for want of an end-of-file record.
bool ReadFileLines(const std::string& path, std::vector<HexLine>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back({std::move(text), true});
  }
  return true;
}

// Stricter than ReadFileLines: a line that does not end in CR LF is marked so that CheckLine
// refuses it, a last line without LF included. Empty lines are skipped only before the first
// record; a later one is kept and fails the mark check if the load gets that far.
void SplitResourceLines(std::span<const std::uint8_t> bytes, std::vector<HexLine>& lines) {
  std::string all(bytes.begin(), bytes.end());
  std::size_t pos = 0;
  bool leading = true;
  while (pos < all.size()) {
    std::size_t lf = all.find('\n', pos);
    bool hasLf = lf != std::string::npos;
    std::string text = all.substr(pos, hasLf ? lf - pos : std::string::npos);
    pos = hasLf ? lf + 1 : all.size();
    bool hasCr = !text.empty() && text.back() == '\r';
    if (hasCr) text.pop_back();
    if (leading && text.empty()) continue;
    leading = false;
    lines.push_back({std::move(text), hasLf && hasCr});
  }
}

}  // namespace

// Takes exactly eight hex digits in either case, two to a byte: "0A1b2C3d" gives 0A 1B 2C 3D.
std::optional<ModuleAccessCode> ParseAccessCode(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  ModuleAccessCode code{};
  for (std::size_t i = 0; i < 4; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    code[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return code;
}

// Allocates both image buffers at full size and fills them with 0xFF, the erased value. Running
// out of memory comes back as an error status instead of an exception.
Result<std::unique_ptr<ModuleLoaderContext>> CreateModuleLoaderContext() {
  try {
    auto context = std::make_unique<ModuleLoaderContext>();
    context->loader.capacity = ModuleLoaderContext::kLoaderCapacity;
    context->loader.buffer.assign(context->loader.capacity, 0xFF);
    context->firmware.capacity = ModuleLoaderContext::kFirmwareCapacity;
    context->firmware.buffer.assign(context->firmware.capacity, 0xFF);
    return context;
  } catch (const std::bad_alloc&) {
    return Status::Error("070: Could not allocate image memory");
  }
}

// The default pause holds the port by reference and sleeps on its clock, so the port must outlive
// this object.
ModuleLoader::ModuleLoader(ModuleLoaderContext& context, ModuleLoaderPort& port, UpdateLog& log,
                           ResourceLookup resources)
    : context_(context),
      port_(port),
      log_(log),
      resources_(std::move(resources)),
      pause_([&port](unsigned ms) { port.Clock().SleepMs(ms); }) {}

// Returns false so that callers can write `return Fail(...)`. The number comes from the leading
// digits of the text: "042: Could not open Intel image" stores 42, and a text without leading
// digits stores 0. A later call replaces both, so an outer step's error covers the one from the
// step inside it.
bool ModuleLoader::Fail(std::string text) {
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  unsigned number = 0;
  for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = (number * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFFF;
  }
  context_.lastErrorNumber = static_cast<std::uint16_t>(number);
  context_.lastErrorText = std::move(text);
  return false;
}

// The hook gets the trace flags cut down to `mask`, so it is called with 0 when that kind of trace
// is off.
void ModuleLoader::Trace(unsigned mask, std::string_view text) {
  if (traceHook_) traceHook_(context_.traceFlags & mask, text);
}

void ModuleLoader::TraceFrame(std::string_view tag, const std::vector<std::uint8_t>& payload) {
  if (!traceHook_) return;
  std::string text(tag);
  // The SECURITY frame carries the access code.
  if (!payload.empty() && payload[0] == 'D') {
    text += " (withheld)";
  } else {
    for (std::uint8_t b : payload) text += fmt::format(" {:02X}", b);
  }
  Trace(kTraceFrames, text);
}

// Turns a percentage of this stage into units of its weight, with base_ added for the figure out
// of total_. The product is taken in 64 bits so that it cannot overflow.
void ModuleLoader::Progress(unsigned percent) {
  if (!callback_) return;
  auto done = static_cast<std::uint32_t>(std::uint64_t{percent} * kModuleWeight / 100);
  callback_->OnProgress(kModuleImage, done, kModuleWeight, base_ + done, total_);
}

// Fills `image.buffer` from the source, then derives the range, length and checksum to send.
// Buffer offset 0 stands for baseSegment: 0xC000 for flash, and for a RAM image the extended
// address given before its data, or 0 without one. An image not in use succeeds untouched. After a
// failure the buffer may be partly filled and must not be sent.
bool ModuleLoader::LoadFlatHexImage(LoaderImage& image, const HexSource& source, bool ramImage) {
  if (!image.inUse) return true;
  image.name = source.name;
  std::vector<HexLine> lines;
  if (source.name.empty()) return Fail(kErrOpen);
  if (source.kind == HexSource::Kind::kFile) {
    if (!ReadFileLines(source.name, lines)) return Fail(kErrOpen);
  } else {
    auto bytes = resources_ ? resources_(source.name, "HEX") : std::nullopt;
    if (!bytes || bytes->empty()) return Fail(kErrOpen);
    SplitResourceLines(*bytes, lines);
  }

  // Each load starts from an erased buffer, so that nothing of an earlier image is sent.
  image.buffer.assign(image.capacity, 0xFF);
  image.baseSegment = ramImage ? 0 : kFlashBaseSegment;
  image.firstSegment = 0;
  image.startCS = image.startIP = 0;
  image.start = image.end = image.length = 0;
  image.checksum = 0;

  const std::int64_t capacity = image.capacity;
  // Signed 64-bit arithmetic makes an address below the base segment come out negative, so it is
  // refused instead of wrapping round.
  std::int64_t segment = 0;
  bool dataSeen = false;
  bool ended = false;
  std::int64_t lowest = capacity;
  std::int64_t highest = 0;
  for (const HexLine& line : lines) {
    FlatRecord record;
    if (const char* error = CheckLine(line, record)) return Fail(error);
    switch (record.type) {
      case 2: {
        std::uint16_t value = Word(record.data, 0);
        // Until data is seen, the latest extended address sets the first segment, and the base too
        // for a RAM image. After that the base must stay fixed, as moving it would change what the
        // offsets already filled stand for.
        if (!dataSeen) {
          if (ramImage) {
            image.baseSegment = value;
          } else if (value < kFlashBaseSegment) {
            return Fail(kErrLowSegment);
          }
          image.firstSegment = value;
        } else if ((value - std::int64_t{image.baseSegment}) * 16 < 0 ||
                   (value - std::int64_t{image.baseSegment}) * 16 >= capacity) {
          return Fail(kErrOutside);
        }
        segment = value;
        break;
      }
      case 0: {
        // With base 0xC000, segment 0xD000 and address 0x0010 give 0x1000 * 16 + 0x10 = 0x10010.
        // In a flash image, data before the first extended address record falls below 0 and is
        // refused.
        std::int64_t offset = (segment - image.baseSegment) * 16 + record.address;
        auto count = static_cast<std::int64_t>(record.data.size());
        // A record that ends exactly at the capacity is refused too, which leaves room to round
        // the end up to an even offset below.
        if (offset < 0 || offset + count >= capacity) return Fail(kErrOutside);
        std::copy(record.data.begin(), record.data.end(),
                  image.buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset + count);
        dataSeen = true;
        break;
      }
      case 3: {
        // The first start address other than 0:0 is kept; later start records are passed over
        // without a range check.
        if (image.startCS == 0 && image.startIP == 0) {
          std::uint16_t cs = Word(record.data, 0);
          std::uint16_t ip = Word(record.data, 2);
          std::int64_t at = (cs - std::int64_t{image.baseSegment}) * 16 + ip;
          if (at < 0 || at >= capacity) return Fail(kErrOutside);
          image.startCS = cs;
          image.startIP = ip;
        }
        break;
      }
      case 1:
        ended = true;
        break;
    }
    // Lines after the end-of-file record are not checked.
    if (ended) break;
  }
  if (!ended) return Fail(kErrNoEnd);

  if (dataSeen) {
    // The range is widened to even offsets: data from 0x101 up to, but not including, 0x203 gives
    // start 0x100 and end 0x204. The added bytes hold 0xFF.
    image.start = static_cast<std::uint32_t>(lowest & ~std::int64_t{1});
    image.end = static_cast<std::uint32_t>((highest + 1) & ~std::int64_t{1});
  }
  if (image.baseSegment == kFlashBaseSegment) {
    bool programmed = false;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    for (std::uint32_t i = image.start; i < image.end; ++i) {
      // 0xFF is the erased state and does not count as programmed, so a record may cover offsets
      // below 26 as long as it holds only 0xFF there.
      if (image.buffer[i] == 0xFF) continue;
      if (!programmed) first = i;
      last = i;
      programmed = true;
    }
    if (programmed && (first < kFirstProgrammable || last > kLastProgrammable)) {
      return Fail(kErrProgrammedOffset);
    }
    // Leaves the first 26 bytes out of what is sent. The end is raised along with the start so
    // that the unsigned length below is 0, and does not wrap, when the image has no data.
    image.start = std::max(image.start, kFirstProgrammable);
    image.end = std::max(image.end, image.start);
  }
  image.length = image.end - image.start;
  image.checksum = TwosComplementSum(image.buffer.data() + image.start, image.length);
  return true;
}

// Must succeed before RunModuleStage, which sends what is in the context. The firmware comes from
// `moduleFile` when one is given, otherwise from the resource; `weight` is set only once both
// images have loaded.
bool ModuleLoader::PrepareModuleImages(const std::optional<std::string>& moduleFile,
                                       std::uint32_t& weight) {
  HexSource firmware =
      moduleFile ? HexSource::File(*moduleFile) : HexSource::Resource(kModuleFirmwareResource);
  if (!LoadFlatHexImage(context_.firmware, firmware, false)) return false;
  if (!LoadFlatHexImage(context_.loader, HexSource::Resource(kModuleLoaderResource), true)) {
    return false;
  }
  weight = kModuleWeight;
  return true;
}

// Sends STX, a 16-bit length, the payload and its 16-bit checksum, up to three times. RESET, with
// the one payload byte 4D, goes out as 02 00 01 4D FF B3. True means only that the ACK byte came;
// a reply frame must still be read with ReceiveLoaderFrame.
bool ModuleLoader::SendLoaderFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(kStx);
  PutU16(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  PutU16(frame, TwosComplementSum(payload.data(), payload.size()));
  // The frame's time on the line at the port's rate (10 bits a byte), rounded up.
  const unsigned rate = std::max(port_.Rate(), 1u);
  // A full data frame has 1034 bytes, 1029 of them payload, and takes 539 ms at 19200 baud.
  // Without this share the wait for the ACK could run out while a long frame is still being sent.
  const auto lineMs =
      static_cast<unsigned>((std::uint64_t{frame.size()} * 10000 + rate - 1) / rate);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (attempt > 0) pause_(kResendPauseMs);
    if (Interrupted()) return false;
    // A stale ACK from an earlier attempt would otherwise pass for the answer to this one.
    port_.PurgeInput();
    TraceFrame("T <STX>:", payload);
    if (port_.Write(frame.data(), frame.size())) {
      const std::uint64_t until = NowMs() + kAckWaitMs + lineMs;
      std::uint8_t b;
      // Other bytes are skipped and do not lengthen the wait.
      while (ReadByteBefore(until, b)) {
        if (b == kAckByte) {
          Trace(kTraceFrames, "<ACK>");
          return true;
        }
      }
    }
    if (port_.Failed()) return false;
  }
  return false;
}

// Outside SyncModuleLoader this is always false: the cancel flag is not looked at there, so it
// does not break off the upload or the programming.
bool ModuleLoader::Interrupted() const {
  if (!syncing_) return false;
  if (context_.cancel && context_.cancel->load()) return true;
  return syncBound_ && NowMs() >= *syncBound_;
}

bool ModuleLoader::ReadByteBefore(std::uint64_t until, std::uint8_t& byte) {
  // The bound on the ACK loop is applied here, so it shortens the waits for ACK bytes and for
  // reply frames alike.
  if (syncing_ && syncBound_) until = std::min(until, *syncBound_);
  for (;;) {
    if (Interrupted() || port_.Failed()) return false;
    const std::uint64_t now = NowMs();
    // Past the time a byte no longer counts, even one already queued.
    if (now >= until) return false;
    const auto wait = static_cast<unsigned>(until - now);
    // During synchronisation a wait of 120 ms goes in slices of about 50, 50 and 20 ms, with the
    // cancel flag looked at before each. A slice as long as the whole remaining wait is the last
    // one.
    const unsigned slice = syncing_ ? std::min(wait, kCancelCheckMs) : wait;
    if (port_.ReadByteWithin(slice, byte)) return true;
    if (slice == wait) return false;
  }
}

// Skips bytes until an STX, then reads the frame and acknowledges it. Fails when no STX comes
// within `limitMs`, or after kMaxBadFrames + 1 bad frames; a bad frame gets no answer.
bool ModuleLoader::ReceiveLoaderFrame(std::size_t capacity, unsigned limitMs,
                                      std::vector<std::uint8_t>& payload) {
  const auto within = [this](unsigned ms, std::uint8_t& byte) {
    return ReadByteBefore(NowMs() + ms, byte);
  };
  // The rest of a frame after its STX: true when it is whole, fits and sums right.
  const auto readFrame = [&]() {
    std::uint8_t hi, lo;
    if (!within(kLengthByteMs, hi) || !within(kLengthByteMs, lo)) return false;
    std::size_t length = static_cast<std::size_t>(hi << 8 | lo);
    // Refused before the payload is read; the search for the next STX then runs through the bytes
    // left over.
    if (length > capacity) return false;
    payload.assign(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
      if (!within(kPayloadByteMs, payload[i])) return false;
    }
    if (!within(kLengthByteMs, hi) || !within(kLengthByteMs, lo)) return false;
    // An empty payload passes with checksum 0, so callers must check the size before they look at
    // the reply.
    return static_cast<std::uint16_t>(hi << 8 | lo) == TwosComplementSum(payload.data(), length);
  };
  for (int bad = 0;; ++bad) {
    if (bad > kMaxBadFrames) return false;
    const std::uint64_t stxBy = NowMs() + limitMs;
    std::uint8_t b = 0;
    do {
      if (!ReadByteBefore(stxBy, b)) return false;
    } while (b != kStx);
    if (!readFrame()) continue;
    const std::uint8_t acks[2] = {kAckByte, kAckByte};
    port_.Write(acks, sizeof acks);
    TraceFrame("R     <STX>:", payload);
    Trace(kTraceFrames, "<GOOD>");
    return true;
  }
}

// The common path of the commands with a status reply, which must begin with `letter` and a 0
// byte; what follows these two is ignored. Sending, receiving and checking each have an error text
// of their own in `texts`.
bool ModuleLoader::Exchange(std::string_view name, const std::vector<std::uint8_t>& payload,
                            std::uint8_t letter, std::size_t capacity, unsigned limitMs,
                            const Texts& texts) {
  std::string failed = fmt::format("<{}:-?->", name);
  if (!SendLoaderFrame(payload)) {
    Trace(kTraceCommands, failed);
    return Fail(texts.send);
  }
  std::vector<std::uint8_t> reply;
  if (!ReceiveLoaderFrame(capacity, limitMs, reply)) {
    Trace(kTraceCommands, failed);
    return Fail(texts.reply);
  }
  if (reply.size() < 2 || reply[0] != letter || reply[1] != 0) {
    Trace(kTraceCommands, failed);
    return Fail(texts.wrong);
  }
  Trace(kTraceCommands, fmt::format("<{}:OK>", name));
  return true;
}

// Sends 0x06 as the payload of a full frame, 02 00 01 06 FF FA, which is not the bare ACK byte
// that SendLoaderFrame waits for. The reply frame must begin with the same byte.
bool ModuleLoader::Ack() {
  if (!SendLoaderFrame({kAckByte})) {
    Trace(kTraceCommands, "<ACK:-?->");
    return Fail("376: Could not send ACK message");
  }
  std::vector<std::uint8_t> reply;
  if (!ReceiveLoaderFrame(kReplyCapacity, kReplyMs, reply) || reply.empty() ||
      reply[0] != kAckByte) {
    Trace(kTraceCommands, "<ACK:-?->");
    return Fail("376: Did not receive ACK response");
  }
  Trace(kTraceCommands, "<ACK:ACK>");
  return true;
}

// The command and its ACK byte still travel at the old rate; the port switches only after them,
// and the pause comes before anything is sent at the new rate. No reply frame is read.
bool ModuleLoader::Baud() {
  unsigned selection = context_.rateSelection <= 3 ? context_.rateSelection : 1;
  if (!SendLoaderFrame({'L', BaudCode(selection)})) {
    Trace(kTraceCommands, "<BAUD:-?->");
    return Fail("360: Could not send baud change message");
  }
  if (!port_.SetRate(selection)) {
    Trace(kTraceCommands, "<BAUD:-?->");
    return Fail("359: Could not change PC baud rate");
  }
  pause_(kBaudPauseMs);
  Trace(kTraceCommands, "<BAUD:OK>");
  return true;
}

// Needs Identify first, since anchorAddress comes from its reply. The payload has 11 bytes: the
// letter, the four-byte tag and two 24-bit values.
bool ModuleLoader::Erase() {
  std::vector<std::uint8_t> p{'E'};
  PutTag(p, context_.areaTag);
  PutU24Le(p, context_.anchorAddress);
  PutU24Le(p, context_.eraseParameter);
  return Exchange("ERASE", p, 'e', kReplyCapacity, kEraseReplyMs,
                  {"364: Could not send erase message", "363: Could not get erase response",
                   "362: Invalid erase response acquired"});
}

// Starts the uploaded loader at the CS:IP of its start record. Only the ACK byte is awaited, not a
// reply frame.
bool ModuleLoader::Execute() {
  std::vector<std::uint8_t> p{'C'};
  PutU16(p, context_.loader.startCS);
  PutU16(p, context_.loader.startIP);
  Trace(kTraceCommands, "<EXECUTE>");
  return SendLoaderFrame(p);
}

bool ModuleLoader::Identify() {
  const char* failed = "<IDENTIFY:-?->";
  if (!SendLoaderFrame({'K'})) {
    Trace(kTraceCommands, failed);
    return Fail("354: Could not send read anchor message");
  }
  std::vector<std::uint8_t> reply;
  if (!ReceiveLoaderFrame(kIdentifyCapacity, kReplyMs, reply)) {
    Trace(kTraceCommands, failed);
    return Fail("353: Could not get read anchor response");
  }
  if (reply.size() < kIdentifyMinimum || reply[0] != 'k') {
    Trace(kTraceCommands, failed);
    return Fail("352: Invalid read anchor response");
  }
  // Three bytes, least significant first: 10 20 0C gives 0x0C2010. The minimum size checked above
  // keeps these indexes in range.
  context_.anchorAddress = static_cast<std::uint32_t>(reply[4] | reply[5] << 8 | reply[6] << 16);
  Trace(kTraceCommands, "<IDENTIFY:OK>");
  return true;
}

bool ModuleLoader::Reset() {
  bool sent = SendLoaderFrame({'M'});
  Trace(kTraceCommands, sent ? "<RESET:OK>" : "<RESET:-?->");
  return sent;
}

// Without an access code it fails before anything is sent. TraceFrame knows this frame by its
// leading 'D' and withholds the contents, so the letter must stay the same in both places.
bool ModuleLoader::Security() {
  const char* text = "365: password failed";
  if (!context_.accessCode) {
    Trace(kTraceCommands, "<SECURITY:-?->");
    return Fail(text);
  }
  std::vector<std::uint8_t> p{'D'};
  p.insert(p.end(), context_.accessCode->begin(), context_.accessCode->end());
  PutTag(p, context_.areaTag);
  return Exchange("SECURITY", p, 'd', kReplyCapacity, kReplyMs, {text, text, text});
}

// Tells the device where the firmware lies and starts. The closing checksum also covers the erase
// parameter, the anchor address and the tag, which are not in this payload but were sent by Erase,
// so these must not change in between.
bool ModuleLoader::ProgAnchor() {
  const LoaderImage& fw = context_.firmware;
  std::vector<std::uint8_t> fields;
  PutU16(fields, fw.startCS);
  PutU16(fields, fw.startIP);
  PutU16(fields, fw.firstSegment);
  // The start counted from firstSegment instead of baseSegment: base 0xC000, first segment 0xC001
  // and start 0x20 give -16 + 0x20 = 0x10.
  PutU16(fields, static_cast<std::uint32_t>(
                     ((std::int64_t{fw.baseSegment} - fw.firstSegment) * 16 + fw.start) & 0xFFFF));
  PutU32(fields, fw.length);
  PutU16(fields, fw.checksum);
  std::vector<std::uint8_t> summed = fields;
  PutU24Le(summed, context_.eraseParameter);
  PutU24Le(summed, context_.anchorAddress);
  PutTag(summed, context_.areaTag);
  PutU16(fields, TwosComplementSum(summed.data(), summed.size()));
  std::vector<std::uint8_t> p{'G'};
  p.insert(p.end(), fields.begin(), fields.end());
  return Exchange("PROG_ANCHOR", p, 'g', kReplyCapacity, kReplyMs,
                  {"358: Could not send program anchor message",
                   "357: Could not get program anchor response", "355: Could not program anchors"});
}

bool ModuleLoader::SendData(std::uint16_t segment, std::uint16_t offset, const std::uint8_t* data,
                            std::size_t length) {
  std::vector<std::uint8_t> p{'A'};
  PutU16(p, segment);
  PutU16(p, offset);
  p.insert(p.end(), data, data + length);
  const char* text = "379: send data failed";
  return Exchange("SEND_DATA", p, 'a', kReplyCapacity, kReplyMs, {text, text, text});
}

bool ModuleLoader::ProgramData(std::uint16_t segment, std::uint16_t offset,
                               const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> p{'F'};
  PutU16(p, segment);
  PutU16(p, offset);
  p.insert(p.end(), data, data + length);
  const char* text = "377: program data failed";
  return Exchange("PROGRAM_DATA", p, 'f', kReplyCapacity, kReplyMs, {text, text, text});
}

// Sends the range and the checksum expected for it; no data is read back, and a status other than
// 0 counts as a mismatch. The reply has its own limit of 16 seconds.
bool ModuleLoader::Verify(std::uint16_t segment, std::uint16_t offset, std::uint32_t length,
                          std::uint16_t checksum) {
  std::vector<std::uint8_t> p{'B', 0};
  PutU16(p, segment);
  PutU16(p, offset);
  PutU32(p, length);
  PutU16(p, checksum);
  return Exchange("VERIFY", p, 'b', kReplyCapacity, kVerifyReplyMs,
                  {"374: Could not send verify message", "372: Could not get verify response",
                   "375: Checksum does not verify"});
}

bool ModuleLoader::np_load_main() {
  Progress(4);
  const LoaderImage& loader = context_.loader;
  // Past 64 KB the pieces go on in the following segments, as the firmware's do.
  std::uint32_t segment = loader.baseSegment;
  std::uint32_t offset = loader.start;
  std::uint32_t sent = 0;
  while (sent < loader.length) {
    std::uint32_t piece = std::min(kMaxDataPiece, loader.length - sent);
    // Changes only the address that is sent; the buffer is read at start + sent, without a gap.
    StepPastSegmentEnd(segment, offset, piece);
    if (!SendData(static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset),
                  loader.buffer.data() + loader.start + sent, piece)) {
      // Replaces the 379 error from SendData with 500 and the address of the piece that failed.
      return Fail(
          fmt::format("500: Problems sending loader data ({:04x}:{:04x})", segment, offset));
    }
    offset += piece;
    sent += piece;
  }
  Progress(5);
  // A loader that does not verify is not started.
  if (!Verify(loader.baseSegment, static_cast<std::uint16_t>(loader.start), loader.length,
              loader.checksum)) {
    return false;
  }
  if (!Execute()) return false;
  // With the pauses below, at least 2.5 seconds are left between EXECUTE and the next command.
  pause_(500);
  Progress(6);
  pause_(1000);
  Progress(7);
  pause_(1000);
  return true;
}

// Each step runs only if the one before it worked, so firmware that does not verify gets no
// anchors.
bool ModuleLoader::load_application() {
  Progress(8);
  if (!Erase()) return false;
  Progress(10);
  const LoaderImage& fw = context_.firmware;
  // A piece of 0 bytes would keep the loop from ending, hence the lower limit of 1.
  const std::uint32_t chunk = std::clamp<std::uint32_t>(context_.chunkSize, 1, kMaxDataPiece);
  const auto relativeStart = static_cast<std::uint32_t>(
      ((std::int64_t{fw.baseSegment} - fw.firstSegment) * 16 + fw.start) & 0xFFFF);
  std::uint32_t segment = fw.firstSegment;
  std::uint32_t offset = relativeStart;
  std::uint32_t remaining = fw.length;
  std::uint32_t position = fw.start;
  while (remaining > 0) {
    std::uint32_t piece = std::min(chunk, remaining);
    // Runs from 10 to 89: with half the firmware sent it gives 50. The loop is not entered when
    // the length is 0, so there is no division by zero.
    Progress(static_cast<unsigned>(std::uint64_t{fw.length - remaining} * 80 / fw.length + 10));
    // A piece of 0x400 bytes at C000:FC00 would reach 0x10000, so it goes to C800:7C00, the same
    // linear address CFC00.
    StepPastSegmentEnd(segment, offset, piece);
    if (!ProgramData(static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset),
                     fw.buffer.data() + position, piece)) {
      return Fail(
          fmt::format("550: Problems sending firmware data ({:04x}:{:04x})", segment, offset));
    }
    offset += piece;
    position += piece;
    remaining -= piece;
  }
  // Uses the first address again, because `segment` and `offset` have moved on with the pieces.
  if (!Verify(fw.firstSegment, static_cast<std::uint16_t>(relativeStart), fw.length, fw.checksum)) {
    return false;
  }
  Progress(95);
  return ProgAnchor();
}

bool ModuleLoader::SyncModuleLoader() {
  port_.SetRate(1);
  port_.PurgeInput();
  Progress(1);
  log_.LineEnd();
  log_.Write("Syncing with Brisken ... ");
  log_.Flush();
  // Every wait from here on ends when the user cancels.
  struct Syncing {
    ModuleLoader& loader;
    // Runs on each way out, so that later commands get their full waits and no longer look at the
    // cancel flag.
    ~Syncing() {
      loader.syncing_ = false;
      loader.syncBound_.reset();
    }
  } syncing{*this};
  syncing_ = true;
  const std::uint64_t deadline = NowMs() + kSyncMs;
  for (;;) {
    std::uint8_t b;
    if (!ReadByteBefore(deadline, b)) {
      log_.Line(Interrupted() ? "cancelled." : "timed-out.");
      return false;
    }
    // 'A' ends the wait. 'R' is only logged and does not extend the 8 seconds; other bytes are
    // ignored.
    if (b == 'A') {
      log_.Line("succeeded!");
      break;
    }
    if (b == 'R') {
      log_.Write("retry ... ");
      log_.Flush();
    }
  }
  // The loader answers ACK once it is ready; a loader that never does, or a user who gives up,
  // ends the wait, and no wait in it outlasts the bound.
  syncBound_ = NowMs() + context_.ackRepeatLimitMs;
  while (!Ack()) {
    if (Interrupted() || port_.Failed()) return false;
  }
  // SECURITY and IDENTIFY can still be cancelled, but the limit of the ACK loop must not cut them
  // short.
  syncBound_.reset();
  bool secured = false;
  for (int i = 0; i < kSyncSecurityAttempts && !secured; ++i) secured = Security();
  if (!secured) return false;
  return Identify();
}

// Runs the whole stage and returns true once the firmware is verified and the anchors are written.
// With `connected` already set, the port must be open and synchronised, as both steps are skipped.
bool ModuleLoader::RunModuleStage(UpdaterCallback* callback, std::uint32_t base,
                                  std::uint32_t total) {
  callback_ = callback;
  base_ = base;
  total_ = total;
  if (!context_.connected) {
    unsigned index = context_.configuredRateIndex;
    // Index 4 keeps the synchronisation rate, 5 to 7 share selection 2, and other values leave the
    // selection as it was.
    if (index == 4) {
      context_.rateSelection = 1;
    } else if (index >= 5 && index <= 7) {
      context_.rateSelection = 2;
    }
    if (Status st = port_.Open(context_.portName); !st) {
      log_.Line("\t" + st.message());
      return false;
    }
    if (!SyncModuleLoader()) {
      port_.Close();
      return false;
    }
    context_.connected = true;
  }
  log_.LineEnd();
  log_.Line("Brisken Update Stage");
  Progress(2);
  log_.Line("\tInitial baud rate = 19200");

  // Holds the first failure. The steps after it are then skipped, but control still reaches the
  // closing of the port.
  std::string failure;
  if (context_.rateSelection != 1) {
    log_.Write("\tIncreasing baud rate ... ");
    log_.Flush();
    if (Baud()) {
      log_.Line("succeeded!");
    } else {
      log_.Line("failed!");
      failure = "Couldn't change baud rate!";
    }
  }
  if (failure.empty()) {
    log_.Write("\tUploading APPLOADE.HXL to RAM ... ");
    log_.Flush();
    if (np_load_main()) {
      log_.Line("succeeded!");
    } else {
      log_.Line("failed!");
      failure = "np_load_main() failed";
    }
  }
  if (failure.empty()) {
    log_.Write("\tProgramming Brisken ... ");
    log_.Flush();
    bool secured = false;
    // SECURITY was already passed during synchronisation; it is sent again after the loader has
    // started, and nothing is erased unless it succeeds.
    for (int i = 0; i < kStageSecurityAttempts && !secured; ++i) secured = Security();
    if (secured && load_application()) {
      log_.Line("succeeded!");
    } else {
      log_.Line("failed!");
      failure = "load_application() failed";
    }
  }
  if (failure.empty()) {
    pause_(1200);
    Progress(100);
    pause_(800);
    log_.LineEnd();
    log_.Line("Reseting modem.");
    // The result is not looked at: by now the firmware is in place, and the stage counts as done.
    Reset();
  }
  port_.Close();
  // The next run must open the port and synchronise again, whether this one worked or not.
  context_.connected = false;
  return failure.empty();
}

}  // namespace tovrel
