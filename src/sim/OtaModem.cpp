/*
 * Runs the modem's side of an image transfer: Receive sorts datagrams by their first byte into
 * identify, data block, end-of-image and commit handlers, and each returns its replies. An
 * accepted identify creates the session; blocks then collect per image kind, an end-of-image
 * assembles and checks them, and a commit publishes the accepted images. Handlers store due times
 * in the session, which NextTimerMs reports and OnTimer acts on to send delayed acknowledgements
 * and repeat replies that may have been lost. An image's result is final once set, and whatever
 * sets it also sets lastReply.
 */
#include "sim/OtaModem.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tovrel::sim {
namespace {

// Message types of the update protocol.
constexpr std::uint8_t kTypeIdentify = 0;
constexpr std::uint8_t kTypeIdentifyReply = 1;
constexpr std::uint8_t kTypeAck = 2;
constexpr std::uint8_t kTypeCommit = 12;
constexpr std::uint8_t kTypeCommitReply = 13;
constexpr std::uint8_t kTypeErrorReport = 14;

// Wire layouts: byte offsets of each field; all numbers little-endian.
struct IdentifyRequest {
  static constexpr std::size_t kVersion = 1;      // 2 bytes
  static constexpr std::size_t kTransaction = 3;  // 2 bytes
  static constexpr std::size_t kKey = 5;          // 2 bytes
  static constexpr std::size_t kSize = 7;
};
struct IdentifyReply {
  static constexpr std::size_t kVersion = 1;     // 2 bytes, the version the modem answers in
  static constexpr std::size_t kStatus = 3;      // 1 byte
  static constexpr std::size_t kMaxMessage = 4;  // 2 bytes
  static constexpr std::size_t kHardwareId = 8;  // 16 bytes
  static constexpr std::size_t kProduct = 24;    // 32 bytes, zero-terminated
  static constexpr std::size_t kProductField = 32;
  static constexpr std::size_t kSize = 56;  // tagged fields follow: tag, length, value
};
struct Ack {
  static constexpr std::size_t kBase = 1;  // 2 bytes
  static constexpr std::size_t kMap = 3;   // bit k: block base+k has arrived
  static constexpr std::size_t kSize = 4;
};
struct DataBlock {
  static constexpr std::size_t kNumber = 1;  // 2 bytes
  static constexpr std::size_t kHigh = 3;    // 2 bytes
  static constexpr std::size_t kLow = 5;     // 2 bytes
  static constexpr std::size_t kSize = 7;    // payload follows
};
struct EndOfImage {
  static constexpr std::size_t kCount = 1;         // 2 bytes, number of blocks
  static constexpr std::size_t kStartSegment = 3;  // 2 bytes
  static constexpr std::size_t kStartOffset = 5;   // 2 bytes
  static constexpr std::size_t kLength = 7;        // 4 bytes, skipped header + checked bytes
  static constexpr std::size_t kCrc = 11;          // 4 bytes, over the bytes after the header
  static constexpr std::size_t kSize = 15;
};
// Result, error report and commit reply.
struct StatusReply {
  static constexpr std::size_t kStatus = 3;
  static constexpr std::size_t kSize = 4;
};
struct CommitRequest {
  static constexpr std::size_t kTransaction = 3;  // 2 bytes
  static constexpr std::size_t kSize = 5;
};

// Tags of the identify reply's tagged fields.
constexpr std::uint8_t kTagCodeAddr = 1;
constexpr std::uint8_t kTagSoftwareRev = 2;
constexpr std::uint8_t kTagModemRev = 3;

// Modem status bytes.
constexpr std::uint8_t kStatusOk = 0;
constexpr std::uint8_t kStatusAddress = 1;
constexpr std::uint8_t kStatusCorrupt = 4;
constexpr std::uint8_t kStatusNoSync = 5;
constexpr std::uint8_t kStatusVersion = 8;
constexpr std::uint8_t kStatusPassword = 9;

// Address units: version 2 sends byte offsets as 4 KB pages and a remainder, version 1 sends
// real-mode segment:offset pairs.
constexpr std::uint32_t kPageUnit = 4096;
constexpr std::uint32_t kSegmentUnit = 16;
// No client uses a smaller largest message than this.
constexpr std::uint32_t kSmallestMessage = 50;
// Both the number of bits in an acknowledgement's map and the number of blocks a sender may have
// outstanding.
constexpr unsigned kWindow = 8;

struct KindInfo {
  std::uint8_t dataType;
  std::uint8_t endType;
  std::uint8_t resultType;
  std::size_t skip;  // leading header bytes the checksum leaves out
  const char* name;
};
// The row index is the image kind, so the rows must keep the order of the kind numbers. Receive
// finds the kind from dataType or endType, which therefore must be unique and differ from the
// identify and commit types.
constexpr KindInfo kKinds[kOtaImageKinds] = {
    {3, 6, 7, 12, "application"},
    {4, 8, 9, 0, "module"},
    {5, 10, 11, 0, "loader"},
    {15, 16, 17, 8, "boot"},
};

// Returns -1 for a type that carries no data blocks, which lets Receive go on to the next test.
int KindOfData(std::uint8_t type) {
  for (int k = 0; k < kOtaImageKinds; ++k) {
    if (kKinds[k].dataType == type) return k;
  }
  return -1;
}

int KindOfEnd(std::uint8_t type) {
  for (int k = 0; k < kOtaImageKinds; ++k) {
    if (kKinds[k].endType == type) return k;
  }
  return -1;
}

// Reads without a bounds check: each handler compares the message size with its layout's kSize
// before it calls this.
std::uint16_t Get16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | (m[at + 1] << 8));
}

