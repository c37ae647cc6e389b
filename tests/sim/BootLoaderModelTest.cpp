/*
 * Drives the boot loader model byte by byte, as a PC on a serial line would, and checks its
 * answers, its memory and its counters. A restarted model announces itself until the PC answers;
 * after that, a good command frame gets 'A' and a reply frame, which the model holds for resending
 * until the PC acknowledges it. Session wraps this exchange around a manual clock, so timeouts
 * happen only when a test advances the time. Well-formed requests that merely fail are told apart
 * from protocol violations, which the model counts separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SerialTestSupport.h"
#include "sim/BootLoaderModel.h"

namespace tovrel::sim {
namespace {

using test::BootFrame;
using test::BootReply;
using test::Bytes;
using test::Cat;
using test::FindBootReply;
using test::Le32;
using test::Text;

constexpr std::uint32_t kBankA = 0x10100000;  // banks of the default identity
constexpr std::uint32_t kBankB = 0x10280000;
constexpr std::uint32_t kAppletLoad = 0x00100000;
// The parameter block follows the 16-byte header at the load address. It is 20 bytes long, so it
// ends at 0x10 + 20 = 0x24, where the entry point lies.
constexpr std::uint32_t kAppletParams = 0x00100010;
constexpr std::uint32_t kAppletEntry = 0x00100024;

// A boot loader session as the PC sees it, on a manual clock.
struct Session {
  explicit Session(BootLoaderConfig config = {})
      : model(std::move(config), [this](const std::string& line) { log.push_back(line); }) {
    // Restart starts the announcements and 'a' answers them, so a test begins with an open session
    // and nothing waiting for acknowledgement.
    model.Restart(true, now);
    Send({'a'});
  }

  // Feeds the bytes at one instant and returns what they produced together. It neither moves the
  // clock nor polls, so no timeout can fire inside it.
  Bytes Send(const Bytes& bytes) {
    LineOutput out;
    for (auto b : bytes) model.Receive(b, now, out);
    return out;
  }
  // Jumps the clock in one step and polls once, so tests that count repeated timeouts wait one
  // interval at a time.
  Bytes Wait(std::uint64_t ms) {
    now += ms;
    LineOutput out;
    model.Poll(now, out);
    return out;
  }
  // Sends a command, expects 'A' and a reply, acknowledges the reply and returns it.
  BootReply Command(std::uint8_t type, const Bytes& payload) {
    // The output starts with the 'A' for the command, which is why the reply is searched from
    // index 1. Sending 'A' back ends the resending and releases any action tied to the reply, so
    // tests that need an unacknowledged reply use Send instead.
    const Bytes out = Send(BootFrame(type, payload));
    EXPECT_FALSE(out.empty());
    if (out.empty()) return {};
    EXPECT_EQ(out[0], 'A') << "command " << type;
    auto reply = FindBootReply(out, 1);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << type;
    Send({'A'});
    return reply.value_or(BootReply{});
  }
  // A command whose reply is the lower-case letter and a status byte; returns the status.
  int Status(std::uint8_t type, const Bytes& payload) {
    const BootReply reply = Command(type, payload);
    // Adding 0x20 turns an upper-case ASCII letter into its lower-case form: 'P' is 0x50 and 'p'
    // is 0x70.
    EXPECT_EQ(reply.type, type + 0x20) << "command " << type;
    EXPECT_EQ(reply.payload.size(), 1u) << "command " << type;
    // -1 lies outside the range of a byte, so a missing status cannot pass for a real one.
    return reply.payload.empty() ? -1 : reply.payload[0];
  }
  Bytes Read(std::uint32_t address, std::size_t count) {
    // The count travels as count - 1: 128 bytes are asked for with 0x7F. A count of 0 would wrap
    // to 0xFF, so at least one byte must be requested.
    return Command('R', Cat({Le32(address), {static_cast<std::uint8_t>(count - 1)}})).payload;
  }
  // 'P' then 'F' frames of at most 256 bytes.
  void Program(std::uint32_t address, const Bytes& data) {
    // The address is sent once and later 'F' frames continue where the previous one ended: 356
    // bytes go out as 256 and 100. The data length must be even, because flash refuses odd data. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(Status('P', Le32(address)), 1);
    for (std::size_t at = 0; at < data.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, data.size() - at);
      ASSERT_EQ(Status('F', Bytes(data.begin() + at, data.begin() + at + n)), 1);
    }
  }
  // The same scheme with 'W' and 'D' for RAM, where odd lengths such as the three bytes of "abc"
  // are accepted.
  void WriteRam(std::uint32_t address, const Bytes& data) {
    ASSERT_EQ(Status('W', Le32(address)), 1);
    for (std::size_t at = 0; at < data.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, data.size() - at);
      ASSERT_EQ(Status('D', Bytes(data.begin() + at, data.begin() + at + n)), 1);
    }
  }

  std::uint64_t now = 1000;
  // Declared before model, which holds a callback that appends to it, so the vector is alive
  // during the model's construction and destruction.
  std::vector<std::string> log;
  BootLoaderModel model;
};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // The step 7 is odd, so 256 consecutive bytes take on each byte value once. Any longer pattern
  // therefore contains the frame bytes 'S', 'E' and 'X', and exercises the escaping.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

TEST(BootLoaderModelTest, CrcIsCrc32Bzip2) {
  // The all-ones start value and the final inversion cancel out for empty input, giving 0.
  EXPECT_EQ(BootLoaderCrc32(nullptr, 0), 0u);
  const Bytes abc = Text("abc"), check = Text("123456789");
  EXPECT_EQ(BootLoaderCrc32(abc.data(), abc.size()), 0x648CBB73u);
  EXPECT_EQ(BootLoaderCrc32(check.data(), check.size()), 0xFC891918u);
}

TEST(BootLoaderModelTest, AnnouncesEvery20MsUntilThePcAnswers) {
  // Session would answer the announcement at once, so the model is driven directly here.
  BootLoaderModel model({}, {});
  LineOutput out;
  model.Restart(true, 1000);
  model.Poll(1000, out);
  model.Poll(1010, out);
  model.Poll(1020, out);
  // The polls at 1000 and 1020 announce; the one at 1010 falls within the interval and stays
  // silent.
  EXPECT_EQ(out, Bytes({'A', 'A'}));
  // A byte other than the answer leaves the model announcing.
  model.Receive('x', 1025, out);
  EXPECT_EQ(model.phase(), BootLoaderModel::Phase::kAnnouncing);
  model.Receive('a', 1030, out);
  EXPECT_EQ(model.phase(), BootLoaderModel::Phase::kSession);
  out.clear();
  model.Poll(1100, out);
  EXPECT_TRUE(out.empty());
}

TEST(BootLoaderModelTest, AFrameInsteadOfTheAnswerOpensTheSession) {
  // The PC's 'a' was lost on the line, and it went on with its first command.
  BootLoaderModel model({}, {});
  LineOutput out;
  model.Restart(true, 1000);
  // An 'I' frame: 'S', type, checksum, 'E'. Type, payload and checksum add up to 0 modulo 256,
  // here 0x49 + 0xB7 = 0x100.
  for (auto b : Bytes{0x53, 0x49, 0xB7, 0x45}) model.Receive(b, 1001, out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 'A');
  auto reply = FindBootReply(out, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 'i');
}

TEST(BootLoaderModelTest, SilentModemIgnoresTheLine) {
  BootLoaderModel model({}, {});
  LineOutput out;
  model.Restart(false, 1000);
  model.Poll(2000, out);
  // Both ways of opening a session are tried, the 'a' and a whole valid frame, and neither may
  // wake a model restarted with false.
  for (auto b : Bytes{'a', 0x53, 0x49, 0xB7, 0x45}) model.Receive(b, 2001, out);
  EXPECT_TRUE(out.empty());
  // Without a deadline the owner has no reason to poll again.
  EXPECT_FALSE(model.NextDeadlineMs().has_value());
}

TEST(BootLoaderModelTest, ReplyFramesAreEscapedAndSummed) {
  struct Case {
    const char* name;
    BootLoaderConfig config;
    Bytes command;
    Bytes expected;
  };
  BootLoaderConfig identify;
  identify.build = 0x5845;  // little-endian 45 58: both bytes escaped
  identify.minor = 1;
  identify.major = 2;
  identify.product = "X";
  BootLoaderConfig hardware;
  hardware.hardwareId = {0x53};  // makes the checksum 0x45, which is escaped too
  // Between 'S' and the closing 'E', 0x45 goes out as 58 45 and 0x58 as 58 58, while 0x53 is sent
  // plain. The checksum covers the unescaped bytes: for the hardware reply 0x68 + 0x53 + 0x45 =
  // 0x100. The product text "X" is followed by a zero byte.
  const Case cases[] = {
      {"identify",
       identify,
       {0x53, 0x49, 0xB7, 0x45},
       {0x41, 0x53, 0x69, 0x58, 0x45, 0x58, 0x58, 0x01, 0x02, 0x58, 0x58, 0x00, 0x9F, 0x45}},
      {"hardware identity",
       hardware,
       {0x53, 0x48, 0xB8, 0x45},
       Cat({{0x41, 0x53, 0x68, 0x53}, Bytes(15, 0x00), {0x58, 0x45, 0x45}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.config);
    // Send is used instead of Command to compare the raw bytes, including the leading 'A'.
    EXPECT_EQ(s.Send(c.command), c.expected);
  }
}

TEST(BootLoaderModelTest, BadFramesGetNakAndTheRepeatedFrameIsServed) {
  // The first frame sums to 0x49 + 0xB8 = 0x101. The last was valid with 58 58 as its second
  // escaped pair: 0x44 + 0x45 + 0x58 + 0x1F = 0x100. With that pair changed to 58 45 the framing
  // still holds, but the sum is 0xED.
  const std::pair<const char*, Bytes> bad[] = {
      {"wrong checksum", {0x53, 0x49, 0xB8, 0x45}},
      {"no checksum byte", {0x53, 0x00, 0x45}},
      {"escaped byte changed", {0x53, 0x44, 0x58, 0x45, 0x58, 0x45, 0x1F, 0x45}},
  };
  for (const auto& [name, frame] : bad) {
    SCOPED_TRACE(name);
    Session s;
    EXPECT_EQ(s.Send(frame), Bytes({'N'}));
    EXPECT_EQ(s.Command('I', {}).type, 'i');
    EXPECT_EQ(s.model.counters().naksSent, 1);
    // Line damage counts as a NAK and not as a violation, which is kept for intact frames with
    // wrong content.
    EXPECT_EQ(s.model.violations(), 0);
  }
}

TEST(BootLoaderModelTest, OversizedFrameIsDroppedWithoutAnAnswer) {
  Session s;
  // 300 bytes exceed the 256 data bytes a frame carries here. Unlike a bad checksum this draws no
  // 'N', not even when the closing 'E' arrives.
  const Bytes frame = Cat({{'S', 'D'}, Bytes(300, 0x11), {'E'}});
  EXPECT_TRUE(s.Send(frame).empty());
  EXPECT_EQ(s.model.counters().framesAbandoned, 1);
  EXPECT_EQ(s.Command('I', {}).type, 'i');
}

TEST(BootLoaderModelTest, PartialFrameIsDroppedAfterSilence) {
  Session s;
  EXPECT_TRUE(s.Send({'S', 'I'}).empty());
  // Waiting exactly the limit is enough. If 'S' and 'I' were kept, the next two bytes would
  // complete a valid frame and be answered.
  s.Wait(BootLoaderModel::kFrameAbandonMs);
  // The rest of that frame is now noise; a whole new frame is served.
  EXPECT_TRUE(s.Send({0xB7, 0x45}).empty());
  EXPECT_EQ(s.Command('I', {}).type, 'i');
}

TEST(BootLoaderModelTest, UnacknowledgedReplyIsResentAfterNakOrSilenceAtMostFiveTimes) {
  Session s;
  // Reset is used because it also leaves an action pending, which the last check needs.
  const Bytes out = s.Send(BootFrame('T', {}));
  ASSERT_FALSE(out.empty());
  // A resend repeats the reply frame alone, without the 'A' for the command.
  const Bytes reply(out.begin() + 1, out.end());
  EXPECT_EQ(reply, Bytes({0x53, 0x74, 0x01, 0x8B, 0x45}));

  EXPECT_EQ(s.Send({'N'}), reply);
  // One millisecond short of the limit nothing is sent; at the limit the reply goes out.
  EXPECT_TRUE(s.Wait(BootLoaderModel::kReplyResendMs - 1).empty());
  EXPECT_EQ(s.Wait(1), reply);
  // The NAK and the timeout above were resends 1 and 2. Both kinds draw on the same allowance, so
  // the count goes on from 3.
  for (int i = 3; i <= BootLoaderModel::kMaxResends; ++i) {
    EXPECT_EQ(s.Wait(BootLoaderModel::kReplyResendMs), reply) << "resend " << i;
  }
  EXPECT_TRUE(s.Wait(BootLoaderModel::kReplyResendMs).empty());  // given up
  EXPECT_FALSE(s.model.AwaitingAck());
  EXPECT_EQ(s.model.counters().repliesResent, BootLoaderModel::kMaxResends);
  // A reset that was never acknowledged still happens.
  EXPECT_EQ(s.model.TakeAction(), BootLoaderModel::Action::kReset);
}

TEST(BootLoaderModelTest, AcknowledgedReplyIsNotResent) {
  Session s;
  EXPECT_EQ(s.Command('I', {}).type, 'i');
  EXPECT_TRUE(s.Wait(5000).empty());
}

TEST(BootLoaderModelTest, CommandRepeatedBecauseOurAckWasLostIsAnsweredButNotRunTwice) {
  // Without a byte from the PC after our reply, the same frame again is the PC repeating a
  // command whose 'A' it missed; after any byte (a damaged 'A') it is a new command.
  struct Case {
    const char* name;
    Bytes between;
    std::uint32_t programmed;
  };
  // 'C' is 'A' with one bit changed. In the first case the 256 bytes are programmed once; in the
  // second the repeat is a new command, continues at the next address and brings the total to 512.
  const Case cases[] = {{"nothing between", {}, 256}, {"a damaged A between", {'C'}, 512}};
  const Bytes data = Pattern(256, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(s.Status('P', Le32(kBankA)), 1);
    const Bytes first = s.Send(BootFrame('F', data));
    ASSERT_FALSE(first.empty());
    s.Send(c.between);
    // Both cases give identical output, so only the programmed length below tells a replayed
    // answer from a second run.
    EXPECT_EQ(s.Send(BootFrame('F', data)), first);
    s.Send({'A'});
    ASSERT_TRUE(s.model.ApplicationStream());
    EXPECT_EQ(s.model.ApplicationStream()->second, c.programmed);
    EXPECT_EQ(s.model.violations(), 0);
  }
}

TEST(BootLoaderModelTest, TheAcknowledgementIsHandedOnBeforeTheCommandRuns) {
  // The owner puts the 'A' on the line from the hook, so a long command (a verify over a
  // megabyte) does not hold it back past the PC's wait for it.
  Session s;
  std::vector<Bytes> atHook;
  // The hook takes the output gathered so far and clears it, as an owner would after transmitting
  // it. What Send returns afterwards holds only the reply.
  s.model.SetAcknowledgedHook([&](LineOutput& out) {
    atHook.push_back(out);
    out.clear();
  });
  // The CRC of 0 is arbitrary: only the order of 'A' and reply matters, so the status is not
  // checked.
  const Bytes rest = s.Send(BootFrame('V', Cat({Le32(0x00100000), Le32(3), Le32(0)})));
  ASSERT_EQ(atHook.size(), 1u);
  EXPECT_EQ(atHook[0], Bytes{'A'});
  // The search starts at 0, since the 'A' has already been taken by the hook.
  auto reply = FindBootReply(rest, 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 'v');
}

TEST(BootLoaderModelTest, ProgrammedFlashReadsBackAndIsTheApplicationImage) {
  Session s;
  const Bytes image = Pattern(356, 0x41);  // contains 'E' and 'X' bytes, escaped both ways
  ASSERT_EQ(s.Status('E', Cat({Le32(kBankA), Le32(512)})), 1);
  s.Program(kBankA, image);
  // One read carries at most 128 bytes, so 356 are fetched as 128 + 128 + 100.
  const Bytes back =
      Cat({s.Read(kBankA, 128), s.Read(kBankA + 128, 128), s.Read(kBankA + 256, 100)});
  EXPECT_EQ(back, image);
  EXPECT_EQ(s.Read(kBankA + 356, 2), Bytes({0xFF, 0xFF}));  // still erased
  ASSERT_TRUE(s.model.ApplicationStream());
  EXPECT_EQ(s.model.ApplicationStream()->first, kBankA);
  EXPECT_EQ(s.model.ApplicationImage(), image);

  // A later stream that does not start at a bank (the zero fill after the image) leaves the
  // application image alone.
  s.Program(kBankA + 0x1000, Bytes(512, 0x00));
  EXPECT_EQ(s.model.ApplicationImage(), image);
}

TEST(BootLoaderModelTest, FlashProgrammingOnlyClearsBits) {
  Session s;
  s.Program(kBankB, {0x0F, 0xF0});
  // Without an erase the new data cannot be stored: refused.
  ASSERT_EQ(s.Status('P', Le32(kBankB)), 1);
  // 0x0F to 0xF0 would need bits to go from 0 to 1, which only an erase can do. The refusal counts
  // as a violation.
  EXPECT_EQ(s.Status('F', {0xF0, 0x0F}), 0);
  EXPECT_EQ(s.model.violations(), 1);
  ASSERT_EQ(s.Status('E', Cat({Le32(kBankB), Le32(2)})), 1);
  s.Program(kBankB, {0xF0, 0x0F});
  EXPECT_EQ(s.Read(kBankB, 2), Bytes({0xF0, 0x0F}));
}

TEST(BootLoaderModelTest, MalformedCommandsAreRefusedAsViolations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> before;  // commands that succeed first
    std::uint8_t type;
    Bytes payload;
    std::uint8_t replyType;
    Bytes replyPayload;
  };
  // The refusals differ in shape: a bad read answers 'r' with no data, an unknown command or an
  // 'I' with a payload answers '?' with 0, and the rest answer their own letter with status 0. The
  // read count 0x80 stands for 129 bytes, one above the limit.
  const Case cases[] = {
      {"flash data of odd length", {{'P', Le32(kBankA)}}, 'F', {1, 2, 3}, 'f', {0}},
      {"flash data before an address", {}, 'F', {1, 2}, 'f', {0}},
      {"flash address odd", {}, 'P', Le32(kBankA + 1), 'p', {0}},
      {"flash address in RAM", {}, 'P', Le32(0x00100000), 'p', {0}},
      {"erase of RAM", {}, 'E', Cat({Le32(0x00100000), Le32(16)}), 'e', {0}},
      {"erase with a short payload", {}, 'E', Le32(kBankA), 'e', {0}},
      {"RAM data before an address", {}, 'D', {1}, 'd', {0}},
      {"RAM address in flash", {}, 'W', Le32(kBankA), 'w', {0}},
      {"read of 129 bytes", {}, 'R', Cat({Le32(kBankA), {0x80}}), 'r', {}},
      {"read outside memory", {}, 'R', Cat({Le32(0xF0000000), {0}}), 'r', {}},
      {"line rate index 8", {}, 'B', {8}, 'b', {0}},
      {"execute where no applet is", {}, 'X', Le32(0x00200000), 'x', {0}},
      {"identify with a payload", {}, 'I', {0}, '?', {0}},
      {"unknown command", {}, 'Q', {}, '?', {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The preparing commands must succeed, so that the single violation counted below belongs to
    // the command under test.
    for (const auto& [type, payload] : c.before) ASSERT_EQ(s.Status(type, payload), 1);
    const BootReply reply = s.Command(c.type, c.payload);
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.payload, c.replyPayload);
    EXPECT_EQ(s.model.violations(), 1);
  }
}

TEST(BootLoaderModelTest, WritesThatRunFromOneBankIntoTheOtherAreRefused) {
  // Bank A ends where bank B begins; bank B is as large.
  constexpr std::uint32_t kBankSize = kBankB - kBankA;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> before;  // commands that succeed first
    std::uint8_t type;
    Bytes payload;
    int status;
    int violations;
  };
  // The crossing cases go over by a single 2-byte word, and the two accepted cases stop exactly at
  // the end of bank A. Together they pin the boundary from both sides.
  const Case cases[] = {
      {"erase of the whole of bank A", {}, 'E', Cat({Le32(kBankA), Le32(kBankSize)}), 1, 0},
      {"erase from bank A into bank B", {}, 'E', Cat({Le32(kBankA), Le32(kBankSize + 2)}), 0, 1},
      {"erase past the end of bank B", {}, 'E', Cat({Le32(kBankB), Le32(kBankSize + 2)}), 0, 1},
      {"erase from below bank A into it", {}, 'E', Cat({Le32(kBankA - 2), Le32(4)}), 0, 1},
      {"flash data up to the end of bank A", {{'P', Le32(kBankB - 2)}}, 'F', {1, 2}, 1, 0},
      // Bank B's first word erased first, so that only the crossing can be refused.
      {"flash data from bank A into bank B",
       {{'E', Cat({Le32(kBankB), Le32(2)})}, {'P', Le32(kBankB - 2)}},
       'F',
       {1, 2, 3, 4},
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootLoaderConfig config;
    // Known words at the start of both banks make a stray erase visible, as it would turn them
    // into 0xFF bytes.
    config.bankWordA = 0x0005;
    config.bankWordB = 0x0107;
    Session s(config);
    for (const auto& [type, payload] : c.before) ASSERT_EQ(s.Status(type, payload), 1);
    // Reads two bytes on either side of both bank starts. These reads must not count as
    // violations, or the totals below would be off.
    const auto edges = [&] { return Cat({s.Read(kBankA - 2, 4), s.Read(kBankB - 2, 4)}); };
    const Bytes before = edges();
    EXPECT_EQ(s.Status(c.type, c.payload), c.status);
    EXPECT_EQ(s.model.violations(), c.violations);
    if (c.violations != 0) {
      EXPECT_EQ(edges(), before);  // a refused write changes nothing
    }
  }
}

TEST(BootLoaderModelTest, VerifyAndCrcAndLengthCompareTheirCrc) {
  // A 12-byte header area, then the standard check input, then one padding byte.
  const Bytes image = Cat({Bytes(12, 0x00), Text("123456789"), {0xFF}});
  constexpr std::uint32_t kCheck = 0xFC891918;  // CRC-32/BZIP2 of "123456789"
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    int status;
    int violations;
  };
  // 'V' takes address, length, CRC and starts at the given address. 'Z' takes address, CRC, length
  // and skips the first 12 bytes, so kBankA there covers the same nine bytes as kBankA + 12 for
  // 'V'. A CRC that differs gives status 0 without a violation; a range outside memory is a
  // violation too.
  const Case cases[] = {
      {"verify, right CRC", 'V', Cat({Le32(kBankA + 12), Le32(9), Le32(kCheck)}), 1, 0},
      {"verify, wrong CRC", 'V', Cat({Le32(kBankA + 12), Le32(9), Le32(kCheck ^ 1)}), 0, 0},
      {"verify of RAM", 'V', Cat({Le32(0x00100000), Le32(3), Le32(0x648CBB73)}), 1, 0},
      {"CRC and length, right CRC", 'Z', Cat({Le32(kBankA), Le32(kCheck), Le32(9)}), 1, 0},
      {"CRC and length, wrong CRC", 'Z', Cat({Le32(kBankA), Le32(0x12345678), Le32(9)}), 0, 0},
      // The CRC taken for the length runs far past the flash.
      {"CRC and length in verify's field order", 'Z', Cat({Le32(kBankA), Le32(9), Le32(kCheck)}), 0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Program(kBankA, image);
    // Serves the RAM case, whose 0x648CBB73 is the CRC of "abc".
    s.WriteRam(0x00100000, Text("abc"));
    EXPECT_EQ(s.Status(c.type, c.payload), c.status);
    EXPECT_EQ(s.model.violations(), c.violations);
  }
}

TEST(BootLoaderModelTest, NvramAppletErasesWhatItsParameterBlockAsksAndReportsTheResult) {
  constexpr std::size_t kSize = BootLoaderMemoryMap::kNvramSize;
  constexpr std::size_t kSector = BootLoaderMemoryMap::kNvramSectorSize;
  struct Case {
    const char* name;
    std::uint32_t offset, length;
    std::string signature;
    std::size_t erasedFrom, erasedTo;  // the NVRAM bytes that must read 0xFF afterwards
    bool succeeds;
  };
  // Equal bounds mean that nothing may be erased. 0x1FF00 + 0x200 = 0x20100 runs past the end and
  // fails as a whole, without erasing the part that fits. A signature found nowhere still
  // succeeds, while giving neither region nor signature fails.
  const Case cases[] = {
      {"all", 0, 0x20000, "", 0, kSize, true},
      {"region", 4096, 256, "", 4096, 4352, true},
      {"signature", 0, 0, "SECTOR05", 5 * kSector, 6 * kSector, true},
      {"signature of no record", 0, 0, "NOTHERE!", 0, 0, true},
      {"region past the end", 0x1FF00, 0x200, "", 0, 0, false},
      {"neither region nor signature", 0, 0, "", 0, 0, false},
  };
  const Bytes header = Cat({Le32(0), Le32(kAppletLoad), Le32(kAppletEntry), Le32(kAppletParams)});
  const Bytes applet = Cat({header, Bytes(320 - header.size(), 0x00)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // A copy, because the applet changes the model's NVRAM and the untouched bytes are compared
    // with it afterwards.
    const std::vector<std::uint8_t> before = s.model.memory().nvram();
    Bytes signature = Text(c.signature);
    signature.resize(8, 0);
    // Offset, length, an 8-byte signature and a result word: 4 + 4 + 8 + 4 = 20 bytes.
    const Bytes params = Cat({Le32(c.offset), Le32(c.length), signature, Le32(0)});
    // The applet goes first: its zero filler covers the parameter area and would wipe parameters
    // written earlier.
    s.WriteRam(kAppletLoad, applet);
    s.WriteRam(kAppletParams, params);
    // Status 1 only says that the applet was started; the failing cases get it too. The outcome is
    // the word at offset 16 of the block, nonzero on success.
    ASSERT_EQ(s.Status('X', Le32(kAppletEntry)), 1);
    const Bytes block = s.Read(kAppletParams, 20);
    ASSERT_EQ(block.size(), 20u);
    const std::uint32_t result = block[16] | block[17] << 8 | block[18] << 16 | block[19] << 24;
    EXPECT_EQ(result != 0, c.succeeds);

    const auto& after = s.model.memory().nvram();
    ASSERT_EQ(after.size(), kSize);
    // Mismatches are counted and checked once, so a failure does not print a message per byte.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSize; ++i) {
      const bool erased = i >= c.erasedFrom && i < c.erasedTo;
      if (after[i] != (erased ? 0xFF : before[i])) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(s.model.violations(), 0);
  }
}

TEST(BootLoaderModelTest, BankWordsAreStoredAtTheBanksOfItsIdentity) {
  struct Case {
    std::uint8_t byte0, byte5;
    std::uint32_t bankA, bankB;
  };
  // Rows 1 and 2 differ only in byte 5, rows 1 and 3 only in byte 0, so both bytes have to matter.
  // The first row gives kBankA and kBankB.
  const Case cases[] = {
      {12, 3, 0x10100000, 0x10280000},
      {12, 1, 0x01080000, 0x01120000},
      {13, 3, 0x10400000, 0x10800000},
      {12, 0, 0x01020000, 0x01090000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bytes 0 and 5: " << int{c.byte0} << ", " << int{c.byte5});
    BootLoaderConfig config;
    config.hardwareId = {c.byte0, 0x14, 0x01, 0x00, 0x00, c.byte5};
    config.bankWordA = 0x0005;
    config.bankWordB = 0x0107;
    Session s(config);
    // Words are stored low byte first: 0x0005 reads as 05 00 and 0x0107 as 07 01.
    EXPECT_EQ(s.Read(c.bankA, 2), Bytes({0x05, 0x00}));
    EXPECT_EQ(s.Read(c.bankB, 2), Bytes({0x07, 0x01}));
    // Only a stream from one of these banks is the application.
    ASSERT_EQ(s.Status('E', Cat({Le32(c.bankB), Le32(2)})), 1);
    s.Program(c.bankB, {1, 2});
    ASSERT_TRUE(s.model.ApplicationStream());
    EXPECT_EQ(s.model.ApplicationStream()->first, c.bankB);
  }
}

TEST(BootLoaderModelTest, ResetAndRelayHandOverOnlyOnceTheirReplyIsDelivered) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    BootLoaderModel::Action action;
  };
  const Case cases[] = {
      {"reset", 'T', {}, BootLoaderModel::Action::kReset},
      {"relay applet", 'X', Le32(0x00300000), BootLoaderModel::Action::kRunRelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // The text at the start of the block is what makes 'X' accept this address as a relay;
    // executing where no applet lies is refused. The reset case does not use it.
    s.WriteRam(0x00300000, Text("BRLY...."));
    // Command would acknowledge the reply at once, and the state before the acknowledgement could
    // not be observed.
    const Bytes out = s.Send(BootFrame(c.type, c.payload));
    auto reply = FindBootReply(out, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, c.type + 0x20);
    EXPECT_EQ(reply->payload, Bytes({1}));
    // Asking too early returns kNone and does not use up the action, which is still delivered
    // after the 'A'.
    EXPECT_EQ(s.model.TakeAction(), BootLoaderModel::Action::kNone);
    s.Send({'A'});
    EXPECT_EQ(s.model.TakeAction(), c.action);
    EXPECT_EQ(s.model.phase(), BootLoaderModel::Phase::kStopped);
  }
}

}  // namespace
}  // namespace tovrel::sim
