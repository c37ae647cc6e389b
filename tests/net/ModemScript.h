#pragma once
// Test doubles for the over-the-air updater: reply builders, a small well-behaved modem, a
// scripted socket on a virtual clock, a modem behind a delayed link on a virtual clock, an
// in-memory image and a recording callback. Messages are
// read and built here with literal offsets, independently of the updater's own layouts.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/ImageFile.h"
#include "net/SocketBase.h"
#include "updater/Updater.h"

namespace tovrel::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t Le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(Le16(b, at)) |
         (static_cast<std::uint32_t>(Le16(b, at + 2)) << 16);
}
inline void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// Identify reply (type 1): status at 3, largest message at 4, hardware id at 8 (16 bytes),
// product at 24 (32 bytes), then `tags` as they are.
inline Bytes IdentifyReply(std::uint8_t status, std::uint16_t maxMessage = 1024,
                           const Bytes& tags = {}, const std::string& product = "Halcyx EV-DO+",
                           const Bytes& hardwareId = {0x0C, 0x00, 0x01, 0x00, 0x00, 0x03}) {
  Bytes b(56, 0);
  b[0] = 1;
  b[3] = status;
  PutLe16(b, 4, maxMessage);
  for (std::size_t i = 0; i < hardwareId.size() && i < 16; ++i) b[8 + i] = hardwareId[i];
  for (std::size_t i = 0; i < product.size() && i < 31; ++i)
    b[24 + i] = static_cast<std::uint8_t>(product[i]);
  b.insert(b.end(), tags.begin(), tags.end());
  return b;
}
// Window acknowledgement (type 2): base at 1, received map at 3.
inline Bytes Ack(std::uint16_t base, std::uint8_t map) {
  Bytes b(4, 0);
  b[0] = 2;
  PutLe16(b, 1, base);
  b[3] = map;
  return b;
}
// A four-byte message of `type` with `status` at 3 (results, error report, commit answer).
inline Bytes StatusReply(std::uint8_t type, std::uint8_t status) {
  return Bytes{type, 0, 0, status};
}

// Data types 3, 4, 5, 15 and end types 6, 8, 10, 16.
inline bool IsDataType(std::uint8_t t) { return t == 3 || t == 4 || t == 5 || t == 15; }
inline bool IsEndType(std::uint8_t t) { return t == 6 || t == 8 || t == 10 || t == 16; }

// A modem that answers identify requests, acknowledges every data block at once, answers each
// end of image with its result and each commit request; it records what arrived.
class TestModem {
 public:
  struct Image {
    std::map<std::uint16_t, Bytes> blocks;                                       // by block number
    std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> addresses;  // high, low
    Bytes end;  // the last end-of-image message
  };

  int protocol = 2;  // 1 refuses version-2 requests with status 8
  std::uint16_t maxMessage = 1024;
  std::uint8_t resultStatus = 0;
  bool answerCommit = true;
  Bytes identifyTags;  // tagged fields of the identify reply

  std::map<std::uint8_t, Image> images;  // by data type
  std::vector<std::uint8_t> endOrder;    // end types in arrival order
  std::vector<Bytes> identifyRequests;
  std::vector<Bytes> commits;

  std::vector<Bytes> Handle(const Bytes& m) {
    if (m.empty()) return {};
    const std::uint8_t type = m[0];
    if (type == 0 && m.size() >= 7) {
      identifyRequests.push_back(m);
      if (protocol == 1 && Le16(m, 1) != 1) return {IdentifyReply(8, maxMessage)};
      return {IdentifyReply(0, maxMessage, identifyTags)};
    }
    if (IsDataType(type) && m.size() >= 7) {
      Image& image = images[type];
      const std::uint16_t number = Le16(m, 1);
      image.blocks[number] = Bytes(m.begin() + 7, m.end());
      image.addresses[number] = {Le16(m, 3), Le16(m, 5)};
      std::uint16_t base = 0;
      while (image.blocks.count(base)) ++base;
      std::uint8_t map = 0;
      for (int k = 0; k < 8; ++k) {
        if (image.blocks.count(static_cast<std::uint16_t>(base + k)))
          map = static_cast<std::uint8_t>(map | (1 << k));
      }
      return {Ack(base, map)};
    }
    if (IsEndType(type) && m.size() >= 15) {
      images[static_cast<std::uint8_t>(type == 6    ? 3
                                       : type == 8  ? 4
                                       : type == 10 ? 5
                                                    : 15)]
          .end = m;
      endOrder.push_back(type);
      return {StatusReply(static_cast<std::uint8_t>(type + 1), resultStatus)};
    }
    if (type == 12 && m.size() >= 5) {
      commits.push_back(m);
      if (answerCommit) return {StatusReply(13, 0)};
    }
    return {};
  }

