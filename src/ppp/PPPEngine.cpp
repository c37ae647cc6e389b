/*
 * Answers received PPP frames to bring the link up, and frames IP packets for sending. FrameIn
 * strips the address, control and protocol fields, hands IP data to the packet handler and control
 * packets to HandleLcp or HandleIpcp, and rejects other protocols. The handlers put an answer into
 * a Reply and new line settings into the pending fields; FrameIn writes the answer, applies the
 * settings, then sends any scheduled request. LinkOpen starts with an LCP request, LCP reaching
 * Opened triggers the IPCP request, and an IPCP acknowledgement sets linkUp_. Outgoing requests
 * and IP packets share out_, so each is written before the next is built.
 */
#include "ppp/PPPEngine.h"

#include <cstring>

#include "ppp/IPv4Packet.h"

namespace tovrel {
namespace {

constexpr std::uint8_t kAddressField = 0xFF;
constexpr std::uint8_t kControlField = 0x03;
constexpr std::size_t kPacketHeader = 4;  // code, identifier, length (2)

// Whether the options after the packet header, up to `length`, are each at least two bytes
// long and lie inside the packet.
bool WellFormedOptions(const std::uint8_t* packet, std::size_t length) {
  // Starts past the packet header without checking that it is there, so callers first make sure
  // that `length` is at least 4 and within the frame.
  std::size_t at = kPacketHeader;
  while (at < length) {
    if (length - at < 2) return false;
    const std::size_t optionLength = packet[at + 1];
    // The minimum of two also guarantees that the later loops, which step by p[at + 1], move
    // forward and end. With length 10, an option of length 6 at offset 4 ends exactly at 10 and
    // passes; a length of 7 there fails.
    if (optionLength < 2 || optionLength > length - at) return false;
    at += optionLength;
  }
  return true;
}

// The frame header of every reply: address, control and the two-byte protocol, uncompressed
// whatever the modem sent or asked for.
constexpr std::size_t kReplyHeader = 4;
std::size_t PutReplyHeader(std::uint8_t* at, std::uint16_t protocol) {
  at[0] = kAddressField;
  at[1] = kControlField;
  PutBe16(at + 2, protocol);
  return kReplyHeader;
}

// `length` counts these four bytes too: a packet without data says 4, one with a single six-byte
// option says 10.
std::size_t PutPacketHeader(std::uint8_t* at, std::uint8_t code, std::uint8_t id,
                            std::size_t length) {
  at[0] = code;
  at[1] = id;
  PutBe16(at + 2, static_cast<std::uint32_t>(length));
  return kPacketHeader;
}

// Returns null for codes without a text, such as echoes, so HandleLcp traces nothing for them.
const char* LcpTrace(std::uint8_t code) {
  switch (code) {
    case kConfigureRequest:
      return "Received LCP Config REQ\n";
    case kConfigureAck:
      return "Received LCP Config ACK\n";
    case kConfigureNak:
      return "Received LCP Config NAK\n";
    case kConfigureReject:
      return "Received LCP Config REJ\n";
    case kTerminateRequest:
      return "Received LCP Term Req\n";
    case kTerminateAck:
      return "Received LCP Term ACK\n";
    default:
      return nullptr;
  }
}

}  // namespace

// `frameLength` includes the FCS bytes and `header` is the offset of the packet's code byte.
// Identifier, length and options are kept as received, which is what the peer matches an
// acknowledgement against. A 14-byte frame with a four-byte header gives 4 + 10 = 14 bytes of
// reply. When the modem left out FF 03, the reply is two bytes longer than the frame; the spare
// bytes in Reply cover that.
void PPPEngine::AcknowledgeInPlace(std::uint16_t protocol, const std::uint8_t* frame,
                                   std::size_t frameLength, std::size_t header, std::uint8_t code,
                                   Reply& reply) {
  std::uint8_t* r = reply.bytes.data() + PutReplyHeader(reply.bytes.data(), protocol);
  std::memcpy(r, frame + header, frameLength - header);
  r[0] = code;
  reply.length = kReplyHeader + frameLength - header;
}

PPPEngine::PPPEngine(LineWriter writer) : writer_(std::move(writer)) {}

// The trace is optional; without one the text is dropped.
void PPPEngine::Note(std::string_view text) const {
  if (trace_) trace_(text);
}

// Resets the pending values along with the current ones. Otherwise the next reply would make
// FrameIn bring back settings from the earlier negotiation.
void PPPEngine::ResetLineDefaults() {
  transmitMap_ = pendingMap_ = kDefaultCharacterMap;
  sendPfc_ = sendAcfc_ = pendingPfc_ = pendingAcfc_ = false;
}

// Everything refused or learned in an earlier negotiation is forgotten before the first request,
// which therefore carries identifier 1 and offers all three options. linkUp_ and localAddress_
// keep their values, so a caller that waits for a new link must call ClearLinkUp itself.
void PPPEngine::LinkOpen() {
  lcpState_ = LcpState::kInitial;
  lcpId_ = 0;
  wantPfc_ = wantAcfc_ = true;
  offerAccm_ = true;
  requestMap_ = 0;
  ipcpId_ = 0;
  requestedAddress_ = {};
  expectedPeer_ = {};
  lcpScheduled_ = ipcpScheduled_ = false;
  ResetLineDefaults();
  SendLcpConfigureRequest();
}

// Only the negotiating and open states put anything on the line; the others just change state or
// stay as they are. A second call while Closing therefore sends no second Terminate-Request.
void PPPEngine::LinkClose() {
  switch (lcpState_) {
    case LcpState::kStarting:
      lcpState_ = LcpState::kInitial;
      break;
    case LcpState::kStopped:
      lcpState_ = LcpState::kClosed;
      break;
    case LcpState::kStopping:
      lcpState_ = LcpState::kClosing;
      break;
    case LcpState::kReqSent:
    case LcpState::kAckRcvd:
    case LcpState::kAckSent:
    case LcpState::kOpened:
      SendTerminateRequest();
      break;
    default:
      break;
  }
}

// Escaping follows transmitMap_ as it is at this moment, so whether a caller changes the map
// before or after this call decides how the frame goes out.
void PPPEngine::SendFrame(const std::uint8_t* bytes, std::size_t count) {
  WriteFrame(bytes, count, transmitMap_, kWriteChunk, writer_);
}

// Offers just the options the modem has not turned down, so it serves for the first request and
// for each retry after a Nak or Reject.
void PPPEngine::SendLcpConfigureRequest() {
  std::uint8_t* p = out_.data();
  p[0] = kAddressField;
  p[1] = kControlField;
  PutBe16(p + 2, kProtocolLcp);
  std::size_t at = 4 + kPacketHeader;
  if (offerAccm_) {
    p[at++] = kLcpAccm;
    p[at++] = 6;
    PutBe32(p + at, requestMap_);
    at += 4;
  }
  if (wantPfc_) {
    p[at++] = kLcpPfc;
    p[at++] = 2;
  }
  if (wantAcfc_) {
    p[at++] = kLcpAcfc;
    p[at++] = 2;
  }
  // Written last because the length depends on the options above. With all three, `at` is 8 + 6 +
  // 2 + 2 = 18 and the packet length is 14. The identifier is new for each request and wraps from
  // 255 to 0; answers are compared with it.
  PutPacketHeader(p + 4, kConfigureRequest, ++lcpId_, at - 4);
  // A request sent while our acknowledgement of the modem's stands keeps Ack-Sent.
  if (lcpState_ != LcpState::kAckSent) lcpState_ = LcpState::kReqSent;
  SendFrame(p, at);
}

void PPPEngine::SendIpcpConfigureRequest() {
  std::uint8_t* p = out_.data();
  p[0] = kAddressField;
  p[1] = kControlField;
  PutBe16(p + 2, kProtocolIpcp);
  // The length 10 is the four-byte header plus one six-byte address option; with the four bytes of
  // frame header the frame is 14 bytes.
  PutPacketHeader(p + 4, kConfigureRequest, ++ipcpId_, 10);
  p[8] = kIpcpAddress;
  p[9] = 6;
  std::memcpy(p + 10, requestedAddress_.data(), 4);
  SendFrame(p, 14);
}

void PPPEngine::SendTerminateRequest() {
  std::uint8_t* p = out_.data();
  p[0] = kAddressField;
  p[1] = kControlField;
  PutBe16(p + 2, kProtocolLcp);
  PutPacketHeader(p + 4, kTerminateRequest, ++lcpId_, 4);
  // Closing is what lets HandleLcp take the modem's Terminate-Ack as the end of the link and go to
  // Closed.
  lcpState_ = LcpState::kClosing;
  SendFrame(p, 8);
}

void PPPEngine::SendProtocolReject(std::uint16_t protocol, const std::uint8_t* rest,
                                   std::size_t count) {
  std::uint8_t* p = out_.data();
  // Leaves space for the frame header, the packet header and the rejected protocol number. Longer
  // data is cut rather than refused, so 10 + count never exceeds out_.
  const std::size_t room = out_.size() - 4 - kPacketHeader - 2;
  if (count > room) count = room;
  p[0] = kAddressField;
  p[1] = kControlField;
  PutBe16(p + 2, kProtocolLcp);
  PutPacketHeader(p + 4, kProtocolReject, ++lcpId_, kPacketHeader + 2 + count);
  PutBe16(p + 8, protocol);
  std::memmove(p + 10, rest, count);
  SendFrame(p, 10 + count);
}

// Overwrites out_, so `packet` must not point into it. The received frame may be passed back from
// the packet handler, since FrameIn is not using out_ at that point.
void PPPEngine::PacketOut(const std::uint8_t* packet, std::size_t length) {
  if (length > kMaxPacket) return;
  std::uint8_t* p = out_.data();
  std::size_t at = 0;
  if (!sendAcfc_) {
    p[at++] = kAddressField;
    p[at++] = kControlField;
  }
  // The leading zero byte may go only if the modem asked for protocol compression. The header is
  // FF 03 00 21 with nothing agreed and the single byte 21 with both compressions.
  if (!sendPfc_) p[at++] = 0x00;
  p[at++] = static_cast<std::uint8_t>(kProtocolIp);
  std::memcpy(p + at, packet, length);
  SendFrame(p, at + length);
}

void PPPEngine::FrameIn(std::uint8_t* frame, std::size_t length) {
  if (length < 3) return;
  const std::size_t end = length - 2;  // the FCS bytes follow
  std::size_t at = 0;
  if (frame[0] == kAddressField) at = 2;  // address and control; the control is not examined
  // A three-byte frame starting with FF has end 1 but `at` 2; returning here keeps the subtraction
  // `end - at` from wrapping.
  if (at >= end) return;
  std::uint16_t protocol;
  // PPP protocol numbers have an odd last byte and an even first byte, so an odd byte here is a
  // complete one-byte protocol. 21 gives 0x0021, while C0 21 is read as two bytes. Compressed
  // forms are accepted whether or not they were agreed.
  if (frame[at] & 1) {
    protocol = frame[at];
    at += 1;
  } else {
    if (end - at < 2) return;
    protocol = static_cast<std::uint16_t>(GetBe16(frame + at));
    at += 2;
  }

  Reply reply;
  // Kept to notice the step into Opened, which can come from the modem's acknowledgement or from
  // its request. IPCP is started once per such step, not for every LCP packet while open.
  const LcpState before = lcpState_;
  switch (protocol) {
    case kProtocolIp:
      // The length excludes the FCS and can be 0 when nothing follows the protocol field.
      if (packetHandler_) packetHandler_(frame + at, end - at);
      return;
    case kProtocolIpcp:
      HandleIpcp(frame, length, at, end, reply);
      break;
    case kProtocolLcp:
      HandleLcp(frame, length, at, end, reply);
      // IPCP starts when LCP opens.
      if (before != LcpState::kOpened && lcpState_ == LcpState::kOpened) ipcpScheduled_ = true;
      break;
    default:
      SendProtocolReject(protocol, frame + at, length - at);
      return;
  }
  if (reply.length > 0) {
    // The reply still goes out under the old map, because the modem can count on the new settings
    // only after it has the acknowledgement. Between frames the pending values equal the current
    // ones, so a reply that leaves them alone changes nothing here.
    SendFrame(reply.bytes.data(), reply.length);
    transmitMap_ = pendingMap_;
    sendPfc_ = pendingPfc_;
    sendAcfc_ = pendingAcfc_;
  }
  // Requests wait until here so that they follow the acknowledgement that caused them. The flag is
  // cleared first, so each scheduling sends one request.
  if (lcpScheduled_) {
    lcpScheduled_ = false;
    SendLcpConfigureRequest();
  }
  if (ipcpScheduled_) {
    ipcpScheduled_ = false;
    SendIpcpConfigureRequest();
  }
}

void PPPEngine::HandleLcp(std::uint8_t* frame, std::size_t frameLength, std::size_t header,
                          std::size_t end, Reply& reply) {
  std::uint8_t* p = frame + header;
  const std::size_t available = end - header;
  if (available < kPacketHeader) return;
  const std::uint8_t code = p[0];
  const std::uint8_t id = p[1];
  if (const char* text = LcpTrace(code)) Note(text);
  const std::size_t length = GetBe16(p + 2);
  // `available` excludes the FCS. A packet shorter than its frame is accepted and the rest counts
  // as padding; a longer one would make the option loops read past the data.
  if (length < kPacketHeader || length > available) {
    Note("Dropped an LCP packet whose length does not fit its frame\n");
    return;
  }
  const bool hasOptions = code >= kConfigureRequest && code <= kConfigureReject;
  if (hasOptions && !WellFormedOptions(p, length)) {
    Note("Dropped an LCP packet with a malformed option list\n");
    return;
  }

  switch (code) {
    case kConfigureRequest: {
      // Zero can stand for none because options start at offset 4. The map and both flags start
      // from the defaults, so an option missing from this request withdraws what an earlier one
      // had agreed.
      std::size_t unknown = 0;  // offset of the first option we do not take, 0 for none
      std::uint32_t map = kDefaultCharacterMap;
      bool pfc = false;
      bool acfc = false;
      for (std::size_t at = kPacketHeader; at < length; at += p[at + 1]) {
        const std::uint8_t type = p[at];
        const std::size_t optionLength = p[at + 1];
        if (type == kLcpAccm) {
          if (optionLength != 6) {
            Note("Dropped an LCP request whose map option is not 6 bytes\n");
            return;
          }
          map = GetBe32(p + at + 2);
        } else if (type == kLcpPfc) {
          pfc = true;
        } else if (type == kLcpAcfc) {
          acfc = true;
        } else if (type != kLcpMru && type != kLcpAuthentication) {
          unknown = at;
          break;
        }
      }
      // Only the first such option is returned, so a modem with several needs one round for each.
      // The magic number option takes this path. The LCP state does not change, because nothing
      // has been acknowledged.
      if (unknown != 0) {
        const std::size_t optionLength = p[unknown + 1];
        std::uint8_t* r = reply.bytes.data() + PutReplyHeader(reply.bytes.data(), kProtocolLcp);
        PutPacketHeader(r, kConfigureReject, id, optionLength + kPacketHeader);
        std::memcpy(r + kPacketHeader, p + unknown, optionLength);
        reply.length = kReplyHeader + kPacketHeader + optionLength;
        // FrameIn applies the pending values after any reply; setting them to the current ones
        // makes a reject leave the line as it is.
        pendingMap_ = transmitMap_;
        pendingPfc_ = sendPfc_;
        pendingAcfc_ = sendAcfc_;
        return;
      }
      // The acknowledgement is the request itself with its code changed; what follows the
      // packet in the frame (the FCS bytes) goes along as padding.
      AcknowledgeInPlace(kProtocolLcp, frame, frameLength, header, kConfigureAck, reply);
      pendingMap_ = map;
      pendingPfc_ = pfc;
      pendingAcfc_ = acfc;
      switch (lcpState_) {
        case LcpState::kReqSent:
        case LcpState::kAckSent:
          lcpState_ = LcpState::kAckSent;
          break;
        case LcpState::kAckRcvd:
          lcpState_ = LcpState::kOpened;
          break;
        default:
          // A request in any other state, Opened included, starts the negotiation over: our
          // acknowledgement goes out first, then a request of our own, which leaves Ack-Sent in
          // place.
          lcpState_ = LcpState::kAckSent;
          lcpScheduled_ = true;
          break;
      }
      return;
    }
    case kConfigureAck:
      // An answer to an earlier request is ignored, since that request may have offered other
      // options than the latest one.
      if (id != lcpId_) return;
      // Opened needs both directions acknowledged. If the modem's request has not been
      // acknowledged yet, the state waits in Ack-Rcvd and the request branch above completes it.
      lcpState_ = lcpState_ == LcpState::kAckSent ? LcpState::kOpened : LcpState::kAckRcvd;
      return;
    case kConfigureNak:
    case kConfigureReject:
      if (id != lcpId_) return;
      // A Nak and a Reject both withdraw a compression, which has no value to bargain over. For
      // the map, a Nak supplies the value to ask for next, while a Reject removes the option from
      // later requests.
      for (std::size_t at = kPacketHeader; at < length; at += p[at + 1]) {
        const std::uint8_t type = p[at];
        if (type == kLcpPfc) wantPfc_ = false;
        if (type == kLcpAcfc) wantAcfc_ = false;
        if (type == kLcpAccm) {
          if (code == kConfigureReject) {
            offerAccm_ = false;
          } else if (p[at + 1] == 6) {
            requestMap_ = GetBe32(p + at + 2);
          }
        }
      }
      // Our acknowledgement of the modem's request still stands in Ack-Sent.
      if (lcpState_ != LcpState::kAckSent) lcpState_ = LcpState::kReqSent;
      SendLcpConfigureRequest();
      return;
    case kTerminateRequest:
      if (lcpState_ != LcpState::kOpened) return;
      AcknowledgeInPlace(kProtocolLcp, frame, frameLength, header, kTerminateAck, reply);
      // Set before FrameIn writes the reply, so the Terminate-Ack already goes out with every
      // control character escaped. The pending values must match, or FrameIn would restore the old
      // map straight after it.
      transmitMap_ = pendingMap_ = kDefaultCharacterMap;
      sendPfc_ = sendAcfc_ = pendingPfc_ = pendingAcfc_ = false;
      lcpState_ = LcpState::kStopped;
      return;
    case kTerminateAck:
      lcpState_ = lcpState_ == LcpState::kClosing ? LcpState::kClosed : LcpState::kReqSent;
      return;
    case kEchoRequest:
      // Answered while open, with magic number 0 (none was negotiated), so that a modem that
      // watches the link with echoes keeps it.
      if (lcpState_ != LcpState::kOpened || length < kPacketHeader + 4) return;
      AcknowledgeInPlace(kProtocolLcp, frame, frameLength, header, kEchoReply, reply);
      PutBe32(reply.bytes.data() + kReplyHeader + kPacketHeader, 0);
      pendingMap_ = transmitMap_;
      pendingPfc_ = sendPfc_;
      pendingAcfc_ = sendAcfc_;
      return;
    default:
      return;  // Code-Reject, Protocol-Reject, Echo-Reply, Discard-Request: nothing to do
  }
}

void PPPEngine::HandleIpcp(std::uint8_t* frame, std::size_t frameLength, std::size_t header,
                           std::size_t end, Reply& reply) {
  std::uint8_t* p = frame + header;
  const std::size_t available = end - header;
  if (available < kPacketHeader) return;
  const std::uint8_t code = p[0];
  const std::uint8_t id = p[1];
  const std::size_t length = GetBe16(p + 2);
  switch (code) {
    case kConfigureRequest:
      Note("Received IPCP Config REQ\n");
      break;
    case kConfigureAck:
      Note("Received IPCP Config ACK\n");
      break;
    case kConfigureNak:
      Note("Received IPCP Config NAK\n");
      break;
    case kConfigureReject:
      Note("Received IPCP Config REJ\n");
      break;
    case kTerminateRequest:
    case kTerminateAck:
    case kCodeReject:
      return;
    default:
      Note("Received IPCP CODE_REJ\n");
      return;
  }
  // These checks come after the trace, so a malformed packet is still traced by its code. The
  // length test must come first, because WellFormedOptions relies on it.
  if (length < kPacketHeader || length > available || !WellFormedOptions(p, length)) {
    Note("Dropped an IPCP packet with a malformed length or option list\n");
    return;
  }

  switch (code) {
    case kConfigureRequest: {
      std::array<std::uint8_t, 4> nakAddress{};
      bool nak = false;
      for (std::size_t at = kPacketHeader; at < length; at += p[at + 1]) {
        const std::uint8_t type = p[at];
        const std::size_t optionLength = p[at + 1];
        const bool address = type == kIpcpAddress || type == kIpcpPrimaryDns ||
                             type == kIpcpPrimaryNbns || type == kIpcpSecondaryDns ||
                             type == kIpcpSecondaryNbns;
        // Checked before the comparison below, which reads four address bytes.
        if (address && optionLength != 6) {
          Note("Dropped an IPCP request whose address option is not 6 bytes\n");
          return;
        }
        if (type == kIpcpAddress) {
          if (expectedPeer_[0] != 0 && std::memcmp(p + at + 2, expectedPeer_.data(), 4) != 0) {
            nak = true;
            // The loop goes on after this, because an unknown option further along takes
            // precedence and turns the answer into a Reject.
            nakAddress = expectedPeer_;
          }
        } else if (!address) {
          std::uint8_t* r = reply.bytes.data() + PutReplyHeader(reply.bytes.data(), kProtocolIpcp);
          PutPacketHeader(r, kConfigureReject, id, optionLength + kPacketHeader);
          std::memcpy(r + kPacketHeader, p + at, optionLength);
          reply.length = kReplyHeader + kPacketHeader + optionLength;
          Note("Will send IPCPI CONFIG_REJ\n");
          return;
        }
      }
      if (nak) {
        // One entry per address option that claimed another address; they all name the same.
        std::size_t entries = 0;
        for (std::size_t at = kPacketHeader; at < length; at += p[at + 1]) {
          if (p[at] == kIpcpAddress && std::memcmp(p + at + 2, expectedPeer_.data(), 4) != 0) {
            ++entries;
          }
        }
        std::uint8_t* r = reply.bytes.data() + PutReplyHeader(reply.bytes.data(), kProtocolIpcp);
        // Two wrong address options give a packet length of 4 + 12 = 16 and a reply of 20 bytes.
        PutPacketHeader(r, kConfigureNak, id, kPacketHeader + 6 * entries);
        for (std::size_t i = 0; i < entries; ++i) {
          std::uint8_t* entry = r + kPacketHeader + 6 * i;
          entry[0] = kIpcpAddress;
          entry[1] = 6;
          std::memcpy(entry + 2, nakAddress.data(), 4);
        }
        reply.length = kReplyHeader + kPacketHeader + 6 * entries;
        return;
      }
      AcknowledgeInPlace(kProtocolIpcp, frame, frameLength, header, kConfigureAck, reply);
      // An acknowledgement leaves the transmit map as it is.
      pendingMap_ = transmitMap_;
      pendingPfc_ = sendPfc_;
      pendingAcfc_ = sendAcfc_;
      return;
    }
    case kConfigureAck:
      linkUp_ = true;
      return;
    case kConfigureNak:
      // All options are checked before any is used, so a bad one leaves the stored addresses
      // untouched.
      for (std::size_t at = kPacketHeader; at < length; at += p[at + 1]) {
        if (p[at] == kIpcpAddress && p[at + 1] != 6) {
          Note("Dropped an IPCP Nak whose address option is not 6 bytes\n");
          return;
        }
      }
      // Only a leading address option is taken. If there is none, the request below repeats the
      // previous address.
      if (length >= kPacketHeader + 6 && p[kPacketHeader] == kIpcpAddress) {
        std::memcpy(requestedAddress_.data(), p + kPacketHeader + 2, 4);
        localAddress_ = GetBe32(requestedAddress_.data());
        expectedPeer_ = {requestedAddress_[0], requestedAddress_[1], 0, 1};
      }
      SendIpcpConfigureRequest();
      return;
    case kConfigureReject:
      SendIpcpConfigureRequest();
      return;
    default:
      return;
  }
}

}  // namespace tovrel
