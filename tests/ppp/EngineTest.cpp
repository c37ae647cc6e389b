// The PPP engine without a port: frames fed in, the framed bytes it writes taken apart here.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PppTestFrames.h"
#include "ppp/IPv4Packet.h"
#include "ppp/PPPEngine.h"

namespace tovrel {
namespace {

using namespace test::ppp;

// Each option is a type byte, a length that counts its own two header bytes, then the value: 02 06
// with four zero bytes is the map, while 07 02 and 08 02 carry no value, which makes ten bytes.
const Bytes kRequestOptions = {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02, 0x08, 0x02};

// Our LCP Configure-Request as the engine first sends it: map 0, PFC, ACFC.
Bytes OurRequest(std::uint8_t id, const Bytes& options = kRequestOptions) {
  return Control(kLcp, 1, id, options);
}
Bytes OurIpcpRequest(std::uint8_t id, const Bytes& address = {0, 0, 0, 0}) {
  return Control(kIpcp, 1, id, Cat({{0x03, 0x06}, address}));
}
// The modem's acceptable request: map 0, PFC, ACFC.
Bytes ModemRequest(std::uint8_t id) { return Control(kLcp, 1, id, kRequestOptions); }
// A reply that keeps the received packet: its code changed, the received FCS as padding.
Bytes Keep(const Bytes& received, std::uint8_t code) {
  // WithFcs appends the FCS that Feed would have appended to the same content. Written strips only
  // the reply's own FCS, so these two bytes stay at the end of the expected content.
  Bytes reply = WithFcs(received);
  // Bytes 0 to 3 are FF 03 and the protocol, so the code is at index 4. The length field stays as
  // received and does not count the two padding bytes.
  reply[4] = code;
  return reply;
}

// The engine with the modem's side played by the test.
class Engine {
 public:
  // Both callbacks capture this, so a copied or moved Engine would still write into the object it
  // came from. Create it in place and keep it there.
  Engine()
      : engine_(
            [this](const std::uint8_t* b, std::size_t n) { line_.insert(line_.end(), b, b + n); }) {
    // The packet is copied before the classifier gets the mutable pointer, so packets_ holds the
    // bytes as the engine delivered them. One entry goes into each vector per call, which keeps
    // their indexes aligned.
    engine_.SetPacketHandler([this](std::uint8_t* p, std::size_t n) {
      packets_.emplace_back(p, p + n);
      kinds_.push_back(ClassifyIpPacket(p, n).kind);
    });
  }

  // Feeds one frame's content; its FCS is added here. The frame lies in a buffer of its exact
  // size, so that a read past it shows under the sanitizers.
  void Feed(const Bytes& content) {
    // The engine gets unescaped content plus FCS, with no flags. Finding frames on the line is
    // therefore not exercised through Feed.
    Bytes frame = WithFcs(content);
    engine_.FrameIn(frame.data(), frame.size());
  }
  // The frames written since the last call, each checked for its FCS.
  std::vector<Bytes> Written() {
    std::vector<Bytes> out;
    for (const Deframed& f : Deframe(line_)) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in
      // a function that returns one.
      EXPECT_TRUE(f.fcsOk);
      out.push_back(f.content);
    }
    // Dropping the line here makes the next call report only what is written afterwards, so a test
    // can check one exchange at a time.
    line_.clear();
    return out;
  }
  Bytes TakeLine() {
    // Returns the raw line with flags and escapes, which Written would undo. A moved-from vector
    // has no guaranteed content, hence the explicit clear that follows.
    Bytes line = std::move(line_);
    line_.clear();
    return line;
  }