// The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int.
std::uint32_t Get32(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint32_t>(m[at]) | (static_cast<std::uint32_t>(m[at + 1]) << 8) |
         (static_cast<std::uint32_t>(m[at + 2]) << 16) |
         (static_cast<std::uint32_t>(m[at + 3]) << 24);
}

// Keeps the low 16 bits of the value; the vector must already reach to at + 1.
void Put16(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t value) {
  m[at] = static_cast<std::uint8_t>(value);
  m[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Bytes 1 and 2 stay zero; only the type and the status at offset 3 are filled in.
OtaModem::Datagram StatusMessage(std::uint8_t type, std::uint8_t status) {
  OtaModem::Datagram m(StatusReply::kSize, 0);
  m[0] = type;
  m[StatusReply::kStatus] = status;
  return m;
}

// An empty value adds no field at all, not one of length zero. The length has to fit one byte.
void AppendTag(OtaModem::Datagram& m, std::uint8_t tag, const std::string& value) {
  if (value.empty()) return;
  m.push_back(tag);
  m.push_back(static_cast<std::uint8_t>(value.size()));
  m.insert(m.end(), value.begin(), value.end());
}

}  // namespace

// Each byte enters at the top of the register and is shifted out to the left, with no bit
// reflection. The ASCII digits "123456789" give 0xFC891918, and empty input gives 0.
std::uint32_t OtaCrc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    reg ^= static_cast<std::uint32_t>(b) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
  }
  return ~reg;
}

const char* OtaImageName(int kind) {
  return kind >= 0 && kind < kOtaImageKinds ? kKinds[kind].name : "unknown";
}

OtaModem::OtaModem(OtaModemConfig config, LogSink log)
    : config_(std::move(config)), log_(std::move(log)) {}

void OtaModem::Log(const std::string& line) const {
  if (log_) log_(line);
}

void OtaModem::Violation(const std::string& what) {
  ++violations_;
  Log("protocol violation: " + what);
}

// A configured maximum of 20 still lets 50-byte messages in; one of 1024 is used as it is.
std::uint32_t OtaModem::MessageLimit() const {
  return std::max<std::uint32_t>(config_.maxMessage, kSmallestMessage);
}

