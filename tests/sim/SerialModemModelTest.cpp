/*
 * Drives the modem model in memory: bytes go in through a call, output comes back in a LineOutput,
 * and time is a number the test moves by hand. The Modem helper holds that clock and the resets
 * the model reports through its callback. A session answers the announcement 'A' with 'a' before
 * it sends boot loader commands, and Boot frames a command, finds its reply and acknowledges it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "SerialTestSupport.h"
#include "sim/SerialModemModel.h"

namespace tovrel::sim {
namespace {

using test::BootFrame;
using test::BriskenFrame;
using test::Bytes;
using test::Cat;
using test::FindBootReply;
using test::Le32;
using test::Text;
using Kind = SerialModemModel::ResetKind;

struct Modem {
  explicit Modem(bool announceAfterReset)
      : model(Config(announceAfterReset), {}, [this](Kind k) { resets.push_back(k); }) {
    model.Start(now);
  }
  static SerialModemConfig Config(bool announce) {
    SerialModemConfig config;
    config.announceAfterReset = announce;
    return config;
  }
  Bytes Send(const Bytes& bytes) {
    LineOutput out;
    model.Receive(bytes.data(), bytes.size(), now, out);
    return out;
  }
  // Wait(0) polls without moving the clock and so collects what is already due.
  Bytes Wait(std::uint64_t ms) {
    now += ms;
    LineOutput out;
    model.Poll(now, out);
    return out;
  }
  // A boot loader command, acknowledged; returns its reply's payload.
  Bytes Boot(std::uint8_t type, const Bytes& payload) {
    const Bytes out = Send(BootFrame(type, payload));
    // The search starts at offset 1 to pass over the 'A' that precedes the reply frame. Without a
    // reply the caller gets an empty payload, so its comparison with {1} fails as well.
    auto reply = FindBootReply(out, 1);
    EXPECT_TRUE(reply) << "no reply to " << type;
    Send({'A'});
    return reply ? reply->payload : Bytes{};
  }

  std::uint64_t now = 1000;
  std::vector<Kind> resets;
  // Declared last, because members are built in order: now and resets must exist before the model,
  // whose callback holds this and appends to resets.
  SerialModemModel model;
};

TEST(SerialModemModelTest, ResetCommandRestartsTheBootLoader) {
  struct Case {
    bool announceAfterReset;
    BootLoaderModel::Phase after;
  };
  for (const Case c : {Case{true, BootLoaderModel::Phase::kAnnouncing},
                       Case{false, BootLoaderModel::Phase::kSilent}}) {
    SCOPED_TRACE(c.announceAfterReset ? "--reset" : "without --reset");
    Modem m(c.announceAfterReset);
    // Without announceAfterReset the loader is brought to announce itself by the button, which is
    // why kButton stands before kCommand in that case's expected list.
    if (!c.announceAfterReset) m.model.PressReset(m.now);
    EXPECT_EQ(m.Wait(0), Bytes({'A'}));
    m.Send({'a'});
    EXPECT_EQ(m.Boot('T', {}), Bytes({1}));
    EXPECT_EQ(m.model.bootLoader().phase(), c.after);
    const std::vector<Kind> expected = c.announceAfterReset
                                           ? std::vector<Kind>{Kind::kCommand}
                                           : std::vector<Kind>{Kind::kButton, Kind::kCommand};
    EXPECT_EQ(m.resets, expected);
    EXPECT_FALSE(m.model.ProgrammedImage());
  }
}

TEST(SerialModemModelTest, RelayAppletHandsTheLineToTheModuleLoaderUntilItsReset) {
  Modem m(true);
  m.Send({'a'});
  // 'D' carries no address of its own; 'W' before it and 'X' after it name the same 0x00300000.
  ASSERT_EQ(m.Boot('W', Le32(0x00300000)), Bytes({1}));
  ASSERT_EQ(m.Boot('D', Text("BRLY relay")), Bytes({1}));
  ASSERT_EQ(m.Boot('X', Le32(0x00300000)), Bytes({1}));
  ASSERT_TRUE(m.model.InModuleLoader());
  EXPECT_EQ(m.Wait(0), Bytes({'A'}));  // the module loader announces itself
  EXPECT_EQ(m.Send(BriskenFrame({0x06})), Cat({{0x06}, BriskenFrame({0x06})}));
  m.Send({0x06, 0x06});

  // A boot loader frame means nothing to the module loader.
  EXPECT_TRUE(m.Send(BootFrame('I', {})).empty());

  // 'M' is answered by the bare 0x06 with no reply frame after it, unlike the 0x06 command above,
  // and gives the line back to the boot loader.
  EXPECT_EQ(m.Send(BriskenFrame({'M'})), Bytes({0x06}));
  EXPECT_FALSE(m.model.InModuleLoader());
  EXPECT_EQ(m.resets, std::vector<Kind>{Kind::kModule});
  EXPECT_EQ(m.model.bootLoader().phase(), BootLoaderModel::Phase::kAnnouncing);
  m.Send({'a'});
  // Four version bytes, 25 characters of product name and a closing zero byte make 30.
  EXPECT_EQ(m.Boot('I', {}).size(), 4 + std::string("Halcyx EV-DO+ (simulated)").size() + 1);
}

TEST(SerialModemModelTest, ProgrammedImageCountsOnlyAWriteToABank) {
  Modem m(true);
  m.Send({'a'});
  // This write starts 0x100 past 0x10100000. It is acknowledged like the later one, yet
  // ProgrammedImage stays false.
  ASSERT_EQ(m.Boot('P', Le32(0x10100000 + 0x100)), Bytes({1}));
  ASSERT_EQ(m.Boot('F', {0, 0}), Bytes({1}));
  EXPECT_FALSE(m.model.ProgrammedImage());
  ASSERT_EQ(m.Boot('P', Le32(0x10100000)), Bytes({1}));
  EXPECT_FALSE(m.model.ProgrammedImage());  // an address alone programs nothing
  ASSERT_EQ(m.Boot('E', Cat({Le32(0x10100000), Le32(2)})), Bytes({1}));
  ASSERT_EQ(m.Boot('P', Le32(0x10100000)), Bytes({1}));
  ASSERT_EQ(m.Boot('F', {0x5A, 0x45}), Bytes({1}));
  EXPECT_TRUE(m.model.ProgrammedImage());
}

}  // namespace
}  // namespace tovrel::sim
