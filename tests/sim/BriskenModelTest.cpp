/*
 * Drives a BriskenModel over its serial protocol and checks the bytes it answers with, its
 * violation count and its memory. ModuleSession holds the model and a hand-moved clock; Send,
 * Command and Reply build on one another, from raw bytes to an acknowledged frame to a checked
 * payload, and Wait lets time pass. The free functions build the command payloads. Flash work
 * needs a fixed order, which RunLoader sets up: load code into RAM, execute it, then get access.
 * After that come erase, programming and the anchor record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SerialTestSupport.h"
#include "sim/BriskenModel.h"

namespace tovrel::sim {
namespace {

using test::Be16;
using test::Be32;
using test::BriskenFrame;
using test::Bytes;
using test::Cat;
using test::Text;

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint32_t kLoaderSegment = 0x1000;
const Bytes kAccessCode = {0x5A, 0xA5, 0x3C, 0xC3};
const Bytes kAnchorLe = {0x00, 0xC0, 0x0F};     // 0x0FC000, the default anchor address
const Bytes kParameterLe = {0xD6, 0x60, 0x00};  // 24790

// The tag goes first, then the two little-endian three-byte fields. The defaults are the
// combination the model accepts here; a test passes another tag or anchor to get status 1.
Bytes Erase(const Bytes& tag = Text("PROD"), const Bytes& anchor = kAnchorLe) {
  return Cat({{'E'}, tag, anchor, kParameterLe});
}
Bytes Security(const Bytes& code = kAccessCode) { return Cat({{'D'}, code, Text("PROD")}); }
// Serves both 'A' (into RAM) and 'F' (into flash). Segment and offset go out high byte first,
// unlike the anchor address of an erase, and name the linear address segment * 16 + offset:
// 0x1000:0x0010 is 0x10010.
Bytes Data(std::uint8_t letter, std::uint32_t segment, std::uint32_t offset, const Bytes& data) {
  return Cat({{letter}, Be16(segment), Be16(offset), data});
}
// Two's complement of the byte sum, so the bytes and the result add up to 0 modulo 0x10000. {1, 2,
// 3, 4} sums to 10 and gives 0xFFF6; no bytes give 0, as the cast drops the carry.
std::uint16_t Sum16(const Bytes& bytes) {
  std::uint16_t sum = 0;
  for (auto b : bytes) sum = static_cast<std::uint16_t>(sum + b);
  return static_cast<std::uint16_t>(0x10000 - sum);
}

// The module loader as the PC sees it, on a manual clock.
struct ModuleSession {
  // The callback keeps a pointer to this session, so a copied session would log into the original.
  // Members are built in declaration order: log and now come before model and exist when it is
  // built and started.
  explicit ModuleSession(BriskenConfig config = {})
      : model(config, [this](const std::string& line) { log.push_back(line); }) {
    model.Start(now);
  }

  // All bytes arrive at the same clock time, since only Wait moves the clock.
  Bytes Send(const Bytes& bytes) {
    LineOutput out;
    for (auto b : bytes) model.Receive(b, now, out);
    return out;
  }
  // Polls once, at the end of the step, so a long wait shows what the model sends at that moment
  // and not what was due on the way. Wait(0) polls without moving the clock.
  Bytes Wait(std::uint64_t ms) {
    now += ms;
    LineOutput out;
    model.Poll(now, out);
    return out;
  }
  // Sends a command; expects its ACK; acknowledges a reply frame with two ACKs. Returns what
  // followed the ACK (the reply frame, or nothing).
  Bytes Command(const Bytes& payload) {
    const Bytes out = Send(BriskenFrame(payload));
    EXPECT_FALSE(out.empty()) << "command " << payload[0];
    if (out.empty()) return {};
    EXPECT_EQ(out[0], kAck);
    Bytes rest(out.begin() + 1, out.end());
    // Without these ACKs the model would send the frame again after kReplyResendMs and mix it into
    // a later answer.
    if (!rest.empty()) Send({kAck, kAck});
    return rest;
  }
  // The reply payload of a command (checked to be one well-formed frame).
  Bytes Reply(const Bytes& payload) {
    const Bytes frame = Command(payload);
    // Five bytes are the framing alone: 0x02, two length bytes and, behind the payload, two
    // checksum bytes. Building the frame again from the payload checks length and checksum in one
    // comparison.
    EXPECT_GE(frame.size(), 5u);
    if (frame.size() < 5) return {};
    const Bytes body(frame.begin() + 3, frame.end() - 2);
    EXPECT_EQ(frame, BriskenFrame(body));
    return body;
  }
  // The loader in RAM, started, and access granted.
  void RunLoader() {
    // The order matters: access granted before the loader starts does not count for flash
    // commands. Execute is answered with a bare ACK, hence the empty result. A failed ASSERT
    // leaves only this function, and the calling test goes on.
    ASSERT_EQ(Reply(Data('A', kLoaderSegment, 0, Bytes(64, 0x90))), Bytes({'a', 0}));
    ASSERT_TRUE(Command(Cat({{'C'}, Be16(kLoaderSegment), Be16(0)})).empty());
    ASSERT_EQ(Reply(Security()), Bytes({'d', 0}));
  }

  std::uint64_t now = 1000;
  std::vector<std::string> log;
  BriskenModel model;
};

TEST(BriskenModelTest, AnnouncesUntilTheAckExchange) {
  ModuleSession s;
  // The announcement comes every 20 ms: due at the first poll, absent 10 ms later, back after 10
  // more.
  EXPECT_EQ(s.Wait(0), Bytes({'A'}));
  EXPECT_TRUE(s.Wait(10).empty());
  EXPECT_EQ(s.Wait(10), Bytes({'A'}));
  // Written out as bytes to check the framing without the BriskenFrame helper. The payload is
  // 0x06, so the checksum is 0x10000 - 6 = 0xFFFA. The model sends its ACK, then the same payload
  // in a frame of its own.
  EXPECT_EQ(s.Send({0x02, 0x00, 0x01, 0x06, 0xFF, 0xFA}),
            Bytes({0x06, 0x02, 0x00, 0x01, 0x06, 0xFF, 0xFA}));
  s.Send({kAck, kAck});
  EXPECT_TRUE(s.Wait(1000).empty());
}

TEST(BriskenModelTest, EraseIsAnsweredWithItsReplyFrame) {
  ModuleSession s;
  s.RunLoader();
  // 0x65 is 'e', followed by status 0. The checksum covers the payload but not the length: 0x10000
  // - 0x65 = 0xFF9B.
  EXPECT_EQ(s.Command(Erase()), Bytes({0x02, 0x00, 0x02, 0x65, 0x00, 0xFF, 0x9B}));
  EXPECT_EQ(s.model.violations(), 0);
}

TEST(BriskenModelTest, BadFrameIsNotAcknowledgedAndTheRepeatIsServed) {
  ModuleSession s;
  // The checksum is one too high, 0xFFFB for 0xFFFA.
  EXPECT_TRUE(s.Send({0x02, 0x00, 0x01, 0x06, 0xFF, 0xFB}).empty());
  EXPECT_TRUE(s.Send({0x02, 0x7F, 0xFF}).empty());  // longer than any command
  // The second frame announces 0x7FFF bytes and counts as bad from its first three bytes alone. A
  // model still waiting for that length would swallow the good frame that follows.
  EXPECT_EQ(s.model.counters().badFrames, 2);
  EXPECT_EQ(s.Reply({kAck}), Bytes({kAck}));
}

TEST(BriskenModelTest, UnacknowledgedReplyIsResentWithAnAckFirst) {
  ModuleSession s;
  const Bytes out = s.Send(BriskenFrame({kAck}));
  const Bytes reply(out.begin() + 1, out.end());
  EXPECT_TRUE(s.Wait(BriskenModel::kReplyResendMs - 1).empty());
  EXPECT_EQ(s.Wait(1), Cat({{kAck}, reply}));
  // A single ACK is enough to stop the resends.
  s.Send({kAck});
  EXPECT_TRUE(s.Wait(5000).empty());
}

TEST(BriskenModelTest, IdentifyGivesTheAnchorAddressLittleEndian) {
  BriskenConfig config;
  config.anchorAddress = 0x0ABCDE;
  ModuleSession s(config);
  const Bytes reply = s.Reply({'K'});
  ASSERT_GE(reply.size(), 12u);
  EXPECT_EQ(reply[0], 'k');
  // The address starts at offset 4 of the payload, lowest byte first: 0x0ABCDE reads DE BC 0A.
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 7), Bytes({0xDE, 0xBC, 0x0A}));
}

TEST(BriskenModelTest, SecurityComparesTheAccessCodeAndAreaTag) {
  struct Case {
    const char* name;
    Bytes configured, sent;
    Bytes tag;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"default code", kAccessCode, kAccessCode, Text("PROD"), 0},
      {"wrong code", kAccessCode, {0x5A, 0xA5, 0x3C, 0xC4}, Text("PROD"), 1},
      {"configured code", {1, 2, 3, 4}, {1, 2, 3, 4}, Text("PROD"), 0},
      {"default code against a configured one", {1, 2, 3, 4}, kAccessCode, Text("PROD"), 1},
      {"wrong area tag", kAccessCode, kAccessCode, Text("TEST"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BriskenConfig config;
    std::copy(c.configured.begin(), c.configured.end(), config.accessCode.begin());
    ModuleSession s(config);
    EXPECT_EQ(s.Reply(Cat({{'D'}, c.sent, c.tag})), Bytes({'d', c.status}));
    // A refused code is an ordinary answer with status 1, not a violation. No loader is running
    // here either, so the security command does not depend on one.
    EXPECT_EQ(s.model.violations(), 0);
  }
}

TEST(BriskenModelTest, FlashCommandsNeedTheRunningLoaderAndAccess) {
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // commands sent first (their replies not checked)
    Bytes command;
    Bytes reply;
  };
  // Occupies linear 0x10000 to 0x1000F, which the two overlap cases below aim at: 0x1000:8 is
  // 0x10008, and 0x0FFF:0x1F is 0xFFF0 + 0x1F = 0x1000F, the last loaded byte.
  const Bytes loader = Data('A', kLoaderSegment, 0, Bytes(16, 0x90));
  const Bytes execute = Cat({{'C'}, Be16(kLoaderSegment), Be16(0)});
  const Bytes program = Data('F', 0xC000, 0x20, {1, 2});
  // The anchor {0, 0, 0x0C} is 0x0C0000 instead of 0x0FC000. Two bytes at offset 0xFFFF would need
  // offset 0x10000 for the second one, which lies outside the segment.
  const Case cases[] = {
      {"erase before the loader runs", {Security()}, Erase(), {'e', 1}},
      {"program before the loader runs", {Security()}, program, {'f', 1}},
      {"erase with access granted before the loader started",
       {loader, Security(), execute},
       Erase(),
       {'e', 1}},
      {"erase of another area", {loader, execute, Security()}, Erase(Text("TEST")), {'e', 1}},
      {"erase with another anchor",
       {loader, execute, Security()},
       Erase(Text("PROD"), {0, 0, 0x0C}),
       {'e', 1}},
      {"program into RAM", {loader, execute, Security()}, Data('F', 0x2000, 0, {1, 2}), {'f', 1}},
      {"send data into flash", {}, Data('A', 0xC000, 0, {1, 2}), {'a', 1}},
      {"program past the segment",
       {loader, execute, Security()},
       Data('F', 0xC000, 0xFFFF, {1, 2}),
       {'f', 1}},
      // Loader pieces whose offsets wrapped at 64 KB land on earlier ones.
      {"send data over loaded RAM", {loader}, Data('A', kLoaderSegment, 8, {1, 2}), {'a', 1}},
      {"send data over loaded RAM through another segment",
       {loader},
       Data('A', kLoaderSegment - 1, 0x1F, {1, 2}),
       {'a', 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSession s;
    for (const auto& command : c.before) s.Command(command);
    EXPECT_EQ(s.Reply(c.command), c.reply);
    // Exactly one, so the preparing commands must cause none, not even an access request sent
    // before the loader runs.
    EXPECT_EQ(s.model.violations(), 1);
  }
}

TEST(BriskenModelTest, ProgramDataLandsAtSegmentTimesSixteenPlusOffset) {
  ModuleSession s;
  s.RunLoader();
  ASSERT_EQ(s.Reply(Erase()), Bytes({'e', 0}));
  ASSERT_EQ(s.Reply(Data('F', 0xC000, 0x0020, {0x11, 0x22})), Bytes({'f', 0}));
  ASSERT_EQ(s.Reply(Data('F', 0xC800, 0x7FF0, {0x33, 0x44})), Bytes({'f', 0}));
  // The image starts at linear 0xC0000. 0xC000:0x0020 is 0xC0020, image offset 0x20; 0xC800:0x7FF0
  // is 0xC8000 + 0x7FF0 = 0xCFFF0, image offset 0xFFF0.
  const Bytes flash = s.model.FlashImage();
  ASSERT_EQ(flash.size(), BriskenMemoryMap::kFlashSize);
  EXPECT_EQ(Bytes(flash.begin() + 0x20, flash.begin() + 0x22), Bytes({0x11, 0x22}));
  EXPECT_EQ(Bytes(flash.begin() + 0xFFF0, flash.begin() + 0xFFF2), Bytes({0x33, 0x44}));
  EXPECT_EQ(flash[0x1F], 0xFF);
  EXPECT_TRUE(s.model.programmed());
}

TEST(BriskenModelTest, SendDataRepeatedBecauseOurAckWasLostIsServedAgain) {
  ModuleSession s;
  const Bytes piece = Data('A', kLoaderSegment, 0, Bytes(32, 0x90));
  ASSERT_EQ(s.Reply(piece), Bytes({'a', 0}));
  EXPECT_EQ(s.Reply(piece), Bytes({'a', 0}));
  // Starts right behind the 32 loaded bytes, so it overlaps nothing.
  ASSERT_EQ(s.Reply(Data('A', kLoaderSegment, 32, {1, 2})), Bytes({'a', 0}));
  EXPECT_EQ(s.model.violations(), 0);
  // Once another piece came, the first one again would overwrite loaded RAM.
  EXPECT_EQ(s.Reply(piece), Bytes({'a', 1}));
  EXPECT_EQ(s.model.violations(), 1);
}

TEST(BriskenModelTest, VerifyComparesTheSixteenBitSum) {
  ModuleSession s;
  const Bytes loader = Text("loader code");
  ASSERT_EQ(s.Reply(Data('A', kLoaderSegment, 0x10, loader)), Bytes({'a', 0}));
  // The command names the place and length to sum, here the bytes just loaded at 0x1000:0x10.
  // Loading is enough: nothing has been executed and no access granted.
  const auto verify = [&](std::uint16_t sum) {
    return s.Reply(Cat({{'B', 0},
                        Be16(kLoaderSegment),
                        Be16(0x10),
                        Be32(static_cast<std::uint32_t>(loader.size())),
                        Be16(sum)}));
  };
  EXPECT_EQ(verify(Sum16(loader)), Bytes({'b', 0}));
  EXPECT_EQ(verify(static_cast<std::uint16_t>(Sum16(loader) + 1)), Bytes({'b', 1}));
}

TEST(BriskenModelTest, ProgAnchorChecksItsChecksumsAndWritesTheAnchor) {
  const Bytes firmware = Text("module firmware, forty-two bytes of it....");
  // startCS, startIP, firstSegment, start relative to it, length, firmware checksum.
  const Bytes head =
      Cat({Be16(0xC000), Be16(0x0020), Be16(0xC000), Be16(0x0020),
           Be32(static_cast<std::uint32_t>(firmware.size())), Be16(Sum16(firmware))});
  // The anchor checksum also covers the parameter, the anchor address and the tag, which travel in
  // the erase command and are not part of the record. Their order is free, as a byte sum does not
  // depend on it.
  const std::uint16_t anchorSum = Sum16(Cat({head, kParameterLe, kAnchorLe, Text("PROD")}));
  struct Case {
    const char* name;
    Bytes record;
    std::uint8_t status;
    int violations;
  };
  const Case cases[] = {
      {"right", Cat({head, Be16(anchorSum)}), 0, 0},
      {"wrong anchor checksum", Cat({head, Be16(anchorSum + 1)}), 1, 1},
      {"anchor checksum without the erase fields", Cat({head, Be16(Sum16(head))}), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSession s;
    s.RunLoader();
    ASSERT_EQ(s.Reply(Erase()), Bytes({'e', 0}));
    ASSERT_EQ(s.Reply(Data('F', 0xC000, 0x0020, firmware)), Bytes({'f', 0}));
    EXPECT_EQ(s.Reply(Cat({{'G'}, c.record})), Bytes({'g', c.status}));
    EXPECT_EQ(s.model.violations(), c.violations);
    // memory() is indexed by linear address, whereas FlashImage() starts at 0xC0000. A refused
    // record must leave the anchor erased, all 0xFF.
    const auto& memory = s.model.memory();
    const Bytes anchor(memory.begin() + 0x0FC000, memory.begin() + 0x0FC010);
    EXPECT_EQ(anchor, c.status == 0 ? c.record : Bytes(16, 0xFF));
  }
}

TEST(BriskenModelTest, ProgAnchorRefusesAFirmwareChecksumThatTheFlashDoesNotHave) {
  ModuleSession s;
  s.RunLoader();
  ASSERT_EQ(s.Reply(Erase()), Bytes({'e', 0}));
  ASSERT_EQ(s.Reply(Data('F', 0xC000, 0x0020, {1, 2, 3, 4})), Bytes({'f', 0}));
  const Bytes head = Cat(
      {Be16(0xC000), Be16(0x0020), Be16(0xC000), Be16(0x0020), Be32(4), Be16(Sum16({1, 2, 3, 5}))});
  // The flash sums to 0xFFF6 while the head claims 0xFFF5. This checksum is computed over the
  // wrong claim and so is right itself, which leaves the firmware checksum as the one reason to
  // refuse.
  const std::uint16_t anchorSum = Sum16(Cat({head, kParameterLe, kAnchorLe, Text("PROD")}));
  EXPECT_EQ(s.Reply(Cat({{'G'}, head, Be16(anchorSum)})), Bytes({'g', 1}));
}

TEST(BriskenModelTest, ExecuteNeedsLoadedCodeAndResetEndsTheLoader) {
  ModuleSession s;
  // Execute has no reply frame, so the refusal shows only in loaderRunning() and in the violation
  // count.
  EXPECT_TRUE(s.Command(Cat({{'C'}, Be16(0x2000), Be16(0)})).empty());
  EXPECT_FALSE(s.model.loaderRunning());
  EXPECT_EQ(s.model.violations(), 1);
  s.RunLoader();
  EXPECT_TRUE(s.model.loaderRunning());

  // Reset is answered by the ACK alone. The model then reports kReset and turns inactive, after
  // which even a well-formed frame gets no byte back.
  EXPECT_EQ(s.Send(BriskenFrame({'M'})), Bytes({kAck}));
  EXPECT_EQ(s.model.TakeAction(), BriskenModel::Action::kReset);
  EXPECT_FALSE(s.model.active());
  EXPECT_TRUE(s.Send(BriskenFrame({kAck})).empty());
}

}  // namespace
}  // namespace tovrel::sim