std::vector<OtaModem::Datagram> OtaModem::Receive(std::span<const std::uint8_t> datagram,
                                                  std::uint64_t nowMs) {
  // Kept in a member so that Acknowledge can record when it ran without taking the time as a
  // parameter.
  nowMs_ = nowMs;
  if (datagram.empty()) {
    Violation("empty datagram");
    return {};
  }
  const std::uint8_t type = datagram[0];
  // Runs before any handler and before the simulated loss below, so an oversized identify is
  // refused and does not use up one of the dropIdentify losses.
  if (datagram.size() > MessageLimit()) {
    Violation(fmt::format("message of type {} is {} bytes long, more than the {} accepted", type,
                          datagram.size(), MessageLimit()));
    return {StatusMessage(kTypeErrorReport, kStatusCorrupt)};
  }
  if (type == kTypeIdentify && identifyDropped_ < config_.dropIdentify) {
    ++identifyDropped_;
    Log(fmt::format("identify: request lost on the way ({} of {})", identifyDropped_,
                    config_.dropIdentify));
    return {};
  }
  if (type == kTypeIdentify) return OnIdentify(datagram);
  if (type == kTypeCommit) return OnCommit(datagram, nowMs);
  if (int kind = KindOfData(type); kind >= 0) return OnBlock(kind, datagram, nowMs);
  if (int kind = KindOfEnd(type); kind >= 0) return OnEnd(kind, datagram, nowMs);
  // Message types that only the modem sends, such as acknowledgements and results, also end up
  // here when they are received.
  Violation(fmt::format("unexpected message type {}", type));
  return {};
}

// Builds the reply in a zero-filled buffer, so unused bytes, the end of a short product name and
// all fields of a refusal after the status read as zero.
OtaModem::Datagram OtaModem::BuildIdentifyReply(std::uint8_t status, std::uint16_t version) const {
  Datagram m(IdentifyReply::kSize, 0);
  m[0] = kTypeIdentifyReply;
  Put16(m, IdentifyReply::kVersion, version);
  m[IdentifyReply::kStatus] = status;
  if (status != kStatusOk) return m;  // a refused client learns nothing of the modem
  Put16(m, IdentifyReply::kMaxMessage, config_.maxMessage);
  std::copy(config_.hardwareId.begin(), config_.hardwareId.end(),
            m.begin() + IdentifyReply::kHardwareId);
  // Copies at most 31 bytes, so the last byte of the 32-byte field stays zero and terminates the
  // text.
  std::size_t productLength = std::min(config_.product.size(), IdentifyReply::kProductField - 1);
  std::copy_n(config_.product.begin(), productLength, m.begin() + IdentifyReply::kProduct);
  if (config_.codeAddr) {
    // Stored low byte first: 0x00012345 becomes 45 23 01 00. The explicit length of the string
    // keeps its zero bytes.
    std::uint32_t a = *config_.codeAddr;
    AppendTag(m, kTagCodeAddr,
              std::string{static_cast<char>(a & 0xFF), static_cast<char>((a >> 8) & 0xFF),
                          static_cast<char>((a >> 16) & 0xFF), static_cast<char>(a >> 24)});
  }
  if (config_.softwareRev) AppendTag(m, kTagSoftwareRev, *config_.softwareRev);
  if (config_.modemRev) AppendTag(m, kTagModemRev, *config_.modemRev);
  return m;
}

std::vector<OtaModem::Datagram> OtaModem::OnIdentify(std::span<const std::uint8_t> m) {
  if (m.size() < IdentifyRequest::kSize) {
    Violation(fmt::format("identify request of {} bytes", m.size()));
    return {};
  }
  const std::uint16_t version = Get16(m, IdentifyRequest::kVersion);
  const std::uint16_t transaction = Get16(m, IdentifyRequest::kTransaction);
  const std::uint16_t key = Get16(m, IdentifyRequest::kKey);

  // A client that missed the reply repeats its request unchanged. Answering from the stored reply
  // keeps the blocks already received; building a new session here would throw them away. A change
  // in transaction, version or key counts as a new request.
  if (session_ && session_->transaction == transaction && session_->version == version &&
      session_->key == key) {
    Log(fmt::format("identify: transaction {} again, answered again", transaction));
    return {session_->identifyReply};
  }

  std::uint8_t status = kStatusOk;
  std::string reason;
  const bool versionOk = config_.protocol == 1 ? version == 1 : (version == 1 || version == 2);
  // The configured status goes ahead of the version and password checks. Setting it to 0 has the
  // same effect as leaving it unset.
  if (firstIdentify_ && config_.identifyStatus.value_or(kStatusOk) != kStatusOk) {
    status = *config_.identifyStatus;
    reason = "the status set for the first identify";
  } else if (!versionOk) {
    status = kStatusVersion;
    reason = fmt::format("version {} not spoken", version);
  } else if (config_.passwordKey && key != *config_.passwordKey) {
    status = kStatusPassword;
    reason = "wrong password";
  }
  // Used up by the first request that gets this far, accepted or refused; lost and truncated
  // requests leave it set.
  firstIdentify_ = false;

  if (status != kStatusOk) {
    Log(fmt::format("identify: transaction {}, version {}: refused with status {} ({})",
                    transaction, version, status, reason));
    // A refusal carries the modem's own protocol version, not the requested one, and leaves an
    // existing session untouched.
    return {BuildIdentifyReply(status, config_.protocol)};
  }
  // Drops all blocks, results and timers of the previous session. The images in committed_ are
  // outside the session and survive until the next accepted commit.
  session_ = Session{};
  session_->transaction = transaction;
  session_->version = version;
  session_->key = key;
  session_->identifyReply = BuildIdentifyReply(kStatusOk, version);
  Log(fmt::format("identify: transaction {}, version {}: new session", transaction, version));
  return {session_->identifyReply};
}

