#pragma once
// The simulated modem's over-the-air update service as a protocol engine without sockets: it is
// fed datagrams with the time they arrived, and returns the datagrams to send back and the time
// at which it wants its timers run. The caller owns the socket, the clock and the peer address.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::sim {

// CRC-32/BZIP2 of `bytes` (polynomial 0x04C11DB7, most significant bit first, register and
// result complemented). Computed bit by bit: the modem's side checks, it does not race.
std::uint32_t OtaCrc32(std::span<const std::uint8_t> bytes);

inline constexpr std::uint64_t kDefaultAckDelayMs = 1000;

// The modem's identity and the knobs that tests turn.
struct OtaModemConfig {
  // Protocol version the modem speaks: 2 (also accepts 1) or 1 (refuses 2 with status 8).
  std::uint16_t protocol = 2;
  // Largest message the modem accepts, as reported in the identify reply. Datagrams longer
  // than this (but never less than 50, which a client may always use) are refused.
  std::uint16_t maxMessage = 1024;
  std::array<std::uint8_t, 16> hardwareId = {0x0C, 0x14, 0x01, 0x00, 0x00, 0x03};
  // At most 31 bytes; sent zero-terminated in a 32-byte field.
  std::string product = "Halcyx EV-DO+";
  // Tagged fields of the identify reply; each is sent only when set (values up to 255 bytes).
  std::optional<std::uint32_t> codeAddr;   // tag 1, 4 bytes little-endian
  std::optional<std::string> softwareRev;  // tag 2
  std::optional<std::string> modemRev;     // tag 3
  // The key of the modem's password; none accepts every key.
  std::optional<std::uint16_t> passwordKey;
  // Status for the first identify request the modem ever answers; none answers it normally.
  std::optional<std::uint8_t> identifyStatus;
  // The first this many identify requests are lost before the modem sees them, as datagrams
  // lost on the way would be.
  unsigned dropIdentify = 0;
  // Refuse every commit that would be accepted with an error report (type 14) of this status,
  // committing nothing; none accepts it. A commit of an image that was rejected or is incomplete
  // is refused as ever.
  std::optional<std::uint8_t> commitRefusal;
  // 0: acknowledge when the block that closes the sender's window of eight has arrived.
  // N > 0: acknowledge every N newly received blocks instead.
  unsigned ackEvery = 0;
  // How long after the last block received an acknowledgement goes out anyway when nothing else
  // made one (milliseconds). The default is longer than the longest wait of a sender between two
  // blocks of its window (640 ms), so that such an acknowledgement means that the sender paused;
  // a shorter one acknowledges every block of a sender that waits longer than it.
  std::uint64_t ackDelayMs = kDefaultAckDelayMs;
  // Log one line per block and per acknowledgement as well.
  bool verbose = false;
};

// Image kinds as numbered by the protocol's users: 0 application, 1 radio-module firmware,
// 2 module loader, 3 boot image.
inline constexpr int kOtaImageKinds = 4;

// Name of an image kind for logs and dump files ("application", "module", "loader", "boot").
const char* OtaImageName(int kind);

// One engine serves one session at a time (the last accepted identify). Not thread-safe: call
// it from one thread. Times are milliseconds on any monotonic clock.
class OtaModem {
 public:
  using Datagram = std::vector<std::uint8_t>;
  // Receives one line per notable event (no line feed).
  using LogSink = std::function<void(const std::string&)>;

  // Quiet time after which the last reply of an image still in progress, an accepted result or
  // an accepted commit is repeated once. Every acknowledgement sends the sender back to its
  // base, so a repeat must not come within a round trip of a slow link: it would make the
  // sender resend what is already here.
  static constexpr std::uint64_t kQuietRepeatMs = 1000;
  // A copy of a block that arrives at least this long after the first is a retransmission.
  static constexpr std::uint64_t kRetransmitGapMs = 10;
  // A retransmission is acknowledged at once only when no acknowledgement went out for this
  // long (the sender waited for one that was lost); otherwise it is the sender catching up
  // with an acknowledgement still on its way, and answering it would start it over again.
  static constexpr std::uint64_t kRetransmitAckGapMs = 1000;