  // The image bytes of `dataType` put together from the block addresses: version 2 gives pages
  // of 4096 bytes, version 1 segment (x 16) and offset.
  Bytes Assembled(std::uint8_t dataType, int version = 2) {
    Bytes out;
    for (auto& [number, payload] : images[dataType].blocks) {
      auto [high, low] = images[dataType].addresses[number];
      std::size_t at = static_cast<std::size_t>(high) * (version == 2 ? 4096 : 16) + low;
      if (out.size() < at + payload.size()) out.resize(at + payload.size());
      std::memcpy(out.data() + at, payload.data(), payload.size());
    }
    return out;
  }
};

// A socket whose peer is a script on a virtual clock: each Send is recorded and handed to the
// script, whose replies are queued; ReceiveWait returns a queued reply at once, or advances the
// clock by the whole wait and returns -1, so long waits cost nothing.
class FakeSocket : public SocketBase {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes& sent)>;
  struct Sent {
    Bytes bytes;
    std::uint64_t at;  // virtual milliseconds
  };

  explicit FakeSocket(Script script) : script_(std::move(script)) {}

  void Close() override { open = false; }
  int Send(const std::uint8_t* bytes, int length) override {
    if (!open) return -1;
    sent.push_back({Bytes(bytes, bytes + length), now});
    now += sendMs;
    if (failSends) return -1;
    for (Bytes& reply : script_(sent.back().bytes)) pending.push_back(std::move(reply));
    return length;
  }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    if (!pending.empty()) {
      Bytes reply = std::move(pending.front());
      pending.pop_front();
      std::size_t n = std::min(reply.size(), static_cast<std::size_t>(capacity));
      if (n > 0) std::memcpy(buffer, reply.data(), n);  // an empty reply has no data pointer
      return static_cast<int>(n);
    }
    now += ms;
    return -1;
  }
  int Receive(std::uint8_t* buffer, int capacity) override {
    return ReceiveWait(buffer, capacity, 0);
  }
  bool GetLocalAddress(std::string&, std::uint16_t&) override { return false; }
  bool IsOpen() const override { return open; }
  bool IsConnected() const override { return open; }

  // Sent messages of `type`.
  std::vector<Bytes> SentOfType(std::uint8_t type) const {
    std::vector<Bytes> out;
    for (const Sent& s : sent) {
      if (!s.bytes.empty() && s.bytes[0] == type) out.push_back(s.bytes);
    }
    return out;
  }

  std::vector<Sent> sent;
  std::deque<Bytes> pending;
  std::uint64_t now = 0;
  std::uint64_t sendMs = 0;  // virtual time that each Send takes
  bool open = true;
  bool failSends = false;

 private:
  Script script_;
};

// A modem at the far end of a link with a fixed delay each way, on a virtual clock, as a
// socket: what the updater sends reaches the modem `oneWayMs` later and its replies take as long
// back. The modem acknowledges when the block that closes the sender's window (eight from its
// last acknowledged base) arrives, and `ackDelayMs` after the last new block otherwise; it
// answers each end of image with its result, or with an acknowledgement while blocks are
// missing, and each commit. ReceiveWait runs the link up to the end of its wait.
class LinkedModem : public SocketBase {
 public:
  struct Config {
    std::uint64_t oneWayMs = 175;
    std::uint64_t ackDelayMs = 30;
    // A modem that falls behind: a block arriving sooner than this after the last block it
    // took is dropped (0: it takes every block).
    std::uint64_t busyMs = 0;
    // Data blocks lost on the way to the modem: block number and which sending (1 = first).
    std::set<std::pair<int, int>> lost;
    std::uint16_t maxMessage = 50;
  };

  explicit LinkedModem(Config config) : config_(std::move(config)) {}

