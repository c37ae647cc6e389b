#include "net/AirUpdater.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "image/CRC.h"
#include "image/ImageFile.h"
#include "net/BufferedUDPSocket.h"
#include "net/PasswordKey.h"
#include "net/UpdaterMesg.h"
#include "platform/Clock.h"

namespace tovrel {
namespace {

constexpr std::uint8_t kFillByte = 0xFF;

// Message types and checksum skip count of each image kind, indexed by kind.
struct KindTable {
  std::uint8_t dataType;
  std::uint8_t endType;
  std::uint8_t resultType;
  std::uint32_t skip;  // leading bytes of the image left out of the checksum
};
constexpr KindTable kKinds[] = {
    {kZepraData, kZepraEnd, kZepraResult, 12},    // 0 application
    {kModuleData, kModuleEnd, kModuleResult, 0},  // 1 radio-module firmware
    {kLoaderData, kLoaderEnd, kLoaderResult, 0},  // 2 module loader
    {kBootData, kBootEnd, kBootResult, 8},        // 3 boot image
};

// One block of an image: at most the payload size, never spanning two segments.
struct Block {
  std::uint16_t segment;          // the segment's paragraph number
  std::uint16_t segmentOffset;    // the segment's own offset
  std::uint32_t offsetInSegment;  // of the block's first byte within the segment's data
  std::uint32_t imageOffset;      // the sum of the lengths of all earlier blocks
  const std::uint8_t* data;
  std::uint32_t length;
};

// Cuts the segments of `image` into blocks of at most `payload` bytes, none spanning two
// segments. False when a segment starts at an odd address, which flash cannot take.
bool CutIntoBlocks(const ImageFile& image, std::uint32_t payload, std::vector<Block>& blocks) {
  blocks.clear();
  std::uint32_t imageOffset = 0;
  for (const ImageSegment& segment : image.Segments()) {
    if (segment.offset % 2 != 0) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(segment.data.size());
    for (std::uint32_t at = 0; at < length; at += payload) {
      const std::uint32_t n = std::min(payload, length - at);
      blocks.push_back(
          {segment.segment, segment.offset, at, imageOffset, segment.data.data() + at, n});
      imageOffset += n;
    }
  }
  return true;
}

// The version-1 address fields of `block`: the segment plus the block's offset within it in
// paragraphs, and the segment's offset plus the rest. Nothing when either sum leaves 16 bits or
// the block runs past AirUpdater::kVersionOneReach: the modem would write it over lower memory.
std::optional<std::pair<std::uint16_t, std::uint16_t>> VersionOneAddress(const Block& block) {
  constexpr std::uint32_t kParagraph = 16;
  const std::uint32_t high = block.segment + block.offsetInSegment / kParagraph;
  const std::uint32_t low = block.segmentOffset + block.offsetInSegment % kParagraph;
  if (high > 0xFFFFu || low > 0xFFFFu) return std::nullopt;
  if (high * kParagraph + low + block.length > AirUpdater::kVersionOneReach) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(high), static_cast<std::uint16_t>(low));
}

// What each wait takes. Every message from the modem is at least four bytes long.
constexpr std::size_t kShortestReply = kStatusOffset + 1;
// Identification: an identify reply, or an error report (the modem refusing the request).
bool IsIdentifyAnswer(const std::vector<std::uint8_t>& r) {
  return r.size() >= kShortestReply && (r[0] == kIdentifyReply || r[0] == kErrorReport);
}
// Writing: anything long enough to read; the loop picks the types it knows.
bool IsReadable(const std::vector<std::uint8_t>& r) { return r.size() >= kShortestReply; }
// Commit: the commit reply answers it, and so does an error report with a failure status (the
// modem refusing to take the update); a repeated image result or acknowledgement does not.
bool IsCommitReply(const std::vector<std::uint8_t>& r) {
  if (r.size() < kShortestReply) return false;
  return r[0] == kCommitReply || (r[0] == kErrorReport && r[kStatusOffset] != 0);
}
bool Nothing(const std::vector<std::uint8_t>&) { return false; }

// What another address of the modem's network may send in the modem's name: an identify reply,
// for a modem whose replies come from an address other than the one it is asked at. Everything
// else from there (results, acknowledgements, commit replies, error reports) is dropped.
bool IsIdentifyReplyBytes(const std::uint8_t* bytes, std::size_t length) {
  return length >= kShortestReply && bytes[0] == kIdentifyReply;
}

// Reads the tagged fields of an identify reply from `start`: the value of the first field
// with `tag`, or nothing when it is absent, empty, or runs past the end of the reply.
std::optional<std::string> FindTag(const std::vector<std::uint8_t>& reply, std::size_t start,
                                   std::uint8_t tag) {
  std::size_t at = start;
  while (at + 2 <= reply.size()) {
    std::uint8_t fieldTag = reply[at];
    std::size_t length = reply[at + 1];
    std::size_t value = at + 2;
    if (fieldTag == tag) {
      // A value cut short by the end of the reply is not trusted: a partial address or revision
      // would be wrong, not just short.
      if (length == 0 || value + length > reply.size()) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(reply.data() + value), length);
    }
    at = value + length;
  }
  return std::nullopt;
}

}  // namespace