  // Drives the engine into `state`, the modem's side played here.
  void Reach(LcpState state) {
    // The paths assume a fresh engine: the acknowledgements below carry identifier 1, which
    // matches only its first Configure-Request.
    switch (state) {
      case LcpState::kClosed:
        break;
      case LcpState::kReqSent:
        engine_.LinkOpen();
        break;
      case LcpState::kAckSent:
        engine_.LinkOpen();
        // Acknowledging the modem's request while our own is still unanswered gives Ack-Sent.
        // Identifier 0x41 belongs to the modem's numbering and is independent of ours.
        Feed(ModemRequest(0x41));
        break;
      case LcpState::kAckRcvd:
        engine_.LinkOpen();
        // Code 2 is Configure-Ack. It has to repeat identifier 1, since an Ack with another
        // identifier leaves the state as it was.
        Feed(Control(kLcp, 2, 1, kRequestOptions));
        break;
      case LcpState::kOpened:
        // Ack-Sent plus the Ack of our request opens the link. This also makes the engine send its
        // first IPCP request, with identifier 1, so the tests' IPCP replies start from 1.
        Reach(LcpState::kAckSent);
        Feed(Control(kLcp, 2, 1, kRequestOptions));
        break;
      case LcpState::kClosing:
        engine_.LinkOpen();
        // The Terminate-Request takes LCP identifier 2, after the Configure-Request's 1.
        engine_.SendTerminateRequest();
        break;
      case LcpState::kStopped:
        Reach(LcpState::kOpened);
        // A Terminate-Request, code 5, leads to Stopped only from Opened, so the link is opened
        // first.
        Feed(Control(kLcp, 5, 0x42, {}));
        break;
      default:
        FAIL() << "no way to reach state " << static_cast<int>(state);
    }
    // ASSERT and FAIL return from this function only, and the calling test goes on after a failure
    // here.
    ASSERT_EQ(engine_.State(), state);
    // Discards the frames of the setup, so that the first Written or TakeLine of a test shows only
    // the reaction to its own input.
    line_.clear();
  }

  // The arrow reaches the engine's own methods, the dot those of this wrapper: e->State() asks the
  // engine, e.Feed() plays the modem.
  PPPEngine* operator->() { return &engine_; }
  std::vector<Bytes> packets_;
  // The classifier's verdict on the packet at the same index in packets_.
  std::vector<ReceivedIpPacket::Kind> kinds_;

