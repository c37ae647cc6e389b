/*
 * Client for a TFTP-like protocol over one UDP socket: discovery, download, upload and a combined
 * exchange, with block size negotiation, challenges and wrapped packets. A transfer takes its
 * target from the socket, resets the per-transfer state, then loops over sending and receiving
 * until it has a result, and finally restores the socket's peer and tells the observer. Receiving
 * sets wrapMode_ and lastTag_, which decide how the next packet is sent. The cancel flag is polled
 * in the loops and cleared when a transfer function returns.
 */
#include "net/AFTPAccess.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "net/BufferedUDPSocket.h"
#include "net/PasswordKey.h"
#include "net/UDPSocket.h"
#include "net/XmlWriter.h"
#include "platform/Clock.h"

namespace tovrel {
namespace {

constexpr const char* kDiscoverFile = "discover";
constexpr const char* kVoktFile = "vokt";
constexpr const char* kVoktEndMarker = "</body>";
// Block sizes an option acknowledgement may set (RFC 2348's range).
constexpr unsigned kSmallestBlockSize = 8;
constexpr unsigned kLargestBlockSize = 65464;

void Put16(TransferBytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}

void PutText(TransferBytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void PutOption(TransferBytes& out, const std::string& name, const std::string& value) {
  PutText(out, name);
  PutText(out, value);
}

// The zero-terminated text at `p` (at most `length` bytes; the whole rest when no 0 follows).
std::string TextAt(const std::uint8_t* p, std::size_t length, std::size_t& used) {
  std::size_t n = 0;
  while (n < length && p[n] != 0) ++n;
  // `used` counts the terminator when there is one, so adding it to the position lands on the next
  // text: "octet" with its zero gives 6, five bytes without a zero give 5.
  used = n < length ? n + 1 : n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A decimal number as the C library's atoi reads it, or 0.
unsigned long DecimalValue(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    // Reading stops at the first character that is no digit: "1428x" gives 1428 and empty text
    // gives 0, which ReadOptionAck rejects as too small a block size.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFFFFFFul) return 0;
  }
  return value;
}

bool EndsWith(const TransferBytes& bytes, const std::string& tail) {
  // The size test comes first; without it the iterator would start before the beginning of the
  // buffer.
  return bytes.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size()));
}

std::uint64_t WallClockMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// buffer_ gets its full size once, here. ReceivePacket passes kReceiveCapacity as its limit, so
// the two must stay equal.
AFTPAccess::AFTPAccess() : random_(platform::TickMs(), WallClockMs()), buffer_(kReceiveCapacity) {}

AFTPAccess::~AFTPAccess() = default;

void AFTPAccess::SetSocket(std::unique_ptr<SocketBase> socket) {
  if (socket.get() == socket_.get()) {
    socket.release();  // the same object: keep owning it once
  } else {
    socket_ = std::move(socket);
  }
  if (auto* buffered = dynamic_cast<BufferedUDPSocket*>(socket_.get())) {
    buffered->SetCapacity(kSocketCapacity);
  }
}

// Leaves socket_ null, so later operations return HostNameError until SetSocket supplies another
// socket.
std::unique_ptr<SocketBase> AFTPAccess::ReleaseSocket() { return std::move(socket_); }

void AFTPAccess::SetRetries(std::uint16_t retries, unsigned timeoutMs) {
  retries_ = retries;
  timeoutMs_ = timeoutMs;
}

// The key must change together with the password: BuildRequest sends the key while Digest hashes
// the password itself. The key is computed from the member because the parameter has been moved
// from by then.
void AFTPAccess::SetPassword(std::string password) {
  password_ = std::move(password);
  passwordKey_ = PasswordKey(password_);
}

// Only raises a flag, which the loops notice after at most one wait slice. The flag stays up until
// a transfer function returns, so one raised while nothing runs cancels the next transfer.
void AFTPAccess::Cancel() { cancel_.store(true); }

UDPSocket* AFTPAccess::Udp() const { return dynamic_cast<UDPSocket*>(socket_.get()); }

// Copies the socket's connected peer into target_ before Open clears it; EndOperation puts it
// back. peer_ starts with `known` false because the server may answer from another port. Null
// means there is no connected UDP socket, and callers then return without calling EndOperation.
UDPSocket* AFTPAccess::BeginOperation() {
  UDPSocket* udp = Udp();
  if (udp == nullptr || !udp->IsConnected()) return nullptr;
  target_ = Endpoint{udp->PeerHost(), udp->PeerPort(), false};
  peer_ = target_;
  udp->Open();  // an open socket stays open; only its peer is cleared
  return udp;
}

void AFTPAccess::EndOperation() {
  if (UDPSocket* udp = Udp()) udp->SetPeer(target_.host, target_.port);
}

// A new transfer starts unwrapped and at the default block size, whatever the previous one
// negotiated. serverNonce_ and lastTag_ are not reset, so the first request's digest uses the
// values left by earlier packets.
void AFTPAccess::ResetTransfer(const std::string& name) {
  endMarker_ = name == kVoktFile ? kVoktEndMarker : "";
  wrapMode_ = false;
  blockSize_ = kDefaultBlockSize;
  byteCount_ = 0;
  challenges_ = 0;
}

void AFTPAccess::FinishOperation(const std::string& name) {
  if (observer_ != nullptr) observer_->OnFinished(name);
}

// A cancel that arrives after the last packet still turns success into a cancelled result, while a
// failure keeps its own error. Callers must run this before they clear cancel_. Results are
// compared by address, so each error function has to return the same object every time.
const DownloaderError* AFTPAccess::Ended(const DownloaderError* result) const {
  if (result == DownloadOk() && cancel_.load()) return RequestCancelledError();
  return result;
}

std::array<std::uint8_t, 16> AFTPAccess::NewNonce() {
  std::array<std::uint8_t, 16> nonce{};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = random_.Next();
    // Most significant byte first: 0x01020304 becomes 01 02 03 04.
    for (int j = 0; j < 4; ++j) nonce[4 * i + j] = static_cast<std::uint8_t>(v >> (24 - 8 * j));
  }
  return nonce;
}