// Needed because NextTimerMs and OnTimer look only at the current kind: a due time left on another
// image would fire late, when that kind became current again. Returning early for the same kind
// keeps its running timers. The caller must have checked that a session exists.
void OtaModem::MakeCurrent(int kind) {
  if (session_->currentKind == kind) return;
  for (Image& image : session_->images) {
    image.ackDueMs.reset();
    image.quietDueMs.reset();
  }
  session_->currentKind = kind;
}

// Reports the first missing block as the base and the blocks held from there on as bits. With
// blocks 0, 1 and 3 received, the base is 2 and the map is 0x02, bit 1 standing for block 3. It
// also restarts the count towards the next acknowledgement and cancels a delayed one, but leaves
// quietDueMs to the caller.
OtaModem::Datagram OtaModem::Acknowledge(int kind, Image& image) {
  // lowestMissing becomes 0x10000 once all 65536 block numbers are held, which the 16-bit field
  // cannot carry. The base is then 0xFFFF and bit 0 is set, otherwise the one bit that is always
  // clear.
  const std::uint32_t base = std::min<std::uint32_t>(image.lowestMissing, 0xFFFF);
  std::uint8_t map = 0;
  for (unsigned k = 0; k < kWindow; ++k) {
    std::uint32_t number = base + k;
    if (number <= 0xFFFF && image.blocks.count(static_cast<std::uint16_t>(number))) {
      map = static_cast<std::uint8_t>(map | (1u << k));
    }
  }
  Datagram m(Ack::kSize, 0);
  m[0] = kTypeAck;
  Put16(m, Ack::kBase, base);
  m[Ack::kMap] = map;
  image.ackBase = base;
  image.newSinceAck = 0;
  image.ackDueMs.reset();
  image.lastReply = m;
  image.lastAckMs = nowMs_;
  if (config_.verbose) {
    Log(fmt::format("{} image: acknowledged base {}, map 0x{:02X}", kKinds[kind].name, base, map));
  }
  return m;
}