 private:
  // Must stay declared before engine_, whose write callback appends here: members are built in
  // this order and destroyed in reverse, so the buffer outlives the engine.
  Bytes line_;
  PPPEngine engine_;
};

// --- LCP, row by row -----------------------------------------------------------------------

struct LcpRow {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  LcpState from;
  std::optional<Bytes> in;  // none: the LinkClose event
  // Expected contents in the order written, without their FCS. An empty list demands silence.
  std::vector<Bytes> out;
  LcpState to;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LcpRow. A failure then names the row instead of dumping its bytes.
void PrintTo(const LcpRow& c, std::ostream* os) { *os << c.name; }

class LcpTable : public ::testing::TestWithParam<LcpRow> {};

TEST_P(LcpTable, RepliesAndMovesAsTheRowSays) {
  const LcpRow& row = GetParam();
  Engine e;
  e.Reach(row.from);
  // An empty optional is the close event and not an empty frame, which would be a different input.
  if (row.in) {
    e.Feed(*row.in);
  } else {
    e->LinkClose();
  }
  // Compares the whole list, so an extra frame or a changed order fails as well as a wrong byte.
  EXPECT_EQ(e.Written(), row.out);
  EXPECT_EQ(e->State(), row.to);
}

// An acceptable map followed by option 5, the magic number 0x12345678. The expected Reject carries
// the six bytes of option 5 and not the map.
const Bytes kMagicRequest =
    Control(kLcp, 1, 7, {0x02, 0x06, 0, 0, 0, 0, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78});
// Option 1 is an MRU of 0x05DC = 1500, option 3 names PAP (0xC023) for authentication. With the
// map, PFC and ACFC that is 4 + 6 + 4 + 2 + 2 = 18 option bytes.
const Bytes kFiveOptions = Control(kLcp, 1, 7,
                                   {0x01, 0x04, 0x05, 0xDC, 0x02, 0x06, 0, 0, 0, 0, 0x03, 0x04,
                                    0xC0, 0x23, 0x07, 0x02, 0x08, 0x02});
// Option 0x0D has length 3, one value byte, and is followed by a magic number. The magic number is
// also refused when it comes alone, so this request shows that a Reject names just the first
// offender.
const Bytes kUnknownFirst =
    Control(kLcp, 1, 7, {0x02, 0x06, 0, 0, 0, 0, 0x0D, 0x03, 0x06, 0x05, 0x06, 1, 2, 3, 4});
// No data follows the header, so the packet's length is 4.
const Bytes kTerminate = Control(kLcp, 5, 0x33, {});
// The first four data bytes are the sender's magic number, and "hi" is the payload to be echoed.
const Bytes kEcho = Control(kLcp, 9, 4, {0x11, 0x22, 0x33, 0x44, 'h', 'i'});

Bytes EchoReply() {
  // Code 10 is Echo-Reply. The magic number starts at index 8, after four bytes of framing and
  // four of LCP header. It is zeroed because our request negotiates none, while "hi" at 12 and 13
  // stays.
  Bytes r = Keep(kEcho, 10);
  r[8] = r[9] = r[10] = r[11] = 0;
  return r;
}

// Identifiers follow from Reach: our first Configure-Request used 1, so answers to it carry 1 and
// the next LCP packet we originate carries 2, whether a new request or a Terminate-Request. From
// Closed nothing was sent yet, so our request there is 1. IPCP counts separately and also starts
// at 1. Where an Ack and a request of ours are both expected, the Ack comes first.
INSTANTIATE_TEST_SUITE_P(
    Rows, LcpTable,
    ::testing::Values(
        LcpRow{"RequestInReqSentIsAcked",
               LcpState::kReqSent,
               ModemRequest(7),
               {Keep(ModemRequest(7), 2)},
               LcpState::kAckSent},
        LcpRow{"RequestInAckRcvdOpensAndStartsIpcp",
               LcpState::kAckRcvd,
               ModemRequest(7),
               {Keep(ModemRequest(7), 2), OurIpcpRequest(1)},
               LcpState::kOpened},
        LcpRow{"RequestInAckSentIsAckedAgain",
               LcpState::kAckSent,
               ModemRequest(7),
               {Keep(ModemRequest(7), 2)},
               LcpState::kAckSent},
        LcpRow{"RequestWhenOpenedIsAckedAndRenegotiated",
               LcpState::kOpened,
               ModemRequest(7),
               {Keep(ModemRequest(7), 2), OurRequest(2)},
               LcpState::kAckSent},
        LcpRow{"RequestWhenClosedIsAckedAndAnswered",
               LcpState::kClosed,
               ModemRequest(7),
               {Keep(ModemRequest(7), 2), OurRequest(1)},
               LcpState::kAckSent},
        LcpRow{"MagicNumberIsRejectedAlone",
               LcpState::kReqSent,
               kMagicRequest,
               {Control(kLcp, 4, 7, {0x05, 0x06, 0x12, 0x34, 0x56, 0x78})},
               LcpState::kReqSent},
        LcpRow{"OptionsOneTwoThreeSevenEightAreAckedWhole",
               LcpState::kReqSent,
               kFiveOptions,
               {Keep(kFiveOptions, 2)},
               LcpState::kAckSent},
        LcpRow{"OnlyTheFirstUnknownOptionIsRejected",
               LcpState::kReqSent,
               kUnknownFirst,
               {Control(kLcp, 4, 7, {0x0D, 0x03, 0x06})},
               LcpState::kReqSent},
        LcpRow{"AckInReqSent",
               LcpState::kReqSent,
               Control(kLcp, 2, 1, kRequestOptions),
               {},
               LcpState::kAckRcvd},
        LcpRow{"AckInAckSentOpensAndStartsIpcp",
               LcpState::kAckSent,
               Control(kLcp, 2, 1, kRequestOptions),
               {OurIpcpRequest(1)},
               LcpState::kOpened},
        LcpRow{"AckWithAnotherIdentifierChangesNothing",
               LcpState::kReqSent,
               Control(kLcp, 2, 9, kRequestOptions),
               {},
               LcpState::kReqSent},
        LcpRow{"NakOfPfcLeavesItOut",
               LcpState::kReqSent,
               Control(kLcp, 3, 1, {0x07, 0x02}),
               {OurRequest(2, {0x02, 0x06, 0, 0, 0, 0, 0x08, 0x02})},
               LcpState::kReqSent},
        LcpRow{"RejectInAckSentKeepsAckSent",
               LcpState::kAckSent,
               Control(kLcp, 4, 1, {0x07, 0x02}),
               {OurRequest(2, {0x02, 0x06, 0, 0, 0, 0, 0x08, 0x02})},
               LcpState::kAckSent},
        LcpRow{"NakInAckSentKeepsAckSent",
               LcpState::kAckSent,
               Control(kLcp, 3, 1, {0x08, 0x02}),
               {OurRequest(2, {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02})},
               LcpState::kAckSent},
        LcpRow{"NakInAckRcvdGoesBackToReqSent",
               LcpState::kAckRcvd,
               Control(kLcp, 3, 1, {0x08, 0x02}),
               {OurRequest(2, {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02})},
               LcpState::kReqSent},
        LcpRow{"NakOfTheMapAsksForTheSuggestedOne",
               LcpState::kReqSent,
               Control(kLcp, 3, 1, {0x02, 0x06, 0x00, 0x0A, 0x00, 0x00}),
               {OurRequest(2, {0x02, 0x06, 0x00, 0x0A, 0x00, 0x00, 0x07, 0x02, 0x08, 0x02})},
               LcpState::kReqSent},
        LcpRow{"RejectOfTheMapLeavesItOut",
               LcpState::kReqSent,
               Control(kLcp, 4, 1, {0x02, 0x06, 0, 0, 0, 0}),
               {OurRequest(2, {0x07, 0x02, 0x08, 0x02})},
               LcpState::kReqSent},
        LcpRow{"NakWithAnotherIdentifierIsIgnored",
               LcpState::kReqSent,
               Control(kLcp, 3, 5, {0x07, 0x02}),
               {},
               LcpState::kReqSent},
        LcpRow{"TerminateWhenOpenedIsAcked",
               LcpState::kOpened,
               kTerminate,
               {Keep(kTerminate, 6)},
               LcpState::kStopped},
        LcpRow{"TerminateWhenNotOpenedGetsNoReply",
               LcpState::kReqSent,
               kTerminate,
               {},
               LcpState::kReqSent},
        LcpRow{"TerminateAckInClosingCloses",
               LcpState::kClosing,
               Control(kLcp, 6, 2, {}),
               {},
               LcpState::kClosed},
        LcpRow{"TerminateAckElsewhereGoesToReqSent",
               LcpState::kAckSent,
               Control(kLcp, 6, 2, {}),
               {},
               LcpState::kReqSent},
        LcpRow{"CodeRejectIsIgnored",
               LcpState::kOpened,
               Control(kLcp, 7, 3, {0x0C, 0x01, 0x00, 0x04}),
               {},
               LcpState::kOpened},
        LcpRow{"ProtocolRejectIsIgnored",
               LcpState::kOpened,
               Control(kLcp, 8, 3, {0x80, 0x57}),
               {},
               LcpState::kOpened},
        LcpRow{"DiscardRequestIsIgnored",
               LcpState::kOpened,
               Control(kLcp, 11, 3, {0, 0, 0, 0}),
               {},
               LcpState::kOpened},
        LcpRow{"EchoRequestWhenOpenedIsAnsweredWithoutMagic",
               LcpState::kOpened,
               kEcho,
               {EchoReply()},
               LcpState::kOpened},
        LcpRow{
            "EchoRequestBeforeOpenGetsNoReply", LcpState::kReqSent, kEcho, {}, LcpState::kReqSent},
        LcpRow{"CloseWhileNegotiatingSendsTerminate",
               LcpState::kReqSent,
               std::nullopt,
               {Control(kLcp, 5, 2, {})},
               LcpState::kClosing},
        LcpRow{"CloseWhenOpenedSendsTerminate",
               LcpState::kOpened,
               std::nullopt,
               {Control(kLcp, 5, 2, {})},
               LcpState::kClosing},
        LcpRow{
            "CloseWhenClosedDoesNothing", LcpState::kClosed, std::nullopt, {}, LcpState::kClosed},
        LcpRow{"CloseWhenStoppedCloses", LcpState::kStopped, std::nullopt, {}, LcpState::kClosed}),
    [](const auto& p) { return std::string(p.param.name); });

// A modem that sends no magic number and rejects PFC: the link opens, and IPCP starts.
TEST(Lcp, AModemWithoutMagicThatRejectsPfcOpensTheLink) {
  Engine e;
  e->LinkOpen();
  e.Feed(ModemRequest(1));                                            // acknowledged: Ack-Sent
  // The engine drops option 7 and asks again with identifier 2, so the Ack that follows must carry
  // 2 and the shortened option list.
  e.Feed(Control(kLcp, 4, 1, {0x07, 0x02}));                          // our PFC rejected
  e.Feed(Control(kLcp, 2, 2, {0x02, 0x06, 0, 0, 0, 0, 0x08, 0x02}));  // the new request acked
  EXPECT_EQ(e->State(), LcpState::kOpened);
  auto written = e.Written();
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // written.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), OurIpcpRequest(1));
}

// --- The control character map -----------------------------------------------------------

TEST(CharacterMap, EveryControlIsEscapedBeforeAnythingIsAgreed) {
  Engine fresh;
  // Sent without LinkOpen, so the engine has taken no input at all and the frame takes identifier
  // 1.
  fresh->SendTerminateRequest();
  Bytes line = fresh.TakeLine();
  // Compared as raw line bytes, since deframing would hide the escapes. The code 0x05, for
  // example, must go out as 7D 25: the escape byte, then the value XOR 0x20.
  EXPECT_EQ(line, Frame(Control(kLcp, 5, 1, {}), kAllControls));

  Engine opened;
  opened->LinkOpen();
  line = opened.TakeLine();
  EXPECT_EQ(line, Frame(OurRequest(1), kAllControls));
}

TEST(CharacterMap, AnAcknowledgedMapOfZeroHoldsFromTheFrameAfterTheAck) {
  Engine e;
  e->LinkOpen();
  e.TakeLine();
  e.Feed(ModemRequest(7));
  // The Ack itself still goes out under the old map, because the modem can count on the new one
  // only after it has read this Ack.
  EXPECT_EQ(e.TakeLine(), Frame(Keep(ModemRequest(7), 2), kAllControls));
  EXPECT_EQ(e->TransmitMap(), 0u);
  e->SendTerminateRequest();
  // The next frame uses map 0, so its code 0x05 is on the line as it is. It carries identifier 2
  // after our Configure-Request's 1.
  EXPECT_EQ(e.TakeLine(), Frame(Control(kLcp, 5, 2, {}), 0));
}

TEST(CharacterMap, ARequestWithoutAMapKeepsTheDefault) {
  Engine e;
  e->LinkOpen();
  // Only PFC and ACFC are requested. Leaving out option 2 means the default map, in which the bits
  // of all 32 control characters are set.
  e.Feed(Control(kLcp, 1, 7, {0x07, 0x02, 0x08, 0x02}));
  EXPECT_EQ(e->TransmitMap(), 0xFFFFFFFFu);
}

TEST(CharacterMap, TheModemsTerminateRequestRestoresTheDefault) {
  Engine e;
  e.Reach(LcpState::kOpened);
  ASSERT_EQ(e->TransmitMap(), 0u);
  e.Feed(kTerminate);
  // Here the reply already uses the restored map, unlike the Configure-Ack, which still goes out
  // under the map before the change.
  EXPECT_EQ(e.TakeLine(), Frame(Keep(kTerminate, 6), kAllControls));
  EXPECT_EQ(e->TransmitMap(), 0xFFFFFFFFu);
}

// --- Header compression of IP frames -------------------------------------------------------

struct CompressionCase {
  const char* name;
  Bytes modemOptions;  // of the modem's request, acknowledged
  Bytes header;        // what goes before the packet
};
void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

// The parameterized tests run under the prefix Requests/, so the plain tests of the same suite
// name below do not share this fixture.
class Compression : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(Compression, IpFramesAreCompressedOnlyAsTheModemAsked) {
  const CompressionCase& c = GetParam();
  Engine e;
  e->LinkOpen();
  // Only the modem's request is exchanged and ours stays unanswered. Compression on sending
  // therefore depends on what the modem asked for, not on LCP being open.
  e.Feed(Control(kLcp, 1, 7, c.modemOptions));
  // Takes the Ack and our own request off the line, leaving only the IP frame for the comparison.
  e.Written();
  // The header announces 0x14 = 20 bytes but only six are given. PacketOut is expected to frame
  // them unchanged.
  const Bytes packet = {0x45, 0x00, 0x00, 0x14, 0x00, 0x01};
  e->PacketOut(packet.data(), packet.size());
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Cat({c.header, packet})});
}

