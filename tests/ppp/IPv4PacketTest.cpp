// The IPv4, UDP and ICMP headers the link builds and reads.
#include <gtest/gtest.h>

#include <vector>

#include "PppTestFrames.h"
#include "ppp/IPv4Packet.h"

namespace tovrel {
namespace {

using namespace test::ppp;

// The total length 0x20 is 20 bytes of IPv4 header, 8 of UDP header and 4 of payload; the UDP
// length 12 leaves out the IPv4 header. The source port 17300 is not an argument, so the builder
// supplies it.
TEST(UdpPacket, HasTheHeadersOfTheTable) {
  std::vector<std::uint8_t> out(kMaxIpPacket);
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  const std::size_t n =
      BuildUdpPacket(out.data(), 0x0A000002, 0x0A000001, 17336, 0x1234, payload.data(), 4);
  out.resize(n);
  // The expected header checksum is copied from the output, so this comparison cannot judge it;
  // the sum over the header below does.
  EXPECT_EQ(out, Cat({{0x45, 0x00, 0x00, 0x20, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11},
                      Be16(GetBe16(out, 10)),
                      {10, 0, 0, 2, 10, 0, 0, 1},
                      Be16(17300),
                      Be16(17336),
                      Be16(12),
                      {0, 0},
                      payload}));
  // The header sums to zero with its checksum in place.
  EXPECT_EQ(InternetSum(out, 0, 20), 0);
}

TEST(UdpPacket, TheLargestPayloadFits) {
  std::vector<std::uint8_t> out(kMaxIpPacket);
  Bytes payload(kMaxDatagramPayload, 0x5A);
  // Both limits must differ by exactly the 28 bytes of headers for this to hold.
  EXPECT_EQ(BuildUdpPacket(out.data(), 1, 2, 3, 4, payload.data(), payload.size()), kMaxIpPacket);
}

TEST(InternetChecksum, FollowsRfc1071) {
  // The example of RFC 1071: the sum of these words is DDF2, its complement 220D.
  const Bytes words = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The plain sum is 0x2DDF0; adding the carry 2 back into the low 16 bits gives 0xDDF2.
  EXPECT_EQ(InternetChecksum(words.data(), words.size()), 0x220D);
  // A last odd byte counts as the high half of a word: 0x0100, whose complement is 0xFEFF.
  const Bytes odd = {0x01};
  EXPECT_EQ(InternetChecksum(odd.data(), odd.size()), 0xFEFF);
}

TEST(ReceivedPacket, UdpPayloadsAreFoundBehindTheHeaderLength) {
  Bytes p = Ipv4(0x0A000001, 0x0A000002, 17, Udp(17336, 17300, {1, 2, 3}));
  auto r = ClassifyIpPacket(p.data(), p.size());
  EXPECT_EQ(r.kind, ReceivedIpPacket::Kind::kUdpPayload);
  EXPECT_EQ(r.payloadOffset, 28u);
  EXPECT_EQ(r.payloadLength, 3u);

  // With four bytes of options the UDP header starts at 24.
  Bytes withOptions =
      Cat({Bytes(p.begin(), p.begin() + 20), {1, 1, 1, 1}, Bytes(p.begin() + 20, p.end())});
  // The low digit counts the header in 32-bit words, so 6 means 24 bytes. The total length must
  // grow with it, from 31 to 35, to cover the options.
  withOptions[0] = 0x46;
  withOptions[3] = static_cast<std::uint8_t>(withOptions.size());
  r = ClassifyIpPacket(withOptions.data(), withOptions.size());
  EXPECT_EQ(r.kind, ReceivedIpPacket::Kind::kUdpPayload);
  EXPECT_EQ(r.payloadOffset, 32u);
  EXPECT_EQ(r.payloadLength, 3u);
}

TEST(ReceivedPacket, UdpLengthsFromNineToFifteenHundredAndEightAreTaken) {
  // The UDP length includes its own 8 bytes: 1500 makes 1508, the last one taken, and 1501 makes
  // 1509.
  Bytes big = Ipv4(1, 2, 17, Udp(1, 2, Bytes(1500, 7)));
  auto r = ClassifyIpPacket(big.data(), big.size());
  EXPECT_EQ(r.kind, ReceivedIpPacket::Kind::kUdpPayload);
  EXPECT_EQ(r.payloadLength, 1500u);
  Bytes tooBig = Ipv4(1, 2, 17, Udp(1, 2, Bytes(1501, 7)));
  EXPECT_EQ(ClassifyIpPacket(tooBig.data(), tooBig.size()).kind, ReceivedIpPacket::Kind::kDropped);
  Bytes one = Ipv4(1, 2, 17, Udp(1, 2, {9}));
  EXPECT_EQ(ClassifyIpPacket(one.data(), one.size()).payloadLength, 1u);
}

TEST(EchoReply, IsTheRequestTurnedAround) {
  const Bytes data = {'p', 'i', 'n', 'g', 0x00, 0x01};
  Bytes p = Ipv4(0x0A000001, 0x0A000002, 1, Icmp(8, 0x5456, 3, data), 0x4321, 64);
  auto r = ClassifyIpPacket(p.data(), p.size());
  ASSERT_EQ(r.kind, ReceivedIpPacket::Kind::kEchoRequest);
  // The reply is made in place, guided by the result of the classification. Besides the swapped
  // addresses and type 0, it gets a fresh identification and time to live, 1 and 128 in place of
  // 0x4321 and 64.
  MakeEchoReply(p.data(), r);
  Bytes expected = Ipv4(0x0A000002, 0x0A000001, 1, Icmp(0, 0x5456, 3, data), 1, 128);
  EXPECT_EQ(p, expected);
  EXPECT_EQ(InternetSum(p, 20, p.size() - 20), 0);
}

TEST(EchoReply, OtherIcmpIsDropped) {
  Bytes p = Ipv4(1, 2, 1, Icmp(0, 1, 1, {}));
  EXPECT_EQ(ClassifyIpPacket(p.data(), p.size()).kind, ReceivedIpPacket::Kind::kDropped);
}

}  // namespace
}  // namespace tovrel
