// The simulated modem's discovery engine: its one block, the repeats of a TFTP server, the
// block-size option, error answers, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/DiscoveryModem.h"

namespace tovrel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// N counts the terminating zero that the language adds; N - 1 drops it but keeps the zeros written
// in the text. A field that must end in a zero therefore needs one written at the end of the
// literal.
template <std::size_t N>
Bytes Raw(const char (&text)[N]) {
  return Bytes(text, text + N - 1);
}

const Bytes kRequest = Raw("\0\1discover\0octet\0");
// Opcode 4, then the block number. Block 0 confirms the answer to an option, block 1 the document.
const Bytes kAck0 = {0, 4, 0, 0}, kAck1 = {0, 4, 0, 1};

class DiscoveryModemTest : public ::testing::Test {
 protected:
  DiscoveryModemTest() : modem_(Config(), [this](const std::string& l) { log_ += l + "\n"; }) {}
  // Static because it is called while modem_ is being initialised. The name holds <, > and & so
  // that the document has to escape them.
  static DiscoveryModemConfig Config() {
    DiscoveryModemConfig c;
    c.name = "Pump <3> & co";
    c.status = "Ready";
    c.otaPort = 17336;
    return c;
  }
  std::vector<DiscoveryModem::Datagram> Send(const Bytes& d, std::uint64_t now,
                                             bool toBroadcast = true) {
    return modem_.Receive(d, "127.0.0.1", 5000, toBroadcast, now);
  }
  // Opcode 3 and block number 1, then the whole document. It is shorter than TFTP's default block
  // of 512 bytes, so this block is also the last.
  Bytes Block1() const {
    Bytes b = {0, 3, 0, 1};
    const std::string& doc = modem_.Document();
    b.insert(b.end(), doc.begin(), doc.end());
    return b;
  }
  DiscoveryModem modem_;
  std::string log_;
};

TEST_F(DiscoveryModemTest, AnswersWithItsXmlInOneBlockUntilAcknowledged) {
  EXPECT_EQ(modem_.Document(),
            "<modem><inf id=\"11\">Pump &lt;3&gt; &amp; co</inf><sts id=\"7\">Ready</sts>"
            "<inf id=\"1154\">Halcyx EV-DO+</inf><cfg id=\"21\">17336</cfg></modem>");
  auto out = Send(kRequest, 1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Block1());
  EXPECT_EQ(out[0].ip, "127.0.0.1");
  EXPECT_EQ(out[0].port, 5000);
  // Sent at 1000, so the first repeat is due one second later; the acknowledgement clears the
  // timer.
  EXPECT_EQ(modem_.NextTimerMs(), 2000u);
  EXPECT_TRUE(Send(kAck1, 1010, false).empty());
  EXPECT_FALSE(modem_.NextTimerMs());
  EXPECT_EQ(modem_.Acknowledged(), 1u);
  EXPECT_TRUE(Send(kAck1, 1020, false).empty()) << "a late copy of the acknowledgement";
  EXPECT_EQ(modem_.Violations(), 0u) << log_;
}

TEST_F(DiscoveryModemTest, RepeatsAnUnacknowledgedBlockAtOneThreeAndSevenSecondsThenGivesUp) {
  Send(kRequest, 0);
  std::vector<std::uint64_t> sentAt = {0};
  // Calls OnTimer only once the announced time has come. The gaps double: 1000, 2000 and 4000 ms
  // put the repeats at 1000, 3000 and 7000. Going on to 20000 shows that no further repeat
  // follows.
  for (std::uint64_t now = 0; now <= 20000; now += 10) {
    if (modem_.NextTimerMs() && *modem_.NextTimerMs() <= now) {
      for (const auto& d : modem_.OnTimer(now)) {
        EXPECT_EQ(d.bytes, Block1());
        sentAt.push_back(now);
      }
    }
  }
  EXPECT_EQ(sentAt, (std::vector<std::uint64_t>{0, 1000, 3000, 7000}));
  EXPECT_FALSE(modem_.NextTimerMs());
  EXPECT_NE(log_.find("giving up"), std::string::npos) << log_;
}

