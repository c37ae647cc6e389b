/*
 * Checks the boot loader protocol from the host's side, with a peer on a pseudo-terminal standing
 * in for the device. Some tests script the peer byte by byte to fix the frame layout, the
 * acknowledgements and the resends; others put a FakeModem on it and inspect the commands it
 * recorded. In either case the call under test runs on the test thread while the peer answers from
 * its script. Results written by a script are read after the peer was joined.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "FakeModem.h"
#include "PtyPeer.h"
#include "image/CRC.h"
#include "serial/BootLoader.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::FakeModem;
using test::FakeModemConfig;
using test::PtyPeer;

class BootLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(port_.Open(peer_.Path(), 4)) << peer_.Path(); }
  void TearDown() override {
    // The peer is stopped while the port is still open, so its script does not outlive the line it
    // talks over.
    peer_.Stop();
    port_.Close();
  }

  PtyPeer peer_;
  // Has to be declared before the loader, which is initialised from it.
  BootLoaderPort port_;
  BootLoader loader_{port_};
};

struct FrameCase {
  const char* name;
  std::function<bool(BootLoader&)> call;
  Bytes expected;
};

// A frame is 'S', the type, the payload, a checksum and 'E'. The checksum brings the sum of type
// and payload to zero modulo 256: for the reset, 0x54 + 0xAC = 0x100. In payload and checksum,
// 0x45 and 0x58 are preceded by 0x58, and that extra byte is not summed: 0x44 + 0x45 + 0x58 + 0x1F
// = 0x100.
TEST_F(BootLoaderTest, SendsCommandFramesWithEscapingAndChecksum) {
  const std::vector<FrameCase> cases = {
      {"reset", [](BootLoader& l) { return l.Reset(); }, {0x53, 0x54, 0xAC, 0x45}},
      {"identify",
       [](BootLoader& l) {
         BootLoaderIdentity id;
         return l.Identify(id);
       },
       {0x53, 0x49, 0xB7, 0x45}},
      {"rate index 7",
       [](BootLoader& l) { return l.SetBaudRate(7); },
       {0x53, 0x42, 0x07, 0xB7, 0x45}},
      {"RAM data 45 58, both escaped",
       [](BootLoader& l) {
         const std::uint8_t d[] = {0x45, 0x58};
         return l.SendRamData(d, 2);
       },
       {0x53, 0x44, 0x58, 0x45, 0x58, 0x58, 0x1F, 0x45}},
      {"erase, letter E not escaped as the type",
       [](BootLoader& l) { return l.EraseFlash(0x01020000, 0x10921C); },
       {0x53, 0x45, 0x00, 0x00, 0x02, 0x01, 0x1C, 0x92, 0x10, 0x00, 0xFA, 0x45}},
      {"checksum 0x45 escaped",
       [](BootLoader& l) {
         const std::uint8_t d[] = {0x77};
         return l.SendRamData(d, 1);
       },
       {0x53, 0x44, 0x77, 0x58, 0x45, 0x45}},
      {"checksum 0x58 escaped",
       [](BootLoader& l) {
         const std::uint8_t d[] = {0x64};
         return l.SendRamData(d, 1);
       },
       {0x53, 0x44, 0x64, 0x58, 0x58, 0x45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw;
    Bytes ack;
    peer_.Run([&](PtyPeer& p) {
      auto frame = p.ReadBootFrame();
      if (!frame) return;
      raw = frame->raw;
      p.Send({'A'});
      // A reply has the type of its command in lower case, 0x20 higher, and here the single byte 1
      // as its content. The host must acknowledge the reply in turn, which is the byte read next.
      p.Send(PtyPeer::EncodeBootFrame(static_cast<std::uint8_t>(frame->type + 0x20), {1}));
      ack = p.Read(1);
    });
    EXPECT_TRUE(c.call(loader_));
    peer_.Join();
    EXPECT_EQ(raw, c.expected);
    EXPECT_EQ(ack, Bytes{'A'});
  }
}

TEST_F(BootLoaderTest, ParsesIdentifyReplyAndAcknowledgesIt) {
  Bytes ack;
  peer_.Run([&](PtyPeer& p) {
    if (!p.ReadBootFrame()) return;
    p.Send({'A'});
    // After the type 'i' come the build as 01 00, lowest byte first, the minor and major numbers,
    // and the product name with its closing zero. These sum to 0xF2 with the type, so the checksum
    // is 0x0E.
    p.Send({0x53, 0x69, 0x01, 0x00, 0x02, 0x03, 0x41, 0x42, 0x00, 0x0E, 0x45});
    ack = p.Read(1);
  });
  BootLoaderIdentity id;
  ASSERT_TRUE(loader_.Identify(id));
  EXPECT_EQ(id.build, 1u);
  EXPECT_EQ(id.minor, 2u);
  EXPECT_EQ(id.major, 3u);
  EXPECT_EQ(id.product, "AB");
  peer_.Join();
  EXPECT_EQ(ack, Bytes{0x41});
}

TEST_F(BootLoaderTest, RefusesReplyWithWrongChecksumAndTakesTheRepeat) {
  Bytes answers;
  peer_.Run([&](PtyPeer& p) {
    if (!p.ReadBootFrame()) return;
    p.Send({'A'});
    // The same reply with the checksum one too high. The loader must answer 'N', and then 'A' for
    // the repeat.
    p.Send({0x53, 0x69, 0x01, 0x00, 0x02, 0x03, 0x41, 0x42, 0x00, 0x0F, 0x45});
    answers = p.Read(1);
    p.Send({0x53, 0x69, 0x01, 0x00, 0x02, 0x03, 0x41, 0x42, 0x00, 0x0E, 0x45});
    Bytes second = p.Read(1);
    answers.insert(answers.end(), second.begin(), second.end());
  });
  BootLoaderIdentity id;
  ASSERT_TRUE(loader_.Identify(id));
  EXPECT_EQ(id.major, 3u);
  peer_.Join();
  EXPECT_EQ(answers, (Bytes{0x4E, 0x41}));
}

TEST_F(BootLoaderTest, AbandonsOversizedReplyWithoutAcknowledgement) {
  Bytes identity(16);
  std::iota(identity.begin(), identity.end(), std::uint8_t{1});
  Bytes answers;
  peer_.Run([&](PtyPeer& p) {
    if (!p.ReadBootFrame()) return;
    p.Send({'A'});
    Bytes oversized{'S', 'h'};
    // Far more content than a reply may hold, and no valid checksum. The loader has to find the
    // start of the next frame after it instead of answering 'N'.
    oversized.insert(oversized.end(), 300, 0x11);
    oversized.push_back('E');
    p.Send(oversized);
    p.Send(PtyPeer::EncodeBootFrame('h', identity));
    // Exactly one 'A' is expected for the two replies; the second read gives an answer to the
    // oversized one time to appear.
    answers = p.Read(1);
    Bytes more = p.Read(1, 300);  // nothing else may follow
    answers.insert(answers.end(), more.begin(), more.end());
  });
  HardwareIdentity read{};
  ASSERT_TRUE(loader_.ReadHardwareIdentity(read));
  EXPECT_TRUE(std::equal(read.begin(), read.end(), identity.begin()));
  peer_.Join();
  EXPECT_EQ(answers, Bytes{'A'});
}

TEST_F(BootLoaderTest, ResendsUnacknowledgedFrameAtMostSixTimes) {
  struct Case {
    int refusedSends;
    bool succeeds;
    int sends;
  };
  // With two refusals the third send is acknowledged. With six refusals the limit is reached, so
  // SendFrame fails without a seventh.
  for (const Case& c : {Case{0, true, 1}, Case{2, true, 3}, Case{6, false, 6}}) {
    SCOPED_TRACE(c.refusedSends);
    int sends = 0;
    peer_.Run([&](PtyPeer& p) {
      int& count = sends;
      // After the sixth send the peer waits a little longer, just to see that no seventh follows.
      while (auto frame = p.ReadBootFrame(count < 6 ? 3000 : 600)) {
        ++count;
        p.Send(count <= c.refusedSends ? Bytes{'N'} : Bytes{'A'});
        if (count > c.refusedSends) break;
      }
    });
    EXPECT_EQ(loader_.SendFrame('T', nullptr, 0), c.succeeds);
    peer_.Join();
    EXPECT_EQ(sends, c.sends);
  }
}

TEST_F(BootLoaderTest, RefusalSendsAgainWithoutReadingOnAndOtherBytesUseUpReads) {
  // The peer queues its whole answer to the first send at once. After an 'N' the frame goes
  // out again before any further byte is read; the 'A' queued behind the 'N' came before that
  // send and is no answer to it (the peer answers the second send itself). Any other byte
  // only uses up one of the five reads, and the 'A' behind it answers the first send.
  struct Case {
    const char* name;
    Bytes answer;
    int sends;
  };
  // In the noise case 'x' and 0x00 use up two reads and 'A' is found by the third, so one send is
  // enough.
  for (const Case& c : {Case{"refusal", {'N', 'A'}, 2}, Case{"noise", {'x', 0x00, 'A'}, 1},
                        Case{"refusal after noise", {'x', 'N', 'A'}, 2}}) {
    SCOPED_TRACE(c.name);
    int sends = 0;
    peer_.Run([&](PtyPeer& p) {
      int& count = sends;
      if (!p.ReadBootFrame()) return;
      ++count;
      p.Send(c.answer);
      // A second send, if one comes, follows at once; wait well past five read time-outs.
      if (!p.ReadBootFrame(1500)) return;
      ++count;
      p.Send({'A'});
    });
    EXPECT_TRUE(loader_.SendFrame('T', nullptr, 0));
    peer_.Join();
    EXPECT_EQ(sends, c.sends);
  }
}

TEST_F(BootLoaderTest, SyncIgnoresOtherBytesAndAnswersTheOffer) {
  Bytes answer;
  peer_.Run([&](PtyPeer& p) {
    // Like a loader after reset: offers until answered (the first offers may be purged).
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      // The loader has to pass over the first three bytes, including the 'N', and react to the 'A'
      // alone.
      p.Send({'x', 'N', 0x00, 'A'});
      answer = p.Read(1, 50);
    }
  });
  EXPECT_TRUE(loader_.Sync(5000));
  peer_.Join();
  // The answer to an offer is a lower-case 'a', unlike the 'A' that acknowledges a frame.
  EXPECT_EQ(answer, Bytes{'a'});
}

TEST_F(BootLoaderTest, SyncGivesUpAtItsLimitOrWhenCancelled) {
  EXPECT_FALSE(loader_.Sync(300));

  std::atomic<bool> cancel{false};
  // A negative limit leaves the flag to end the wait. It is set right away, possibly before Sync
  // has begun, and must be noticed in that case too.
  auto waiting = std::async(std::launch::async, [&] { return loader_.Sync(-1, &cancel); });
  cancel = true;
  // Bounded, so that a Sync that ignores the flag is reported here.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(BootLoaderTest, ReadMemorySplitsIntoRequestsOf128Bytes) {
  FakeModemConfig config;
  Bytes pattern(200);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Multiplying by an odd number keeps the 200 values distinct modulo 256, so a block stored in
    // the wrong place cannot go unnoticed.
    pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
    config.memory[0x1000 + static_cast<std::uint32_t>(i)] = pattern[i];
  }
  FakeModem modem(peer_, config);
  Bytes read(200);
  ASSERT_TRUE(loader_.ReadMemory(0x1000, 200, read.data()));
  EXPECT_EQ(read, pattern);
  auto requests = modem.BootCommandsOf('R');
  ASSERT_EQ(requests.size(), 2u);
  // The last payload byte is the count less one: 0x7F asks for 128 bytes and 0x47 for the
  // remaining 72, at 0x1000 + 0x80.
  EXPECT_EQ(requests[0].payload, (Bytes{0x00, 0x10, 0x00, 0x00, 0x7F}));
  EXPECT_EQ(requests[1].payload, (Bytes{0x80, 0x10, 0x00, 0x00, 0x47}));
}

TEST_F(BootLoaderTest, ReadMemoryFailsOnAShortReply) {
  peer_.Run([](PtyPeer& p) {
    if (!p.ReadBootFrame()) return;
    p.Send({'A'});
    // The frame itself is valid but holds 10 of the 20 bytes asked for, so the failure comes from
    // the length check and not from the transport.
    p.Send(PtyPeer::EncodeBootFrame('r', Bytes(10, 0x22)));
    p.Read(1);
  });
  Bytes read(20, 0);
  EXPECT_FALSE(loader_.ReadMemory(0x2000, 20, read.data()));
}

TEST_F(BootLoaderTest, UploadToRamSendsBlocksAndReportsProgressAfterEach) {
  FakeModem modem(peer_, {});
  Bytes data(600);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  std::vector<unsigned> progress;
  ASSERT_TRUE(loader_.UploadToRam(0x00200000, data.data(), 600,
                                  [&](unsigned p) { progress.push_back(p); }));
  // Percentages are rounded down: 256 of 600 gives 42, 512 gives 85, and the last block of 88
  // completes 100.
  EXPECT_EQ(progress, (std::vector<unsigned>{42, 85, 100}));
  auto commands = modem.BootCommands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].type, 'W');
  EXPECT_EQ(commands[0].payload, (Bytes{0x00, 0x00, 0x20, 0x00}));
  std::vector<std::size_t> sizes;
  Bytes sent;
  for (std::size_t i = 1; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].type, 'D');
    sizes.push_back(commands[i].payload.size());
    sent.insert(sent.end(), commands[i].payload.begin(), commands[i].payload.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(sent, data);
}

TEST_F(BootLoaderTest, WriteFlashReportsProgressBeforeEachBlockAndPadsAnOddOne) {
  struct Case {
    std::uint32_t length;
    std::vector<unsigned> progress;
    std::vector<std::size_t> frames;
  };
  for (const Case& c : {Case{512, {50, 100}, {256, 256}}, Case{3, {100}, {4}}}) {
    SCOPED_TRACE(c.length);
    FakeModem modem(peer_, {});
    Bytes data(c.length, 0x5A);
    std::vector<unsigned> progress;
    std::vector<std::size_t> framesBefore;
    ASSERT_TRUE(loader_.WriteFlash(0x01020000, data.data(), c.length, [&](unsigned p) {
      progress.push_back(p);
      // Records how many data frames the modem had when each report came. The check below wants
      // none at the first report and one at the second, so the report precedes its block, although
      // it already counts that block as done.
      framesBefore.push_back(modem.BootCommandsOf('F').size());
    }));
    EXPECT_EQ(progress, c.progress);
    for (std::size_t i = 0; i < framesBefore.size(); ++i) EXPECT_EQ(framesBefore[i], i);
    auto commands = modem.BootCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0].type, 'P');
    EXPECT_EQ(commands[0].payload, (Bytes{0x00, 0x00, 0x02, 0x01}));
    auto flash = modem.BootCommandsOf('F');
    std::vector<std::size_t> sizes;
    for (const auto& f : flash) sizes.push_back(f.payload.size());
    EXPECT_EQ(sizes, c.frames);
    if (c.length % 2) {
      // Three bytes become a frame of four; the filler is 0xFF.
      EXPECT_EQ(flash.back().payload.back(), 0xFF);
    }
    // Ends the script before this pass's FakeModem goes out of scope and the next one uses the
    // same peer.
    peer_.Stop();
  }
}

TEST_F(BootLoaderTest, WriteFlashStopsAfterFiveRefusedAddresses) {
  FakeModemConfig config;
  // The address command is refused, so the loader repeats it five times in all and must not send
  // data for an address that was not accepted.
  config.failing = {'P'};
  FakeModem modem(peer_, config);
  Bytes data(512, 1);
  EXPECT_FALSE(loader_.WriteFlash(0x01020000, data.data(), 512, {}));
  EXPECT_EQ(modem.BootCommandsOf('P').size(), 5u);
  EXPECT_TRUE(modem.BootCommandsOf('F').empty());
}

TEST_F(BootLoaderTest, VerifyAndCrcRecordCarryTheirFieldsInTheirOwnOrder) {
  FakeModem modem(peer_, {});
  Bytes image(100);
  std::iota(image.begin(), image.end(), std::uint8_t{9});
  ASSERT_TRUE(loader_.VerifyCRC(0x01080000, image.data(), 100));
  ASSERT_TRUE(loader_.WriteCRCAndLength(0x01080000, image.data(), 100));
  // Eleven bytes are less than the 12 left out of the record, so the call fails, and the single
  // 'Z' counted below shows that no command was sent for it.
  EXPECT_FALSE(loader_.WriteCRCAndLength(0x01080000, image.data(), 11));

  auto v = modem.BootCommandsOf('V');
  ASSERT_EQ(v.size(), 1u);
  // The verify command carries address, length and CRC, over the whole image.
  EXPECT_EQ(test::Le32(v[0].payload, 0), 0x01080000u);
  EXPECT_EQ(test::Le32(v[0].payload, 4), 100u);
  EXPECT_EQ(test::Le32(v[0].payload, 8), ComputeCRC32(image.data(), 100));
  auto z = modem.BootCommandsOf('Z');
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(test::Le32(z[0].payload, 0), 0x01080000u);
  // Here the CRC comes before the length, and both leave out the first 12 bytes, 100 - 12 = 88,
  // while the address remains that of the image's start.
  EXPECT_EQ(test::Le32(z[0].payload, 4), ComputeCRC32(image.data() + 12, 88));
  EXPECT_EQ(test::Le32(z[0].payload, 8), 88u);
}

TEST_F(BootLoaderTest, CommandFailsOnZeroStatusOrWrongReplyType) {
  peer_.Run([](PtyPeer& p) {
    for (const Bytes& reply :
         {PtyPeer::EncodeBootFrame('x', {0}), PtyPeer::EncodeBootFrame('q', {1})}) {
      if (!p.ReadBootFrame()) return;
      p.Send({'A'});
      p.Send(reply);
      p.Read(1);
    }
  });
  EXPECT_FALSE(loader_.Execute(0x00100024));
  EXPECT_FALSE(loader_.Execute(0x00100024));
}

}  // namespace
}  // namespace tovrel
