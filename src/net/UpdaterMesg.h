#pragma once
// Messages of the over-the-air update protocol (UDP port 17336 of the modem): a type byte, a
// fixed header and an optional payload. Multi-byte fields are unsigned little-endian.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrel {

inline constexpr std::uint16_t kAirUpdatePort = 17336;

// Message types; "to" and "from" are seen from this program.
enum UpdaterMesgType : std::uint8_t {
  kIdentifyRequest = 0,  // to the modem
  kIdentifyReply = 1,    // from the modem
  kWindowAck = 2,        // from the modem
  kZepraData = 3,        // to: data block of the application image (kind 0)
  kModuleData = 4,       // to: data block of the radio-module firmware (kind 1)
  kLoaderData = 5,       // to: data block of the module loader (kind 2)
  kZepraEnd = 6,         // to: end of the application image
  kZepraResult = 7,      // from
  kModuleEnd = 8,        // to
  kModuleResult = 9,     // from
  kLoaderEnd = 10,       // to
  kLoaderResult = 11,    // from
  kCommitRequest = 12,   // to
  kCommitReply = 13,     // from: the answer to a commit request
  kErrorReport = 14,     // from
  kBootData = 15,        // to: data block of the boot image (kind 3)
  kBootEnd = 16,         // to
  kBootResult = 17,      // from
};

// Header length of each message type, indexed by type; 0 for types outside the protocol.
inline constexpr std::size_t kHeaderLength[] = {7, 56, 4, 7, 7, 7, 15, 4,  15,
                                                4, 15, 4, 5, 4, 4, 7,  15, 4};
inline constexpr std::size_t HeaderLength(std::uint8_t type) {
  return type < sizeof kHeaderLength / sizeof kHeaderLength[0] ? kHeaderLength[type] : 0;
}

// Field offsets, one table per layout.
struct IdentifyRequestLayout {                      // type 0, to the modem
  static constexpr std::size_t kVersion = 1;        // 2 bytes: 2, or 1 after a refusal
  static constexpr std::size_t kTransactionId = 3;  // 2 bytes
  static constexpr std::size_t kPasswordKey = 5;    // 2 bytes
};
struct IdentifyReplyLayout {                     // type 1, from the modem
  static constexpr std::size_t kStatus = 3;      // 1 byte
  static constexpr std::size_t kMaxMessage = 4;  // 2 bytes: largest message accepted
  static constexpr std::size_t kHardwareId = 8;  // 16 raw bytes
  static constexpr std::size_t kHardwareIdLength = 16;
  static constexpr std::size_t kProduct = 24;  // 32 bytes, zero-terminated text
  static constexpr std::size_t kProductLength = 32;
  static constexpr std::size_t kTags = 56;  // tag, length, value; repeated
};
struct WindowAckLayout {                          // type 2, from the modem
  static constexpr std::size_t kBase = 1;         // 2 bytes: block number where the map starts
  static constexpr std::size_t kReceivedMap = 3;  // 1 byte: bit k = block base+k arrived
};
struct DataBlockLayout {                          // types 3, 4, 5, 15, to the modem
  static constexpr std::size_t kBlockNumber = 1;  // 2 bytes, from 0 within the image
  static constexpr std::size_t kAddressHigh = 3;  // 2 bytes
  static constexpr std::size_t kAddressLow = 5;   // 2 bytes
  static constexpr std::size_t kPayload = 7;
};
struct ImageEndLayout {                            // types 6, 8, 10, 16, to the modem
  static constexpr std::size_t kBlockCount = 1;    // 2 bytes
  static constexpr std::size_t kStartSegment = 3;  // 2 bytes
  static constexpr std::size_t kStartOffset = 5;   // 2 bytes
  static constexpr std::size_t kLength = 7;        // 4 bytes: skip count + bytes checksummed
  static constexpr std::size_t kCrc = 11;          // 4 bytes
};
struct CommitRequestLayout {                        // type 12, to the modem
  static constexpr std::size_t kZero = 1;           // 2 bytes, 0
  static constexpr std::size_t kTransactionId = 3;  // 2 bytes
};
// Every message from the modem but the window acknowledgement: 0 success, else a failure.
inline constexpr std::size_t kStatusOffset = 3;

// Identify reply tags.
enum IdentifyTag : std::uint8_t { kTagCodeAddr = 1, kTagSoftwareRev = 2, kTagModemRev = 3 };

// One protocol message as a byte vector.
class UpdaterMesg {
 public:
  // A message of `type`, exactly its header long, all zero but the type (and version 2 for an
  // identify request).
  explicit UpdaterMesg(std::uint8_t type) : bytes_(HeaderLength(type), 0) {
    if (bytes_.empty()) bytes_.resize(1);
    bytes_[0] = type;
    if (type == kIdentifyRequest) Put16(IdentifyRequestLayout::kVersion, 2);
  }
  virtual ~UpdaterMesg() = default;

  std::uint8_t Type() const { return bytes_[0]; }
  const std::uint8_t* Data() const { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }

  // Writes at `offset`, which lies inside the header.
  void Put16(std::size_t offset, std::uint16_t value) {
    bytes_[offset] = static_cast<std::uint8_t>(value);
    bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void Put32(std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
      bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::uint16_t Get16(std::size_t offset) const { return Read16(bytes_.data() + offset); }
  // Appends payload after the header.
  void Append(const std::uint8_t* bytes, std::size_t length) {
    bytes_.insert(bytes_.end(), bytes, bytes + length);
  }
  // Replaces whatever follows the header with `length` bytes at `bytes`; the header is kept.
  void SetPayload(const std::uint8_t* bytes, std::size_t length) {
    bytes_.resize(std::max<std::size_t>(HeaderLength(bytes_[0]), 1));
    Append(bytes, length);
  }

  static std::uint16_t Read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  static std::uint32_t Read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tovrel