// Stores a block under its number, in any order of arrival, and decides whether to acknowledge
// now, later or not at all. The contents are judged only in OnEnd, apart from the version 1
// overlap check.
std::vector<OtaModem::Datagram> OtaModem::OnBlock(int kind, std::span<const std::uint8_t> m,
                                                  std::uint64_t nowMs) {
  const KindInfo& info = kKinds[kind];
  if (m.size() < DataBlock::kSize) {
    Violation(fmt::format("{} data block of {} bytes", info.name, m.size()));
    return {};
  }
  if (!session_) {
    Violation(fmt::format("{} data block without an identified session", info.name));
    return {StatusMessage(kTypeErrorReport, kStatusNoSync)};
  }
  const std::uint16_t number = Get16(m, DataBlock::kNumber);
  const std::uint32_t high = Get16(m, DataBlock::kHigh);
  const std::uint32_t low = Get16(m, DataBlock::kLow);
  // Version 1: high 0x1234 and low 0x0010 give 0x12350. Version 2: high 2 and low 100 give 8292.
  const std::uint32_t address =
      session_->version == 1 ? high * kSegmentUnit + low : high * kPageUnit + low;
  std::span<const std::uint8_t> payload = m.subspan(DataBlock::kSize);

  Image& image = session_->images[kind];
  // Comes before MakeCurrent, so a straggler of a finished image cannot stop the timers of the
  // image now in progress.
  if (image.result) {
    // A late copy of a block of an image already answered: nothing to do.
    if (config_.verbose) Log(fmt::format("{} block {}: image already done", info.name, number));
    return {};
  }
  MakeCurrent(kind);
  if (image.blocks.empty()) Log(fmt::format("{} image: started", info.name));

  bool ackNow = false;
  auto found = image.blocks.find(number);
  if (found != image.blocks.end()) {
    const Block& earlier = found->second;
    // The first copy is kept whatever the second contains. The four-iterator form of equal also
    // treats payloads of different length as different.
    if (earlier.address != address ||
        !std::equal(earlier.data.begin(), earlier.data.end(), payload.begin(), payload.end())) {
      Violation(
          fmt::format("{} block {} sent again with other address or content", info.name, number));
    } else if (nowMs >= earlier.arrivedMs + kRetransmitGapMs &&
               (!image.lastAckMs || nowMs >= *image.lastAckMs + kRetransmitAckGapMs)) {
      ackNow = true;  // the sender is repeating itself: it waits for word from us
    }
    if (config_.verbose) Log(fmt::format("{} block {}: again", info.name, number));
  } else {
    if (session_->version == 1) {
      // Segment and offset sums of a sender that lost track of 16 bits land on memory that an
      // earlier block holds; flash would keep one of the two, so the image is refused.
      const std::uint32_t end = address + static_cast<std::uint32_t>(payload.size());
      // Stored extents never overlap, so checking the nearest one on each side is enough. With
      // 0x100 to 0x180 stored, a block from 0x140 to 0x1C0 is caught because its predecessor ends
      // above 0x140. Ends are exclusive, so a block starting at exactly 0x180 is accepted.
      auto after = image.extents.lower_bound(address);
      std::optional<std::uint32_t> overlapped;
      if (after != image.extents.end() && after->first < end) overlapped = after->first;
      if (after != image.extents.begin() && std::prev(after)->second > address) {
        overlapped = std::prev(after)->first;
      }
      // A block without payload covers no memory: it is neither refused here nor entered in the
      // extents.
      if (overlapped && end > address) {
        Violation(fmt::format("{} block {} at 0x{:05X} ({} bytes) overlaps the block at 0x{:05X}",
                              info.name, number, address, payload.size(), *overlapped));
        Log(fmt::format("{} image: rejected with status {}", info.name, kStatusAddress));
        // Ends the image for this session: further blocks are ignored, an end-of-image gets this
        // same error report again, and a commit is refused.
        image.result = kStatusAddress;
        image.ackDueMs.reset();
        image.quietDueMs.reset();
        image.lastReply = StatusMessage(kTypeErrorReport, kStatusAddress);
        return {*image.lastReply};
      }
      if (end > address) image.extents.emplace(address, end);
    }
    image.blocks.emplace(number, Block{address, {payload.begin(), payload.end()}, nowMs});
    ++image.newSinceAck;
    // One block can close a gap and move the base by several: with 0, 1 and 3 held, block 2 takes
    // it from 2 to 4. The bound stops the loop at 0x10000, where the cast would wrap to block 0,
    // which is held, and the loop would run on.
    while (image.lowestMissing <= 0xFFFF &&
           image.blocks.count(static_cast<std::uint16_t>(image.lowestMissing))) {
      ++image.lowestMissing;
    }
    if (config_.verbose) {
      Log(fmt::format("{} block {}: address 0x{:05X}, {} bytes", info.name, number, address,
                      payload.size()));
    }
  }
  // Applies to repeated blocks too. With base 0 it is block 7 that closes the window; if block 2
  // is missing then, the acknowledgement moves the base to 2 and block 9 closes the next one.
  if (config_.ackEvery == 0) {
    // The sender may run ahead of its last acknowledged base by eight blocks; the block that
    // closes that window leaves it waiting.
    if (number >= image.ackBase + kWindow - 1) ackNow = true;
  } else if (image.newSinceAck >= config_.ackEvery) {
    ackNow = true;
  }

  // Each block pushes the quiet time back, and the delayed acknowledgement too while new blocks
  // are unacknowledged, so both run from the latest block and not from the first.
  image.quietDueMs = nowMs + kQuietRepeatMs;
  if (ackNow) return {Acknowledge(kind, image)};
  if (image.newSinceAck > 0) image.ackDueMs = nowMs + config_.ackDelayMs;
  return {};
}