// Hashes the user name, server nonce, password, last received tag, client nonce and the MD5 of the
// covered bytes. The server has to repeat the same sequence, so neither the order nor the parts
// can change on one side alone. Using lastTag_ ties the result to the latest wrapped packet
// received.
MD5Digest AFTPAccess::Digest(const std::array<std::uint8_t, 16>& clientNonce,
                             const std::uint8_t* covered, std::size_t length) const {
  MD5 inner;
  inner.Update(covered, length);
  MD5Digest coveredDigest = inner.Final();
  MD5 md5;
  md5.Update(username_);
  md5.Update(serverNonce_);
  md5.Update(password_);
  md5.Update(lastTag_.data(), lastTag_.size());
  md5.Update(clientNonce.data(), clientNonce.size());
  md5.Update(coveredDigest.data(), coveredDigest.size());
  return md5.Final();
}

TransferBytes AFTPAccess::BuildRequest(Opcode opcode, const std::string& name) {
  TransferBytes p;
  Put16(p, opcode);
  PutText(p, name);
  PutText(p, "octet");
  // The digest covers the opcode, name and mode only; the options that follow lie outside it. For
  // the name "vokt" that is 2 + 5 + 6 = 13 bytes.
  const std::size_t covered = p.size();
  if (requestedBlockSize_ != kDefaultBlockSize) {
    PutOption(p, "blksize", std::to_string(requestedBlockSize_));
  }
  if (modifiedSince_ != 0) PutOption(p, "modified-since", std::to_string(modifiedSince_));
  if (!password_.empty()) {
    PutText(p, "password");
    // The value of this option is two raw bytes and a zero, not text. Either byte may itself be 0,
    // so a reader cannot look for the terminator.
    Put16(p, passwordKey_);
    p.push_back(0);
    PutOption(p, "auth", "MD5");
    PutOption(p, "username", username_);
    // The nonce hashed here must be the one sent as "cnonce", or the server could not recompute
    // the response. Each call draws a new one, so a rebuilt request differs from the one before
    // even with the same server nonce.
    std::array<std::uint8_t, 16> clientNonce = NewNonce();
    MD5Digest digest = Digest(clientNonce, p.data(), covered);
    MD5Digest nonceAsDigest;
    std::copy(clientNonce.begin(), clientNonce.end(), nonceAsDigest.begin());
    PutOption(p, "cnonce", MD5::Hex(nonceAsDigest));
    PutOption(p, "response", MD5::Hex(digest));
  }
  return p;
}

