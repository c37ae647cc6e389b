#pragma once
// The PC side of the modem's boot-loader protocol: catching the loader after a reset, framed
// commands with escaping, checksum and acknowledgement, and the loader's commands.
//
// Frame, both directions:
//   'S' | type | payload (0..256 bytes, escaped) | checksum (escaped) | 'E'
// A payload or checksum byte equal to 'E' (0x45) or 'X' (0x58) is sent after an 'X'. The
// checksum makes type + payload + checksum sum to 0 modulo 256. The receiver answers a frame
// with one unframed byte: 'A' when the checksum is right, 'N' when not. Multi-byte payload
// fields are little-endian.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "serial/BootLoaderPort.h"

namespace tovrel {

// Command letters; each reply carries the lower-case letter.
namespace bootcmd {
inline constexpr std::uint8_t kIdentify = 'I';
inline constexpr std::uint8_t kHardwareIdentity = 'H';
inline constexpr std::uint8_t kEraseFlash = 'E';
inline constexpr std::uint8_t kFlashAddress = 'P';
inline constexpr std::uint8_t kFlashData = 'F';
inline constexpr std::uint8_t kRamAddress = 'W';
inline constexpr std::uint8_t kRamData = 'D';
inline constexpr std::uint8_t kReadMemory = 'R';
inline constexpr std::uint8_t kExecute = 'X';
inline constexpr std::uint8_t kLineRate = 'B';
inline constexpr std::uint8_t kReset = 'T';
inline constexpr std::uint8_t kVerify = 'V';
inline constexpr std::uint8_t kCrcAndLength = 'Z';
}  // namespace bootcmd

// What Identify reports.
struct BootLoaderIdentity {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
  std::string product;  // at most 31 characters
};

// The 16 bytes that ReadHardwareIdentity reports.
using HardwareIdentity = std::array<std::uint8_t, 16>;

// Percent done, 0 to 100.
using BootProgress = std::function<void(unsigned percent)>;

// Speaks through a BootLoaderPort that the caller opens and closes; one thread at a time. The
// receiver's state lives in this object and carries over from one receive to the next.
class BootLoader {
 public:
  static constexpr std::uint8_t kFrameStart = 'S';
  static constexpr std::uint8_t kFrameEnd = 'E';
  static constexpr std::uint8_t kEscape = 'X';
  static constexpr std::uint8_t kAck = 'A';
  static constexpr std::uint8_t kNak = 'N';
  // The loader's offer after a reset, and the PC's answer that takes control.
  static constexpr std::uint8_t kSyncOffer = 'A';
  static constexpr std::uint8_t kSyncAnswer = 'a';
  static constexpr std::size_t kMaxPayload = 256;
  // Sends and acknowledgement reads per frame.
  static constexpr int kSendAttempts = 6;
  static constexpr int kAckReads = 5;
  // Consecutive empty reads after which a receive gives up (about 42 s).
  static constexpr int kReceiveSilentReads = 200;
  // Bytes after which a receive that has seen no good frame gives up: the longest frame, fully
  // escaped, sent six times. A boot loader that was reset announces itself without end, and a
  // broken line can babble; either would otherwise keep the wait going for ever.
  static constexpr int kReceiveNoiseBytes = static_cast<int>(6 * (2 * (kMaxPayload + 2) + 2));
  // Sync offers in a row, outside any frame, after which a receive gives up at once: the boot
  // loader was reset and offers a new session; no reply of the old one will come.
  static constexpr int kReceiveResetOffers = 16;
  // After an exchange with more than one refusal, the next send first reads until the line
  // is silent for one read time-out, at most this many bytes (a few frames' worth).
  static constexpr std::size_t kSettleBytes = 4 * (2 * kMaxPayload + 5);
  static constexpr int kFlashAddressAttempts = 5;
  // Bytes per read-memory request.
  static constexpr std::uint32_t kReadChunk = 128;

  explicit BootLoader(BootLoaderPort& port) : port_(port) {}