AirUpdater::AirUpdater()
    : random_([] {
        static thread_local std::mt19937 engine(static_cast<std::mt19937::result_type>(
            std::random_device{}() ^
            static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count())));
        return static_cast<std::uint32_t>(engine());
      }),
      clock_([] { return platform::TickMs(); }),
      clockUs_([] { return platform::TickUs(); }) {}

void AirUpdater::SetClock(Clock clock) {
  clockUs_ = [clock] { return clock() * 1000; };
  clock_ = std::move(clock);
}

AirUpdater::~AirUpdater() = default;

void AirUpdater::Cancel() {
  DetachCallback();
  cancel_.store(true);
}

void AirUpdater::SetModuleImages(ImageFile* firmware, ImageFile* loader) {
  moduleFirmware_ = firmware;
  moduleLoader_ = loader;
}
void AirUpdater::SetApplicationImage(ImageFile* image) { application_ = image; }
void AirUpdater::SetBootImage(ImageFile* image) { boot_ = image; }

void AirUpdater::SetSocket(std::unique_ptr<SocketBase> socket) {
  if (socket.get() == socket_.get()) {
    (void)socket.release();  // already ours
    return;
  }
  if (auto* buffered = dynamic_cast<BufferedUDPSocket*>(socket.get())) {
    buffered->SetCapacity(std::max(buffered->Capacity(), kReplyCapacity));
  }
  // Where the platform cannot report an unreachable port, Identify only waits longer.
  if (auto* udp = dynamic_cast<UDPSocket*>(socket.get())) {
    (void)udp->EnableUnreachableReports();
    udp->SetSubnetAdmission(IsIdentifyReplyBytes);
  }
  socket_ = std::move(socket);
}

void AirUpdater::SetPassword(std::string_view password) { passwordKey_ = PasswordKey(password); }

std::optional<std::uint64_t> AirUpdater::DeadlineFrom(int timeoutMs) const {
  if (timeoutMs < 0) return std::nullopt;
  return clock_() + static_cast<std::uint64_t>(timeoutMs);
}

bool AirUpdater::Passed(const std::optional<std::uint64_t>& deadline) const {
  return deadline && clock_() >= *deadline;
}

void AirUpdater::Fail(const UpdaterError* error, bool report) {
  currentError_ = error;
  if (report) {
    if (UpdaterCallback* cb = Callback()) cb->OnError(error);
  }
}

bool AirUpdater::ReceiveReply(std::vector<std::uint8_t>& reply, std::uint32_t waitMs,
                              ReplyFilter accept, bool endOnUnreachable) {
  return ReceiveReplyUs(reply, std::uint64_t{waitMs} * 1000, accept, endOnUnreachable);
}