TransferBytes AFTPAccess::Acknowledgement(std::uint16_t block) {
  TransferBytes p;
  Put16(p, kAck);
  Put16(p, block);
  return p;
}

TransferBytes AFTPAccess::DataBlock(std::uint16_t block, const TransferBytes& bytes,
                                    std::size_t& offset) const {
  // `offset` must not exceed the size, or the subtraction wraps. With nothing left the block is a
  // bare four-byte header, which ends data whose length is a multiple of the block size: 1024
  // bytes at 512 go out as 512, 512 and 0.
  std::size_t take = std::min<std::size_t>(blockSize_, bytes.size() - offset);
  TransferBytes p;
  p.reserve(4 + take);
  Put16(p, kData);
  Put16(p, block);
  p.insert(p.end(), bytes.begin() + static_cast<long>(offset),
           bytes.begin() + static_cast<long>(offset + take));
  offset += take;
  return p;
}

const DownloaderError* AFTPAccess::ErrorPacketResult(const Packet& packet) {
  // Whatever its code says, an error packet ends a transfer without its data.
  if (packet.length < 2) return DownloadFailure();
  const DownloaderError* result = ErrorForPacketCode(Get16(packet.body));
  // Passing DownloadOk on would make the transfer loops end as a success, since they stop at any
  // non-null result.
  return result == DownloadOk() ? DownloadFailure() : result;
}

TransferBytes AFTPAccess::ErrorPacket(const DownloaderError* error) {
  TransferBytes p;
  Put16(p, kError);
  Put16(p, error->Code());
  PutText(p, error->Message());
  return p;
}

int AFTPAccess::SendPacket(const TransferBytes& packet) {
  UDPSocket* udp = Udp();
  if (udp == nullptr) return -1;
  if (!wrapMode_) {
    return udp->SendTo(packet.data(), static_cast<int>(packet.size()), peer_.host, peer_.port);
  }
  // The wrapped form is the opcode, 16 bytes of nonce, 16 bytes of tag and then the whole packet.
  // The nonce is drawn on every send, so a repeat of the same packet carries a new nonce and tag.
  std::array<std::uint8_t, 16> clientNonce = NewNonce();
  MD5Digest tag = Digest(clientNonce, packet.data(), packet.size());
  TransferBytes wrapped;
  wrapped.reserve(kWrapHeader + packet.size());
  Put16(wrapped, kWrapped);
  wrapped.insert(wrapped.end(), clientNonce.begin(), clientNonce.end());
  wrapped.insert(wrapped.end(), tag.begin(), tag.end());
  wrapped.insert(wrapped.end(), packet.begin(), packet.end());
  return udp->SendTo(wrapped.data(), static_cast<int>(wrapped.size()), peer_.host, peer_.port);
}