// Answers with an acknowledgement while blocks are missing, which leaves the image open, or with a
// final result once it can be judged. The checks run from block numbers to addresses, length and
// CRC, each relying on those before it.
std::vector<OtaModem::Datagram> OtaModem::OnEnd(int kind, std::span<const std::uint8_t> m,
                                                std::uint64_t nowMs) {
  const KindInfo& info = kKinds[kind];
  if (m.size() < EndOfImage::kSize) {
    Violation(fmt::format("{} end-of-image of {} bytes", info.name, m.size()));
    return {};
  }
  if (!session_) {
    Violation(fmt::format("{} end-of-image without an identified session", info.name));
    return {StatusMessage(kTypeErrorReport, kStatusNoSync)};
  }
  Image& image = session_->images[kind];
  // A repeated end-of-image gets the stored answer without a new check, since the sender may have
  // missed the first one.
  if (image.result) {
    if (config_.verbose) Log(fmt::format("{} end-of-image again, answered again", info.name));
    return {*image.lastReply};
  }
  MakeCurrent(kind);
  image.ackDueMs.reset();
  image.quietDueMs = nowMs + kQuietRepeatMs;

  const std::uint32_t count = Get16(m, EndOfImage::kCount);
  const std::uint32_t length = Get32(m, EndOfImage::kLength);
  const std::uint32_t crc = Get32(m, EndOfImage::kCrc);

  // The acknowledgement names the gap: with 10 blocks announced and block 4 missing, the base is
  // 4. A count of zero skips this test and is rejected below.
  if (count > 0 && image.lowestMissing < count) {
    // Blocks are still missing: tell the sender which, it resends them and ends again.
    Log(fmt::format("{} image: end of {} blocks with block {} missing, acknowledged", info.name,
                    count, image.lowestMissing));
    return {Acknowledge(kind, image)};
  }

  // Counts the violation directly, since the log line has its own wording. The quiet timer is
  // cleared because a rejection is not repeated on its own, only when the sender ends the image
  // again.
  auto reject = [&](const std::string& reason) {
    ++violations_;
    Log(fmt::format("{} image: rejected with status {}: {}", info.name, kStatusCorrupt, reason));
    image.result = kStatusCorrupt;
    image.quietDueMs.reset();
    image.lastReply = StatusMessage(info.resultType, kStatusCorrupt);
    return std::vector<Datagram>{*image.lastReply};
  };

  if (count == 0) return reject("an image of no blocks");
  // From here on blocks 0 to count - 1 are all held, so the map is not empty and the lookups by
  // number below cannot fail. What remains to check is a block numbered beyond the announced
  // count.
  if (image.blocks.rbegin()->first >= count) {
    return reject(fmt::format("block {} received, but the image has {} blocks",
                              image.blocks.rbegin()->first, count));
  }

  // Version 2 addresses are offsets into one contiguous image, in block order. Version 1
  // addresses are linear: the image is the memory from the lowest block to the end of the
  // highest, as flash holds it (no two blocks overlap), and a gap reads as erased flash.
  std::vector<std::uint8_t> bytes;
  if (session_->version == 1) {
    // A multimap, because a block without payload may share its address with another block.
    std::multimap<std::uint32_t, const Block*> byAddress;
    for (std::uint32_t n = 0; n < count; ++n) {
      const Block& block = image.blocks.at(static_cast<std::uint16_t>(n));
      byAddress.emplace(block.address, &block);
    }
    // Starts at the lowest address, so no fill goes in front of the image. Sixteen bytes at 0x1000
    // followed by a block at 0x1020 get 16 bytes of 0xFF between them.
    std::uint32_t end = byAddress.begin()->first;
    for (const auto& [address, block] : byAddress) {
      if (address > end) bytes.insert(bytes.end(), address - end, 0xFF);
      bytes.insert(bytes.end(), block->data.begin(), block->data.end());
      // Taking the larger end keeps an empty block that lies inside another from moving the end
      // back, which would add fill that is not there.
      end = std::max(end, address + static_cast<std::uint32_t>(block->data.size()));
    }
  } else {
    std::uint32_t end = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
      const Block& block = image.blocks.at(static_cast<std::uint16_t>(n));
      // The first block must be at offset 0 and each later one where the previous ended: after
      // blocks of 500 and 500 bytes, block 2 has to be at 1000.
      if (block.address != end) {
        return reject(fmt::format("block {} at offset {}, expected {}", n, block.address, end));
      }
      bytes.insert(bytes.end(), block.data.begin(), block.data.end());
      end = block.address + static_cast<std::uint32_t>(block.data.size());
    }
  }
  // The length covers the skipped header and any 0xFF fill, not just the payload received.
  if (bytes.size() != length) {
    return reject(fmt::format("{} bytes received, {} announced", bytes.size(), length));
  }
  // Must come before the CRC, because taking a subspan that starts past the end is undefined.
  if (bytes.size() < info.skip) {
    return reject(
        fmt::format("{} bytes, shorter than the {}-byte header", bytes.size(), info.skip));
  }
  const std::uint32_t got = OtaCrc32(std::span(bytes).subspan(info.skip));
  if (got != crc) {
    return reject(fmt::format("CRC-32 0x{:08X} received, 0x{:08X} announced", got, crc));
  }
  Log(fmt::format("{} image: accepted, {} bytes in {} blocks, CRC-32 0x{:08X}, start {:04X}:{:04X}",
                  info.name, bytes.size(), count, got, Get16(m, EndOfImage::kStartSegment),
                  Get16(m, EndOfImage::kStartOffset)));
  // The quiet time set on entry is left running, so OnTimer sends this result once more.
  image.result = kStatusOk;
  image.bytes = std::move(bytes);
  image.lastReply = StatusMessage(info.resultType, kStatusOk);
  return {*image.lastReply};
}