bool AirUpdater::ReceiveReplyUs(std::vector<std::uint8_t>& reply, std::uint64_t waitUs,
                                ReplyFilter accept, bool endOnUnreachable) {
  lastWaitUnreachable_ = false;
  constexpr std::uint64_t kSliceUs = std::uint64_t{kWaitSliceMs} * 1000;
  // A socket with a wait of its own gets the whole wait: each slice would last its time.
  const bool whole = socket_->SetsItsOwnWait();
  const std::uint64_t deadline = clockUs_() + waitUs;
  for (;;) {
    const std::uint64_t now = clockUs_();
    std::uint64_t remaining = now >= deadline ? 0 : deadline - now;
    if (!whole) remaining = std::min(remaining, kSliceUs);
    reply.assign(kReplyCapacity, 0);
    int n = socket_->ReceiveWaitMicros(reply.data(), kReplyCapacity, remaining);
    if (n > 0) {
      reply.resize(static_cast<std::size_t>(std::min(n, kReplyCapacity)));
      if (accept(reply)) return true;
      if (accept == IsIdentifyAnswer) NoteUnusable(reply);
    } else if (n == kPeerUnreachable) {
      // The host answered for the modem: nothing listens at its port. No datagram.
      if (endOnUnreachable) {
        lastWaitUnreachable_ = true;
        break;
      }
    } else if (n < 0 && !socket_->IsOpen()) {
      break;  // a closed socket fails every wait at once
    } else if (whole) {
      break;  // the socket's own wait has run out
    }
    if (clockUs_() >= deadline || Cancelled()) break;
  }
  reply.clear();
  return false;
}

void AirUpdater::NoteUnusable(const std::vector<std::uint8_t>& reply) {
  ++unusable_;
  lastUnusable_ = reply.empty() ? std::string("0 bytes")
                                : fmt::format("{} bytes, type {}", reply.size(), reply[0]);
}

void AirUpdater::NoteUnreachable(bool unreachable) {
  unreachableInRow_ = unreachable ? unreachableInRow_ + 1 : 0;
  std::string problem;
  if (unreachableInRow_ >= kUnreachableReports) {
    std::string target = "the modem's address";
    if (auto* udp = dynamic_cast<UDPSocket*>(socket_.get()))
      target = fmt::format("{}:{}", udp->PeerHost(), udp->PeerPort());
    problem = fmt::format("nothing answers at {}: the host reports the port unreachable", target);
  }
  std::lock_guard<std::mutex> lock(problemMutex_);
  contactProblem_ = std::move(problem);
}

std::string AirUpdater::ContactProblem() const {
  std::lock_guard<std::mutex> lock(problemMutex_);
  return contactProblem_;
}

std::string AirUpdater::UnusableReplies() const {
  unsigned count = unusable_;
  std::string last = lastUnusable_;
  if (auto* buffered = dynamic_cast<BufferedUDPSocket*>(socket_.get())) {
    // Too long for any reply: the socket dropped them before they reached Identify.
    if (const std::uint64_t tooLong = buffered->TooLong() - tooLongBefore_; tooLong > 0) {
      count += static_cast<unsigned>(tooLong);
      if (last.empty())
        last = fmt::format("{} bytes, longer than any reply", buffered->LastTooLongBytes());
    }
  }
  if (count == 0) return {};
  return fmt::format(
      "{} datagram{} that {} not answers of the modem's update service (the last: "
      "{})",
      count, count == 1 ? "" : "s", count == 1 ? "is" : "are", last);
}

std::uint32_t AirUpdater::PayloadFor(std::uint16_t maxMessage) {
  const std::uint32_t payload = static_cast<std::uint32_t>(
      std::clamp(maxMessage, kSmallestMessage, kLargestMessage) - DataBlockLayout::kPayload);
  return payload - payload % 2;
}

std::uint32_t AirUpdater::PayloadSize() const { return PayloadFor(maxMessage_); }