// The full header is FF 03 00 21. Option 8 removes FF 03 and option 7 removes the leading zero of
// protocol 0x0021, so both together leave the single byte 21.
INSTANTIATE_TEST_SUITE_P(
    Requests, Compression,
    ::testing::Values(
        CompressionCase{"Both", {0x02, 0x06, 0, 0, 0, 0, 0x07, 0x02, 0x08, 0x02}, {0x21}},
        CompressionCase{"Neither", {0x02, 0x06, 0, 0, 0, 0}, {0xFF, 0x03, 0x00, 0x21}},
        CompressionCase{"AddressAndControlOnly", {0x08, 0x02}, {0x00, 0x21}},
        CompressionCase{"ProtocolOnly", {0x07, 0x02}, {0xFF, 0x03, 0x21}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Compression, BeforeLcpIpFramesCarryTheFullHeader) {
  Engine e;
  const Bytes packet = {0x45, 0x00};
  // LinkOpen was never called, yet the packet is written. With nothing agreed, neither part of the
  // header may be left out.
  e->PacketOut(packet.data(), packet.size());
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Cat({{0xFF, 0x03, 0x00, 0x21}, packet})});
}

TEST(Compression, RepliesGoWithTheFullHeaderWhateverTheModemSent) {
  Engine e;
  // Reach has the modem ask for both compressions, so an IP frame would now go out with the short
  // header. The control reply must not.
  e.Reach(LcpState::kOpened);
  // An IPCP request without address and control fields.
  e.Feed({0x80, 0x21, 0x01, 0x05, 0x00, 0x0A, 0x03, 0x06, 10, 0, 0, 1});
  auto written = e.Written();
  ASSERT_EQ(written.size(), 1u);
  // Checks the address, control and protocol fields, then code 2 for Ack and the identifier 5 of
  // the request.
  EXPECT_EQ(Bytes(written[0].begin(), written[0].begin() + 6),
            (Bytes{0xFF, 0x03, 0x80, 0x21, 0x02, 0x05}));
}

