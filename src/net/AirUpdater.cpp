#include "net/AirUpdater.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "image/CRC.h"
#include "image/ImageFile.h"
#include "net/PasswordKey.h"
#include "net/UpdaterMesg.h"
#include "platform/Clock.h"

namespace tovrel {
namespace {

// Replies are read into a buffer of this size; longer ones are cut by the socket.
constexpr int kReplyCapacity = 256;
constexpr std::uint8_t kFillByte = 0xFF;
constexpr std::uint32_t kWindowBlocks = 8;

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
      clock_([] { return platform::TickMs(); }) {}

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

bool AirUpdater::ReceiveReply(std::vector<std::uint8_t>& reply, std::uint32_t waitMs) {
  reply.assign(kReplyCapacity, 0);
  std::uint32_t remaining = waitMs;
  for (;;) {
    std::uint32_t slice = std::min(remaining, kWaitSliceMs);
    int n = socket_->ReceiveWait(reply.data(), kReplyCapacity, slice);
    if (n > 0) {
      reply.resize(static_cast<std::size_t>(std::min(n, kReplyCapacity)));
      return true;
    }
    remaining -= slice;
    if (remaining == 0 || Cancelled()) break;
  }
  reply.clear();
  return false;
}

const UpdaterError* AirUpdater::Update(int timeoutMs) {
  currentError_ = OkResult();
  if (!Identify(timeoutMs)) return currentError_;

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
  for (const Step& step : steps) {
    if (!step.image) continue;
    if (!WriteImage(step.kind, *step.image, timeoutMs)) return currentError_;
  }
  Commit();
  return currentError_;
}

bool AirUpdater::Identify(int timeoutMs) {
  const auto deadline = DeadlineFrom(timeoutMs);
  cancel_.store(false);
  if (!socket_ || !socket_->IsConnected()) {
    currentError_ = CannotConnectError();
    return false;
  }

  UpdaterMesg request(kIdentifyRequest);
  request.Put16(IdentifyRequestLayout::kPasswordKey, passwordKey_);
  version_ = 2;
  addressShift_ = 12;
  addressUnit_ = 4096;
  UpdaterInitDataPtr identity(new UpdaterInitData());
  std::vector<std::uint8_t> reply;

  bool newTransaction = true;
  for (;;) {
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
    if (UpdaterCallback* cb = Callback()) cb->OnInitialized(false, identity);
    if (Passed(deadline)) {
      currentError_ = UpdateTimeoutError();
      Cancel();
    }
    if (Cancelled()) return false;

    if (!ReceiveReply(reply, kIdentifyWaitMs)) {
      if (Cancelled()) return false;  // no further request once cancelled
      continue;                       // the same request again
    }
    if (reply.size() <= kStatusOffset) continue;  // too short: no reply
    const std::uint8_t status = reply[kStatusOffset];
    if (status == 0 && reply.size() < IdentifyReplyLayout::kTags) continue;  // too short
    if (status == 6) continue;  // an identification is already in progress: ask again

    if (status == 8 && version_ == 2) {
      version_ = 1;
      addressShift_ = 4;
      addressUnit_ = 16;
      request.Put16(IdentifyRequestLayout::kVersion, 1);
    }
    if (Cancelled()) return false;
    if (status == 5 || status == 8) {
      newTransaction = true;
      continue;
    }

    currentError_ = ErrorForModemStatus(status);
    if (status != 0) {
      if (UpdaterCallback* cb = Callback()) cb->OnError(currentError_);
    } else {
      std::uint16_t largest = UpdaterMesg::Read16(reply.data() + IdentifyReplyLayout::kMaxMessage);
      maxMessage_ = std::clamp(largest, kSmallestMessage, kLargestMessage);
      waitFloor_ = kWaitFloorMs;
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
  std::uint32_t payload = static_cast<std::uint32_t>(maxMessage_ - DataBlockLayout::kPayload);
  if (payload % 2 != 0) {
    --maxMessage_;
    --payload;
  }
  std::vector<Block> blocks;
  std::uint32_t imageOffset = 0;
  for (const ImageSegment& segment : image.Segments()) {
    // Flash takes 16-bit units: a segment must start at an even address.
    if (segment.offset % 2 != 0) {
      currentError_ = FirmwareCorruptError();
      return false;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(segment.data.size());
    for (std::uint32_t at = 0; at < length; at += payload) {
      const std::uint32_t n = std::min(payload, length - at);
      blocks.push_back(
          {segment.segment, segment.offset, at, imageOffset, segment.data.data() + at, n});
      imageOffset += n;
    }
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
  std::uint32_t next = 0;     // next block to send
  std::uint32_t base = 0;     // first block of the window the modem last reported
  std::uint32_t need = 0xFF;  // bit k: block next+k must be sent
  std::vector<bool> counted(blockCount, false);
  std::uint32_t imageDone = 0;
  const std::uint32_t imageSize = image.Size();
  bool done = false;
  bool success = true;
  std::vector<std::uint8_t> reply;

  while (!Cancelled()) {
    if (UpdaterCallback* cb = Callback())
      cb->OnProgress(kind, imageDone, imageSize, bytesSent_, totalBytes_);

    int sent;
    if (next < blockCount) {
      const Block& block = blocks[next];
      UpdaterMesg data(info.dataType);
      data.Put16(DataBlockLayout::kBlockNumber, static_cast<std::uint16_t>(next));
      std::uint16_t high;
      std::uint16_t low;
      if (version_ == 2) {
        high = static_cast<std::uint16_t>(block.imageOffset / addressUnit_);
        low = static_cast<std::uint16_t>(block.imageOffset % addressUnit_);
      } else {
        high = static_cast<std::uint16_t>(block.segment + block.offsetInSegment / addressUnit_);
        low =
            static_cast<std::uint16_t>(block.segmentOffset + block.offsetInSegment % addressUnit_);
      }
      data.Put16(DataBlockLayout::kAddressHigh, high);
      data.Put16(DataBlockLayout::kAddressLow, low);
      data.Append(block.data, block.length);
      if (!counted[next]) {
        counted[next] = true;
        imageDone += block.length;
        bytesSent_ += block.length;
      }
      sent = socket_->Send(data.Data(), static_cast<int>(data.Size()));
    } else {
      next = blockCount;
      sent = socket_->Send(end.Data(), static_cast<int>(end.Size()));
    }
    if (sent <= 0) {
      currentError_ = CannotConnectError();
      return false;
    }

    need &= ~1u;
    std::uint32_t wait;
    if (next >= base + kWindowBlocks - 1) {
      // The window is exhausted: give the modem time, then start again from its base.
      next = base;
      need = 0x01;
      wait = kLongWaitMs;
    } else {
      wait = next < blockCount ? windowWait_.Ms() : kLongWaitMs;
    }

    while (ReceiveReply(reply, wait)) {
      const std::uint8_t type = reply[0];
      if (type == kWindowAck) {
        if (reply.size() <= WindowAckLayout::kReceivedMap) break;  // too short: no reply
        const std::uint32_t newBase = UpdaterMesg::Read16(reply.data() + WindowAckLayout::kBase);
        windowWait_.OnAcknowledged(static_cast<int>(newBase), static_cast<int>(base));
        base = newBase;
        need = ~static_cast<std::uint32_t>(reply[WindowAckLayout::kReceivedMap]) & 0xFFu;
        next = base;
        wait = 0;
      } else if (type == info.resultType || type == kErrorReport) {
        if (reply.size() <= kStatusOffset) break;  // too short: no reply
        const std::uint8_t status = reply[kStatusOffset];
        if (type == info.resultType || status != 0) {
          done = true;
          wait = kResultWaitMs;
          if (status != 0) {
            Fail(ErrorForModemStatus(status), true);
            success = false;
          }
        }
      }
      deadline = DeadlineFrom(timeoutMs);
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
  currentError_ = OkResult();
  bool verified = false;
  std::vector<std::uint8_t> reply;
  for (int attempt = 0; attempt < kCommitTries && !Cancelled(); ++attempt) {
    socket_->Send(request.Data(), static_cast<int>(request.Size()));
    if (ReceiveReply(reply, kCommitWaitMs) && reply.size() > kStatusOffset &&
        reply[kStatusOffset] == 0) {
      verified = true;
      break;
    }
  }
  if (UpdaterCallback* cb = Callback()) cb->OnCommitted(verified);
  return true;
}

}  // namespace tovrel