const UpdaterError* AirUpdater::CheckImages() const {
  if (version_ != 1) return OkResult();
  std::vector<Block> blocks;
  for (const ImageFile* image : {boot_, application_, moduleLoader_, moduleFirmware_}) {
    if (!image || !CutIntoBlocks(*image, PayloadSize(), blocks)) continue;  // WriteImage tells
    for (const Block& block : blocks) {
      if (!VersionOneAddress(block)) return BeyondVersionOneError();
    }
  }
  return OkResult();
}

bool AirUpdater::CheckAddressReach() {
  const UpdaterError* error = CheckImages();
  if (error == OkResult()) return true;
  Fail(error, true);
  return false;
}

const UpdaterError* AirUpdater::Update(int timeoutMs) {
  currentError_ = OkResult();
  commitSent_.store(false);
  // The floor wait between blocks is short (20 ms): every wake-up that comes late holds back
  // the next block by as much.
  platform::UsePreciseTimers();
  if (!Identify(timeoutMs)) return EndedEarly();

  bytesSent_ = 0;
  totalBytes_ = 0;
  struct Step {
    ImageKind kind;
    ImageFile* image;
  };
  const Step steps[] = {{kBootImage, boot_},
                        {kZepraImage, application_},
                        {kLoaderImage, moduleLoader_},
                        {kModuleImage, moduleFirmware_}};
  for (const Step& step : steps) {
    if (step.image) totalBytes_ += step.image->Size();
  }
  // Every image must be addressable before any is sent: a refusal half-way would leave the
  // modem holding part of an update.
  if (!Cancelled() && !CheckAddressReach()) return EndedEarly();
  for (const Step& step : steps) {
    if (!step.image) continue;
    if (!WriteImage(step.kind, *step.image, timeoutMs)) return EndedEarly();
  }
  Commit();
  return currentError_;
}

const UpdaterError* AirUpdater::EndedEarly() const {
  // A step that a Cancel ended records no failure of its own; the update still did not happen.
  return currentError_ == OkResult() ? GenericFailure() : currentError_;
}