AFTPAccess::Received AFTPAccess::ReceivePacket(std::uint32_t ms, Packet& packet) {
  UDPSocket* udp = Udp();
  if (udp == nullptr) return Received::kNothing;
  int n = udp->ReceiveFromWait(buffer_.data(), kReceiveCapacity, packet.address, packet.port, ms);
  if (n <= 0) return Received::kNothing;
  if (n < 2) return Received::kMalformed;
  const std::uint8_t* p = buffer_.data();
  auto length = static_cast<std::size_t>(n);
  std::uint16_t opcode = Get16(p);
  if (opcode == kWrapped) {
    // A received wrapper carries a tag but no nonce: 2 bytes of opcode, 16 of tag and at least 2
    // for the inner opcode, so 20 bytes is the minimum. Skipping 18 puts `p` on the inner opcode.
    if (length < 2 + 16 + 2) return Received::kMalformed;
    std::copy(p + 2, p + 18, lastTag_.begin());
    wrapMode_ = true;
    p += 18;
    length -= 18;
    opcode = Get16(p);
  } else {
    wrapMode_ = false;
  }
  packet.opcode = opcode;
  // Points into buffer_, so the body is valid only until the next ReceivePacket.
  packet.body = p + 2;
  packet.length = length - 2;
  return Received::kPacket;
}

bool AFTPAccess::AwaitPeerPacket(std::uint32_t ms, Packet& packet) {
  // One deadline holds for the whole call, so malformed packets and those of other senders do not
  // extend it. The wait is cut into slices to notice a cancel. False means either timeout or
  // cancel; callers look at cancel_ to tell them apart.
  const std::uint64_t deadline = platform::TickMs() + ms;
  for (;;) {
    if (cancel_.load()) return false;
    std::uint64_t now = platform::TickMs();
    if (now >= deadline) return false;
    auto wait = static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, kWaitSliceMs));
    if (ReceivePacket(wait, packet) != Received::kPacket) continue;
    if (!peer_.known) {
      // The server answers from a port of its own; the rest of the transfer goes there.
      peer_ = Endpoint{packet.address, packet.port, true};
      return true;
    }
    if (packet.address == peer_.host && packet.port == peer_.port) return true;
    // Another transfer's packet: not ours.
  }
}

// Takes one data block and prepares the answer in `reply`, which the caller sends on DownloadOk.
// With `expected` at 3, block 3 is appended, block 2 is a repeat that is acknowledged but not
// stored, and block 5 shows a gap: the error packet is sent from here and the transfer fails.
const DownloaderError* AFTPAccess::HandleData(const std::string& name, std::uint16_t block,
                                              const std::uint8_t* payload, std::size_t length,
                                              std::uint16_t& expected, TransferBytes& buffer,
                                              bool& complete, TransferBytes& reply) {
  if (block == expected) {
    byteCount_ += static_cast<std::uint32_t>(length);
    if (observer_ != nullptr) observer_->OnData(name, byteCount_, false);
    buffer.insert(buffer.end(), payload, payload + length);
    // A block shorter than blockSize_, even an empty one, is the last. The end marker can also end
    // the transfer on a full block; it is sought in the whole buffer, so one split across two
    // blocks is found.
    complete = length < blockSize_ || (!endMarker_.empty() && EndsWith(buffer, endMarker_));
  } else if (block > expected) {
    reply = ErrorPacket(TransmissionError());
    SendPacket(reply);
    complete = true;
    return TransmissionError();
  }
  reply = Acknowledgement(block);
  // Raised only after the acknowledgement is built and only for a new block. After block 65535 it
  // wraps to 0.
  if (block == expected) ++expected;
  return DownloadOk();
}

void AFTPAccess::ReadOptionAck(const Packet& packet) {
  std::size_t at = 0;
  // TextAt uses up at least one byte while any remain, so the loop ends. Texts are not taken in
  // pairs: another option's value is looked at as if it were a name. A block size out of range
  // leaves blockSize_ as it was.
  while (at < packet.length) {
    std::size_t used = 0;
    std::string text = TextAt(packet.body + at, packet.length - at, used);
    at += used;
    if (text == "blksize" && at < packet.length) {
      std::string value = TextAt(packet.body + at, packet.length - at, used);
      at += used;
      unsigned long size = DecimalValue(value);
      if (size >= kSmallestBlockSize && size <= kLargestBlockSize) {
        blockSize_ = static_cast<std::uint16_t>(size);
      }
    }
  }
}

