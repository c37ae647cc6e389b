#pragma once
// The radio module's Brisken loader as the relay applet connects it to the serial line: the
// STX / length / payload / checksum frames with ACK bytes, and its commands over a model of
// the module's memory (RAM, and the module flash from segment 0xC000). Driven by bytes and a
// millisecond clock given by the caller, like BootLoaderModel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/SerialLine.h"

namespace tovrel::sim {

// A frame is: kStx, payload length (u16 big-endian), payload (its first byte the command or
// reply letter), checksum (u16 big-endian, two's complement of the 16-bit sum of the payload
// bytes). The receiver acknowledges a good frame with kAck. Fields are big-endian unless noted.
struct BriskenFrameBytes {
  static constexpr std::uint8_t kStx = 0x02;
  static constexpr std::uint8_t kAck = 0x06;
  static constexpr std::uint8_t kAnnounce = 'A';  // sent, unframed, until the first good frame
  static constexpr std::size_t kMaxData = 1024;   // data bytes of SEND_DATA / PROGRAM_DATA
  static constexpr std::size_t kMaxPayload = 5 + kMaxData;
};

// Two's complement of the 16-bit sum of `length` bytes.
std::uint16_t BriskenChecksum(const std::uint8_t* bytes, std::size_t length);
// The whole frame for `payload`.
std::vector<std::uint8_t> EncodeBriskenFrame(const std::vector<std::uint8_t>& payload);

// Command payloads, as byte offsets (byte 0 is the command letter).
struct BriskenCommandLayout {
  // ERASE 'E': area tag (4 characters), anchor address and erase parameter (3 bytes each,
  // little-endian).
  static constexpr std::size_t kEraseTag = 1, kEraseAnchor = 5, kEraseParameter = 8;
  static constexpr std::size_t kEraseSize = 11;
  // SECURITY 'D': access code (4 bytes), area tag (4 characters).
  static constexpr std::size_t kSecurityCode = 1, kSecurityTag = 5, kSecuritySize = 9;
  // SEND_DATA 'A' and PROGRAM_DATA 'F': segment, offset, 1 to kMaxData data bytes.
  static constexpr std::size_t kDataSegment = 1, kDataOffset = 3, kData = 5;
  // VERIFY 'B': 0, segment, offset, length (u32), checksum.
  static constexpr std::size_t kVerifySegment = 2, kVerifyOffset = 4, kVerifyLength = 6;
  static constexpr std::size_t kVerifyChecksum = 10, kVerifySize = 12;
  // EXECUTE 'C': CS, IP.
  static constexpr std::size_t kExecuteCs = 1, kExecuteIp = 3, kExecuteSize = 5;
  // BAUD 'L': rate code.
  static constexpr std::size_t kBaudCode = 1, kBaudSize = 2;
  // PROG_ANCHOR 'G': the 16-byte anchor record.
  static constexpr std::size_t kAnchorRecord = 1, kAnchorRecordSize = 16, kAnchorSize = 17;
  static constexpr std::size_t kAnchorStartCs = 1, kAnchorStartIp = 3, kAnchorFirstSegment = 5;
  static constexpr std::size_t kAnchorStart = 7, kAnchorLength = 9, kAnchorFirmwareSum = 13;
  static constexpr std::size_t kAnchorChecksum = 15;
  // The IDENTIFY reply: 'k', 0, loader version (u16), anchor address (3 bytes little-endian),
  // flash size (3 bytes little-endian), then zero bytes up to kIdentifySize.
  static constexpr std::size_t kIdentifyAnchor = 4, kIdentifyFlashSize = 7, kIdentifySize = 16;
};

// The module's memory: one 1 MB space of segment:offset addresses (linear = segment * 16 +
// offset); RAM below the flash.
struct BriskenMemoryMap {
  static constexpr std::uint32_t kSize = 0x100000;
  static constexpr std::uint32_t kFlashStart = 0xC0000;  // segment 0xC000
  static constexpr std::uint32_t kFlashSize = kSize - kFlashStart;
};

struct BriskenConfig {
  std::array<std::uint8_t, 4> accessCode = {0x5A, 0xA5, 0x3C, 0xC3};
  std::array<char, 4> areaTag = {'P', 'R', 'O', 'D'};
  std::uint32_t anchorAddress = 0x0FC000;  // linear; in the flash above any firmware
  bool verbose = false;
};

class BriskenModel {
 public:
  enum class Action { kNone, kReset };

  static constexpr std::uint64_t kAnnounceIntervalMs = 20;
  // Silence after a reply before it is sent again (with an ACK first, in case the PC missed
  // ours); at most kMaxResends times.
  static constexpr std::uint64_t kReplyResendMs = 1000;
  static constexpr int kMaxResends = 5;
  static constexpr std::uint64_t kFrameAbandonMs = 250;

