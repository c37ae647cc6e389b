#pragma once
// The modem's serial boot loader: the announcement after a reset, the 'S'...'E' frames with
// their escaping, checksum and 'A'/'N' acknowledgements, and the thirteen commands, over the
// memories of BootLoaderMemory. Driven by bytes and a millisecond clock given by the caller, so
// that it runs the same in memory (tests) and on a pseudo-terminal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/BootLoaderMemory.h"
#include "sim/SerialLine.h"

namespace tovrel::sim {

// Frame bytes. A frame is: start, type (never escaped), payload and checksum (each byte equal
// to kEnd or kEscape preceded by kEscape), end. The checksum makes type + payload + checksum
// 0 modulo 256. Multi-byte payload fields are little-endian.
struct BootLoaderFrameBytes {
  static constexpr std::uint8_t kStart = 'S';
  static constexpr std::uint8_t kEnd = 'E';
  static constexpr std::uint8_t kEscape = 'X';
  static constexpr std::uint8_t kAck = 'A';
  static constexpr std::uint8_t kNak = 'N';
  static constexpr std::uint8_t kAnnounce = 'A';  // sent after a reset, unframed
  static constexpr std::uint8_t kAnswer = 'a';    // the PC's answer to the announcement
  static constexpr std::size_t kMaxPayload = 256;
};

// The whole frame for `type` and `payload` (at most kMaxPayload bytes).
std::vector<std::uint8_t> EncodeBootLoaderFrame(std::uint8_t type,
                                                const std::vector<std::uint8_t>& payload);

// Payload layouts of the commands, as byte offsets.
struct BootLoaderCommandLayout {
  static constexpr std::size_t kAddress = 0;          // u32 of 'E', 'P', 'W', 'R', 'X', 'V', 'Z'
  static constexpr std::size_t kEraseLength = 4;      // 'E': u32
  static constexpr std::size_t kReadCount = 4;        // 'R': u8, count - 1
  static constexpr std::size_t kVerifyLength = 4;     // 'V': u32
  static constexpr std::size_t kVerifyCrc = 8;        // 'V': u32
  static constexpr std::size_t kCrcLengthCrc = 4;     // 'Z': u32
  static constexpr std::size_t kCrcLengthLength = 8;  // 'Z': u32
  static constexpr std::size_t kMaxReadCount = 128;
  static constexpr std::uint32_t kImageHeaderSize = 12;  // 'Z' checks from address + 12
};

// The NVRAM applet, recognised in RAM by its 16-byte header of four little-endian words.
struct NvramAppletLayout {
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::size_t kZero = 0, kLoadAddress = 4, kEntryAddress = 8, kParams = 12;
  // The parameter block at the address in kParams.
  static constexpr std::size_t kParamsSize = 20;
  static constexpr std::size_t kOffset = 0, kLength = 4, kSignature = 8, kResult = 16;
};

// The relay applet, which hands the line to the radio module's loader, begins with these bytes.
inline constexpr std::array<std::uint8_t, 4> kRelayAppletMagic = {'B', 'R', 'L', 'Y'};

struct BootLoaderConfig {
  std::uint8_t major = 2;
  std::uint8_t minor = 1;
  std::uint16_t build = 0;
  std::string product = "Halcyx EV-DO+ (simulated)";  // at most 251 characters are sent
  std::array<std::uint8_t, 16> hardwareId = {0x0C, 0x14, 0x01, 0x00, 0x00, 0x03};
  // The first 16-bit words of banks A and B, stored little-endian at start-up.
  std::uint16_t bankWordA = 0xFFFF;
  std::uint16_t bankWordB = 0xFFFF;
  bool verbose = false;  // one log line per data frame and per line event
};

class BootLoaderModel {
 public:
  enum class Phase {
    kSilent,      // the application runs; the line is ignored
    kAnnouncing,  // 'A' every kAnnounceIntervalMs until the PC answers
    kSession,     // serving commands
    kStopped,     // a reset or the relay applet took over (see TakeAction)
  };
  // What the owner must do once a reply that asked for it has been delivered.
  enum class Action { kNone, kReset, kRunRelay };

  static constexpr std::uint64_t kAnnounceIntervalMs = 20;
  // Silence after a reply before it is sent again; at most kMaxResends times. The client
  // acknowledges as soon as it has read a frame, but on a loaded machine it may not run for a
  // while, and a repeated reply it does not expect uses up its acknowledgement reads; its own
  // receive waits far longer (200 empty reads), so a long silence costs it nothing.
  static constexpr std::uint64_t kReplyResendMs = 2000;
  static constexpr int kMaxResends = 5;
  // Silence in the middle of a frame after which the partial frame is dropped.
  static constexpr std::uint64_t kFrameAbandonMs = 200;

  struct LineCounters {
    int naksSent = 0;         // frames refused for their checksum
    int framesAbandoned = 0;  // oversized or broken off
    int repliesResent = 0;    // after 'N' or silence
    int repeatsAnswered = 0;  // a command sent again because our 'A' was lost: answered again
  };

  // Stores the bank words in flash. `log` receives one line per command (see verbose).
  BootLoaderModel(BootLoaderConfig config, SimLog log);