// Callers pass retries_ - 1: with 3 retries two challenges are accepted and the third fails, with
// 1 the first already fails. The stored nonce takes effect only when the request is built again.
bool AFTPAccess::TakeChallenge(const Packet& packet, int allowed) {
  ++challenges_;
  if (challenges_ > allowed) return false;
  std::size_t used = 0;
  serverNonce_ = TextAt(packet.body, packet.length, used);
  return true;
}

// Sends one request and collects answers until timeoutMs_ has passed, so a search always lasts
// that long unless the send fails or it is cancelled. Silence is no error: the document is then an
// empty list. Each address has its own block counter and payload, since answers can arrive
// interleaved.
const DownloaderError* AFTPAccess::Discover(std::string& document) {
  document.clear();
  if (BeginOperation() == nullptr) {
    cancel_.store(false);
    return HostNameError();
  }
  std::ostringstream out;
  XmlWriter writer(out);
  writer.OpenElement("discoveryList");
  ResetTransfer(kDiscoverFile);
  std::map<std::string, Answer> answers;
  droppedAnswers_.clear();
  ignoredSources_ = 0;
  peakHeld_ = 0;
  std::size_t held = 0;  // the answers' bytes so far and the document's

  const DownloaderError* result = DownloadOk();
  TransferBytes request = BuildRequest(kReadRequest, kDiscoverFile);
  int sent = SendPacket(request);
  const std::uint64_t start = platform::TickMs();
  // A request that could not be sent cannot be answered: say so instead of listening.
  if (sent <= 0) result = HostUnreachableError();

  while (result == DownloadOk() && !cancel_.load()) {
    std::uint64_t elapsed = platform::TickMs() - start;
    if (elapsed >= timeoutMs_) break;
    auto wait =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(timeoutMs_ - elapsed, kWaitSliceMs));
    Packet packet;
    if (ReceivePacket(wait, packet) != Received::kPacket) continue;
    // Answers are keyed by address without the port. Once kMostAnswers addresses are known,
    // packets from new ones are only counted, while the known ones carry on.
    auto found = answers.find(packet.address);
    if (found == answers.end()) {
      if (answers.size() >= kMostAnswers) {
        ++ignoredSources_;
        continue;
      }
      found = answers.emplace(packet.address, Answer{}).first;
    }
    Answer& answer = found->second;
    if (answer.dropped) continue;
    // Whatever goes out next goes to this modem.
    peer_ = Endpoint{packet.address, packet.port, true};

    std::string element;
    if (packet.opcode == kData) {
      if (packet.length < 2) continue;
      const std::size_t length = packet.length - 2;
      // Only the expected block can add bytes, so only that one is measured, and before HandleData
      // copies it. `held` has to be lowered before the swap, which empties the payload and gives
      // back its memory.
      if (Get16(packet.body) == answer.expected &&
          (answer.payload.size() + length > kLargestAnswer || held + length > kLargestSearch)) {
        // An answer that does not end within the bounds: nothing of it is kept, and its sender
        // hears no more from us.
        held -= answer.payload.size();
        TransferBytes().swap(answer.payload);
        answer.dropped = true;
        droppedAnswers_.push_back(packet.address);
        continue;
      }
      // A repeat or a gap adds nothing, so `held` grows by the measured difference rather than by
      // the packet's length.
      const std::size_t before = answer.payload.size();
      bool complete = false;
      TransferBytes reply;
      const DownloaderError* handled =
          HandleData(kDiscoverFile, Get16(packet.body), packet.body + 2, length, answer.expected,
                     answer.payload, complete, reply);
      held += answer.payload.size() - before;
      peakHeld_ = std::max(peakHeld_, held);
      // A server repeats a block that nobody acknowledges: acknowledge it to its sender.
      if (handled == DownloadOk()) SendPacket(reply);
      if (answer.listed) {
        // Whatever comes after a listed answer is not kept.
        held -= answer.payload.size();
        answer.payload.clear();
        continue;
      }
      // A gap also falls through to here: the modem is then listed with its address but no text.
      // HandleData has already sent it the error packet.
      if (handled == DownloadOk() && !complete) continue;
      std::ostringstream one;
      XmlWriter w(one);
      w.OpenElement("discovery");
      w.AddAttribute("address", packet.address);
      if (handled == DownloadOk()) {
        w.AddText(reinterpret_cast<const char*>(answer.payload.data()), answer.payload.size());
      }
      w.CloseElement();
      element = one.str();
      // The element holds the answer from now on.
      held -= answer.payload.size();
      TransferBytes().swap(answer.payload);
    } else if (packet.opcode == kError) {
      if (answer.listed || packet.length < 2) continue;
      std::ostringstream one;
      XmlWriter w(one);
      w.OpenElement("discovery");
      w.AddAttribute("address", packet.address);
      // An error packet does not end the search; it lists that modem with the code it sent.
      w.AddAttribute("error", std::to_string(Get16(packet.body)));
      w.CloseElement();
      element = one.str();
    } else if (packet.opcode == kOptionAck) {
      ReadOptionAck(packet);
      // The server waits for this before it sends the first block.
      SendPacket(Acknowledgement(0));
      continue;
    } else if (packet.opcode == kChallenge) {
      if (TakeChallenge(packet, retries_ - 1)) request = BuildRequest(kReadRequest, kDiscoverFile);
      continue;
    } else {
      continue;
    }
    // From here on the address is not listed again, and its later blocks are acknowledged but
    // dropped.
    answer.listed = true;
    held += element.size();
    peakHeld_ = std::max(peakHeld_, held);
    writer.AddText(element.data(), element.size());
    if (observer_ != nullptr) observer_->OnData(element, 0, false);
  }

  EndOperation();
  FinishOperation(kDiscoverFile);
  writer.CloseElement();
  document = out.str();
  result = Ended(result);
  cancel_.store(false);
  return result;
}

