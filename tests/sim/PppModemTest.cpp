// The simulated modem's AT interpreter and PPP peer, driven in-process with a hand-held clock.
// The client's frames are built here from the wire layouts, independently of the link's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PppTestFrames.h"
#include "sim/PppModem.h"

namespace tovrel::sim {
namespace {

using namespace tovrel::test::ppp;

// Three LCP options, each as type, length and data: type 2 asks for an empty control-character
// map, 7 for protocol field compression and 8 for address and control field compression. The
// length counts its own two header bytes, hence 6 for the map.
const Bytes kClientOptions = {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02, 0x08, 0x02};
// The modem's request without a magic number.
const Bytes kModemOptions = {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02, 0x08, 0x02};
const Bytes kClient = {10, 0, 0, 2};
const Bytes kModem = {10, 0, 0, 1};

// Searches raw bytes, because the modem's text answers can share a buffer with binary frames.
bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The information field of a frame from the modem, whatever compression it used.
struct Packet {
  unsigned protocol = 0;
  Bytes info;
};
// Undoes both header compressions. FF 03 is skipped if present, and then the low bit of the first
// protocol byte tells the width: 0x21 is odd and stands alone, while 00 21 or C0 21 starts even
// and takes two bytes. The content must hold a protocol field, as it is read without a length
// check.
Packet Parse(const Bytes& content) {
  std::size_t at = 0;
  if (content.size() >= 2 && content[0] == 0xFF && content[1] == 0x03) at = 2;
  Packet p;
  if (content[at] & 1) {
    p.protocol = content[at++];
  } else {
    p.protocol = GetBe16(content, at);
    at += 2;
  }
  p.info.assign(content.begin() + static_cast<std::ptrdiff_t>(at), content.end());
  return p;
}

// Wraps the modem under test with a clock, a log and an output buffer. Send and Poll hand it the
// current time and return just what that call produced, so a test moves time with Advance and then
// looks at the next answer.
class Modem {
 public:
  // The log callback captures this, so a Modem must stay where it was constructed.
  explicit Modem(PppModemConfig config = Config())
      : modem_(config, [this](const std::string& l) { log_ += l + "\n"; }) {}

  // Leaves the magic number out, so the modem's first request equals kModemOptions. Tests change
  // single switches on the returned copy.
  static PppModemConfig Config() {
    PppModemConfig c;
    c.peer.sendMagic = false;
    return c;
  }

  // Bytes from the client at the current time and rate; what the modem answered.
  Bytes Send(const Bytes& bytes, unsigned baud = 115200) {
    modem_.Receive(bytes.data(), bytes.size(), baud, nowMs_, out_);
    return Take();
  }
  Bytes SendText(const std::string& text, unsigned baud = 115200) { return Send(Text(text), baud); }
  // Lets the modem act on time alone, as the closing guard time of "+++" needs.
  Bytes Poll() {
    modem_.Poll(nowMs_, out_);
    return Take();
  }
  // Moves the clock and nothing else; the modem notices at the next Send or Poll.
  void Advance(std::uint64_t ms) { nowMs_ += ms; }

  // The modem's frames in `line`, each checked for its FCS.
  static std::vector<Packet> Packets(const Bytes& line) {
    std::vector<Packet> packets;
    for (const Deframed& f : Deframe(line)) {
      EXPECT_TRUE(f.fcsOk);
      // A damaged frame fails the test and is left out, so later counts come up short too.
      if (f.fcsOk) packets.push_back(Parse(f.content));
    }
    return packets;
  }

  // Into PPP mode: CONNECT, then the modem's first LCP request.
  Bytes EnterPpp() {
    // The returned bytes hold the CONNECT text and the first frame together, and callers pass them
    // whole to Packets.
    Bytes out = SendText("AT\\APPP\r");
    EXPECT_TRUE(Contains(out, "\r\nCONNECT\r\n"));
    return out;
  }