// Accepts only if every image that was begun has been accepted; kinds never begun are ignored, so
// a commit of no images passes.
std::vector<OtaModem::Datagram> OtaModem::OnCommit(std::span<const std::uint8_t> m,
                                                   std::uint64_t nowMs) {
  if (m.size() < CommitRequest::kSize) {
    Violation(fmt::format("commit request of {} bytes", m.size()));
    return {};
  }
  const std::uint16_t transaction = Get16(m, CommitRequest::kTransaction);
  if (!session_) {
    Violation(fmt::format("commit for transaction {} without an identified session", transaction));
    return {StatusMessage(kTypeCommitReply, kStatusNoSync)};
  }
  if (transaction != session_->transaction) {
    Violation(fmt::format("commit for transaction {} in the session of transaction {}", transaction,
                          session_->transaction));
    return {StatusMessage(kTypeCommitReply, kStatusNoSync)};
  }
  // The sender has moved on to the commit, so a late acknowledgement or repeated result would only
  // get in the way.
  for (Image& image : session_->images) {
    image.ackDueMs.reset();
    image.quietDueMs.reset();
  }
  // A repeated commit gets the recorded status and is not counted or published twice. A recorded
  // refusal stands for the rest of the session.
  if (session_->commitStatus) {
    if (config_.verbose) Log(fmt::format("commit: transaction {} again", transaction));
    return {StatusMessage(kTypeCommitReply, *session_->commitStatus)};
  }

  std::string summary;
  for (int k = 0; k < kOtaImageKinds; ++k) {
    const Image& image = session_->images[k];
    const bool started = !image.blocks.empty() || image.result;
    // An unset result also compares unequal to 0, so this catches images that are still incomplete
    // as well as rejected ones.
    if (started && image.result != kStatusOk) {
      session_->commitStatus = kStatusCorrupt;
      Violation(fmt::format("commit for transaction {} refused with status {}: the {} image {}",
                            transaction, kStatusCorrupt, kKinds[k].name,
                            image.result ? "was rejected" : "is incomplete"));
      return {StatusMessage(kTypeCommitReply, kStatusCorrupt)};
    }
  }
  // No commitStatus is recorded here, so a repeated commit goes through the checks again and is
  // refused again with the same report.
  if (config_.commitRefusal) {
    Log(
        fmt::format("commit: transaction {}: refused with an error report of status {} (the "
                    "status set for commits)",
                    transaction, *config_.commitRefusal));
    return {StatusMessage(kTypeErrorReport, *config_.commitRefusal)};
  }
  // Cleared only once the commit is certain, so a refused one leaves the images of the previous
  // commit in place.
  committed_.clear();
  for (int k = 0; k < kOtaImageKinds; ++k) {
    const Image& image = session_->images[k];
    if (image.result != kStatusOk) continue;
    committed_[k] = image.bytes;
    summary += fmt::format("{}{} {} bytes", summary.empty() ? "" : ", ", kKinds[k].name,
                           image.bytes.size());
  }
  session_->commitStatus = kStatusOk;
  session_->commitRepeatDueMs = nowMs + kQuietRepeatMs;
  ++commits_;
  Log(fmt::format("commit: transaction {}: accepted ({})", transaction,
                  summary.empty() ? "no images" : summary));
  return {StatusMessage(kTypeCommitReply, kStatusOk)};
}