// `current` is the packet to send next or to repeat: first the request, then each acknowledgement.
// `result` stays null while the transfer runs. On failure `bytes` keeps the blocks that arrived
// before it.
const DownloaderError* AFTPAccess::Download(const std::string& name, TransferBytes& bytes) {
  bytes.clear();
  if (BeginOperation() == nullptr) {
    cancel_.store(false);
    return HostNameError();
  }
  ResetTransfer(name);
  std::uint16_t expected = 1;
  TransferBytes current = BuildRequest(kReadRequest, name);
  bool send = true;  // `current` is new, or its answer did not come
  int misses = 0;
  const DownloaderError* result = nullptr;
  while (result == nullptr) {
    if (cancel_.load()) {
      result = RequestCancelledError();
      break;
    }
    if (send && SendPacket(current) <= 0) {
      result = HostUnreachableError();
      break;
    }
    send = false;
    Packet packet;
    if (!AwaitPeerPacket(timeoutMs_, packet)) {
      // retries_ counts the repeats, not the first send: with 3, an unanswered packet goes out
      // four times before the host counts as unreachable. Any well-formed packet from the peer
      // starts the count again.
      if (!cancel_.load() && ++misses > retries_) result = HostUnreachableError();
      send = true;
      continue;
    }
    misses = 0;
    switch (packet.opcode) {
      case kData: {
        if (packet.length < 2) break;
        bool complete = false;
        // The reply is built in `current`, so a timeout repeats the last acknowledgement.
        result = HandleData(name, Get16(packet.body), packet.body + 2, packet.length - 2, expected,
                            bytes, complete, current);
        if (result != DownloadOk()) break;
        // Every block is acknowledged, a repeat too; the last acknowledgement ends the
        // server's side.
        if (complete) {
          SendPacket(current);
        } else {
          // DownloadOk is a non-null pointer and would end the loop, so it is put back to null
          // while blocks are still to come.
          result = nullptr;
          send = true;
        }
        break;
      }
      case kError:
        result = ErrorPacketResult(packet);
        break;
      case kOptionAck:
        ReadOptionAck(packet);
        // Acknowledging block 0 accepts the options; the server's first data block is still number
        // 1.
        current = Acknowledgement(0);
        send = true;
        break;
      case kChallenge:
        if (!TakeChallenge(packet, retries_ - 1)) {
          result = AuthenticationTimeoutError();
        } else {
          current = BuildRequest(kReadRequest, name);
          send = true;
        }
        break;
      default:
        break;
    }
  }
  EndOperation();
  FinishOperation(name);
  result = Ended(result);
  cancel_.store(false);
  return result;
}

