// PPP bytes into the Direct PPP link and its socket: PPPSocket dials the modem over a fake
// serial line (FakeSerialLine.h, pauses skipped, time virtual: VirtualClock.h) that says what
// the fuzz input says, then sends and receives datagrams and closes. The first input byte
// configures the run:
//   bit 0     the dialling resets the modem's password
//   bits 1-2  the datagrams exchanged once the link is up (0 to 3)
//   bit 3     the receive buffer holds 8 bytes (else 1500)
// then come the modem's bursts (PppLineBytes.h), one for each read of the link; an empty one is
// a read that times out; once the input is used up the port breaks.
// Every frame the link writes decodes; a connected socket sends what it is given, as a
// datagram to the modem's update port (and answers echo requests); a receive
// gives at most the buffer and ends within the link's wait; the dialling and the close end.
#include <algorithm>
#include <optional>
#include <vector>

#include "FakeSerialLine.h"
#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "PppLineBytes.h"
#include "VirtualClock.h"
#include "ppp/IPv4Packet.h"
#include "ppp/PPPLink.h"
#include "ppp/PPPSocket.h"

using tovrel::fuzz::Broken;
using tovrel::fuzz::Bytes;

namespace {

const std::uint8_t kRequest[] = {0x01, 0x00, 0x00, 0x10, 'i', 'd'};

// An IP packet the link sent: the datagram it was given, to the modem's update port, or the
// echo reply to a request; with a good header checksum.
void CheckSentPacket(const std::uint8_t* packet, std::size_t length) {
  if (length >= tovrel::kIpHeaderLength + tovrel::kIcmpHeaderLength &&
      packet[9] == tovrel::kIpProtocolIcmp) {
    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
    if (header + tovrel::kIcmpHeaderLength > length || packet[header] != tovrel::kIcmpEchoReply ||
        tovrel::InternetChecksum(packet, header) != 0 ||
        tovrel::InternetChecksum(packet + header, length - header) != 0) {
      Broken("the link sent a broken echo reply");
    }
    return;
  }
  const tovrel::ReceivedIpPacket r = tovrel::ClassifyIpPacket(packet, length);
  if (r.kind == tovrel::ReceivedIpPacket::Kind::kDropped) Broken("the link sent a broken packet");
  if (tovrel::InternetChecksum(packet, r.headerLength) != 0) Broken("a bad header checksum");
  if (r.kind == tovrel::ReceivedIpPacket::Kind::kUdpPayload) {
    if (tovrel::GetBe32(packet + 16) != 0x0A000001 ||
        tovrel::GetBe16(packet + r.headerLength + 2) != tovrel::kDirectPPPPort ||
        r.payloadLength != sizeof kRequest ||
        !std::equal(kRequest, kRequest + sizeof kRequest, packet + r.payloadOffset)) {
      Broken("the link sent another datagram than it was given");
    }
  }
}

class ScriptedPppModem : public tovrel::fuzz::SerialPeer {
 public:
  explicit ScriptedPppModem(tovrel::fuzz::FuzzInput& input) : input_(input) {}
  void Written(const std::uint8_t* bytes, std::size_t length) override {
    const bool decoded = written_.Check(bytes, length, [](const std::uint8_t* f, std::size_t n) {
      std::size_t at = n >= 2 && f[0] == 0xFF && f[1] == 0x03 ? 2 : 0;
      if (at < n && f[at] == 0x00) ++at;  // an uncompressed protocol field
      if (at < n && f[at] == 0x21) CheckSentPacket(f + at + 1, n - at - 1);
    });
    if (!decoded) Broken("a frame the link wrote does not decode");
  }
  std::optional<Bytes> NextBurst(int timeoutMs) override {
    auto burst = input_.Burst();
    if (!burst) return std::nullopt;
    Bytes line = tovrel::fuzz::PppLineBytes(*burst);
    if (line.empty()) {
      tovrel::fuzz::AdvanceClock(timeoutMs < 0 ? 1000 : static_cast<std::uint64_t>(timeoutMs));
    }
    return line;
  }

 private:
  tovrel::fuzz::FuzzInput& input_;
  tovrel::fuzz::WrittenFrames written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  ScriptedPppModem modem(input);
  tovrel::fuzz::SetSerialPeer(&modem);
  {
    tovrel::PPPSocket socket;
    socket.SetDefaultPassword("80617");
    std::uint32_t flags = tovrel::kDirectPPPFlags;
    if ((config & 1) != 0) flags |= tovrel::kDialResetPassword;
    const bool connected =
        socket.ConnectPort(tovrel::kDirectPPPAddress, tovrel::kDirectPPPPort, "COM1", flags);
    if (connected != socket.IsConnected()) Broken("Dial's result and the socket disagree");
    if (!connected && socket.Link()->LastError().empty()) Broken("a failed dial without a reason");

    const int exchanges = connected ? (config >> 1) & 3 : 0;
    const int capacity = (config & 8) != 0 ? 8 : 1500;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
    for (int i = 0; i < exchanges && socket.IsConnected(); ++i) {
      if (socket.Send(kRequest, sizeof kRequest) != static_cast<int>(sizeof kRequest)) {
        Broken("a connected socket did not send a datagram");
      }
      const tovrel::PPPLink& link = *socket.Link();
      const std::uint64_t wait =
          tovrel::ReceiveWaitMs(3000, link.RemoteAddress(), link.SerialPort().Baud());
      const std::uint64_t start = tovrel::fuzz::VirtualNow();
      const int n = socket.ReceiveWait(buffer.data(), capacity, 3000);
      if (n > capacity || n < -1) Broken("a receive gave more than its buffer");
      if (tovrel::fuzz::VirtualNow() - start > wait) Broken("a receive waited past its time");
    }
    socket.Close();
  }
  tovrel::fuzz::SetSerialPeer(nullptr);
  return 0;
}