// --- Other protocols -----------------------------------------------------------------------

TEST(ProtocolReject, AnIpv6FrameIsRejectedWithItsProtocolAndTheRestOfTheFrame) {
  Engine e;
  e.Reach(LcpState::kOpened);
  // Protocol 0x0057 is IPv6, and 0x60 is the first byte of an IPv6 header with version 6.
  const Bytes v6 = {0xFF, 0x03, 0x00, 0x57, 0x60, 0x00, 0x00, 0x00};
  e.Feed(v6);
  const Bytes frame = WithFcs(v6);
  const Bytes rest(frame.begin() + 4, frame.end());  // after the protocol, FCS included
  // Code 8 is Protocol-Reject. It draws identifier 2 from the same counter as our
  // Configure-Request. Its data is 00 57, the four remaining bytes and the two of the received
  // FCS.
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Control(kLcp, 8, 2, Cat({{0x00, 0x57}, rest}))});
}

TEST(IpFrames, GoToThePacketHandlerWithoutTheFcs) {
  Engine e;
  // One frame has the one-byte protocol and no address field, the next has the full header. Both
  // are accepted although no LCP exchange took place.
  e.Feed({0x21, 0x45, 0x00});
  e.Feed({0xFF, 0x03, 0x00, 0x21, 0x46});
  // Packets of two bytes and of one byte still arrive, so the engine leaves the check of the IP
  // header to whoever handles the packet.
  EXPECT_EQ(e.packets_, (std::vector<Bytes>{{0x45, 0x00}, {0x46}}));
}