// A failed file does not stop the others, and the first failure is what is returned. A cancel does
// stop the list: the names after it get no outcome.
const DownloaderError* AFTPAccess::DownloadAll(const std::vector<std::string>& names,
                                               std::vector<DownloadOutcome>& outcomes) {
  outcomes.clear();
  const DownloaderError* first = DownloadOk();
  for (const std::string& name : names) {
    DownloadOutcome outcome;
    outcome.name = name;
    outcome.result = Download(name, outcome.bytes);
    bool cancelled = outcome.result == RequestCancelledError();
    if (outcome.result != DownloadOk() && first == DownloadOk()) first = outcome.result;
    outcomes.push_back(std::move(outcome));
    if (cancelled) break;
  }
  return first;
}

const DownloaderError* AFTPAccess::Upload(const std::string& name, const TransferBytes& bytes) {
  if (BeginOperation() == nullptr) {
    cancel_.store(false);
    return HostNameError();
  }
  ResetTransfer(name);
  TransferBytes current = BuildRequest(kWriteRequest, name);
  std::uint16_t block = 0;  // the last block sent; 0: the request
  std::size_t offset = 0;   // of the next block's bytes
  bool lastSent = false;
  bool send = true;
  int misses = 0;
  const DownloaderError* result = nullptr;
  auto nextBlock = [&] {
    current = DataBlock(++block, bytes, offset);
    // The four header bytes are taken off to get the payload. For 1000 bytes at a block size of
    // 512, block 1 carries 512 and block 2 carries 488, which marks it as the last. Empty input
    // sends one empty block.
    lastSent = current.size() - 4 < blockSize_;
    byteCount_ = static_cast<std::uint32_t>(offset);
    if (observer_ != nullptr) observer_->OnData(name, byteCount_, false);
    send = true;
  };
  while (result == nullptr) {
    if (cancel_.load()) {
      result = RequestCancelledError();
      break;
    }
    if (send && SendPacket(current) <= 0) {
      result = HostUnreachableError();
      break;
    }
    send = false;
    Packet packet;
    if (!AwaitPeerPacket(timeoutMs_, packet)) {
      if (!cancel_.load() && ++misses > retries_) result = HostUnreachableError();
      send = true;
      continue;
    }
    misses = 0;
    switch (packet.opcode) {
      case kAck:
        // An older acknowledgement (a repeat) is passed over without sending anything.
        if (packet.length < 2 || Get16(packet.body) != block) break;
        if (lastSent) {
          result = DownloadOk();
        } else {
          nextBlock();
        }
        break;
      case kOptionAck:
        // Once data is under way an option acknowledgement is ignored, since it could change the
        // block size in the middle of the transfer.
        if (block != 0) break;
        ReadOptionAck(packet);
        nextBlock();
        break;
      case kError:
        result = ErrorPacketResult(packet);
        break;
      case kChallenge:
        if (!TakeChallenge(packet, retries_ - 1)) {
          // A challenge after the first data block only stores the nonce; the block is repeated if
          // the wait then times out.
          result = AuthenticationTimeoutError();
        } else if (block == 0) {
          current = BuildRequest(kWriteRequest, name);
          send = true;
        }
        break;
      default:
        break;
    }
  }
  EndOperation();
  FinishOperation(name);
  result = Ended(result);
  cancel_.store(false);
  return result;
}