  void Close() override { open_ = false; }
  int Send(const std::uint8_t* bytes, int length) override {
    if (!open_) return -1;
    Bytes m(bytes, bytes + length);
    sent.push_back({m, now});
    if (IsDataType(m[0]) && m.size() >= 7 &&
        config_.lost.count({Le16(m, 1), ++sendings_[Le16(m, 1)]})) {
      return length;
    }
    toModem_.push_back({now + config_.oneWayMs, std::move(m)});
    return length;
  }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    const std::uint64_t until = now + ms;
    for (;;) {
      std::uint64_t due = until;
      if (!toModem_.empty()) due = std::min(due, toModem_.front().first);
      if (!toClient_.empty()) due = std::min(due, toClient_.front().first);
      if (ackDue_) due = std::min(due, *ackDue_);
      now = std::max(now, due);
      if (!toClient_.empty() && toClient_.front().first <= now) {
        Bytes reply = std::move(toClient_.front().second);
        toClient_.pop_front();
        std::size_t n = std::min(reply.size(), static_cast<std::size_t>(capacity));
        std::memcpy(buffer, reply.data(), n);
        return static_cast<int>(n);
      }
      if (!toModem_.empty() && toModem_.front().first <= now) {
        Bytes m = std::move(toModem_.front().second);
        toModem_.pop_front();
        Arrive(m);
        continue;
      }
      if (ackDue_ && *ackDue_ <= now) {
        ackDue_.reset();
        Reply(AckNow());
        continue;
      }
      if (now >= until) return -1;
    }
  }
  int Receive(std::uint8_t* buffer, int capacity) override {
    return ReceiveWait(buffer, capacity, 0);
  }
  bool GetLocalAddress(std::string&, std::uint16_t&) override { return false; }
  bool IsOpen() const override { return open_; }
  bool IsConnected() const override { return open_; }

  struct Sent {
    Bytes bytes;
    std::uint64_t at;
  };
  std::vector<Sent> sent;
  std::vector<Bytes> acks;  // every acknowledgement the modem sent, in order
  std::uint64_t now = 0;

 private:
  void Reply(Bytes m) { toClient_.push_back({now + config_.oneWayMs, std::move(m)}); }
  Bytes AckNow() {
    std::uint8_t map = 0;
    for (int k = 0; k < 8; ++k) {
      if (blocks_.count(lowestMissing_ + k)) map = static_cast<std::uint8_t>(map | (1 << k));
    }
    ackBase_ = lowestMissing_;
    newSinceAck_ = 0;
    acks.push_back(Ack(static_cast<std::uint16_t>(lowestMissing_), map));
    return acks.back();
  }
  void Arrive(const Bytes& m) {
    const std::uint8_t type = m[0];
    if (type == 0) return Reply(IdentifyReply(0, config_.maxMessage));
    if (type == 12) return Reply(StatusReply(13, 0));
    if (IsEndType(type)) {
      ackDue_.reset();
      if (m.size() >= 3 && lowestMissing_ < Le16(m, 1)) return Reply(AckNow());
      return Reply(StatusReply(static_cast<std::uint8_t>(type + 1), 0));
    }
    if (!IsDataType(type) || m.size() < 7) return;
    const int number = Le16(m, 1);
    if (config_.busyMs > 0 && takenAt_ && now < *takenAt_ + config_.busyMs) return;  // dropped
    takenAt_ = now;
    if (blocks_.insert(number).second) {
      ++newSinceAck_;
      while (blocks_.count(lowestMissing_)) ++lowestMissing_;
    }
    if (number >= ackBase_ + 7) {
      ackDue_.reset();
      return Reply(AckNow());
    }
    if (newSinceAck_ > 0) ackDue_ = now + config_.ackDelayMs;
  }

  Config config_;
  bool open_ = true;
  std::map<int, int> sendings_;                                     // by block number
  std::deque<std::pair<std::uint64_t, Bytes>> toModem_, toClient_;  // due time, message
  std::optional<std::uint64_t> ackDue_;
  std::optional<std::uint64_t> takenAt_;
  std::set<int> blocks_;
  int lowestMissing_ = 0;
  int ackBase_ = 0;
  int newSinceAck_ = 0;
};

// An image built from segments as given (an odd offset stays odd).
class TestImage : public ImageFile {
 public:
  bool Load(std::istream&) override { return false; }
  bool Save(std::ostream&) override { return false; }
  TestImage& Add(std::uint16_t segment, std::uint16_t offset, Bytes data) {
    segments_.push_back(ImageSegment{segment, offset, std::move(data)});
    return *this;
  }
};

// `n` bytes counting up from `seed`.
inline Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Records every report; thread-safe. `onInitialized` runs inside OnInitialized (to attach
// images or cancel).
class RecordingCallback : public UpdaterCallback {
 public:
  struct Event {
    enum Kind { kInitialized, kProgress, kWritten, kCommitted, kError } kind;
    bool flag = false;
    ImageKind image = kZepraImage;
    std::uint32_t imageDone = 0, imageSize = 0, totalDone = 0, totalSize = 0;
    const UpdaterError* error = nullptr;
    UpdaterInitDataPtr identity;
  };

  std::function<void(bool, const UpdaterInitDataPtr&)> onInitialized;

  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override {
    Add({Event::kInitialized, identified, kZepraImage, 0, 0, 0, 0, nullptr, identity});
    if (onInitialized) onInitialized(identified, identity);
  }
  void OnProgress(ImageKind kind, std::uint32_t imageDone, std::uint32_t imageSize,
                  std::uint32_t totalDone, std::uint32_t totalSize) override {
    Add({Event::kProgress, false, kind, imageDone, imageSize, totalDone, totalSize, nullptr, {}});
  }
  void OnImageWritten(ImageKind kind) override {
    Add({Event::kWritten, false, kind, 0, 0, 0, 0, nullptr, {}});
  }
  void OnCommitted(bool verified) override {
    Add({Event::kCommitted, verified, kZepraImage, 0, 0, 0, 0, nullptr, {}});
  }
  void OnError(const UpdaterError* error) override {
    Add({Event::kError, false, kZepraImage, 0, 0, 0, 0, error, {}});
  }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> Of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tovrel::test