// --- IPCP ----------------------------------------------------------------------------------

TEST(Ipcp, ANakNamingAnAddressSetsOursAndTheModemsExpectedOne) {
  Engine e;
  e.Reach(LcpState::kOpened);
  // Code 3 is Nak, and identifier 1 matches the IPCP request sent on opening. The engine asks
  // again with the named address and identifier 2.
  e.Feed(Control(kIpcp, 3, 1, {0x03, 0x06, 192, 168, 13, 5}));
  EXPECT_EQ(e.Written(), std::vector<Bytes>{OurIpcpRequest(2, {192, 168, 13, 5})});
  EXPECT_EQ(e->LocalAddress(), 0xC0A80D05u);
  // The expected address keeps 192.168 from ours and ends in 0.1. It is not 192.168.13.1.
  EXPECT_EQ(e->ExpectedPeerAddress(), (std::array<std::uint8_t, 4>{192, 168, 0, 1}));

  e.Feed(Control(kIpcp, 1, 9, {0x03, 0x06, 192, 168, 13, 31}));
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Control(kIpcp, 3, 9, {0x03, 0x06, 192, 168, 0, 1})});
  const Bytes claim = Control(kIpcp, 1, 10, {0x03, 0x06, 192, 168, 0, 1});
  e.Feed(claim);
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Keep(claim, 2)});
}

