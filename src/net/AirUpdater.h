#pragma once
// The updater that writes firmware into a running modem over datagrams (UDP port 17336 of the
// modem, through whatever SocketBase it is given): Identify, then WriteImage for each attached
// image with a window of eight blocks and bitmap acknowledgements, then Commit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/AdaptiveWait.h"
#include "net/SocketBase.h"
#include "updater/Updater.h"

namespace tovrel {

class ImageFile;

class AirUpdater : public Updater {
 public:
  // Any 32-bit number; the transaction id is its value modulo 65535.
  using RandomSource = std::function<std::uint32_t()>;
  // Milliseconds on a monotonic clock.
  using Clock = std::function<std::uint64_t()>;

  static constexpr std::uint32_t kIdentifyWaitMs = 30000;  // per identify request
  static constexpr std::uint32_t kCommitWaitMs = 30000;    // per commit request
  static constexpr int kCommitTries = 5;
  static constexpr std::uint32_t kLongWaitMs = 10000;  // window exhausted or end of image sent
  static constexpr std::uint32_t kResultWaitMs = 20;   // for more replies after an image result
  static constexpr std::uint32_t kWaitFloorMs = 20;    // lowest window wait T
  static constexpr std::uint16_t kSmallestMessage = 50;
  static constexpr std::uint16_t kLargestMessage = 1024;
  static constexpr std::uint32_t kWindowBlocks = 8;  // blocks sent ahead of an acknowledgement
  // Replies of up to this many bytes are read whole (an identify reply with long revision
  // texts runs past 256 bytes); a BufferedUDPSocket given to SetSocket accepts them too.
  static constexpr int kReplyCapacity = kLargestMessage;
  // After a refusal of the identify request (status 5, 6 or 8) or an identify reply too short
  // to read, the pause before asking again, so that a modem that refuses at once is not asked
  // thousands of times a second.
  static constexpr std::uint32_t kRefusalPauseMs = 1000;
  // Longest single wait on the socket, so that Cancel is noticed quickly during long waits;
  // a socket that sets its own wait (SocketBase::SetsItsOwnWait) gets the whole wait instead.
  static constexpr std::uint32_t kWaitSliceMs = 100;
  // After this many identify requests in a row that the modem's host answered with "port
  // unreachable", ContactProblem says so.
  static constexpr int kUnreachableReports = 3;
  // Version-1 block addresses are segment and offset in real-mode style: they reach the first
  // mebibyte only.
  static constexpr std::uint32_t kVersionOneReach = 0x100000;

  // The payload of each data block for a modem whose largest message is `maxMessage` bytes:
  // what the clamped largest message leaves after the block header, made even for flash.
  static std::uint32_t PayloadFor(std::uint16_t maxMessage);

  // Random transaction ids and the process's monotonic clock.
  AirUpdater();
  // Deletes the socket.
  ~AirUpdater() override;

  // Any thread: sets the cancel flag and detaches the callback; a running Update stops at its
  // next check (within kWaitSliceMs while it waits for the modem, or within the socket's own
  // wait for a socket that sets it).
  void Cancel() override;
  // Identify, write the attached images (kinds 3, 0, 2, 1; absent ones skipped), Commit.
  // `timeoutMs` (-1: none) limits each step and moves on with every reply during a write that
  // is valid for the image being written (an acknowledgement within the image, its result, a
  // refusal). With a UDPSocket that matches the modem's network, another address of it counts
  // only for identify replies, and from the identity on only the address and port that gave it.
  // Returns OkResult() or the error instance of the first failure.
  const UpdaterError* Update(int timeoutMs) override;
  // Images are not owned; null detaches.
  void SetModuleImages(ImageFile* firmware, ImageFile* loader) override;
  void SetApplicationImage(ImageFile* image) override;
  void SetBootImage(ImageFile* image) override;
  // "nothing answers at HOST:PORT: the host reports the port unreachable" once the last
  // kUnreachableReports identify requests of this Update were each answered so; empty
  // otherwise. Identification goes on, with a pause before each request. Any thread.
  std::string ContactProblem() const override;
  // Set just before the first commit request goes out, cleared when an Update begins.
  bool CommitSent() const override { return commitSent_.load(); }

  // Takes ownership of `socket` and deletes the one held before (unless it is the same). A
  // BufferedUDPSocket is made to accept datagrams of kReplyCapacity bytes; a UDPSocket is asked
  // for reports of an unreachable port (UDPSocket::EnableUnreachableReports).
  void SetSocket(std::unique_ptr<SocketBase> socket);
  SocketBase* Socket() const { return socket_.get(); }
  // The password key that identify requests carry, from the modem password.
  void SetPassword(std::string_view password);
  std::uint16_t PasswordKeyValue() const { return passwordKey_; }

  // Seams for tests; call before Update.
  void SetRandomSource(RandomSource random) { random_ = std::move(random); }
  // The waits of the block window then count in its whole milliseconds too.
  void SetClock(Clock clock);