  // Plays the client through LCP and IPCP, acknowledging the modem's requests as they are.
  // Afterwards the client sends under map 0, with the compressions the modem asked for.
  // Returns what the modem sent last: the echo request.
  Bytes BringUp() {
    auto first = Packets(EnterPpp());
    EXPECT_EQ(first.size(), 1u);
    const Bytes& request = first.at(0).info;
    // Skips the code, the identifier and the two length bytes to reach the options.
    const Bytes options(request.begin() + 4, request.end());
    // LCP frames go out with Frame's default escaping, because map 0 is not in force until both
    // sides have acknowledged.
    Send(Frame(Control(kLcp, 1, 1, kClientOptions)));
    // An acknowledgement must repeat the request's identifier and its options unchanged. It
    // completes LCP, so the modem's IPCP request comes back in the same call.
    Bytes out = Send(Frame(Control(kLcp, 2, request[1], options)));
    EXPECT_EQ(Packets(out).size(), 1u) << "the modem's IPCP request";
    // Option 3 with length 6 is an IP address: two header bytes and four address bytes. From here
    // on frames use map 0.
    Send(Frame(Control(kIpcp, 1, 1, Cat({{0x03, 0x06}, kClient})), 0));
    // Acknowledges the IPCP request under identifier 1 with the modem's own address, which must
    // match what the modem asked for.
    return Send(Frame(Control(kIpcp, 2, 1, Cat({{0x03, 0x06}, kModem})), 0));
  }

  // An IP frame from the client, with the full header.
  Bytes IpFrame(const Bytes& packet) { return Frame(Cat({{0xFF, 0x03, 0x00, 0x21}, packet}), 0); }

  PppModem modem_;
  std::string log_;

 private:
  Bytes Take() {
    Bytes out = std::move(out_);
    // A moved-from buffer has no guaranteed content, so it is cleared before the next call appends
    // to it.
    out_.clear();
    return out;
  }
  std::uint64_t nowMs_ = 1000;
  LineOutput out_;
};

// --- Command mode --------------------------------------------------------------------------

TEST(PppModemCommands, AnswersTheQueryTheDialAndThePasswordCommands) {
  Modem m;
  Bytes out = m.SendText("\rATS110?\r");
  EXPECT_TRUE(Contains(out, "ATS110?\r"));  // echoed
  EXPECT_TRUE(Contains(out, "\r\n10.0.0.1/\r\n"));
  // Two commands arrive in one piece. The expected bytes fix the order: the first OK, the echo of
  // the second command with its carriage return, then the second OK.
  EXPECT_TRUE(Contains(m.SendText("AT\\ZULPW=80617\rAT&W\r"), "\r\nOK\r\nAT&W\r\r\nOK\r\n"));
  EXPECT_TRUE(Contains(m.SendText("AT\\ZULPW=\r"), "ERROR"));
  EXPECT_TRUE(Contains(m.SendText("ATX9\r"), "ERROR"));
  EXPECT_NE(m.log_.find("the modem's password is now \"80617\""), std::string::npos);
  EXPECT_FALSE(m.modem_.InPppMode());
  m.EnterPpp();
  EXPECT_TRUE(m.modem_.InPppMode());
}

TEST(PppModemCommands, AnswersOnlyAtItsLineRate) {
  // The same query is sent at three rates; the two wrong ones must bring no bytes at all, not even
  // an echo.
  PppModemConfig c = Modem::Config();
  c.baud = 38400;
  Modem m(c);
  EXPECT_TRUE(m.SendText("\rATS110?\r", 57600).empty());
  EXPECT_TRUE(m.SendText("\rATS110?\r", 115200).empty());
  EXPECT_TRUE(Contains(m.SendText("\rATS110?\r", 38400), "10.0.0.1/"));
}

TEST(PppModemCommands, EscapesToCommandModeOnlyBetweenGuardTimes) {
  Modem m;
  m.EnterPpp();
  // 1500 ms of silence satisfies the guard before "+++". Afterwards 500 ms is too short, and the
  // further 600 ms make 1100, which is enough.
  m.Advance(1500);
  m.SendText("+++");
  m.Advance(500);
  EXPECT_TRUE(m.Poll().empty());
  m.Advance(600);
  EXPECT_TRUE(Contains(m.Poll(), "\r\nOK\r\n"));
  EXPECT_FALSE(m.modem_.InPppMode());
  EXPECT_TRUE(Contains(m.SendText("\rATS110?\r"), "10.0.0.1/"));

  // Without the silence before it, "+++" is data.
  m.EnterPpp();
  // Just 200 ms have passed since the dial command, too little for the opening guard, so even the
  // long silence afterwards must not cause an escape.
  m.Advance(200);
  m.SendText("+++");
  m.Advance(3000);
  m.Poll();
  EXPECT_TRUE(m.modem_.InPppMode());
  // Nor with a byte after it within the guard time.
  m.Advance(1500);
  m.SendText("+++");
  m.Advance(300);
  // This byte comes 300 ms after "+++" and breaks the closing guard, though the silence before was
  // long enough.
  m.SendText("x");
  m.Advance(3000);
  m.Poll();
  EXPECT_TRUE(m.modem_.InPppMode());
}

// --- Negotiation -----------------------------------------------------------------------------

TEST(PppModemNegotiation, ComesUpAndChecksTheEchoAnswer) {
  Modem m;
  Bytes out = m.BringUp();
  auto packets = Modem::Packets(out);
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].protocol, 0x21u);
  const Bytes& echo = packets[0].info;
  // 20 bytes of IP header and 8 of ICMP header, which covers the fixed offsets used below.
  ASSERT_GE(echo.size(), 28u);
  EXPECT_EQ(echo[9], 1);   // ICMP
  EXPECT_EQ(echo[20], 8);  // echo request
  // A header summed together with its own checksum gives 0 when that checksum is right.
  EXPECT_EQ(InternetSum(echo, 0, 20), 0);
  EXPECT_FALSE(m.modem_.EchoesAnswered());

