// PPP bytes from the modem through FrameReceiver into PPPEngine, and the IP packets that come
// out through the socket's reading of them (ClassifyIpPacket, and MakeEchoReply for an echo
// request), as the link handles them. The first input byte configures the run:
//   bit 0  the engine opens the link first (its LCP Configure-Request)
//   bit 1  the program sends a datagram after each frame
// then come the modem's bursts (PppLineBytes.h).
// Every frame the engine writes decodes with a good FCS and fits a frame; its LCP and IPCP
// packets carry the full header and a length that fits the frame; a classified packet's parts
// lie inside it; an echo reply carries good checksums.
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "PppLineBytes.h"
#include "ppp/IPv4Packet.h"
#include "ppp/PPPEngine.h"

using tovrel::ReceivedIpPacket;
using tovrel::fuzz::Broken;

namespace {

// The promises of one frame that the engine wrote: `content` without its FCS.
void CheckWrittenFrame(const std::uint8_t* content, std::size_t length) {
  if (length + 2 > tovrel::FrameReceiver::kMaxFrame) Broken("a written frame is too long");
  std::size_t at = 0;
  if (length >= 2 && content[0] == 0xFF && content[1] == 0x03) at = 2;
  if (at == length) Broken("a written frame without a protocol");
  std::uint32_t protocol = content[at];
  if ((protocol & 1) == 0) {
    if (length - at < 2) Broken("a written frame with half a protocol field");
    protocol = tovrel::GetBe16(content + at);
  }
  if (protocol == tovrel::kProtocolIp) return;
  if (protocol != tovrel::kProtocolLcp && protocol != tovrel::kProtocolIpcp) {
    Broken("a written frame of another protocol");
  }
  if (at != 2 || (content[2] & 1) != 0) Broken("an LCP or IPCP frame with a compressed header");
  if (length < 8) Broken("an LCP or IPCP frame without its packet header");
  const std::size_t packetLength = tovrel::GetBe16(content + 6);
  if (packetLength < 4 || packetLength > length - 4) Broken("a packet length that does not fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();

  tovrel::fuzz::WrittenFrames written;
  tovrel::PPPEngine engine([&](const std::uint8_t* bytes, std::size_t n) {
    if (n > tovrel::PPPEngine::kWriteChunk) Broken("a write longer than the engine's pieces");
    if (!written.Check(bytes, n, CheckWrittenFrame)) Broken("a written frame does not decode");
  });
  engine.SetPacketHandler([&](std::uint8_t* packet, std::size_t length) {
    const ReceivedIpPacket r = tovrel::ClassifyIpPacket(packet, length);
    switch (r.kind) {
      case ReceivedIpPacket::Kind::kEchoRequest: {
        if (r.totalLength > length || r.headerLength + tovrel::kIcmpHeaderLength > r.totalLength) {
          Broken("an echo request larger than its packet");
        }
        tovrel::MakeEchoReply(packet, r);
        if (tovrel::InternetChecksum(packet, r.headerLength) != 0) {
          Broken("an echo reply with a bad header checksum");
        }
        if (tovrel::InternetChecksum(packet + r.headerLength, r.totalLength - r.headerLength) !=
            0) {
          Broken("an echo reply with a bad ICMP checksum");
        }
        engine.PacketOut(packet, r.totalLength);
        break;
      }
      case ReceivedIpPacket::Kind::kUdpPayload:
        if (r.payloadLength == 0 || r.payloadOffset + r.payloadLength > length ||
            r.payloadOffset < r.headerLength + tovrel::kUdpHeaderLength) {
          Broken("a UDP payload outside its packet");
        }
        break;
      case ReceivedIpPacket::Kind::kDropped:
        break;
    }
  });

  if ((config & 1) != 0) engine.LinkOpen();
  tovrel::FrameReceiver receiver;
  std::uint8_t packet[tovrel::kMaxIpPacket];
  const std::uint8_t payload[] = {'i', 'd', 0, 1};
  while (auto burst = input.Burst()) {
    for (std::uint8_t b : tovrel::fuzz::PppLineBytes(*burst)) {
      if (receiver.Push(b) != tovrel::FrameReceiver::Outcome::kFrame) continue;
      if (receiver.Length() < 3 || receiver.Length() > tovrel::FrameReceiver::kMaxFrame) {
        Broken("a frame of a length the receiver does not keep");
      }
      engine.FrameIn(receiver.Frame(), receiver.Length());
      if ((config & 2) != 0) {
        const std::size_t n = tovrel::BuildUdpPacket(packet, engine.LocalAddress(), 0x0A000001,
                                                     17336, 1, payload, sizeof payload);
        engine.PacketOut(packet, n);
      }
    }
  }
  engine.LinkClose();
  return 0;
}