TEST(Ipcp, BeforeAnyNakTheModemMayClaimAnyAddressAndNameServersAreTakenAsOffered) {
  Engine e;
  e.Reach(LcpState::kOpened);
  const Bytes request = Control(
      kIpcp, 1, 3, {0x03, 0x06, 10, 0, 0, 1, 0x81, 0x06, 8, 8, 8, 8, 0x83, 0x06, 1, 1, 1, 1});
  e.Feed(request);
  EXPECT_EQ(e.Written(), std::vector<Bytes>{Keep(request, 2)});
}

TEST(Ipcp, AnUnknownOptionIsRejectedAlone) {
  Engine e;
  e.Reach(LcpState::kOpened);
  // Option 2 asks for IP header compression, here Van Jacobson's (0x002D). The Reject returns
  // those six bytes and leaves out the acceptable address.
  e.Feed(Control(kIpcp, 1, 3, {0x03, 0x06, 10, 0, 0, 1, 0x02, 0x06, 0x00, 0x2D, 0x0F, 0x01}));
  EXPECT_EQ(e.Written(),
            std::vector<Bytes>{Control(kIpcp, 4, 3, {0x02, 0x06, 0x00, 0x2D, 0x0F, 0x01})});
}

TEST(Ipcp, TheAckBringsTheLinkUpAndARejectRepeatsTheRequest) {
  Engine e;
  e.Reach(LcpState::kOpened);
  e.Feed(Control(kIpcp, 4, 1, {0x03, 0x06, 0, 0, 0, 0}));
  // Unlike LCP, which leaves a rejected option out of its next request, IPCP sends the same
  // address option again under identifier 2.
  EXPECT_EQ(e.Written(), std::vector<Bytes>{OurIpcpRequest(2)});
  EXPECT_FALSE(e->LinkUp());
  // The Ack has to carry the identifier of the repeated request. It brings the link up although
  // the modem has sent no IPCP request of its own.
  e.Feed(Control(kIpcp, 2, 2, {0x03, 0x06, 0, 0, 0, 0}));
  EXPECT_TRUE(e->LinkUp());
  EXPECT_TRUE(e.Written().empty());
}

// --- Malformed input -----------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  Bytes content;  // the frame without its FCS
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefusedWithoutAReplyOrAPayload) {
  Engine e;
  // In Opened, well-formed requests do get replies, so silence here comes from the malformed
  // content and not from the state.
  e.Reach(LcpState::kOpened);
  e.Feed(GetParam().content);
  EXPECT_TRUE(e.Written().empty());
  // An accepted Configure-Request would have moved the engine to Ack-Sent, which makes this more
  // than a check of the missing reply.
  EXPECT_EQ(e->State(), LcpState::kOpened);
  EXPECT_FALSE(e->LinkUp());
  // The IP cases may reach the packet handler but must be classified as dropped. For frames that
  // never get there the list is empty and the loop checks nothing.
  for (auto kind : e.kinds_) EXPECT_EQ(kind, ReceivedIpPacket::Kind::kDropped);
}