bool AirUpdater::Identify(int timeoutMs) {
  const auto deadline = DeadlineFrom(timeoutMs);
  cancel_.store(false);
  if (!socket_ || !socket_->IsConnected()) {
    currentError_ = CannotConnectError();
    return false;
  }

  unusable_ = 0;
  lastUnusable_.clear();
  unreachableInRow_ = 0;
  NoteUnreachable(false);
  if (auto* buffered = dynamic_cast<BufferedUDPSocket*>(socket_.get())) {
    tooLongBefore_ = buffered->TooLong();
  }
  // A new identification may find the modem answering from another address of its network.
  auto* udp = dynamic_cast<UDPSocket*>(socket_.get());
  if (udp) udp->ReleaseSource();
  UpdaterMesg request(kIdentifyRequest);
  request.Put16(IdentifyRequestLayout::kPasswordKey, passwordKey_);
  version_ = 2;
  addressShift_ = 12;
  addressUnit_ = 4096;
  UpdaterInitDataPtr identity(new UpdaterInitData());
  std::vector<std::uint8_t> reply;

  bool newTransaction = true;
  bool pause = false;
  for (;;) {
    if (pause) {
      // The modem refused at once: give it a moment, and drop whatever else it says meanwhile.
      ReceiveReply(reply, kRefusalPauseMs, Nothing);
      pause = false;
      if (Cancelled()) return false;
    }
    if (newTransaction) {
      transactionId_ = static_cast<std::uint16_t>(random_() % 65535u);
      request.Put16(IdentifyRequestLayout::kTransactionId, transactionId_);
      newTransaction = false;
    }
    // A socket that has gone away fails every wait at once; stop instead of spinning.
    if (!socket_->IsConnected()) {
      currentError_ = CannotConnectError();
      return false;
    }
    socket_->Send(request.Data(), static_cast<int>(request.Size()));
    const std::uint64_t requestSentMs = clock_();
    if (UpdaterCallback* cb = Callback()) cb->OnInitialized(false, identity);
    if (Passed(deadline)) {
      currentError_ = UpdateTimeoutError();
      Cancel();
    }
    if (Cancelled()) return false;

    const bool answered = ReceiveReply(reply, kIdentifyWaitMs, IsIdentifyAnswer, true);
    NoteUnreachable(!answered && lastWaitUnreachable_);
    if (!answered) {
      if (Cancelled()) return false;  // no further request once cancelled
      // The host's refusal comes at once: ask again after a pause, as after the modem's own.
      pause = lastWaitUnreachable_;
      continue;  // the same request again
    }
    const std::uint8_t status = reply[kStatusOffset];
    if (status == 0 && reply.size() < IdentifyReplyLayout::kTags) {
      NoteUnusable(reply);
      pause = true;  // no identity to read: the same request again
      continue;
    }
    if (status == 6) {
      pause = true;  // an identification is already in progress: ask again
      continue;
    }

    if (status == 8 && version_ == 2) {
      version_ = 1;
      addressShift_ = 4;
      addressUnit_ = 16;
      request.Put16(IdentifyRequestLayout::kVersion, 1);
    }
    if (Cancelled()) return false;
    if (status == 5 || status == 8) {
      pause = true;
      newTransaction = true;
      continue;
    }

    currentError_ = ErrorForModemStatus(status);
    if (status != 0) {
      if (UpdaterCallback* cb = Callback()) cb->OnError(currentError_);
    } else {
      // The rest of the update hears only the address and port that gave this identity.
      if (udp) udp->HoldSource(udp->LastSourceHost(), udp->LastSourcePort());
      std::uint16_t largest = UpdaterMesg::Read16(reply.data() + IdentifyReplyLayout::kMaxMessage);
      maxMessage_ = std::clamp(largest, kSmallestMessage, kLargestMessage);
      waitFloor_ = kWaitFloorMs;
      arrival_.ResetRoundTrip();
      arrival_.OnRoundTrip(clock_() - requestSentMs);
      identity->Set("HardwareID", std::string(reinterpret_cast<const char*>(
                                                  reply.data() + IdentifyReplyLayout::kHardwareId),
                                              IdentifyReplyLayout::kHardwareIdLength));
      const char* product =
          reinterpret_cast<const char*>(reply.data() + IdentifyReplyLayout::kProduct);
      std::size_t productLength = 0;
      while (productLength < IdentifyReplyLayout::kProductLength &&
             product[productLength] != '\0') {
        ++productLength;
      }
      identity->Set("ProductStr", std::string(product, productLength));

      std::size_t tagsStart = HeaderLength(reply[0]);
      if (tagsStart == 0) tagsStart = IdentifyReplyLayout::kTags;
      const std::pair<std::uint8_t, const char*> tags[] = {
          {kTagSoftwareRev, "SoftwareRev"}, {kTagCodeAddr, "CodeAddr"}, {kTagModemRev, "ModemRev"}};
      for (const auto& [tag, key] : tags) {
        if (auto value = FindTag(reply, tagsStart, tag)) identity->Set(key, *value);
      }
    }
    if (UpdaterCallback* cb = Callback()) cb->OnInitialized(true, identity);
    return status == 0 && !Cancelled();
  }
}