  Bytes reply = echo;
  // Exchanges the source address at bytes 12 to 15 with the destination at 16 to 19.
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  reply[20] = 0;
  // A checksum field must be zero while its sum is computed. The ICMP sum covers everything from
  // byte 20, and the IP sum just the first 20 bytes, so the two are refreshed separately.
  reply[22] = reply[23] = 0;
  const std::uint16_t sum = InternetSum(reply, 20, reply.size() - 20);
  reply[22] = static_cast<std::uint8_t>(sum >> 8);
  reply[23] = static_cast<std::uint8_t>(sum);
  reply[10] = reply[11] = 0;
  const std::uint16_t header = InternetSum(reply, 0, 20);
  reply[10] = static_cast<std::uint8_t>(header >> 8);
  reply[11] = static_cast<std::uint8_t>(header);
  m.Send(m.IpFrame(reply));
  EXPECT_TRUE(m.modem_.EchoesAnswered());
  EXPECT_EQ(m.modem_.Violations(), 0u) << m.log_;
  EXPECT_GT(m.modem_.FramesUntilFirstLinkUp(), 0u);
}

// The information field of an LCP or IPCP packet built by Control(), without its frame header.
Bytes Info(const Bytes& control) { return Bytes(control.begin() + 4, control.end()); }

TEST(PppModemNegotiation, OffersAMagicNumberThatTheClientRejects) {
  PppModemConfig c = Modem::Config();
  c.peer.sendMagic = true;
  c.peer.magic = 0x01020304;
  Modem m(c);
  const Bytes offered = {0x02, 0x06, 0, 0, 0, 0, 0x05, 0x06, 1, 2, 3, 4, 0x07, 0x02, 0x08, 0x02};
  auto packets = Modem::Packets(m.EnterPpp());
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].info, Info(Control(kLcp, 1, 1, offered)));
  // Code 4 is Configure-Reject, and it names the exact option refused. The modem must ask again
  // under a new identifier, 2, without that option.
  packets = Modem::Packets(m.Send(Frame(Control(kLcp, 4, 1, {0x05, 0x06, 1, 2, 3, 4}))));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].info, Info(Control(kLcp, 1, 2, kModemOptions)));
  EXPECT_EQ(m.modem_.Violations(), 0u) << m.log_;
}