// 0x21 is the compressed form of protocol 0x0021, so the packet starts at the second byte of the
// frame.
Bytes IpFrame(const Bytes& packet) { return Cat({{0x21}, packet}); }

// Works on a copy and adjusts nothing else, so lengths and checksums stay as they were. The index
// must lie within the packet.
Bytes WithByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// n must not exceed the size of b, as the end iterator is not checked.
Bytes Prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

const Bytes kUdp = Ipv4(0x0A000001, 0x0A000002, 17, Udp(17336, 17300, {1, 2, 3, 4}));

// Headers are written out where a length must be wrong: 0x20 claims 32 bytes where six are
// present. In the IP cases, 0x46 claims a header of 6 * 4 = 24 bytes but 22 are kept, and 0x44
// claims 16, below the minimum of 20. Byte 3 set to 0xFF claims a total of 255 out of 32. Byte 25
// is the low byte of the UDP length, and 0x40 claims 64 where 12 are present.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Malformed,
    ::testing::Values(
        MalformedCase{"LcpOptionLengthBelowTwo", Control(kLcp, 1, 7, {0x07, 0x01})},
        MalformedCase{"LcpOptionLengthZero", Control(kLcp, 1, 7, {0x07, 0x00, 0x08, 0x02})},
        MalformedCase{"LcpOptionRunsPastThePacket", Control(kLcp, 1, 7, {0x02, 0x06, 0, 0})},
        MalformedCase{"LcpLengthBeyondTheFrame",
                      {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x20, 0x07, 0x02}},
        MalformedCase{"LcpLengthBelowItsHeader", {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x02}},
        MalformedCase{"LcpPacketShorterThanItsHeader", {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07}},
        MalformedCase{"LcpMapOptionNotSixBytes", Control(kLcp, 1, 7, {0x02, 0x04, 0, 0})},
        MalformedCase{"LcpRejectWhoseOptionRunsPast", Control(kLcp, 4, 1, {0x07, 0x05})},
        MalformedCase{"IpcpAddressOptionOfFourBytes", Control(kIpcp, 1, 3, {0x03, 0x04, 10, 0})},
        MalformedCase{"IpcpAddressOptionOfEightBytes",
                      Control(kIpcp, 1, 3, {0x03, 0x08, 10, 0, 0, 1, 0, 0})},
        MalformedCase{"IpcpNameServerOptionOfThreeBytes", Control(kIpcp, 1, 3, {0x81, 0x03, 8})},
        MalformedCase{"IpcpNakWhoseAddressIsNotSixBytes",
                      Control(kIpcp, 3, 1, {0x03, 0x04, 10, 0})},
        MalformedCase{"IpcpOptionRunsPastThePacket", Control(kIpcp, 1, 3, {0x03, 0x06, 10})},
        MalformedCase{"FrameWithoutAProtocol", {0xFF, 0x03}},
        MalformedCase{"FrameEndingInsideTheProtocol", {0xFF, 0x03, 0xC0}},
        MalformedCase{"IpHeaderShorterThanItsIhl", IpFrame(Prefix(WithByte(kUdp, 0, 0x46), 22))},
        MalformedCase{"IpHeaderLengthBelowFive", IpFrame(WithByte(kUdp, 0, 0x44))},
        MalformedCase{"IpShorterThanAHeader", IpFrame({0x45, 0x00, 0x00, 0x14})},
        MalformedCase{"IpTotalLengthBeyondThePacket", IpFrame(WithByte(kUdp, 3, 0xFF))},
        MalformedCase{"UdpLengthBeyondTheDatagram", IpFrame(WithByte(kUdp, 25, 0x40))},
        MalformedCase{"UdpWithoutPayload",
                      IpFrame(Ipv4(0x0A000001, 0x0A000002, 17, Udp(17336, 17300, {})))},
        MalformedCase{"IcmpShorterThanItsHeader",
                      IpFrame(Ipv4(0x0A000001, 0x0A000002, 1, {8, 0, 0, 0}))}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tovrel