bool AirUpdater::WriteImage(ImageKind kind, const ImageFile& image, int timeoutMs) {
  auto deadline = DeadlineFrom(timeoutMs);
  if (!socket_ || !socket_->IsConnected()) {
    currentError_ = CannotConnectError();
    return false;
  }
  if (Cancelled()) return false;
  const KindTable& info = kKinds[kind];

  // Block list.
  if ((maxMessage_ - DataBlockLayout::kPayload) % 2 != 0) --maxMessage_;  // stays lowered
  const std::uint32_t payload = PayloadSize();
  std::vector<Block> blocks;
  if (!CutIntoBlocks(image, payload, blocks)) {
    currentError_ = FirmwareCorruptError();
    return false;
  }
  // Block numbers are 16 bits on the wire; the first segment must be longer than the part left
  // out of the checksum.
  const auto& segments = image.Segments();
  if (blocks.empty() || blocks.size() > 0xFFFFu ||
      (info.skip > 0 && (segments.empty() || segments.front().data.size() <= info.skip))) {
    currentError_ = FirmwareCorruptError();
    return false;
  }
  const std::uint32_t blockCount = static_cast<std::uint32_t>(blocks.size());

  // Checksum over the image as the modem's memory will hold it.
  CRC32 crc;
  std::uint32_t fed = 0;
  image.FeedCRC(kFillByte, info.skip, crc, fed, addressShift_, addressUnit_, false);
  UpdaterMesg end(info.endType);
  end.Put16(ImageEndLayout::kBlockCount, static_cast<std::uint16_t>(blockCount));
  end.Put16(ImageEndLayout::kStartSegment, image.GetStartSegment());
  end.Put16(ImageEndLayout::kStartOffset, image.GetStartOffset());
  end.Put32(ImageEndLayout::kLength, info.skip + fed);
  end.Put32(ImageEndLayout::kCrc, crc.Value());

  windowWait_.Reset(waitFloor_);
  arrival_.ResetBlocks();
  std::uint32_t next = 0;     // next block to send
  std::uint32_t base = 0;     // first block of the window the modem last reported
  std::uint32_t need = 0xFF;  // bit k: block next+k must be sent
  std::vector<bool> counted(blockCount, false);
  std::uint32_t imageDone = 0;
  const std::uint32_t imageSize = image.Size();
  bool done = false;
  bool success = true;
  bool endSent = false;  // an image result means nothing before its end-of-image went out
  std::vector<std::uint8_t> reply;
  UpdaterMesg data(info.dataType);  // one message for every block, its room reused

  while (!Cancelled()) {
    if (UpdaterCallback* cb = Callback())
      cb->OnProgress(kind, imageDone, imageSize, bytesSent_, totalBytes_);

    int sent;
    std::uint64_t sentUs = 0;  // when the data block went out
    if (next < blockCount) {
      const Block& block = blocks[next];
      data.SetPayload(block.data, block.length);
      data.Put16(DataBlockLayout::kBlockNumber, static_cast<std::uint16_t>(next));
      std::uint16_t high;
      std::uint16_t low;
      if (version_ == 2) {
        high = static_cast<std::uint16_t>(block.imageOffset / addressUnit_);
        low = static_cast<std::uint16_t>(block.imageOffset % addressUnit_);
      } else {
        // CheckAddressReach made sure that every block has one.
        std::tie(high, low) =
            VersionOneAddress(block).value_or(std::pair<std::uint16_t, std::uint16_t>{});
      }
      data.Put16(DataBlockLayout::kAddressHigh, high);
      data.Put16(DataBlockLayout::kAddressLow, low);
      sentUs = clockUs_();
      sent = socket_->Send(data.Data(), static_cast<int>(data.Size()));
      if (!counted[next]) {
        counted[next] = true;
        imageDone += block.length;
        bytesSent_ += block.length;
        arrival_.OnFirstSent(next, clock_());
      }
    } else {
      next = blockCount;
      sent = socket_->Send(end.Data(), static_cast<int>(end.Size()));
      endSent = true;
    }
    if (sent <= 0) {
      // The modem answered before: the link to it broke (a serial line gone dead), which is a
      // failure on the line, not a modem that was never reached.
      currentError_ = GenericFailure();
      return false;
    }

    need &= ~1u;
    std::uint64_t waitUs;
    if (next >= base + kWindowBlocks - 1) {
      // The window is exhausted: give the modem time, then start again from its base.
      next = base;
      need = 0x01;
      waitUs = std::uint64_t{kLongWaitMs} * 1000;
    } else if (next < blockCount) {
      // T counts from the moment the block went out: the send itself is part of the wait.
      const std::uint64_t t = std::uint64_t{windowWait_.Ms()} * 1000;
      const std::uint64_t spent = clockUs_() - sentUs;
      waitUs = spent < t ? t - spent : 0;
    } else {
      waitUs = std::uint64_t{kLongWaitMs} * 1000;
    }

    // The wait ends at a fixed time that only a reply valid for this image moves; others (of
    // unknown types, results of other kinds, acknowledgements past the image) are passed over
    // without extending it, so that a steady trickle of them cannot hold the write.
    std::uint64_t waitEndUs = clockUs_() + waitUs;
    for (;;) {
      const std::uint64_t nowUs = clockUs_();
      if (!ReceiveReplyUs(reply, waitEndUs > nowUs ? waitEndUs - nowUs : 0, IsReadable)) break;
      bool valid = false;
      const std::uint8_t type = reply[0];
      if (type == kWindowAck) {
        const std::uint32_t newBase = UpdaterMesg::Read16(reply.data() + WindowAckLayout::kBase);
        const std::uint8_t map = reply[WindowAckLayout::kReceivedMap];
        const int arrived = arrival_.OnAcknowledgement(newBase, map, clock_());
        windowWait_.OnAcknowledged(static_cast<int>(newBase), static_cast<int>(base), arrived);
        base = newBase;
        need = ~static_cast<std::uint32_t>(map) & 0xFFu;
        next = base;
        waitEndUs = clockUs_();  // what has already arrived, then the next block
        valid = newBase <= blockCount;
      } else if (type == info.resultType || type == kErrorReport) {
        // A successful result counts only once the end of the image has gone out: before it, it
        // is a forgery or a leftover of an earlier session. A failure status ends the image
        // whenever it comes: the modem has refused it.
        const std::uint8_t status = reply[kStatusOffset];
        if (status != 0 || (type == info.resultType && endSent)) {
          // The first ends the write after a short wait for more; repeats do not lengthen it.
          if (!done) waitEndUs = clockUs_() + std::uint64_t{kResultWaitMs} * 1000;
          done = true;
          valid = true;
          if (status != 0) {
            Fail(ErrorForModemStatus(status), true);
            success = false;
          }
        }
      }
      if (valid) {
        deadline = DeadlineFrom(timeoutMs);
      } else if (clockUs_() >= waitEndUs) {
        break;  // the wait is over; a backlog of them waits for the next round
      }
    }

    // Pass over the block just sent and every acknowledged one; bits shifted in at the top
    // stand for blocks not yet sent.
    while ((need & 1u) == 0) {
      need = (need >> 1) | 0x80u;
      ++next;
    }
    if (Passed(deadline)) {
      currentError_ = UpdateTimeoutError();
      Cancel();
    }
    if (done) break;
  }

  const bool written = success && !Cancelled();
  // Only a write that the modem accepted is reported as written.
  if (written) {
    if (UpdaterCallback* cb = Callback()) cb->OnImageWritten(kind);
  }
  return written;
}

bool AirUpdater::Commit() {
  if (!socket_ || !socket_->IsConnected() || Cancelled()) {
    currentError_ = CannotConnectError();
    return false;
  }
  UpdaterMesg request(kCommitRequest);
  request.Put16(CommitRequestLayout::kTransactionId, transactionId_);
  std::optional<std::uint8_t> status;  // of the commit reply, once one came
  std::vector<std::uint8_t> reply;
  for (int attempt = 0; attempt < kCommitTries && !status && !Cancelled(); ++attempt) {
    // Set before the send, so that once Update has returned a clear flag means none went out.
    commitSent_.store(true);
    socket_->Send(request.Data(), static_cast<int>(request.Size()));
    if (ReceiveReply(reply, kCommitWaitMs, IsCommitReply)) status = reply[kStatusOffset];
  }
  const bool verified = status == 0;
  if (verified) {
    currentError_ = OkResult();
  } else if (status) {
    Fail(ErrorForModemStatus(*status), true);  // the modem refused to take the update
  } else {
    currentError_ = CommitUnconfirmedError();  // nobody knows what the modem runs now
  }
  if (UpdaterCallback* cb = Callback()) cb->OnCommitted(verified);
  return verified;
}

}  // namespace tovrel
