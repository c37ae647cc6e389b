#pragma once
// The IPv4, UDP and ICMP headers that the PPP link builds and reads itself. Multi-byte fields
// are sent most significant byte first.
//
// A datagram as sent (28 bytes of headers, then the payload):
//   offset  size  field
//        0     1  version and header length, 0x45
//        1     1  type of service, 0
//        2     2  total length, payload + 28
//        4     2  identification
//        6     2  flags and fragment offset, 0
//        8     1  time to live, 64
//        9     1  protocol, 17 (UDP)
//       10     2  header checksum
//       12     4  source address
//       16     4  destination address
//       20     2  UDP source port, 17300
//       22     2  UDP destination port
//       24     2  UDP length, payload + 8
//       26     2  UDP checksum, 0 (none)
//       28     n  payload

#include <cstddef>
#include <cstdint>

namespace tovrel {

inline constexpr std::size_t kIpHeaderLength = 20;
inline constexpr std::size_t kUdpHeaderLength = 8;
inline constexpr std::size_t kIcmpHeaderLength = 8;
inline constexpr std::uint16_t kPPPUdpSourcePort = 17300;
inline constexpr std::uint8_t kIpProtocolIcmp = 1;
inline constexpr std::uint8_t kIpProtocolUdp = 17;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpEchoReply = 0;
// The largest payload of one datagram: with its headers and the one-byte protocol field it
// must fit the link's 1500-byte packets.
inline constexpr std::size_t kMaxDatagramPayload = 1470;
inline constexpr std::size_t kMaxIpPacket =
    kIpHeaderLength + kUdpHeaderLength + kMaxDatagramPayload;
// UDP lengths accepted on receipt: at least one byte of payload, at most what a frame holds.
inline constexpr std::size_t kMinUdpLength = 9;
inline constexpr std::size_t kMaxUdpLength = 1508;

// The Internet checksum (RFC 1071) of `count` bytes: the one's-complement sum of the 16-bit
// words (an odd last byte padded with zero), folded twice, complemented.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t count);

// Writes the datagram above into `out` (room for kMaxIpPacket bytes) from `source` to
// `destination`:`destinationPort` (addresses in host byte order) with `identification`, and
// returns its length. `length` must not exceed kMaxDatagramPayload.
std::size_t BuildUdpPacket(std::uint8_t* out, std::uint32_t source, std::uint32_t destination,
                           std::uint16_t destinationPort, std::uint16_t identification,
                           const std::uint8_t* payload, std::size_t length);

// What a received IP packet is, after the checks that keep every read inside it.
struct ReceivedIpPacket {
  enum class Kind {
    kDropped,      // too short for its own headers or lengths, or ICMP other than an echo request
    kEchoRequest,  // ICMP echo request; `headerLength` and `totalLength` are valid
    kUdpPayload,   // anything else, read as UDP: the payload is at `payloadOffset`
  };
  Kind kind = Kind::kDropped;
  std::size_t headerLength = 0;  // IHL x 4
  std::size_t totalLength = 0;
  std::size_t payloadOffset = 0;
  std::size_t payloadLength = 0;
};

// Reads the `length` bytes of `packet`. Every packet that is not ICMP is taken as UDP,
// whatever its protocol, addresses, ports or checksums; its UDP length must lie between
// kMinUdpLength and kMaxUdpLength and within the packet's total length.
ReceivedIpPacket ClassifyIpPacket(const std::uint8_t* packet, std::size_t length);

// Turns the echo request `packet` (as classified) into its echo reply in place: addresses
// exchanged, identification 1, time to live 128, ICMP type 0, both checksums recomputed.
// The reply is the first `totalLength` bytes.
void MakeEchoReply(std::uint8_t* packet, const ReceivedIpPacket& request);

// Big-endian fields.
inline std::uint32_t GetBe16(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0] << 8 | at[1]);
}
inline std::uint32_t GetBe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}
inline void PutBe16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
inline void PutBe32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

}  // namespace tovrel