  // Whether the attached images can be written to the modem that the last Identify found:
  // OkResult(), or BeyondVersionOneError() when one of them reaches past what its protocol
  // version addresses. Update checks this before it sends any image; a front-end that only asks
  // whether the firmware fits asks the same.
  const UpdaterError* CheckImages() const;

  // What the last Identify agreed on.
  std::uint16_t MaxMessageLength() const { return maxMessage_; }
  std::uint16_t TransactionId() const { return transactionId_; }
  int ProtocolVersion() const { return version_; }
  // The window wait T in milliseconds, as the last image written left it.
  std::uint32_t WindowWaitMs() const { return windowWait_.Ms(); }
  // What the last Identify received that was no answer it could use: empty when nothing, else
  // a text such as "12 datagrams that are not answers of the modem's update service (the last:
  // 3 bytes, type 1)". Call once Update has returned.
  std::string UnusableReplies() const;

 private:
  // Which replies a wait takes; the others are dropped and the wait goes on.
  using ReplyFilter = bool (*)(const std::vector<std::uint8_t>& reply);

  bool Identify(int timeoutMs);
  // False (with the current error set and reported) when an attached image cannot be addressed
  // in the agreed protocol version.
  bool CheckAddressReach();
  bool WriteImage(ImageKind kind, const ImageFile& image, int timeoutMs);
  bool Commit();
  // What Update returns when it stops before the commit: the failure recorded, or the
  // unspecified failure when a Cancel stopped it (never OkResult).
  const UpdaterError* EndedEarly() const;

  // Waits up to `waitMs` of the clock for one reply that `accept` takes, in slices of
  // kWaitSliceMs between cancel checks (a socket that sets its own wait is handed the whole
  // wait, and its time-out ends it); datagrams it refuses (empty, short, of another type) do
  // not end the wait early. With `waitMs` 0, only what has already arrived. True with `reply`
  // cut to its length; false (and `reply` empty) when none came or the socket closed. With
  // `endOnUnreachable`, the host's report that the modem's port is unreachable ends the wait
  // too (false, and lastWaitUnreachable_ set); otherwise such reports are passed over.
  bool ReceiveReply(std::vector<std::uint8_t>& reply, std::uint32_t waitMs, ReplyFilter accept,
                    bool endOnUnreachable = false);
  // As ReceiveReply, with the wait in microseconds.
  bool ReceiveReplyUs(std::vector<std::uint8_t>& reply, std::uint64_t waitUs, ReplyFilter accept,
                      bool endOnUnreachable = false);
  // Counts an identify request that the host answered with "port unreachable" (`unreachable`)
  // or that got anything else, for ContactProblem.
  void NoteUnreachable(bool unreachable);
  // The payload of a data block for the current largest message (even, as flash needs).
  std::uint32_t PayloadSize() const;
  std::optional<std::uint64_t> DeadlineFrom(int timeoutMs) const;
  bool Passed(const std::optional<std::uint64_t>& deadline) const;
  bool Cancelled() const { return cancel_.load(); }
  // Notes a datagram that Identify received but could not use.
  void NoteUnusable(const std::vector<std::uint8_t>& reply);
  // Sets the current error and, when `report`, passes it to OnError.
  void Fail(const UpdaterError* error, bool report);

  std::unique_ptr<SocketBase> socket_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> commitSent_{false};
  ImageFile* application_ = nullptr;
  ImageFile* boot_ = nullptr;
  ImageFile* moduleFirmware_ = nullptr;
  ImageFile* moduleLoader_ = nullptr;
  std::uint16_t passwordKey_ = 0;
  std::uint16_t transactionId_ = 0;
  std::uint16_t maxMessage_ = kLargestMessage;
  int version_ = 2;
  std::uint8_t addressShift_ = 12;
  std::uint16_t addressUnit_ = 4096;
  AdaptiveWait windowWait_;  // T, restarted at the floor for each image
  BlockArrival arrival_;     // which blocks had reached the modem when it acknowledged
  std::uint32_t waitFloor_ = kWaitFloorMs;
  std::uint32_t bytesSent_ = 0;
  std::uint32_t totalBytes_ = 0;
  const UpdaterError* currentError_ = nullptr;
  unsigned unusable_ = 0;             // datagrams the last Identify could not use
  std::string lastUnusable_;          // "3 bytes, type 1" of the last of them
  std::uint64_t tooLongBefore_ = 0;   // the socket's count of too long datagrams at the start
  bool lastWaitUnreachable_ = false;  // the last ReceiveReply ended on a report of it
  int unreachableInRow_ = 0;          // identify requests answered "port unreachable" in a row
  mutable std::mutex problemMutex_;
  std::string contactProblem_;  // guarded by problemMutex_: what ContactProblem says
  RandomSource random_;
  Clock clock_;
  Clock clockUs_;  // microseconds on the same clock, for the waits
};

}  // namespace tovrel