// The earliest due time of the commit repeat and the current image. Any handler can change it, so
// the caller has to ask again after each Receive and OnTimer.
std::optional<std::uint64_t> OtaModem::NextTimerMs() const {
  if (!session_) return std::nullopt;
  std::optional<std::uint64_t> next = session_->commitRepeatDueMs;
  auto consider = [&next](std::optional<std::uint64_t> due) {
    if (due && (!next || *due < *next)) next = due;
  };
  if (session_->currentKind >= 0) {
    const Image& image = session_->images[session_->currentKind];
    consider(image.ackDueMs);
    consider(image.quietDueMs);
  }
  return next;
}

std::vector<OtaModem::Datagram> OtaModem::OnTimer(std::uint64_t nowMs) {
  nowMs_ = nowMs;
  std::vector<Datagram> out;
  if (!session_) return out;
  // Set only by an accepted commit, so the status is 0 without looking it up. The due time is
  // cleared first, which limits this to one repeat.
  if (session_->commitRepeatDueMs && nowMs >= *session_->commitRepeatDueMs) {
    session_->commitRepeatDueMs.reset();
    out.push_back(StatusMessage(kTypeCommitReply, kStatusOk));
    if (config_.verbose) Log("commit: reply repeated");
  }
  if (session_->currentKind < 0) return out;
  const int kind = session_->currentKind;
  Image& image = session_->images[kind];
  // With the default delay both timers fall due together: after a last block at 5000 ms the
  // acknowledgement goes out at 6000 ms, and the quiet repeat moves to 7000 ms instead of sending
  // a second copy at once.
  if (image.ackDueMs && nowMs >= *image.ackDueMs) {
    out.push_back(Acknowledge(kind, image));
    // A fresh acknowledgement also serves as the repeat, should the quiet time be over too.
    if (image.quietDueMs && nowMs >= *image.quietDueMs) image.quietDueMs = nowMs + kQuietRepeatMs;
  }
  if (image.quietDueMs && nowMs >= *image.quietDueMs) {
    // Cleared before the repeat and not set again here, so a silent sender gets one repeat until
    // its next message restarts the timer.
    image.quietDueMs.reset();
    std::optional<Datagram> repeat;
    if (!image.result) {
      // Our last acknowledgement may have been lost while the sender waits for it.
      repeat = image.lastReply ? *image.lastReply : Acknowledge(kind, image);
    } else if (*image.result == kStatusOk) {
      repeat = image.lastReply;  // the result may have been lost
    }
    if (repeat) {
      out.push_back(std::move(*repeat));
      if (config_.verbose) {
        Log(fmt::format("{} image: quiet, last reply repeated", kKinds[kind].name));
      }
    }
  }
  return out;
}

}  // namespace tovrel::sim
