/*
 * Writes and reads the raw IPv4 packets of the PPP link directly in byte buffers, with header
 * fields in network byte order. Outgoing payloads get an IPv4 and a UDP header; incoming packets
 * are checked and classified first, and the offsets found then locate the UDP payload or let an
 * echo request be turned into its reply in place. Nothing is kept between calls.
 */
#include "ppp/IPv4Packet.h"

#include <cstring>

namespace tovrel {
namespace {

// Field offsets of the IPv4 header, and of the UDP and ICMP headers after it.
constexpr std::size_t kVersionIhl = 0;
constexpr std::size_t kTotalLength = 2;
constexpr std::size_t kIdentification = 4;
constexpr std::size_t kTimeToLive = 8;
constexpr std::size_t kProtocol = 9;
constexpr std::size_t kHeaderChecksum = 10;
constexpr std::size_t kSource = 12;
constexpr std::size_t kDestination = 16;
constexpr std::size_t kUdpSource = 0;
constexpr std::size_t kUdpDestination = 2;
constexpr std::size_t kUdpLength = 4;
constexpr std::size_t kUdpChecksum = 6;
constexpr std::size_t kIcmpType = 0;
constexpr std::size_t kIcmpChecksum = 2;

constexpr std::uint8_t kSentTimeToLive = 64;
constexpr std::uint8_t kEchoReplyTimeToLive = 128;
constexpr std::uint16_t kEchoReplyIdentification = 1;

}  // namespace

// Ones' complement sum of big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, so the result is 0xFBFD.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < count; i += 2) sum += GetBe16(bytes + i);
  if (count % 2 != 0) sum += static_cast<std::uint32_t>(bytes[count - 1]) << 8;
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The first fold can carry again: 0x1FFFF becomes 0x10000, and only this second fold brings it
  // to 1.
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// `out` needs room for both headers plus `length` bytes and must not overlap `payload`. The total
// has to fit the 16-bit length field.
std::size_t BuildUdpPacket(std::uint8_t* out, std::uint32_t source, std::uint32_t destination,
                           std::uint16_t destinationPort, std::uint16_t identification,
                           const std::uint8_t* payload, std::size_t length) {
  const std::size_t total = kIpHeaderLength + kUdpHeaderLength + length;
  std::memset(out, 0, kIpHeaderLength + kUdpHeaderLength);
  out[kVersionIhl] = 0x45;
  PutBe16(out + kTotalLength, static_cast<std::uint32_t>(total));
  PutBe16(out + kIdentification, identification);
  out[kTimeToLive] = kSentTimeToLive;
  out[kProtocol] = kIpProtocolUdp;
  PutBe32(out + kSource, source);
  PutBe32(out + kDestination, destination);
  std::uint16_t checksum = InternetChecksum(out, kIpHeaderLength);
  // Zero and 0xFFFF are equal in ones' complement arithmetic, so the header still verifies.
  PutBe16(out + kHeaderChecksum, checksum == 0 ? 0xFFFF : checksum);
  std::uint8_t* udp = out + kIpHeaderLength;
  PutBe16(udp + kUdpSource, kPPPUdpSourcePort);
  PutBe16(udp + kUdpDestination, destinationPort);
  PutBe16(udp + kUdpLength, static_cast<std::uint32_t>(kUdpHeaderLength + length));
  // In UDP over IPv4, zero means that the sender computed no checksum.
  PutBe16(udp + kUdpChecksum, 0);
  if (length > 0) std::memcpy(udp + kUdpHeaderLength, payload, length);
  return total;
}

ReceivedIpPacket ClassifyIpPacket(const std::uint8_t* packet, std::size_t length) {
  ReceivedIpPacket r;
  if (length < kIpHeaderLength) return r;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = static_cast<std::size_t>(packet[kVersionIhl] & 0x0F) * 4;
  const std::size_t total = GetBe16(packet + kTotalLength);
  // The header must hold itself, and the packet its total length.
  if (ihl < kIpHeaderLength || ihl > length || total < ihl || total > length) return r;
  r.headerLength = ihl;
  r.totalLength = total;
  if (packet[kProtocol] == kIpProtocolIcmp) {
    if (total - ihl >= kIcmpHeaderLength && packet[ihl + kIcmpType] == kIcmpEchoRequest) {
      r.kind = ReceivedIpPacket::Kind::kEchoRequest;
    }
    return r;
  }
  if (total - ihl < kUdpHeaderLength) return r;
  const std::size_t udpLength = GetBe16(packet + ihl + kUdpLength);
  // The UDP length may be smaller than the space in the IP packet; the payload then ends where UDP
  // says.
  if (udpLength < kMinUdpLength || udpLength > kMaxUdpLength || udpLength > total - ihl) return r;
  r.kind = ReceivedIpPacket::Kind::kUdpPayload;
  r.payloadOffset = ihl + kUdpHeaderLength;
  r.payloadLength = udpLength - kUdpHeaderLength;
  return r;
}

// `request` must come from ClassifyIpPacket on this same packet, as an echo request, because its
// lengths are used unchecked.
void MakeEchoReply(std::uint8_t* packet, const ReceivedIpPacket& request) {
  std::uint8_t address[4];
  std::memcpy(address, packet + kSource, 4);
  std::memcpy(packet + kSource, packet + kDestination, 4);
  std::memcpy(packet + kDestination, address, 4);
  PutBe16(packet + kIdentification, kEchoReplyIdentification);
  packet[kTimeToLive] = kEchoReplyTimeToLive;
  std::uint8_t* icmp = packet + request.headerLength;
  const std::size_t icmpLength = request.totalLength - request.headerLength;
  icmp[kIcmpType] = kIcmpEchoReply;
  PutBe16(icmp + kIcmpChecksum, 0);
  PutBe16(icmp + kIcmpChecksum, InternetChecksum(icmp, icmpLength));
  // The sum covers the checksum field itself, so the old value has to be cleared first.
  PutBe16(packet + kHeaderChecksum, 0);
  PutBe16(packet + kHeaderChecksum, InternetChecksum(packet, request.headerLength));
}

}  // namespace tovrel