  struct LineCounters {
    int badFrames = 0;  // wrong checksum, wrong length or broken off: not acknowledged
    int repliesResent = 0;
  };

  // The module flash starts erased (0xFF), its RAM zero; the loader is inactive until Start.
  BriskenModel(BriskenConfig config, SimLog log);

  // The relay applet has connected the line: the ROM loader starts, announcing itself; module
  // RAM is cleared, the RAM loader is not running and access is locked.
  void Start(std::uint64_t nowMs);
  // The modem resets: the loader is cut off the line (the module flash stays).
  void Stop();
  bool active() const { return active_; }

  void Receive(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out);
  void Poll(std::uint64_t nowMs, LineOutput& out);
  void NoteLineActivity(std::uint64_t nowMs);
  std::optional<std::uint64_t> NextDeadlineMs() const;
  // kReset once after a RESET command.
  Action TakeAction();
  // Called with the `out` of Receive once a good frame's ACK is in it and before the command
  // runs, so that the owner can put the ACK on the line at once (see BootLoaderModel).
  void SetAcknowledgedHook(std::function<void(LineOutput&)> hook) {
    acknowledged_ = std::move(hook);
  }

  bool AwaitingAck() const { return reply_.awaiting; }
  // The whole 1 MB, and the module flash alone (kFlashSize bytes from segment 0xC000).
  const std::vector<std::uint8_t>& memory() const { return memory_; }
  std::vector<std::uint8_t>& memory() { return memory_; }
  std::vector<std::uint8_t> FlashImage() const;
  // Whether PROGRAM_DATA wrote to the flash since the program started.
  bool programmed() const { return programmed_; }
  bool loaderRunning() const { return running_; }
  int violations() const { return violations_; }
  const std::string& lastViolation() const { return lastViolation_; }
  const LineCounters& counters() const { return counters_; }

 private:
  enum class ParseState { kIdle, kLengthHigh, kLengthLow, kPayload, kSumHigh, kSumLow };
  struct Reply {
    bool awaiting = false;
    std::vector<std::uint8_t> bytes;
    int resends = 0;
  };
  struct DataRun {
    std::uint8_t kind = 0;  // 'A' (SEND_DATA), 'F' (PROGRAM_DATA) or 0
    std::uint32_t start = 0;
    std::uint32_t bytes = 0;
    std::uint32_t frames = 0;
  };
  struct Erase {
    std::array<std::uint8_t, 3> anchor{};
    std::array<std::uint8_t, 3> parameter{};
  };

  void Feed(std::uint8_t byte, std::uint64_t nowMs, LineOutput& out);
  void Execute(const std::vector<std::uint8_t>& p, std::uint64_t nowMs, LineOutput& out);
  void Data(const std::vector<std::uint8_t>& p, std::uint64_t nowMs, LineOutput& out);
  void Anchor(const std::vector<std::uint8_t>& p, std::uint64_t nowMs, LineOutput& out);
  void SendReply(std::vector<std::uint8_t> payload, std::uint64_t nowMs, LineOutput& out);
  // Counts a violation and logs `why`; answers `letter` 1 when the command has a reply.
  void Refuse(std::uint8_t letter, const std::string& why, std::uint64_t nowMs, LineOutput& out);
  void EndDataRun();
  void Log(const std::string& line) const;
  void Verbose(const std::string& line) const;

  BriskenConfig config_;
  SimLog log_;
  std::function<void(LineOutput&)> acknowledged_;
  std::vector<std::uint8_t> memory_;

  bool active_ = false;
  bool announcing_ = false;
  std::uint64_t nextAnnounceMs_ = 0;
  std::uint64_t lastActivityMs_ = 0;

  ParseState parse_ = ParseState::kIdle;
  std::size_t frameLength_ = 0;
  std::vector<std::uint8_t> framePayload_;
  std::uint16_t frameSum_ = 0;
  std::uint64_t lastByteMs_ = 0;

  Reply reply_;
  Action action_ = Action::kNone;
  DataRun run_;

  std::optional<std::pair<std::uint32_t, std::uint32_t>> ramLoaded_;  // [low, high) of SEND_DATA
  // The RAM bytes that SEND_DATA wrote since the start: a piece over them (other than the last
  // piece again) is refused. One flag per byte below the flash.
  std::vector<bool> ramWritten_;
  std::vector<std::uint8_t> lastSendData_;  // the last SEND_DATA, while no other command came
  bool running_ = false;                    // the RAM loader runs: flash commands are served
  bool unlocked_ = false;  // SECURITY accepted the access code since the loader started
  std::optional<Erase> erased_;
  bool programmed_ = false;

  int violations_ = 0;
  std::string lastViolation_;
  LineCounters counters_;
};

}  // namespace tovrel::sim