TEST(PppModemNegotiation, FramesSentTogetherShareAFlag) {
  Modem m;
  m.EnterPpp();
  // Acknowledging the modem's request first leaves LCP waiting for the client's own. That request
  // then brings out the acknowledgement and the first IPCP request in one go.
  m.Send(Frame(Control(kLcp, 2, 1, kModemOptions)));               // Ack-Rcvd
  Bytes out = m.Send(Frame(Control(kLcp, 1, 1, kClientOptions)));  // Ack, then IPCP starts
  ASSERT_EQ(Modem::Packets(out).size(), 2u);
  std::size_t flags = 0;
  // Flag bytes inside a frame are escaped on the line, so each 0x7E counted is a real delimiter.
  // Two separate frames would have four; sharing the middle one gives three.
  for (std::uint8_t b : out) flags += b == 0x7E;
  EXPECT_EQ(flags, 3u);
}

TEST(PppModemNegotiation, DoubleFlagsOpenEveryFrame) {
  PppModemConfig c = Modem::Config();
  c.peer.doubleFlag = true;
  Modem m(c);
  Bytes out = m.EnterPpp();
  const std::string connect = "\r\nCONNECT\r\n";
  // The offset 11 is the length of the CONNECT line with its four line-end characters, so the
  // result points at the first frame.
  auto at = std::search(out.begin(), out.end(), connect.begin(), connect.end()) + 11;
  ASSERT_LE(out.end() - at, out.end() - out.begin());
  EXPECT_EQ(Bytes(at, at + 2), (Bytes{0x7E, 0x7E}));
}

// One row of the option tests. The reject and nak fields name an LCP option type, and 0 leaves
// that switch off.
struct OptionSwitch {
  const char* name;
  std::uint8_t reject, nak;
  Bytes reply;  // the modem's answer to the client's first request
};
// Found by GoogleTest through argument-dependent lookup, so failures show the row's name instead
// of raw bytes.
void PrintTo(const OptionSwitch& c, std::ostream* os) { *os << c.name; }

class PppModemOptionSwitches : public ::testing::TestWithParam<OptionSwitch> {};

TEST_P(PppModemOptionSwitches, AnswerTheClientsRequest) {
  PppModemConfig c = Modem::Config();
  c.peer.rejectOption = GetParam().reject;
  c.peer.nakOption = GetParam().nak;
  Modem m(c);
  m.EnterPpp();
  auto packets = Modem::Packets(m.Send(Frame(Control(kLcp, 1, 1, kClientOptions))));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].info, GetParam().reply);
}

