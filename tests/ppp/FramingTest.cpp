// The link's framing: the FCS, escaping under a map, and the receiver's view of the line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "PppTestFrames.h"
#include "ppp/Fcs16.h"
#include "ppp/PPPFrames.h"

namespace tovrel {
namespace {

using test::ppp::Bytes;
using test::ppp::Frame;
using test::ppp::WithFcs;

TEST(Fcs16, TableAgreesWithTheBitwiseRegisterForEveryByteAndTheCheckString) {
  for (int b = 0; b < 256; ++b) {
    Bytes one{static_cast<std::uint8_t>(b)};
    // Starting from one initial value, the 256 different bytes select 256 different table entries,
    // so a single wrong entry fails here. Both sides are the register before its final complement.
    ASSERT_EQ(Fcs16(kFcsInitial, one.data(), 1), test::ppp::BitFcs(one)) << b;
  }
  const std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  // The FCS is sent as the complement of the register. The cast is needed because ~ works on an
  // int and would set the upper bits; 0x906E is the published check value for this string.
  EXPECT_EQ(static_cast<std::uint16_t>(~Fcs16(kFcsInitial, bytes, check.size())), 0x906E);
  // A frame followed by its own FCS leaves the good residue.
  Bytes frame = WithFcs({0xFF, 0x03, 0xC0, 0x21, 0x05, 0x01, 0x00, 0x04});
  // This is why a receiver can run the register over content and FCS together and compare with one
  // constant.
  EXPECT_EQ(Fcs16(kFcsInitial, frame.data(), frame.size()), kFcsGood);
}

// Collects what WriteFrame emits into one line. When pieces is given, it also receives the size of
// each write, which the joined line no longer shows.
Bytes Written(const Bytes& content, std::uint32_t map, std::size_t chunk = 100,
              std::vector<std::size_t>* pieces = nullptr) {
  Bytes line;
  WriteFrame(content.data(), content.size(), map, chunk,
             [&](const std::uint8_t* bytes, std::size_t count) {
               line.insert(line.end(), bytes, bytes + count);
               if (pieces) pieces->push_back(count);
             });
  return line;
}

struct EscapeCase {
  const char* name;
  std::uint32_t map;
  Bytes content;
};
// Prints the case name on failure in place of up to 256 content bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, FramesAsAnIndependentEncoderDoes) {
  const EscapeCase& c = GetParam();
  // Both sides escape the same content under the same map, so flags, FCS and escapes are compared
  // byte for byte.
  EXPECT_EQ(Written(c.content, c.map), Frame(c.content, c.map));
}

Bytes AllBytes() {
  Bytes b;
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// Bit n of the map stands for control character n. 0x000A0000 has bits 17 and 19 set, so of the
// controls only 0x11 (XON) and 0x13 (XOFF) are escaped.
INSTANTIATE_TEST_SUITE_P(
    Maps, Escaping,
    ::testing::Values(EscapeCase{"DefaultMapEscapesEveryControl", 0xFFFFFFFF, AllBytes()},
                      EscapeCase{"MapZeroEscapesOnlyFlagAndEscape", 0, AllBytes()},
                      EscapeCase{"XonXoffMap", 0x000A0000, AllBytes()},
                      EscapeCase{"FcsBytesAreEscapedToo", 0, {0x21, 0x45, 0x7E, 0x7D, 0x11}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Escaping, UnderMapZeroOnlyFlagAndEscapeAreEscaped) {
  Bytes line = Written(AllBytes(), 0);
  // Leaves out the opening and closing flags, so only content and FCS are examined.
  Bytes inner(line.begin() + 1, line.end() - 1);
  std::size_t escapes = 0;
  // Counting 0x7D counts the escapes exactly, since an escaped 0x7D goes out as 7D 5D and adds no
  // second one.
  for (std::uint8_t b : inner) escapes += b == 0x7D;
  // 0x7E and 0x7D of the content, and perhaps FCS bytes that happen to be either.
  EXPECT_GE(escapes, 2u);
  // Two from the content and at most one for each of the two FCS bytes.
  EXPECT_LE(escapes, 4u);
  for (std::uint8_t b = 0; b < 0x20; ++b) {
    EXPECT_NE(std::find(inner.begin(), inner.end(), b), inner.end()) << int(b);
  }
}

TEST(Escaping, WritesInPiecesOfTheChunkSize) {
  std::vector<std::size_t> pieces;
  Bytes line = Written(Bytes(250, 0x41), 0, 100, &pieces);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], 100u);
  EXPECT_EQ(pieces[1], 100u);
  // One flag, 250 bytes of content, two of FCS and one flag make 254, as none of them needs an
  // escape here. The third piece therefore holds the last 54.
  EXPECT_EQ(line.size(), 254u);
}

// What the receiver made of a line, one entry a frame: the content or the reason it was dropped.
std::vector<std::string> Receive(const Bytes& line) {
  // One receiver takes the whole line, so what it keeps after one frame, such as a flag shared
  // with the next, is part of the test.
  FrameReceiver receiver;
  std::vector<std::string> seen;
  for (std::uint8_t b : line) {
    switch (receiver.Push(b)) {
      case FrameReceiver::Outcome::kNone:
        break;
      case FrameReceiver::Outcome::kFrame:
        // Length() counts the FCS, hence the minus 2. Giving the length explicitly keeps zero
        // bytes, which would end a C string.
        seen.emplace_back(reinterpret_cast<const char*>(receiver.Frame()), receiver.Length() - 2);
        break;
      case FrameReceiver::Outcome::kBadFcs:
        seen.emplace_back("<bad fcs>");
        break;
      case FrameReceiver::Outcome::kTooShort:
        seen.emplace_back("<too short>");
        break;
      case FrameReceiver::Outcome::kTooLong:
        seen.emplace_back("<too long>");
        break;
      case FrameReceiver::Outcome::kAborted:
        seen.emplace_back("<aborted>");
        break;
    }
  }
  return seen;
}

Bytes Shared(const Bytes& a, const Bytes& b) {
  Bytes fa = Frame(a, 0);
  Bytes fb = Frame(b, 0);
  fa.insert(fa.end(), fb.begin() + 1, fb.end());  // one flag closes a and opens b
  return fa;
}

Bytes Bad(Bytes frame) {
  // Index 0 is the flag, so this changes the second content byte: the 'a' of "bad" turns from 0x61
  // into 0x60. That is neither a flag nor an escape, so the frame's limits stay and only the FCS
  // fails.
  frame[2] ^= 0x01;
  return frame;
}

struct ReceiveCase {
  const char* name;
  Bytes line;
  // Texts of good frames and bracketed reasons for dropped ones, in line order. Runs of flags with
  // nothing between them add no entry.
  std::vector<std::string> frames;
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class Receiving : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Receiving, FindsTheFrames) { EXPECT_EQ(Receive(GetParam().line), GetParam().frames); }

Bytes Concat(std::initializer_list<Bytes> parts) { return test::ppp::Cat(parts); }

// In the abort case, 7D directly before the flag cancels the frame, and that flag does not swallow
// the one after it. The escaped case gives its string a length of 5 because it contains a zero
// byte. The oversized frame has 1501 + 2 = 1503 bytes with its FCS, and the receiver must be ready
// again for the small one behind it.
INSTANTIATE_TEST_SUITE_P(
    Lines, Receiving,
    ::testing::Values(
        ReceiveCase{"OneFrame", Frame(test::ppp::Text("one"), 0), {"one"}},
        ReceiveCase{"TwoFramesShareOneFlag",
                    Shared(test::ppp::Text("first"), test::ppp::Text("second")),
                    {"first", "second"}},
        ReceiveCase{
            "DoubleFlagOpensAFrame",
            Concat({{0x7E}, Frame(test::ppp::Text("after"), 0), Frame(test::ppp::Text("next"), 0)}),
            {"after", "next"}},
        ReceiveCase{"TextBeforeTheFirstFlagIsSkipped",
                    Concat({test::ppp::Text("\r\nCONNECT\r\n"), Frame(test::ppp::Text("ppp"), 0)}),
                    {"ppp"}},
        ReceiveCase{
            "ABadFcsDropsOnlyThatFrame",
            Concat({Bad(Frame(test::ppp::Text("bad"), 0)), Frame(test::ppp::Text("good"), 0)}),
            {"<bad fcs>", "good"}},
        ReceiveCase{"EscapedBytesAreRestored",
                    Frame({0x7E, 0x7D, 0x00, 0x13, 0x41}, 0xFFFFFFFF),
                    {std::string("\x7E\x7D\x00\x13\x41", 5)}},
        ReceiveCase{"AnAbortSequenceDropsTheFrame",
                    Concat({{0x7E, 0x41, 0x42, 0x7D, 0x7E}, Frame(test::ppp::Text("next"), 0)}),
                    {"<aborted>", "next"}},
        ReceiveCase{"TooShortToHoldAProtocol", {0x7E, 0x41, 0x42, 0x7E}, {"<too short>"}},
        ReceiveCase{"OversizedFrameIsDroppedAndTheNextStillArrives",
                    Concat({Frame(Bytes(1501, 0x41), 0), Frame(test::ppp::Text("small"), 0)}),
                    {"<too long>", "small"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Receiving, TheLargestFrameIsKept) {
  // kMaxFrame includes the two FCS bytes, so this content fills the receiver to its limit. 0x55
  // needs no escape.
  Bytes content(FrameReceiver::kMaxFrame - 2, 0x55);
  auto seen = Receive(Frame(content, 0));
  // Guards the access to seen[0]. A dropped frame would also give one entry, and the size
  // comparison tells that apart.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), content.size());
}

}  // namespace
}  // namespace tovrel
