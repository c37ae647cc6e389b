// Dial's arithmetic and lists, the modem's replies, the port numbers and the receive waits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ppp/ModemReply.h"
#include "ppp/PPPLink.h"
#include "ppp/PPPPorts.h"

namespace tovrel {
namespace {

// One row of expected values for a line rate; t is in microseconds, the others in milliseconds.
// They agree with ten bits per character, rounded down: 10,000,000 / 9600 gives t = 1041. The
// reply wait is then 400 plus 100 characters (504), the password wait 400 plus 200 (608), and the
// frame wait 1000 plus 2 * t (3082). The receive base fits 1000 + 102,400,000 / 9600 = 11666,
// which the rounded t would miss.
struct Timing {
  int baud, t, reply, password, frame, receiveBase;
};

class DialTimings : public ::testing::TestWithParam<Timing> {};

TEST_P(DialTimings, FollowFromTheCharacterTime) {
  const Timing& row = GetParam();
  EXPECT_EQ(DialCharacterTime(row.baud), row.t);
  EXPECT_EQ(DialReplyWaitMs(row.baud), row.reply);
  EXPECT_EQ(DialPasswordReplyWaitMs(row.baud), row.password);
  EXPECT_EQ(DialFrameWaitMs(row.baud), row.frame);
  EXPECT_EQ(ReceiveBaseMs(row.baud), row.receiveBase);
}

// The last argument names each test after its rate. GoogleTest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rates, DialTimings,
                         ::testing::Values(Timing{115200, 86, 408, 417, 1172, 1888},
                                           Timing{57600, 173, 417, 434, 1346, 2777},
                                           Timing{38400, 260, 426, 452, 1520, 3666},
                                           Timing{19200, 520, 452, 504, 2040, 6333},
                                           Timing{14400, 694, 469, 538, 2388, 8111},
                                           Timing{9600, 1041, 504, 608, 3082, 11666},
                                           Timing{4800, 2083, 608, 816, 5166, 22333},
                                           Timing{2400, 4166, 816, 1233, 9332, 43666},
                                           Timing{1200, 8333, 1233, 2066, 17666, 86333}),
                         [](const auto& p) { return std::to_string(p.param.baud); });

TEST(DialProbingList, TriesTheRatesOfTheFlagsFastestFirst) {
  using List = std::vector<std::pair<int, int>>;
  // Each of the low nine bits stands for a rate, from 1200 at bit 0 to 115200 at bit 8. 0x1E8 has
  // bits 8, 7, 6, 5 and 3 set, so 14400 at bit 4 is left out.
  EXPECT_EQ(DialProbingList(3, 0x1E8),
            (List{{3, 115200}, {3, 57600}, {3, 38400}, {3, 19200}, {3, 9600}}));
  EXPECT_EQ(DialProbingList(1, 0x1FF).size(), 9u);
  EXPECT_EQ(DialProbingList(1, 0x1FF).back(), (std::pair<int, int>{1, 1200}));
  // The password flag shares the word with the rates but must not add one to the list.
  EXPECT_EQ(DialProbingList(1, 0x10 | kDialResetPassword), (List{{1, 14400}}));
  EXPECT_TRUE(DialProbingList(1, 0).empty());
  // Bits above the nine rates select nothing, so the list stays empty.
  EXPECT_TRUE(DialProbingList(1, kDialResetPassword | 0x7E00).empty());
}

struct ReplyCase {
  const char* name;
  std::string output;
  ModemReply reply;  // what the output ends with
};
// GoogleTest finds this by the argument's namespace and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ModemReplies : public ::testing::TestWithParam<ReplyCase> {};

// Feeds the output one byte at a time. Every byte before the last must give no reply, so a reply
// is reported exactly on the byte that completes it and not again or earlier.
TEST_P(ModemReplies, AreRecognisedByHowTheOutputEnds) {
  ModemReplyWindow window;
  ModemReply last = ModemReply::kNoReply;
  for (std::size_t i = 0; i < GetParam().output.size(); ++i) {
    last = window.Push(static_cast<std::uint8_t>(GetParam().output[i]));
    if (i + 1 < GetParam().output.size()) {
      ASSERT_EQ(last, ModemReply::kNoReply) << "at " << i;
    }
  }
  EXPECT_EQ(last, GetParam().reply);
}

// The address rows fit a check that walks back from the slash over three groups of one to three
// digits, each with a dot before it. So "x.0.0.1/" and "1234.1.2.3/" pass, while "1.2.3/" lacks
// the third dot and "10.0.0.1234/" has a group too long. "1.2.3.4.5/" fails because another dot
// stands before its fourth group.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ModemReplies,
    ::testing::Values(
        ReplyCase{"Connect", "\r\nCONNECT", ModemReply::kConnectReply},
        ReplyCase{"Ok", "ATZ\r\r\nOK", ModemReply::kOkReply},
        ReplyCase{"Address", "\r\n10.0.0.1/", ModemReply::kAddressReply},
        ReplyCase{"LongAddress", "ATS110?\r\r\n192.168.13.31/", ModemReply::kAddressReply},
        ReplyCase{"FiveGroupsAreNoAddress", "\r\n1.2.3.4.5/", ModemReply::kNoReply},
        ReplyCase{"ThreeGroupsAreNoAddress", "\r\n1.2.3/", ModemReply::kNoReply},
        ReplyCase{"GroupOfFourDigitsIsNoAddress", "\r\n10.0.0.1234/", ModemReply::kNoReply},
        ReplyCase{"OnlyTheLastThreeGroupsCount", "\r\nx.0.0.1/", ModemReply::kAddressReply},
        ReplyCase{"ALongFirstGroupStopsTheWalk", "1234.1.2.3/", ModemReply::kAddressReply},
        ReplyCase{"SlashWithoutAddress", "\r\nERROR/", ModemReply::kNoReply},
        ReplyCase{"ErrorIsNoReply", "\r\nERROR\r\n", ModemReply::kNoReply}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ModemReplies, TheWindowHoldsOnlyTheLastBytes) {
  ModemReplyWindow window;
  // The spaces part the two halves of an address, so the final slash has only ".4" directly before
  // it and gives no reply.
  for (char c : std::string("1.2.3") + std::string(40, ' ') + ".4/") {
    EXPECT_EQ(window.Push(static_cast<std::uint8_t>(c)), ModemReply::kNoReply);
  }
}

// COM1 to COM31 map to their own numbers, with the case of the letters mattering, and 0 means that
// a name has no number. A device path gets a number from kFirstDevicePathNumber upwards and keeps
// it, so the number can be turned back into the path.
TEST(PPPPorts, ComNamesKeepTheirNumbersAndDevicePathsGetTheirOwn) {
  EXPECT_EQ(PPPPortNumber("COM1"), 1);
  EXPECT_EQ(PPPPortNumber("COM31"), 31);
  EXPECT_EQ(PPPPortNumber("COM32"), 0);
  EXPECT_EQ(PPPPortNumber("com1"), 0);
  EXPECT_EQ(PPPPortNumber("ttyUSB0"), 0);
  EXPECT_EQ(PPPPortNumber(""), 0);
  EXPECT_EQ(PPPPortName(7), "COM7");
  EXPECT_EQ(PPPPortName(32), "");
  EXPECT_EQ(PPPPortName(0), "");

  const int usb = PPPPortNumber("/dev/ttyUSB0");
  const int acm = PPPPortNumber("/dev/ttyACM3");
  EXPECT_GE(usb, kFirstDevicePathNumber);
  EXPECT_GE(acm, kFirstDevicePathNumber);
  EXPECT_NE(usb, acm);
  EXPECT_EQ(PPPPortNumber("/dev/ttyUSB0"), usb);
  EXPECT_EQ(PPPPortName(usb), "/dev/ttyUSB0");
  EXPECT_EQ(PPPPortName(acm), "/dev/ttyACM3");
  // A number that no path was given yields an empty name, like the numbers outside the COM range.
  EXPECT_EQ(PPPPortName(acm + 100), "");
}

// The remote address has its first part in the highest byte: 0x0A000001 is 10.0.0.1. Times are in
// milliseconds.
struct WaitCase {
  const char* name;
  std::uint64_t requested;
  std::uint32_t remote;
  int baud;
  std::uint64_t used;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ReceiveWaits : public ::testing::TestWithParam<WaitCase> {};

// A request below 100 ms is used as asked. From 100 on, the modem's own addresses get the base
// time for the rate whatever was asked, and other addresses get the longer of request and base: at
// 115200, where the base is 1888, 5000 stays 5000 and 500 becomes 1888.
TEST_P(ReceiveWaits, AreTheRequestOrTheBaseTime) {
  const WaitCase& c = GetParam();
  EXPECT_EQ(ReceiveWaitMs(c.requested, c.remote, c.baud), c.used);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReceiveWaits,
    ::testing::Values(WaitCase{"ShortRequestAsAsked", 50, 0x0A000001, 115200, 50},
                      WaitCase{"ToTheModemTheBase", 500, 0x0A000001, 115200, 1888},
                      WaitCase{"ToTheModemLongerRequestsTooTheBase", 30000, 0x0A000001, 115200,
                               1888},
                      WaitCase{"ToTheModemsLanAddressTheBase", 5000, 0xC0A80D1F, 9600, 11666},
                      WaitCase{"ElsewhereTheLongerRequest", 5000, 0x0A000005, 115200, 5000},
                      WaitCase{"ElsewhereAtLeastTheBase", 500, 0x0A000005, 115200, 1888},
                      WaitCase{"ElsewhereShortAsAsked", 99, 0x0A000005, 1200, 99},
                      WaitCase{"HundredIsNoLongerShort", 100, 0x0A000005, 57600, 2777}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseDottedAddress, TakesFourDecimalNumbers) {
  std::uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress("10.0.0.1", a));
  EXPECT_EQ(a, 0x0A000001u);
  EXPECT_TRUE(ParseDottedAddress("192.168.13.31", a));
  EXPECT_EQ(a, 0xC0A80D1Fu);
  // Too few parts, text after the fourth number, values over 255, letters and an empty part are
  // each refused; what the output then holds is not checked.
  for (const char* bad :
       {"", "10.0.0", "10.0.0.1.", "256.0.0.1", "10.0.0.1x", "a.b.c.d", "10..0.1", "1000.0.0.1"}) {
    EXPECT_FALSE(ParseDottedAddress(bad, a)) << bad;
  }
}

}  // namespace
}  // namespace tovrel
