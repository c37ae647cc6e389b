// The simulated modem's update service, driven message by message with a hand-held clock. The
// client messages are built here from the byte layouts, independently of the engine's code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/PasswordKey.h"
#include "sim/OtaModem.h"

namespace tovrel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 0x1234 is stored as 34 12. Bits above the sixteenth are dropped.
void Put16(Bytes& m, std::size_t at, unsigned v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& m, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
unsigned Get16(const Bytes& m, std::size_t at) { return m.at(at) | (m.at(at + 1) << 8); }

Bytes IdentifyMsg(unsigned version, unsigned transaction, unsigned key) {
  Bytes m(7, 0);
  m[0] = 0;
  Put16(m, 1, version);
  Put16(m, 3, transaction);
  Put16(m, 5, key);
  return m;
}

// Seven header bytes, then the payload. What high and low mean depends on the session's version:
// segment and offset in version 1, 4096-byte page and remainder in version 2.
Bytes BlockMsg(std::uint8_t type, unsigned number, unsigned high, unsigned low,
               const Bytes& payload) {
  Bytes m(7, 0);
  m[0] = type;
  Put16(m, 1, number);
  Put16(m, 3, high);
  Put16(m, 5, low);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Bytes 3 to 6 stay zero; the length starts at byte 7 and the checksum at byte 11, which tests
// rely on when they change one of them.
Bytes EndMsg(std::uint8_t type, unsigned count, std::uint32_t length, std::uint32_t crc) {
  Bytes m(15, 0);
  m[0] = type;
  Put16(m, 1, count);
  Put32(m, 7, length);
  Put32(m, 11, crc);
  return m;
}

Bytes CommitMsg(unsigned transaction) {
  Bytes m(5, 0);
  m[0] = 12;
  Put16(m, 3, transaction);
  return m;
}

// base is the lowest block still missing, and bit i of map stands for block base + i. With blocks
// 0, 1, 2, 4, 6 and 7 received, base is 3 and the map has bits 1, 3 and 4 set, 0x1A. Bit 0 is
// clear, as the base itself is missing.
Bytes AckMsg(unsigned base, std::uint8_t map) {
  return {2, static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(base >> 8), map};
}

// Steps of 7 modulo 256 give 256 different bytes before repeating, so a block put at a slightly
// wrong place changes the content. Seed 1 starts 1, 8, 15.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The message types of one sort of image: its data blocks, the end message and the modem's result.
// skip is the number of leading image bytes that the checksum leaves out.
struct Kind {
  std::uint8_t data, end, result;
  std::size_t skip;
};
constexpr Kind kApplication{3, 6, 7, 12};
constexpr Kind kModule{4, 8, 9, 0};
constexpr Kind kLoader{5, 10, 11, 0};
constexpr Kind kBoot{15, 16, 17, 8};

constexpr unsigned kTransaction = 0x1234;

TEST(OtaCrc32Test, KnownValues) {
  const std::string check = "123456789";
  const std::string abc = "abc";
  // No bytes give 0, because the initial value and the final inversion cancel out. The value for
  // "123456789" is the known check value of the CRC-32 that takes the highest bit first; the more
  // common reflected CRC-32 would give 0xCBF43926.
  EXPECT_EQ(OtaCrc32({}), 0x00000000u);
  EXPECT_EQ(OtaCrc32({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}), 0x648CBB73u);
  EXPECT_EQ(OtaCrc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0xFC891918u);
}

class OtaModemTest : public ::testing::Test {
 protected:
  // Built from config_ at first use, so a test can fill in config_ beforehand. Changing it later
  // needs modem_.reset(), or the modem built earlier is returned. log_ is kept across resets.
  OtaModem& Modem() {
    if (!modem_) modem_.emplace(config_, [this](const std::string& line) { log_ += line + "\n"; });
    return *modem_;
  }
  std::vector<Bytes> Send(const Bytes& m, std::uint64_t at = 0) { return Modem().Receive(m, at); }
  // Sends `m` and expects exactly one reply.
  Bytes SendOne(const Bytes& m, std::uint64_t at = 0) {
    auto replies = Send(m, at);
    EXPECT_EQ(replies.size(), 1u) << "for a message of type " << int(m[0]) << "\n" << log_;
    // The empty result lets callers that read the status with at(3) fail with an exception instead
    // of reading past the end.
    return replies.empty() ? Bytes{} : replies.front();
  }
  // Key 0x4242 passes because no password is set in the tests that use this. Byte 3 of the reply
  // is the status. A failed ASSERT returns only from here, not from the test.
  void Identify(unsigned version = 2, unsigned transaction = kTransaction) {
    Bytes reply = SendOne(IdentifyMsg(version, transaction, 0x4242));
    ASSERT_GE(reply.size(), 56u);
    ASSERT_EQ(reply[3], 0) << log_;
  }

  // Version-2 blocks of `image`: payloads of `payload` bytes at byte offsets page:remainder.
  static std::vector<Bytes> Blocks(const Kind& kind, const Bytes& image, std::size_t payload) {
    std::vector<Bytes> blocks;
    // An image of 110 bytes with 40-byte payloads gives blocks 0, 1 and 2 at offsets 0, 40 and 80,
    // the last with 30 bytes. Offset 4120 would be sent as page 1, remainder 24.
    for (std::size_t at = 0, n = 0; at < image.size(); at += payload, ++n) {
      Bytes part(image.begin() + at, image.begin() + std::min(image.size(), at + payload));
      blocks.push_back(
          BlockMsg(kind.data, unsigned(n), unsigned(at / 4096), unsigned(at % 4096), part));
    }
    return blocks;
  }
  // The length counts the whole image but the checksum starts after kind.skip bytes: for a
  // 110-byte application that is length 110 and a checksum over 98 bytes. The image must have at
  // least kind.skip bytes.
  static Bytes EndFor(const Kind& kind, const Bytes& image, std::size_t blocks) {
    Bytes checked(image.begin() + kind.skip, image.end());
    return EndMsg(kind.end, unsigned(blocks), std::uint32_t(image.size()), OtaCrc32(checked));
  }
  // Sends a whole image in order and returns the result's status.
  int SendImage(const Kind& kind, const Bytes& image, std::uint64_t at = 0) {
    auto blocks = Blocks(kind, image, 40);
    // Window acknowledgements that come back for the blocks are ignored here; only the answer to
    // the end message counts. Anything other than a result of this kind gives -1, which is no
    // status.
    for (const Bytes& b : blocks) Send(b, at);
    Bytes result = SendOne(EndFor(kind, image, blocks.size()), at);
    if (result.size() != 4 || result[0] != kind.result) return -1;
    return result[3];
  }

  OtaModemConfig config_;
  std::optional<OtaModem> modem_;
  std::string log_;
};

// Tagged fields after the 56-byte header, in order.
std::vector<std::pair<int, std::string>> Tags(const Bytes& reply) {
  std::vector<std::pair<int, std::string>> tags;
  // Each field is a tag byte, a length byte and the value, so {2, "2.1.08"} takes 2 + 6 = 8 bytes.
  // The condition makes sure that tag and length are there before they are read.
  for (std::size_t at = 56; at + 2 <= reply.size(); at += 2 + reply[at + 1]) {
    tags.emplace_back(reply[at],
                      std::string(reply.begin() + at + 2, reply.begin() + at + 2 + reply[at + 1]));
  }
  return tags;
}

TEST_F(OtaModemTest, IdentifyReplyCarriesIdentityAndTags) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> codeAddr;
    std::optional<std::string> softwareRev, modemRev;
    std::vector<std::pair<int, std::string>> tags;
  };
  const Case cases[] = {
      {"no tags", {}, {}, {}, {}},
      {"all tags, in tag order",
       0x0001A2B3u,
       "2.1.08",
       "M7",
       {{1, std::string("\xB3\xA2\x01\x00", 4)}, {2, "2.1.08"}, {3, "M7"}}},
      {"empty revision sends nothing", {}, "", "R", {{3, "R"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the defaults, so that no field set by an earlier case is carried over.
    config_ = {};
    config_.maxMessage = 600;
    config_.codeAddr = c.codeAddr;
    config_.softwareRev = c.softwareRev;
    config_.modemRev = c.modemRev;
    modem_.reset();
    Bytes reply = SendOne(IdentifyMsg(2, 77, 1));
    ASSERT_GE(reply.size(), 56u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(Get16(reply, 4), 600u);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24),
              Bytes({0x0C, 0x14, 0x01, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Read as a C string: the name ends at its first zero byte, before the tagged fields at offset
    // 56.
    std::string product(reinterpret_cast<const char*>(&reply[24]));
    EXPECT_EQ(product, "Halcyx EV-DO+");
    EXPECT_EQ(Tags(reply), c.tags);
  }
}

TEST_F(OtaModemTest, IdentifyStatusFollowsVersionAndPassword) {
  struct Case {
    const char* name;
    std::uint16_t protocol;
    std::optional<std::string> password;
    unsigned version;
    std::string typed;
    int status;
  };
  // Status 8 refuses the version and 9 the password. A version 2 modem takes both versions, a
  // version 1 modem only its own. "Secret" against "secret" shows that case matters.
  const Case cases[] = {
      {"version 2 modem, version 2", 2, {}, 2, "x", 0},
      {"version 2 modem also takes version 1", 2, {}, 1, "x", 0},
      {"version 1 modem refuses version 2", 1, {}, 2, "x", 8},
      {"version 1 modem, version 1", 1, {}, 1, "x", 0},
      {"unknown version", 2, {}, 3, "x", 8},
      {"right password", 2, "secret", 2, "secret", 0},
      {"wrong password", 2, "secret", 2, "Secret", 9},
      {"no password set takes any key", 2, {}, 2, "whatever", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = {};
    config_.protocol = c.protocol;
    if (c.password) config_.passwordKey = PasswordKey(*c.password);
    modem_.reset();
    Bytes reply = SendOne(IdentifyMsg(c.version, 9, PasswordKey(c.typed)));
    ASSERT_GE(reply.size(), 56u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[3], c.status);
    if (c.status != 0) {
      // A refused client learns nothing of the modem, except the version it speaks.
      EXPECT_EQ(Get16(reply, 1), c.protocol);
      EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24), Bytes(16, 0));
      // Nothing was opened: data is refused for want of a session.
      Bytes refused = SendOne(BlockMsg(4, 0, 0, 0, {1, 2}));
      EXPECT_EQ(refused, Bytes({14, 0, 0, 5}));
    }
  }
}

TEST_F(OtaModemTest, FirstIdentifyGetsTheConfiguredStatusOnly) {
  config_.identifyStatus = 6;
  config_.passwordKey = PasswordKey("pw");
  // The password is right, so status 6 can only come from the configuration. It is used up by this
  // one reply.
  EXPECT_EQ(SendOne(IdentifyMsg(2, 5, PasswordKey("pw"))).at(3), 6);
  // The client repeats the same request; now it is answered normally.
  EXPECT_EQ(SendOne(IdentifyMsg(2, 5, PasswordKey("pw"))).at(3), 0);

  // A configured status of 0 leaves the checks in place.
  config_.identifyStatus = 0;
  modem_.reset();
  EXPECT_EQ(SendOne(IdentifyMsg(2, 5, PasswordKey("PW"))).at(3), 9);
}

TEST_F(OtaModemTest, VersionOneSessionUsesSegmentAddressesAndFillsGaps) {
  config_.protocol = 1;
  // The modem speaks version 1 only and refuses the first attempt; a client then identifies again
  // with version 1 and a new transaction.
  ASSERT_EQ(SendOne(IdentifyMsg(2, 100, 1)).at(3), 8);
  Identify(1, 101);
  // Two runs at 1000:0000 and 1000:0010 (linear 0x10000 and 0x10010), 8 bytes apart.
  const Bytes first = Pattern(8, 1), second = Pattern(6, 50);
  EXPECT_TRUE(Send(BlockMsg(kModule.data, 0, 0x1000, 0x0000, first)).empty());
  EXPECT_TRUE(Send(BlockMsg(kModule.data, 1, 0x1001, 0x0000, second)).empty());
  // 8 + 8 + 6 = 22 bytes: the hole between the runs counts in the length and in the checksum and
  // reads as 0xFF.
  Bytes image = first;
  image.insert(image.end(), 8, 0xFF);
  image.insert(image.end(), second.begin(), second.end());
  EXPECT_EQ(SendOne(EndFor(kModule, image, 2)), Bytes({9, 0, 0, 0})) << log_;
  EXPECT_EQ(SendOne(CommitMsg(101)), Bytes({13, 0, 0, 0}));
  // Committed images are filed by kind: 1 is the module, 0 the application. The ASSERT keeps at(1)
  // below from throwing.
  ASSERT_EQ(Modem().CommittedImages().count(1), 1u);
  EXPECT_EQ(Modem().CommittedImages().at(1), image);
  EXPECT_EQ(Modem().Violations(), 0u);
}

// Version-1 blocks land where their segment and offset point; flash cannot hold two blocks at
// one place, so a block over another refuses the image.
TEST_F(OtaModemTest, VersionOneBlocksLandAtTheirAddresses) {
  struct Placed {
    unsigned high, low;
    Bytes data;
  };
  struct Case {
    const char* name;
    std::vector<Placed> blocks;  // numbered in this order
    std::optional<Bytes> image;  // accepted as this; none: refused
  };
  const Bytes a = Pattern(16, 1), b = Pattern(16, 40), c = Pattern(16, 80);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // In linear addresses 0x100:0 covers 0x1000 to 0x100F. 0x100:8 begins at 0x1008, inside it;
  // 0x0FF:0x10 is 0x0FF0 + 0x10 = 0x1000, the same place. In the last case 0x1008 to 0x1017 runs
  // into the block at 0x1010. The gap case leaves 0x1010 to 0x101F unwritten.
  const Case cases[] = {
      {"in address order", {{0x100, 0, a}, {0x101, 0, b}}, join({a, b})},
      {"blocks sent high to low", {{0x101, 0, b}, {0x100, 0, a}}, join({a, b})},
      {"a gap reads as erased flash",
       {{0x100, 0, a}, {0x102, 0, c}},
       join({a, Bytes(16, 0xFF), c})},
      // A sum that wrapped past 0xFFFF paragraphs: block 1 lands on block 0.
      {"a block over an earlier one", {{0x100, 0, a}, {0x100, 8, b}}, std::nullopt},
      {"the same place by another segment", {{0x100, 0, a}, {0x0FF, 0x10, b}}, std::nullopt},
      {"a block over a later one", {{0x101, 0, b}, {0x100, 8, a}}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config_ = {};
    config_.protocol = 1;
    modem_.reset();
    Identify(1);
    std::vector<Bytes> replies;
    for (std::size_t n = 0; n < k.blocks.size(); ++n) {
      const Placed& p = k.blocks[n];
      for (Bytes& r : Send(BlockMsg(kModule.data, unsigned(n), p.high, p.low, p.data))) {
        replies.push_back(std::move(r));
      }
    }
    // A refused case has no expected image, so it gets the end message of a plausible one. The end
    // and the commit must fail because of the earlier block, whatever length and checksum say.
    const Bytes image = k.image.value_or(join({a, b}));
    const Bytes end = EndFor(kModule, image, k.blocks.size());
    if (k.image) {
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(SendOne(end), Bytes({9, 0, 0, 0})) << log_;
      EXPECT_EQ(SendOne(CommitMsg(kTransaction)), Bytes({13, 0, 0, 0}));
      EXPECT_EQ(Modem().CommittedImages().at(1), image);
      EXPECT_EQ(Modem().Violations(), 0u) << log_;
      continue;
    }
    EXPECT_EQ(replies, std::vector<Bytes>{Bytes({14, 0, 0, 1})});  // an invalid address
    // Counted before the end and the commit are sent, so this one violation is the overlapping
    // block's.
    EXPECT_EQ(Modem().Violations(), 1u) << log_;
    EXPECT_EQ(SendOne(end), Bytes({14, 0, 0, 1}));
    EXPECT_EQ(SendOne(CommitMsg(kTransaction)).at(3), 4);
    EXPECT_EQ(Modem().Commits(), 0u);
  }
}

TEST_F(OtaModemTest, RepeatedIdentifyKeepsTheSessionNewTransactionStartsOver) {
  Identify(2, 7);
  const Bytes image = Pattern(30, 3);
  Send(BlockMsg(kModule.data, 0, 0, 0, image));
  // The same transaction number marks a repeat, as when the first reply was lost. Block 0 must
  // survive it, or the end message below would be answered with a request for blocks.
  Bytes again = SendOne(IdentifyMsg(2, 7, 0x4242));
  EXPECT_EQ(again.at(3), 0);
  EXPECT_EQ(SendOne(EndFor(kModule, image, 1)), Bytes({9, 0, 0, 0})) << "block kept";

  Identify(2, 8);
  // The new session has no blocks: the end is answered with where to start again.
  EXPECT_EQ(SendOne(EndFor(kModule, image, 1)), AckMsg(0, 0x00));
  EXPECT_EQ(SendOne(CommitMsg(7)), Bytes({13, 0, 0, 5})) << "old transaction";
}

// Window acknowledgements: a script of blocks and timer runs, with the acknowledgements each
// step must produce.
TEST_F(OtaModemTest, WindowAcknowledgements) {
  // Time exists for the modem only in these steps: a timer that falls between two of them goes
  // unseen unless a step with block -1 runs it. That is why the cases check 1 ms before a due time
  // and then the time itself.
  struct Step {
    int block;  // -1: run the timers
    std::uint64_t atMs;
    std::vector<Bytes> acks;
  };
  struct Case {
    const char* name;
    unsigned ackEvery;
    std::uint64_t ackDelayMs;
    std::vector<Step> steps;
  };
  // Blocks 20 ms apart with no acknowledgement expected. inOrder(0, 6, 0) sends block 6 at 120, so
  // the next one follows at 140, a 30 ms delay ends at 150 and a quiet second at 1120.
  auto inOrder = [](int from, int to, std::uint64_t at) {
    std::vector<Step> steps;
    for (int n = from; n <= to; ++n, at += 20) steps.push_back({n, at, {}});
    return steps;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A window is the eight blocks from the base of the last acknowledgement, 0 to 7 at first. Its
  // last block triggers an acknowledgement even with holes below it. After AckMsg(3, ...) the
  // window is 3 to 10, so block 10 is the next to do so and blocks 8 and 9 are not. With ackEvery
  // at 2, every second block is acknowledged instead.
  const Case cases[] = {
      {"the eighth block closes the window", 0, kDefaultAckDelayMs,
       join(inOrder(0, 6, 0), {{7, 140, {AckMsg(8, 0x00)}}})},
      {"holes are reported from the lowest missing block",
       0,
       30,
       {{0, 0, {}},
        {1, 20, {}},
        {2, 40, {}},
        {4, 60, {}},
        {6, 80, {}},
        {7, 100, {AckMsg(3, 0x1A)}},
        // The resent holes do not close the sender's window (3..10); 30 ms later they are
        // acknowledged anyway.
        {3, 120, {}},
        {5, 140, {}},
        {-1, 169, {}},
        {-1, 170, {AckMsg(8, 0x00)}}}},
      {"the window follows the last acknowledgement",
       0,
       kDefaultAckDelayMs,
       {{0, 0, {}},
        {1, 20, {}},
        {2, 40, {}},
        {4, 60, {}},
        {5, 80, {}},
        {6, 100, {}},
        {7, 120, {AckMsg(3, 0x1E)}},
        {3, 140, {}},
        {8, 160, {}},
        {9, 180, {}},
        {10, 200, {AckMsg(11, 0x00)}}}},
      {"a lost window end is acknowledged after 30 ms, repeated once after a quiet second", 0, 30,
       join(inOrder(0, 6, 0), {{-1, 149, {}},
                               {-1, 150, {AckMsg(7, 0x00)}},
                               {-1, 1119, {}},
                               {-1, 1120, {AckMsg(7, 0x00)}},
                               {-1, 5000, {}}})},
      // By default only a sender that paused longer than its longest wait between two blocks
      // of a window (640 ms) gets an acknowledgement before its window is full.
      {"a lost window end is acknowledged after a second by default", 0, kDefaultAckDelayMs,
       join(inOrder(0, 6, 0), {{-1, 1119, {}},
                               {-1, 1120, {AckMsg(7, 0x00)}},
                               {-1, 2119, {}},
                               {-1, 2120, {AckMsg(7, 0x00)}},
                               {-1, 9000, {}}})},
      {"a stalled sender's repeated base block is acknowledged at once", 0, kDefaultAckDelayMs,
       join(inOrder(0, 6, 0), {{7, 140, {AckMsg(8, 0x00)}}, {0, 10140, {AckMsg(8, 0x00)}}})},
      {"a sender catching up with an acknowledgement in flight is not sent back again", 0,
       kDefaultAckDelayMs,
       join(inOrder(0, 6, 0), {{7, 140, {AckMsg(8, 0x00)}}, {4, 440, {}}, {5, 460, {}}})},
      {"a copy in transit is no retransmission",
       0,
       kDefaultAckDelayMs,
       {{0, 0, {}}, {0, 1, {}}, {1, 20, {}}}},
      {"acknowledge every 2 blocks",
       2,
       kDefaultAckDelayMs,
       {{0, 0, {}}, {1, 20, {AckMsg(2, 0x00)}}, {2, 40, {}}, {3, 60, {AckMsg(4, 0x00)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = {};
    config_.ackEvery = c.ackEvery;
    config_.ackDelayMs = c.ackDelayMs;
    modem_.reset();
    Identify();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.block < 0 ? "timer at " + std::to_string(step.atMs)
                                  : "block " + std::to_string(step.block));
      // Offsets up to 10 * 40 = 400 fit in page 0. The payload depends only on the block number,
      // so a repeated block has the same content and is no violation.
      std::vector<Bytes> out =
          step.block < 0
              ? Modem().OnTimer(step.atMs)
              : Send(BlockMsg(kLoader.data, unsigned(step.block), 0, unsigned(step.block) * 40,
                              Pattern(40, std::uint8_t(step.block))),
                     step.atMs);
      EXPECT_EQ(out, step.acks);
    }
    EXPECT_EQ(Modem().Violations(), 0u) << log_;
  }
}

TEST_F(OtaModemTest, EndOfImageChecksLengthAndChecksum) {
  // kCrcOverHeader needs a kind with a skip above 0; for the others the checksum over the whole
  // image is the right one.
  enum Fault { kNone, kCrcOff, kLengthLonger, kCrcOverHeader, kOffsetGap };
  struct Case {
    const char* name;
    Kind kind;
    Fault fault;
    int status;
  };
  const Case cases[] = {
      {"application", kApplication, kNone, 0},
      {"boot", kBoot, kNone, 0},
      {"module", kModule, kNone, 0},
      {"loader", kLoader, kNone, 0},
      {"checksum off by one", kApplication, kCrcOff, 4},
      {"length one too long", kLoader, kLengthLonger, 4},
      {"checksum over the skipped header", kApplication, kCrcOverHeader, 4},
      {"checksum over the skipped boot header", kBoot, kCrcOverHeader, 4},
      {"a block at the wrong offset", kModule, kOffsetGap, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem_.reset();
    Identify();
    const Bytes image = Pattern(110, 9);
    std::vector<Bytes> blocks = Blocks(c.kind, image, 40);
    // Overwrites the remainder field of the third block. The image then has a two-byte hole at 80
    // and ends at 112 instead of 110, although all blocks are there.
    if (c.fault == kOffsetGap) Put16(blocks[2], 5, 82);  // 80 expected
    for (const Bytes& b : blocks) Send(b);
    Bytes end = EndFor(c.kind, image, blocks.size());
    if (c.fault == kCrcOff)
      Put32(end, 11, OtaCrc32(Bytes(image.begin() + c.kind.skip, image.end())) + 1);
    if (c.fault == kLengthLonger) Put32(end, 7, std::uint32_t(image.size() + 1));
    if (c.fault == kCrcOverHeader) Put32(end, 11, OtaCrc32(image));
    Bytes result = SendOne(end);
    EXPECT_EQ(result, Bytes({c.kind.result, 0, 0, std::uint8_t(c.status)})) << log_;
    // Taken before the end is repeated and the commit sent, so it counts the first end message
    // alone.
    EXPECT_EQ(Modem().Violations(), c.status == 0 ? 0u : 1u);
    // The end is idempotent: a repeated end gets the same answer and changes nothing.
    EXPECT_EQ(SendOne(end), result);
    // The commit depends on the image's result: 0 after an accepted one, 4 after a refused one.
    EXPECT_EQ(SendOne(CommitMsg(kTransaction)).at(3), c.status);
  }
}

TEST_F(OtaModemTest, EndWithMissingBlocksAsksForThem) {
  Identify();
  const Bytes image = Pattern(200, 4);
  std::vector<Bytes> blocks = Blocks(kApplication, image, 40);  // 5 blocks
  Send(blocks[0]);
  Send(blocks[2]);
  Send(blocks[4]);
  Bytes end = EndFor(kApplication, image, blocks.size());
  // Blocks 0, 2 and 4 are there: 1 is the lowest missing, and bits 1 and 3 stand for 2 and 4. Once
  // block 1 has come the base moves to 3, and bit 1 stands for block 4. An end message sent too
  // early is thus answered with an acknowledgement and no result, and is no violation.
  EXPECT_EQ(SendOne(end), AckMsg(1, 0x0A));
  Send(blocks[1]);
  EXPECT_EQ(SendOne(end), AckMsg(3, 0x02));
  Send(blocks[3]);
  EXPECT_EQ(SendOne(end), Bytes({7, 0, 0, 0}));
  EXPECT_EQ(Modem().Violations(), 0u);
}

TEST_F(OtaModemTest, AcceptedResultIsRepeatedOnceWhenNothingFollows) {
  Identify();
  ASSERT_EQ(SendImage(kBoot, Pattern(60, 1), 1000), 0);
  constexpr std::uint64_t kRepeatAt = 1000 + OtaModem::kQuietRepeatMs;
  // The quiet time counts from the end message at 1000. After the one repeat no timer is left, so
  // a sender that has gone away is not sent anything more.
  ASSERT_EQ(Modem().NextTimerMs(), std::optional<std::uint64_t>(kRepeatAt));
  EXPECT_TRUE(Modem().OnTimer(kRepeatAt - 1).empty());
  EXPECT_EQ(Modem().OnTimer(kRepeatAt), std::vector<Bytes>{Bytes({17, 0, 0, 0})});
  EXPECT_EQ(Modem().NextTimerMs(), std::nullopt);

  // When the sender goes on, no stale reply of the finished image follows.
  ASSERT_EQ(SendImage(kApplication, Pattern(60, 2), 2000), 0);
  Send(Blocks(kModule, Pattern(60, 3), 40)[0], 2010);
  // Looks only for type 7, the application's result. Other replies, such as an acknowledgement of
  // the module block, may come in this time.
  for (std::uint64_t t = 2010; t <= 3000; t += 10) {
    for (const Bytes& out : Modem().OnTimer(t)) EXPECT_NE(out[0], 7) << "at " << t;
  }
}

TEST_F(OtaModemTest, CommitBelongsToTheSessionAndItsImages) {
  struct Case {
    const char* name;
    bool identify;
    bool sendImage;
    bool corruptImage;
    unsigned transaction;
    int status;
    unsigned commits;
  };
  // An identified session without images can be committed and counts as a commit. Another
  // transaction and a missing session both give 5, a refused image 4.
  const Case cases[] = {
      {"accepted", true, true, false, kTransaction, 0, 1},
      {"nothing to commit", true, false, false, kTransaction, 0, 1},
      {"another transaction", true, true, false, kTransaction + 1, 5, 0},
      {"no session", false, false, false, kTransaction, 5, 0},
      {"after a rejected image", true, true, true, kTransaction, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem_.reset();
    const Bytes image = Pattern(90, 6);
    if (c.identify) Identify();
    if (c.sendImage) {
      auto blocks = Blocks(kApplication, image, 40);
      for (const Bytes& b : blocks) Send(b);
      Bytes end = EndFor(kApplication, image, blocks.size());
      // Flips the lowest bit of the checksum's first byte, so the end message stays well formed
      // but does not match the image.
      if (c.corruptImage) end[11] ^= 1;
      Send(end);
    }
    // The refused image has already counted one violation, so only what the commit adds is
    // compared.
    const unsigned violationsBefore = Modem().Violations();
    Bytes reply = SendOne(CommitMsg(c.transaction));
    EXPECT_EQ(reply, Bytes({13, 0, 0, std::uint8_t(c.status)}));
    EXPECT_EQ(Modem().Commits(), c.commits);
    EXPECT_EQ(Modem().Violations() - violationsBefore, c.status == 0 ? 0u : 1u) << log_;
    if (c.commits == 1 && c.sendImage) {
      EXPECT_EQ(Modem().CommittedImages().at(0), image);
    }
    // A repeated commit is answered again and commits nothing more.
    EXPECT_EQ(SendOne(CommitMsg(c.transaction)), reply);
    EXPECT_EQ(Modem().Commits(), c.commits);
    // An accepted commit's reply goes out once more after the quiet time, in case it was lost.
    std::vector<Bytes> later = Modem().OnTimer(OtaModem::kQuietRepeatMs);
    // The reply to the commit is counted by itself, whatever else the timer might send. All
    // messages went out at time 0, so kQuietRepeatMs is exactly when the repeat is due. A refused
    // commit gets no repeat.
    EXPECT_EQ(std::count(later.begin(), later.end(), reply), c.commits == 1 ? 1 : 0);
    EXPECT_EQ(Modem().NextTimerMs(), std::nullopt);
  }
}

TEST_F(OtaModemTest, MalformedAndOutOfPlaceMessages) {
  struct Case {
    const char* name;
    bool identify;
    Bytes message;
    std::vector<Bytes> replies;
  };
  // Messages too short or of a type the modem does not take are dropped without an answer. Type 14
  // answers the ones it can read but has to refuse: status 5 without a session, 4 for a block that
  // is too long, here 7 + 1018 = 1025 bytes. Each one counts as a violation.
  const Case cases[] = {
      {"short identify", false, {0, 2, 0}, {}},
      {"message type sent by the modem", true, {7, 0, 0, 0}, {}},
      {"unknown type", true, {99, 1, 2, 3, 4, 5, 6}, {}},
      {"short block", true, {3, 0, 0}, {}},
      {"block without a session", false, BlockMsg(3, 0, 0, 0, {1}), {{14, 0, 0, 5}}},
      {"end without a session", false, EndMsg(6, 1, 1, 0), {{14, 0, 0, 5}}},
      {"block longer than the largest message",
       true,
       BlockMsg(4, 0, 0, 0, Bytes(1018, 0)),
       {{14, 0, 0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem_.reset();
    if (c.identify) Identify();
    EXPECT_EQ(Send(c.message), c.replies);
    EXPECT_EQ(Modem().Violations(), 1u);
  }
}

TEST_F(OtaModemTest, SmallLargestMessageStillTakesFiftyBytes) {
  config_.maxMessage = 30;
  Identify();
  // The limit is the whole message and not its payload: 7 + 43 = 50 bytes pass despite the
  // configured 30, while 7 + 44 = 51 are refused with status 4.
  EXPECT_TRUE(Send(BlockMsg(4, 0, 0, 0, Bytes(43, 1))).empty());
  EXPECT_EQ(Send(BlockMsg(4, 1, 0, 43, Bytes(44, 1))), std::vector<Bytes>{Bytes({14, 0, 0, 4})});
}

TEST_F(OtaModemTest, BlockResentWithOtherContentIsAViolation) {
  Identify();
  Send(BlockMsg(4, 0, 0, 0, {1, 2, 3, 4}), 0);
  // Same number and place as before but a different last byte. An identical copy would be an
  // ordinary retransmission and not counted.
  Send(BlockMsg(4, 0, 0, 0, {1, 2, 3, 5}), 50);
  EXPECT_EQ(Modem().Violations(), 1u);
  // The first copy stands.
  EXPECT_EQ(SendOne(EndMsg(8, 1, 4, OtaCrc32(Bytes{1, 2, 3, 4}))), Bytes({9, 0, 0, 0}));
}

}  // namespace
}  // namespace tovrel::sim