// Each reply starts with its code: 2 acknowledges, 3 is a nak and 4 a reject, under the client's
// identifier 1. An acknowledgement repeats all options, while the others carry just the option
// concerned. In NakMap the modem answers with a map of its own, 00 0A 00 00.
INSTANTIATE_TEST_SUITE_P(
    Switches, PppModemOptionSwitches,
    ::testing::Values(
        OptionSwitch{"None", 0, 0, Info(Control(kLcp, 2, 1, kClientOptions))},
        OptionSwitch{"RejectPfc", 7, 0, Info(Control(kLcp, 4, 1, {0x07, 0x02}))},
        OptionSwitch{"RejectMap", 2, 0, Info(Control(kLcp, 4, 1, {0x02, 0x06, 0, 0, 0, 0}))},
        OptionSwitch{"NakAcfc", 0, 8, Info(Control(kLcp, 3, 1, {0x08, 0x02}))},
        OptionSwitch{"NakMap", 0, 2,
                     Info(Control(kLcp, 3, 1, {0x02, 0x06, 0x00, 0x0A, 0x00, 0x00}))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PppModemNegotiation, TheClientsTerminateRequestEndsPpp) {
  Modem m;
  m.BringUp();
  Bytes out = m.Send(Frame(Control(kLcp, 5, 9, {}), 0));
  auto packets = Modem::Packets(out);
  ASSERT_GE(packets.size(), 1u);
  // Code 6 is Terminate-Ack and must repeat the request's identifier, 9.
  EXPECT_EQ(packets[0].info, Info(Control(kLcp, 6, 9, {})));
  EXPECT_TRUE(Contains(out, "\r\nNO CARRIER\r\n"));
  EXPECT_FALSE(m.modem_.InPppMode());
  EXPECT_TRUE(m.modem_.ClientTerminated());
  // The echo request went unanswered.
  EXPECT_EQ(m.modem_.Violations(), 1u) << m.log_;
}

TEST(PppModemNegotiation, CarriesUdpToTheUpdateService) {
  Modem m;
  m.BringUp();
  // An identify request (version 2, transaction 7, key 0x1234) from port 17300.
  const Bytes identify = {0, 2, 0, 7, 0, 0x34, 0x12};
  Bytes udp = Udp(17300, 17336, identify);
  Bytes packet = Ipv4(0x0A000002, 0x0A000001, 17, udp);
  auto packets = Modem::Packets(m.Send(m.IpFrame(packet)));
  ASSERT_EQ(packets.size(), 1u) << m.log_;
  ASSERT_EQ(packets[0].protocol, 0x21u);
  const Bytes& reply = packets[0].info;
  EXPECT_EQ(InternetSum(reply, 0, 20), 0);
  // Bytes 12 to 19 hold source then destination, so the reply must run from modem to client. The
  // ports behind the 20-byte header are swapped in the same way.
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 20), Cat({kModem, kClient}));
  EXPECT_EQ(GetBe16(reply, 20), 17336u);
  EXPECT_EQ(GetBe16(reply, 22), 17300u);
  // The UDP checksum with the pseudo-header sums to zero.
  Bytes pseudo = Cat({kModem,
                      kClient,
                      {0, 17},
                      Be16(static_cast<unsigned>(reply.size() - 20)),
                      Bytes(reply.begin() + 20, reply.end())});
  EXPECT_EQ(InternetSum(pseudo, 0, pseudo.size()), 0);
  // The modem's echo request is still open here and does not count as a violation while the link
  // stays up.
  EXPECT_EQ(m.modem_.Violations(), 0u) << m.log_;
}

// --- Strictness --------------------------------------------------------------------------------

struct Strictness {
  const char* name;
  bool bringUp;  // negotiate first
  // Whether the modem asks for the header compressions; BringUp acknowledges whatever it asked
  // for.
  bool askCompression;
  // Called after the chosen setup, and handed the Modem so that rows can use its IpFrame.
  std::function<Bytes(Modem&)> line;  // what the client sends
  bool violation;
};
void PrintTo(const Strictness& c, std::ostream* os) { *os << c.name; }

class PppModemStrictness : public ::testing::TestWithParam<Strictness> {};

TEST_P(PppModemStrictness, FlagsWhatARealModemWouldMishandle) {
  PppModemConfig c = Modem::Config();
  c.peer.askCompression = GetParam().askCompression;
  Modem m(c);
  if (GetParam().bringUp) {
    m.BringUp();
  } else {
    m.EnterPpp();
  }
  m.Send(GetParam().line(m));
  // Compares whether there was a violation, not how many, since one bad line may be counted more
  // than once.
  EXPECT_EQ(m.modem_.Violations() > 0, GetParam().violation) << m.log_;
}