  // The state after a reset: RAM cleared, no frame or reply in progress; then announcing
  // (`announce`) or silent.
  void Restart(bool announce, std::uint64_t nowMs);
  // One byte from the PC at `nowMs`; bytes for the PC are appended to `out`.
  void Receive(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out);
  // Runs the timers (announcement, reply resend, partial-frame drop) due at `nowMs`.
  void Poll(std::uint64_t nowMs, LineOutput& out);
  // The line carried bytes at `nowMs` (the owner sends slowly): silence counts from here.
  void NoteLineActivity(std::uint64_t nowMs);
  // When Poll next has something to do; nullopt when only a byte can change anything.
  std::optional<std::uint64_t> NextDeadlineMs() const;
  // The action of a delivered reply, once; kNone when there is none.
  Action TakeAction();
  // Called with the `out` of Receive once a good frame's 'A' is in it and before the command
  // runs, so that the owner can put the acknowledgement on the line at once, as a boot loader
  // does before it works through a long command (a verify over a megabyte).
  void SetAcknowledgedHook(std::function<void(LineOutput&)> hook) {
    acknowledged_ = std::move(hook);
  }

  Phase phase() const { return phase_; }
  // Whether a reply is still waiting for the PC's 'A'.
  bool AwaitingAck() const { return reply_.awaiting; }
  BootLoaderMemory& memory() { return memory_; }
  const BootLoaderMemory& memory() const { return memory_; }
  // The last write stream ('P' then 'F' frames) that began at one of this modem's bank
  // addresses: its start and its length so far. nullopt when there was none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ApplicationStream() const;
  // The flash bytes of ApplicationStream(); empty when there is none.
  std::vector<std::uint8_t> ApplicationImage() const;
  // Commands that a correct PC never sends (wrong payload, bad order, out of range).
  int violations() const { return violations_; }
  const std::string& lastViolation() const { return lastViolation_; }
  const LineCounters& counters() const { return counters_; }

 private:
  enum class ParseState { kIdle, kType, kData, kEscaped };
  // Where the next 'F' or 'D' data goes; set by 'P' or 'W'.
  struct Pointer {
    bool valid = false;
    std::uint32_t next = 0;
  };
  // Consecutive data frames of one kind, summed up in one log line when they end.
  struct DataRun {
    std::uint8_t kind = 0;  // 'F', 'D' or 0 when none
    std::uint32_t start = 0;
    std::uint32_t bytes = 0;
    std::uint32_t frames = 0;
  };
  struct Reply {
    bool awaiting = false;
    std::vector<std::uint8_t> bytes;
    int resends = 0;
    bool heard = false;  // a byte came since the reply was (re)sent
    Action action = Action::kNone;
  };

  void Feed(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out);
  void OnFrame(std::uint64_t nowMs, LineOutput& out);
  void Execute(std::uint8_t type, const std::vector<std::uint8_t>& p, std::uint64_t nowMs,
               LineOutput& out);
  void SendReply(std::uint8_t type, std::vector<std::uint8_t> payload, std::uint64_t nowMs,
                 LineOutput& out, Action action = Action::kNone);
  void SendStatus(std::uint8_t type, bool ok, std::uint64_t nowMs, LineOutput& out);
  void Resend(std::uint64_t nowMs, LineOutput& out);
  void Delivered();
  // Refuses a command: a failure reply and a counted violation with `why` in the log.
  void Refuse(std::uint8_t type, const std::string& why, std::uint64_t nowMs, LineOutput& out);
  void EndDataRun();
  void RunNvramApplet(std::uint32_t entry, std::uint64_t nowMs, LineOutput& out);
  bool IsBankAddress(std::uint32_t address) const;
  // Why erasing or programming [address, address + length) would cross the edge of a flash
  // bank (bank A ends where bank B begins, and bank B is as large); nullopt when it does not.
  std::optional<std::string> CrossesBank(std::uint32_t address, std::uint64_t length) const;
  void Log(const std::string& line) const;
  void Verbose(const std::string& line) const;

  BootLoaderConfig config_;
  SimLog log_;
  std::function<void(LineOutput&)> acknowledged_;
  BootLoaderMemory memory_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> banks_;

  Phase phase_ = Phase::kSilent;
  std::uint64_t nextAnnounceMs_ = 0;
  std::uint64_t lastActivityMs_ = 0;

  ParseState parse_ = ParseState::kIdle;
  std::uint8_t frameType_ = 0;
  std::vector<std::uint8_t> frameData_;  // payload and checksum, unescaped
  std::uint8_t frameSum_ = 0;
  std::uint64_t lastByteMs_ = 0;
  bool maybeRepeat_ = false;  // the frame began while our reply was unanswered

  Reply reply_;
  Action action_ = Action::kNone;
  std::uint8_t lastType_ = 0;
  std::vector<std::uint8_t> lastPayload_;

  Pointer flash_;
  Pointer ram_;
  DataRun run_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> application_;
  bool applicationOpen_ = false;         // 'F' frames still extend application_
  std::vector<std::uint32_t> ramLoads_;  // start addresses of 'W' since the reset

  int violations_ = 0;
  std::string lastViolation_;
  LineCounters counters_;
};

}  // namespace tovrel::sim