// Sends the request like an upload and then receives the response like a download, within one
// transfer. `uploaded` marks the turn between the two. The observer hears of response blocks only,
// through HandleData.
const DownloaderError* AFTPAccess::Exchange(const std::string& name, const TransferBytes& request,
                                            TransferBytes& response) {
  response.clear();
  if (BeginOperation() == nullptr) {
    cancel_.store(false);
    return HostNameError();
  }
  ResetTransfer(name);
  TransferBytes current = BuildRequest(kExchangeRequest, name);
  std::uint16_t block = 0;  // the last request block sent; 0: the request packet
  std::size_t offset = 0;
  bool lastSent = false;
  bool uploaded = false;       // every request block has been acknowledged
  std::uint16_t expected = 1;  // the next response block
  bool send = true;
  int misses = 0;
  const DownloaderError* result = nullptr;
  auto nextBlock = [&] {
    current = DataBlock(++block, request, offset);
    lastSent = current.size() - 4 < blockSize_;
    send = true;
  };
  // The server acknowledged request block `acked` (0: the request packet): the next block goes
  // out, or the upload is done.
  auto acknowledged = [&](std::uint16_t acked) {
    if (uploaded || acked != block) return;
    if (block > 0 && lastSent) {
      // Nothing is sent at this point; the loop waits for the response. If none comes, `current`
      // is still the last request block and is repeated.
      uploaded = true;
    } else {
      nextBlock();
    }
  };
  // A response block, acknowledged in `current`; the last one ends the exchange.
  auto responseData = [&](std::uint16_t n, const std::uint8_t* payload, std::size_t length) {
    bool complete = false;
    result = HandleData(name, n, payload, length, expected, response, complete, current);
    if (result != DownloadOk()) return;
    // Sent at once, without checking the result. If it is lost and more blocks are due, the
    // timeout repeats it from `current`.
    SendPacket(current);
    if (!complete) result = nullptr;
  };
  while (result == nullptr) {
    if (cancel_.load()) {
      result = RequestCancelledError();
      break;
    }
    if (send && SendPacket(current) <= 0) {
      result = HostUnreachableError();
      break;
    }
    send = false;
    Packet packet;
    if (!AwaitPeerPacket(timeoutMs_, packet)) {
      if (!cancel_.load() && ++misses > retries_) result = HostUnreachableError();
      send = true;
      continue;
    }
    misses = 0;
    switch (packet.opcode) {
      case kAck:
        if (packet.length >= 2) acknowledged(Get16(packet.body));
        break;
      case kOptionAck:
        if (block != 0) break;
        ReadOptionAck(packet);
        nextBlock();
        break;
      case kDataWithResponse:
        // Two numbers lead the body: the request block acknowledged, then the response block, with
        // the payload from byte 4. The acknowledgement is handled first because it may be the one
        // that completes the upload and lets this same packet's data count.
        if (packet.length < 4) break;
        acknowledged(Get16(packet.body));
        // Response data counts once the whole request is in.
        if (uploaded) responseData(Get16(packet.body + 2), packet.body + 4, packet.length - 4);
        break;
      case kData:
        // Response data that comes before the whole request is acknowledged is dropped without a
        // reply.
        if (uploaded && packet.length >= 2) {
          responseData(Get16(packet.body), packet.body + 2, packet.length - 2);
        }
        break;
      case kError:
        result = ErrorPacketResult(packet);
        break;
      case kChallenge:
        if (!TakeChallenge(packet, retries_ - 1)) {
          result = AuthenticationTimeoutError();
        } else if (block == 0) {
          current = BuildRequest(kExchangeRequest, name);
          send = true;
        }
        break;
      default:
        break;
    }
  }
  EndOperation();
  FinishOperation(name);
  result = Ended(result);
  cancel_.store(false);
  return result;
}

}  // namespace tovrel