Bytes UdpPacket(const Bytes& payload, unsigned port = 17336) {
  return Ipv4(0x0A000002, 0x0A000001, 17, Udp(17300, port, payload));
}
// Works on a copy and inverts one bit, enough to make a checksum wrong while the length stays the
// same.
Bytes Flip(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}
// A raw frame under map 0, whatever the map in force.
Bytes RawTerminate() { return Frame(Control(kLcp, 5, 3, {}), 0); }
const Bytes kIdentify = {0, 2, 0, 7, 0, 0x34, 0x12};

// The damaged offsets are counted from the start of the IP packet: 11 is the low byte of the
// header checksum at 10 and 11, and 27 the low byte of the UDP checksum, which lies 6 bytes into
// the UDP header behind 20 bytes of IP.
INSTANTIATE_TEST_SUITE_P(
    Lines, PppModemStrictness,
    ::testing::Values(
        Strictness{"WrongFcs", false, true,
                   [](Modem&) { return Flip(Frame(Control(kLcp, 1, 1, kClientOptions)), 3); },
                   true},
        Strictness{"ControlBytesUnescapedBeforeAMapIsAgreed", false, true,
                   [](Modem&) { return RawTerminate(); }, true},
        Strictness{"EscapedTerminateRequestIsFine", false, true,
                   [](Modem&) { return Frame(Control(kLcp, 5, 3, {})); }, false},
        Strictness{"CommandTextOnThePppLineIsNoViolation", false, true,
                   [](Modem&) {
                     // The text stands before the frame's opening flag, so the modem must pass
                     // over it and still accept the frame behind it.
                     return Cat({Text("\rATS110?\r"), Frame(Control(kLcp, 5, 3, {}))});
                   },
                   false},
        Strictness{"ControlBytesUnescapedUnderMapZeroAreFine", true, true,
                   [](Modem& m) { return m.IpFrame(UdpPacket(kIdentify)); }, false},
        Strictness{"WrongIpHeaderChecksum", true, true,
                   [](Modem& m) { return m.IpFrame(Flip(UdpPacket(kIdentify), 11)); }, true},
        Strictness{"WrongUdpChecksum", true, true,
                   [](Modem& m) { return m.IpFrame(Flip(UdpPacket(kIdentify), 27)); }, true},
        Strictness{"DatagramToAnotherPort", true, true,
                   [](Modem& m) { return m.IpFrame(UdpPacket(kIdentify, 17337)); }, true},
        Strictness{"CompressedFramesWereAskedFor", true, true,
                   [](Modem&) {
                     // The single byte 0x21 replaces FF 03 00 21, using both compressions at once.
                     return Frame(Cat({{0x21}, UdpPacket(kIdentify)}), 0);
                   },
                   false},
        Strictness{"CompressionTheModemDidNotAskFor", true, false,
                   [](Modem&) {
                     // The same bytes as in the row before; the verdict differs because this modem
                     // never asked for compression.
                     return Frame(Cat({{0x21}, UdpPacket(kIdentify)}), 0);
                   },
                   true},
        Strictness{"LcpWithoutAddressAndControl", true, true,
                   [](Modem&) {
                     // An otherwise well-formed LCP echo request, code 9 with length 8. LCP
                     // packets must keep the FF 03 header even after its compression is agreed.
                     return Frame({0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0, 0, 0, 0}, 0);
                   },
                   true},
        Strictness{"IpBeforeIpcpIsOpen", false, true,
                   [](Modem& m) { return m.IpFrame(UdpPacket(kIdentify)); }, true},
        Strictness{"AnEchoReplyToNoRequest", true, true,
                   [](Modem& m) {
                     // ICMP type 0 is an echo reply. BringUp leaves the modem's own request open,
                     // so this one is wrong because it does not match that request.
                     return m.IpFrame(Ipv4(0x0A000002, 0x0A000001, 1, Icmp(0, 1, 1, Text("x"))));
                   },
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tovrel::sim