  // Sends one frame (`length` at most kMaxPayload) and waits for its acknowledgement: up to
  // kAckReads reads after each send, up to kSendAttempts sends. True on an unframed 'A'. Input
  // that came before a send is discarded, and the bytes of a frame (a stale reply) are not
  // acknowledgements, but each uses up a read. An 'N' ends the reads of that send at once, and
  // the next send follows without waiting. After an exchange with more than one refusal, the
  // next send waits until the line has been silent for one read time-out (see kSettleBytes).
  bool SendFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t length);
  // Waits for one reply frame with a right checksum (answering 'A'; a wrong one is answered
  // 'N' and the wait goes on). False after kReceiveSilentReads empty reads in a row, after
  // kReceiveNoiseBytes bytes without a good frame or kReceiveResetOffers sync offers in a row,
  // or when the port breaks. The payload stays readable through ReplyPayload until the next reply.
  bool ReceiveFrame(std::uint8_t& type, std::size_t& length);
  const std::uint8_t* ReplyPayload() const { return buffer_.data(); }

  // Discards pending input, then reads until the loader's 'A' and answers 'a'. `timeoutMs`
  // -1 waits without limit; otherwise false once that long has passed. False at once, between
  // two reads, when `cancel` is set, and when the port breaks.
  bool Sync(int timeoutMs, const std::atomic<bool>* cancel = nullptr);

  // Each command returns false when sending or receiving fails or the reply is not the
  // command's success reply (its letter and, where the reply carries one, a non-zero status).
  // `identity` is filled from any reply received, even of the wrong type.
  bool Identify(BootLoaderIdentity& identity);
  bool ReadHardwareIdentity(HardwareIdentity& identity);
  bool EraseFlash(std::uint32_t address, std::uint32_t length);
  // 'P' with the address (up to kFlashAddressAttempts tries), then 'F' frames of 256 bytes
  // (an odd last block padded with 0xFF); `progress`, when given, before each frame with the
  // percentage of bytes sent including that frame.
  bool WriteFlash(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                  const BootProgress& progress);
  // 'W' with the address, then 'D' frames of 256 bytes; `progress`, when given, after each
  // acknowledged frame with the percentage of bytes sent.
  bool UploadToRam(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                   const BootProgress& progress = {});
  // Reads `count` bytes in requests of at most kReadChunk bytes. Fails when a reply holds
  // fewer bytes than requested.
  bool ReadMemory(std::uint32_t address, std::uint32_t count, std::uint8_t* destination);
  bool Execute(std::uint32_t address);
  // Tells the loader to change to rate `rateIndex` (RateTable.h); the PC port stays as it is.
  bool SetBaudRate(std::uint8_t rateIndex);
  bool Reset();
  // 'V': address, length, CRC-32 of the `length` bytes of `data`.
  bool VerifyCRC(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
  // 'Z': address, CRC-32 and length of `data` without its first 12 bytes (the image header).
  // False for a length below 12.
  bool WriteCRCAndLength(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);

  // The primitives of WriteFlash and UploadToRam.
  bool SetFlashAddress(std::uint32_t address);
  bool SendFlashData(const std::uint8_t* data, std::size_t length);
  bool SetRamAddress(std::uint32_t address);
  bool SendRamData(const std::uint8_t* data, std::size_t length);

 private:
  enum class RxState { kIdle, kType, kData, kEscaped };

  // Sends `type` with `payload` and takes the reply; true when it has type `replyType` and,
  // when `withStatus`, a non-zero first byte.
  bool Command(std::uint8_t type, const std::uint8_t* payload, std::size_t length,
               std::uint8_t replyType, bool withStatus = true);

  BootLoaderPort& port_;
  bool settle_ = false;  // the next send waits for the line to fall silent first
  RxState state_ = RxState::kIdle;
  std::uint8_t replyType_ = 0;
  std::uint8_t sum_ = 0;
  std::size_t count_ = 0;
  std::array<std::uint8_t, 258> buffer_{};
};

}  // namespace tovrel
