#pragma once
// The PPP engine of the link: the framing of PPPFrames.h, a reduced LCP that negotiates the
// control character map and the two header compressions, and a reduced IPCP that learns the
// program's own address from the modem. No authentication, no magic number, no timers: each
// received frame is answered with what it calls for.
//
// The engine owns no port. Framed bytes go out through the writer it is given, received frames
// come in through FrameIn, and received IP packets go to the packet handler. Not thread-safe:
// the link calls it with its lock held.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ppp/PPPFrames.h"

namespace tovrel {

inline constexpr std::uint16_t kProtocolIp = 0x0021;
inline constexpr std::uint16_t kProtocolIpcp = 0x8021;
inline constexpr std::uint16_t kProtocolLcp = 0xC021;

// Codes of LCP and IPCP packets.
enum PPPCode : std::uint8_t {
  kConfigureRequest = 1,
  kConfigureAck = 2,
  kConfigureNak = 3,
  kConfigureReject = 4,
  kTerminateRequest = 5,
  kTerminateAck = 6,
  kCodeReject = 7,
  kProtocolReject = 8,
  kEchoRequest = 9,
  kEchoReply = 10,
};

// LCP options the engine knows.
enum LcpOption : std::uint8_t {
  kLcpMru = 1,
  kLcpAccm = 2,
  kLcpAuthentication = 3,
  kLcpMagicNumber = 5,
  kLcpPfc = 7,
  kLcpAcfc = 8,
};

// IPCP options the engine knows.
enum IpcpOption : std::uint8_t {
  kIpcpAddress = 3,
  kIpcpPrimaryDns = 129,
  kIpcpPrimaryNbns = 130,
  kIpcpSecondaryDns = 131,
  kIpcpSecondaryNbns = 132,
};

// LCP states, numbered as RFC 1661 numbers them.
enum class LcpState : int {
  kInitial = 0,
  kStarting = 1,
  kClosed = 2,
  kStopped = 3,
  kClosing = 4,
  kStopping = 5,
  kReqSent = 6,
  kAckRcvd = 7,
  kAckSent = 8,
  kOpened = 9,
};

class PPPEngine {
 public:
  // Receives framed bytes for the line, in pieces of at most kWriteChunk bytes. A failed write
  // is not reported back.
  using LineWriter = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
  // Receives each IP packet (the information field of a protocol 0x0021 frame, without the
  // FCS); the bytes may be changed in place and sent back with PacketOut.
  using PacketHandler = std::function<void(std::uint8_t* packet, std::size_t length)>;
  // Receives the debug trace ("Received LCP Config REQ\n" and the like).
  using Trace = std::function<void(std::string_view text)>;

  static constexpr std::size_t kWriteChunk = 100;
  // The largest IP packet that PacketOut frames.
  static constexpr std::size_t kMaxPacket = FrameReceiver::kMaxFrame - 2;

  explicit PPPEngine(LineWriter writer);

  void SetPacketHandler(PacketHandler handler) { packetHandler_ = std::move(handler); }
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

  // Events.
  // Resets the negotiation and sends an LCP Configure-Request.
  void LinkOpen();
  // LCP's Close event: a Terminate-Request from the states that negotiate or are open.
  void LinkClose();
  // Decodes and handles one received frame, its two FCS bytes included (as FrameReceiver
  // returns it). The bytes may be changed.
  void FrameIn(std::uint8_t* frame, std::size_t length);
  // Sends an IP packet of at most kMaxPacket bytes; longer ones are not sent.
  void PacketOut(const std::uint8_t* packet, std::size_t length);

  // Sends an LCP Terminate-Request and sets the state Closing.
  void SendTerminateRequest();
  // Frames `count` content bytes (from the address field or the protocol field on) under the
  // transmit map and writes them.
  void SendFrame(const std::uint8_t* bytes, std::size_t count);
  // Back to what the line assumes before anything is agreed: every control character
  // escaped, no header compression. For a new dialling attempt.
  void ResetLineDefaults();

  // Set when IPCP has been acknowledged; only ClearLinkUp clears it.
  // Any thread may read it.
  bool LinkUp() const { return linkUp_.load(); }
  void ClearLinkUp() { linkUp_.store(false); }

  LcpState State() const { return lcpState_; }
  std::uint8_t LcpIdentifier() const { return lcpId_; }
  std::uint8_t IpcpIdentifier() const { return ipcpId_; }
  std::uint32_t TransmitMap() const { return transmitMap_; }
  std::uint32_t PendingMap() const { return pendingMap_; }
  bool WantPfc() const { return wantPfc_; }
  bool WantAcfc() const { return wantAcfc_; }
  // Whether IP frames go out without address and control / with a one-byte protocol: only
  // after the modem asked for it in a request that we acknowledged.
  bool SendsAcfc() const { return sendAcfc_; }
  bool SendsPfc() const { return sendPfc_; }
  // Our address (host byte order), from the modem's IPCP Configure-Nak.
  std::uint32_t LocalAddress() const { return localAddress_; }
  const std::array<std::uint8_t, 4>& ExpectedPeerAddress() const { return expectedPeer_; }
  const std::array<std::uint8_t, 4>& RequestedAddress() const { return requestedAddress_; }

 private:
  // A reply under construction: FF 03 and the protocol, then the packet.
  struct Reply {
    std::array<std::uint8_t, FrameReceiver::kMaxFrame + 8> bytes{};
    std::size_t length = 0;  // 0: no reply
  };

  void HandleLcp(std::uint8_t* frame, std::size_t frameLength, std::size_t header, std::size_t end,
                 Reply& reply);
  void HandleIpcp(std::uint8_t* frame, std::size_t frameLength, std::size_t header, std::size_t end,
                  Reply& reply);
  // The received packet with its code changed to `code`, and everything after it in the frame.
  static void AcknowledgeInPlace(std::uint16_t protocol, const std::uint8_t* frame,
                                 std::size_t frameLength, std::size_t header, std::uint8_t code,
                                 Reply& reply);
  void SendLcpConfigureRequest();
  void SendIpcpConfigureRequest();
  void SendProtocolReject(std::uint16_t protocol, const std::uint8_t* rest, std::size_t count);
  void Note(std::string_view text) const;

  LineWriter writer_;
  PacketHandler packetHandler_;
  Trace trace_;

  std::atomic<bool> linkUp_{false};
  LcpState lcpState_ = LcpState::kClosed;
  std::uint8_t lcpId_ = 0;
  std::uint8_t ipcpId_ = 0;
  bool lcpScheduled_ = false;
  bool ipcpScheduled_ = false;
  std::uint32_t transmitMap_ = kDefaultCharacterMap;
  std::uint32_t pendingMap_ = kDefaultCharacterMap;
  // The map our Configure-Request asks for, and whether it carries the map at all (the modem
  // may suggest another one or reject the option).
  std::uint32_t requestMap_ = 0;
  bool offerAccm_ = true;
  bool wantPfc_ = true;
  bool wantAcfc_ = true;
  bool sendPfc_ = false;
  bool sendAcfc_ = false;
  bool pendingPfc_ = false;
  bool pendingAcfc_ = false;
  std::uint32_t localAddress_ = 0;
  std::array<std::uint8_t, 4> expectedPeer_{};
  std::array<std::uint8_t, 4> requestedAddress_{};
  std::array<std::uint8_t, FrameReceiver::kMaxFrame + 8> out_{};
};

}  // namespace tovrel