  explicit OtaModem(OtaModemConfig config, LogSink log = {});

  // Handles one datagram that arrived at `nowMs`; returns the replies, in sending order.
  std::vector<Datagram> Receive(std::span<const std::uint8_t> datagram, std::uint64_t nowMs);

  // When OnTimer wants to run next, or nothing while no timer is pending.
  std::optional<std::uint64_t> NextTimerMs() const;
  // Runs the timers due at `nowMs` (early calls do nothing); returns what to send.
  std::vector<Datagram> OnTimer(std::uint64_t nowMs);

  // Protocol violations seen so far (malformed or out-of-place messages, images that fail their
  // check, version-1 blocks that overlap others, commits that do not belong to the session).
  unsigned Violations() const { return violations_; }
  // Commits accepted so far.
  unsigned Commits() const { return commits_; }
  // The images of the last accepted commit by kind, each as received: header included, gaps
  // filled with 0xFF; version 1 in address order, version 2 in block order (the offsets).
  const std::map<int, std::vector<std::uint8_t>>& CommittedImages() const { return committed_; }

 private:
  struct Block {
    std::uint32_t address = 0;  // linear address (version 1) or byte offset (version 2)
    std::vector<std::uint8_t> data;
    std::uint64_t arrivedMs = 0;
  };

  struct Image {
    std::map<std::uint16_t, Block> blocks;
    // Version 1: the memory each block received covers, first address to its end, by first
    // address; a block that overlaps one of them is refused.
    std::map<std::uint32_t, std::uint32_t> extents;
    std::uint32_t lowestMissing = 0;     // first block number not received
    std::uint32_t ackBase = 0;           // base of the last acknowledgement (the sender's window)
    unsigned newSinceAck = 0;            // blocks first received since that acknowledgement
    std::optional<Datagram> lastReply;   // last acknowledgement or result sent for this image
    std::optional<std::uint8_t> result;  // status of the result, once sent
    std::vector<std::uint8_t> bytes;     // the image, once accepted
    std::optional<std::uint64_t> ackDueMs;
    std::optional<std::uint64_t> quietDueMs;
    std::optional<std::uint64_t> lastAckMs;  // when the last acknowledgement went out
  };

  struct Session {
    std::uint16_t transaction = 0;
    std::uint16_t version = 0;
    std::uint16_t key = 0;
    Datagram identifyReply;
    std::array<Image, kOtaImageKinds> images;
    std::optional<std::uint8_t> commitStatus;
    // The accepted commit's reply goes out once more after the quiet time: nothing else
    // recovers its loss quickly, since the sender waits long before it asks again.
    std::optional<std::uint64_t> commitRepeatDueMs;
    int currentKind = -1;  // kind of the last block or end-of-image received
  };

  std::vector<Datagram> OnIdentify(std::span<const std::uint8_t> m);
  std::vector<Datagram> OnBlock(int kind, std::span<const std::uint8_t> m, std::uint64_t nowMs);
  std::vector<Datagram> OnEnd(int kind, std::span<const std::uint8_t> m, std::uint64_t nowMs);
  std::vector<Datagram> OnCommit(std::span<const std::uint8_t> m, std::uint64_t nowMs);

  Datagram BuildIdentifyReply(std::uint8_t status, std::uint16_t version) const;
  // Sends the acknowledgement of `image`'s current state and remembers it as the window base.
  Datagram Acknowledge(int kind, Image& image);
  std::uint64_t nowMs_ = 0;  // the time of the datagram or timer being handled
  // Marks `kind` as the image in progress; the timers of every other image stop.
  void MakeCurrent(int kind);
  void Violation(const std::string& what);
  void Log(const std::string& line) const;
  std::uint32_t MessageLimit() const;

  OtaModemConfig config_;
  LogSink log_;
  std::optional<Session> session_;
  bool firstIdentify_ = true;
  unsigned violations_ = 0;
  unsigned commits_ = 0;
  unsigned identifyDropped_ = 0;  // identify requests lost so far (dropIdentify)
  std::map<int, std::vector<std::uint8_t>> committed_;
};

}  // namespace tovrel::sim