TEST_F(DiscoveryModemTest, FinishedTransfersAreForgottenOnceLongOver) {
  Send(kRequest, 0);
  Send(kAck1, 10, false);
  // A request from another port, one millisecond past the time for which the transfer finished at
  // 10 is kept. The acknowledgement from port 5000 then matches nothing, whereas a late copy for a
  // remembered transfer is no violation.
  modem_.Receive(kRequest, "127.0.0.1", 5001, true, 10 + DiscoveryModem::kForgetAfterMs + 1);
  EXPECT_TRUE(Send(kAck1, 70000, false).empty());
  EXPECT_EQ(modem_.Violations(), 1u) << "an acknowledgement of a forgotten transfer";
}

TEST_F(DiscoveryModemTest, TheBlockSizeOptionIsAcknowledgedBeforeTheData) {
  Bytes request = kRequest;
  // The literal is in two pieces because an octal escape takes up to three digits: written
  // together, the zero and 1024 would be read as \010 followed by 24.
  Bytes option =
      Raw("blksize\0"
          "1024\0");
  request.insert(request.end(), option.begin(), option.end());
  auto out = Send(request, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Raw("\0\6blksize\0"
                              "1024\0"));
  // The document is held back until block 0 is acknowledged, which confirms the option answer.
  out = Send(kAck0, 5, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Block1());
  EXPECT_TRUE(Send(kAck1, 10, false).empty());
  EXPECT_EQ(modem_.Acknowledged(), 1u);
  EXPECT_EQ(modem_.Violations(), 0u) << log_;
}

TEST(DiscoveryModemErrorTest, AnswersWithTheConfiguredErrorPacket) {
  DiscoveryModemConfig c;
  c.errorCode = 1;
  DiscoveryModem modem(c);
  auto out = modem.Receive(kRequest, "127.0.0.1", 5000, true, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, Raw("\0\5\0\1File not found\0"));
  EXPECT_FALSE(modem.NextTimerMs()) << "error packets are not repeated";
}

TEST(DiscoveryModemRefusalTest, RefusesWhatAModemWouldNotServe) {
  // A refusal is not always a violation: another file name or a write request gets an error packet
  // but is not counted, while a malformed request is. Stray acknowledgements are counted and get
  // no answer, not even an error.
  const struct {
    const char* name;
    Bytes datagram;
    bool toBroadcast;
    Bytes answer;  // empty: none
    bool violation;
  } cases[] = {
      {"OtherFile", Raw("\0\1config\0octet\0"), true, Raw("\0\5\0\1File not found\0"), false},
      {"NetasciiMode", Raw("\0\1discover\0netascii\0"), true,
       Raw("\0\5\0\4Illegal TFTP operation\0"), true},
      {"Unterminated", Raw("\0\1discover\0oct"), true, Raw("\0\5\0\4Illegal TFTP operation\0"),
       true},
      {"WriteRequest", Raw("\0\2discover\0octet\0"), true, Raw("\0\5\0\2Access violation\0"),
       false},
      {"AckWithoutRequest", {0, 4, 0, 1}, false, {}, true},
      {"AckToTheBroadcastAddress", {0, 4, 0, 1}, true, {}, true},
      {"OneByte", {7}, true, Raw("\0\5\0\4Illegal TFTP operation\0"), true},
  };
  for (const auto& c : cases) {
    // A new modem for each case, so the violation count is that of this one datagram.
    DiscoveryModem modem{DiscoveryModemConfig{}};
    auto out = modem.Receive(c.datagram, "127.0.0.1", 5000, c.toBroadcast, 0);
    if (c.answer.empty()) {
      EXPECT_TRUE(out.empty()) << c.name;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0].bytes, c.answer) << c.name;
    }
    EXPECT_EQ(modem.Violations(), c.violation ? 1u : 0u) << c.name;
  }
}

TEST(DiscoveryModemRefusalTest, AnAcknowledgementOfAnotherBlockIsAViolation) {
  DiscoveryModem modem{DiscoveryModemConfig{}};
  modem.Receive(kRequest, "127.0.0.1", 5000, true, 0);
  // Only block 1 was sent, so number 2 cannot match it.
  EXPECT_TRUE(modem.Receive(Bytes{0, 4, 0, 2}, "127.0.0.1", 5000, false, 5).empty());
  EXPECT_EQ(modem.Violations(), 1u);
  EXPECT_TRUE(modem.NextTimerMs()) << "block 1 still waits for its acknowledgement";
}

}  // namespace
}  // namespace tovrel::sim
