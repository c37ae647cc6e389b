// The link and its socket over a real pseudo-terminal, against a scripted modem.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ScriptedModem.h"
#include "TestSupport.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "ppp/PPPPorts.h"
#include "ppp/PPPSocket.h"

namespace tovrel {
namespace {

using namespace test::ppp;
using test::ScriptedModem;

constexpr std::uint32_t k115200 = kDialRate115200;

// The script runs on its own thread and only collects its failures; this turns them into test
// failures on the calling thread. Call it after the script was joined, or a late failure is
// missed.
void ExpectNoScriptFailures(const ScriptedModem& modem) {
  for (const auto& f : modem.Failures()) ADD_FAILURE() << "modem script: " << f;
}

// A socket dialled up against the scripted modem; `after` runs on the modem's thread once the
// link is up there.
class UpLink : public ::testing::Test {
 protected:
  // The modem has to be listening before the dial starts, because ConnectPort blocks this thread
  // until the link is up or the dial has failed. `peer` and `after` are copied into the script,
  // which may still run after Connect returned; whatever `after` refers to must outlive the
  // script.
  void Connect(ScriptedModem::Peer peer = {}, std::function<void(ScriptedModem&)> after = {},
               std::uint32_t flags = k115200) {
    modem_.Run([peer, after](ScriptedModem& m) {
      if (m.BringUp(peer) && after) after(m);
    });
    ASSERT_TRUE(socket_.ConnectPort(kDirectPPPAddress, kDirectPPPPort, modem_.Path(), flags))
        << (socket_.Link() ? socket_.Link()->LastError() : "");
  }
  void TearDown() override {
    // Stopping joins the script, so the list of failures is complete when it is read.
    modem_.Stop();
    ExpectNoScriptFailures(modem_);
  }

  // Declared before the socket, so that it is destroyed after it and the line outlasts the link
  // using it.
  ScriptedModem modem_;
  PPPSocket socket_;
};

TEST_F(UpLink, DatagramsGoOutInTheHandBuiltHeaders) {
  std::vector<ScriptedModem::Frame> frames;
  // The script fills `frames` on the modem's thread. The test must not look at it before the Join
  // below.
  Connect({}, [&frames](ScriptedModem& m) {
    for (int i = 0; i < 2; ++i) {
      if (auto f = m.ReadFrame()) frames.push_back(*f);
    }
  });
  EXPECT_TRUE(socket_.IsOpen());
  EXPECT_TRUE(socket_.IsConnected());
  std::string address = "unchanged";
  std::uint16_t port = 7;
  // A refused query must leave both output arguments as they were, hence the odd starting values.
  EXPECT_FALSE(socket_.GetLocalAddress(address, port));
  EXPECT_EQ(address, "unchanged");

  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  const Bytes big(kMaxDatagramPayload + 1, 0x11);
  // One byte over the limit is refused as a whole. Nothing of it may reach the line: the first
  // frame read below is already the four-byte datagram.
  EXPECT_EQ(socket_.Send(big.data(), static_cast<int>(big.size())), -1);
  EXPECT_EQ(socket_.Send(payload.data(), 4), 4);
  EXPECT_EQ(socket_.Send(payload.data(), 4), 4);
  modem_.Join();
  ASSERT_EQ(frames.size(), 2u);

  const Bytes& raw = frames[0].raw;
  // The modem asked for both compressions and map 0.
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 6), (Bytes{0x7E, 0x21, 0x45, 0x00, 0x00, 0x20}));
  ASSERT_TRUE(frames[0].frame.fcsOk);
  // Skips the one-byte protocol field, so that offsets from here on are those of the IP packet.
  const Bytes packet(frames[0].frame.content.begin() + 1, frames[0].frame.content.end());
  ASSERT_EQ(packet.size(), 32u);
  EXPECT_EQ(InternetSum(packet, 0, 20), 0) << "header checksum";
  EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), (Bytes{10, 0, 0, 2, 10, 0, 0, 1}));
  EXPECT_EQ(Bytes(packet.begin() + 20, packet.end()),
            Cat({Be16(17300), Be16(17336), Be16(12), {0, 0}, payload}));

  // Each datagram takes the link's next identification.
  const Bytes second(frames[1].frame.content.begin() + 1, frames[1].frame.content.end());
  // The identification is a 16-bit field, so the successor of 0xFFFF is 0.
  EXPECT_EQ(GetBe16(second, 4), (GetBe16(packet, 4) + 1) & 0xFFFF);
  EXPECT_EQ(InternetSum(second, 0, 20), 0);
}

TEST_F(UpLink, EachLinksFirstDatagramCarriesIdentificationOne) {
  // The counter is the link's: a second link in the same process starts again from 1, whatever
  // the first one (or an earlier test) sent.
  std::vector<ScriptedModem::Frame> frames;
  Connect({}, [&frames](ScriptedModem& m) {
    for (int i = 0; i < 2; ++i) {
      if (auto f = m.ReadFrame()) frames.push_back(*f);
    }
  });
  const Bytes payload = {1};
  EXPECT_EQ(socket_.Send(payload.data(), 1), 1);
  EXPECT_EQ(socket_.Send(payload.data(), 1), 1);
  modem_.Join();
  ASSERT_EQ(frames.size(), 2u);
  // Offset 5 is one byte of compressed protocol plus the identification's offset 4 in the IPv4
  // header.
  EXPECT_EQ(GetBe16(frames[0].frame.content, 5), 1u);
  EXPECT_EQ(GetBe16(frames[1].frame.content, 5), 2u);

  // The first link is still up while the second is dialled, so a counter shared by both would show
  // 3 here instead of 1.
  ScriptedModem secondModem;
  std::optional<ScriptedModem::Frame> first;
  secondModem.Run([&first](ScriptedModem& m) {
    if (m.BringUp({})) first = m.ReadFrame();
  });
  PPPSocket second;
  ASSERT_TRUE(second.ConnectPort(kDirectPPPAddress, kDirectPPPPort, secondModem.Path(), k115200));
  EXPECT_EQ(second.Send(payload.data(), 1), 1);
  secondModem.Join();
  secondModem.Stop();
  ExpectNoScriptFailures(secondModem);
  ASSERT_TRUE(first);
  EXPECT_EQ(GetBe16(first->frame.content, 5), 1u);
}

TEST_F(UpLink, WithoutCompressionAskedForIpFramesCarryTheFullHeader) {
  std::optional<ScriptedModem::Frame> frame;
  ScriptedModem::Peer plain;
  // BringUp then leaves the two compression options out of its LCP request, and the client has to
  // send FF 03 and the two-byte protocol 00 21 ahead of the IP header.
  plain.compress = false;
  Connect(plain, [&frame](ScriptedModem& m) { frame = m.ReadFrame(); });
  const Bytes payload = {1, 2, 3, 4};
  EXPECT_EQ(socket_.Send(payload.data(), 4), 4);
  modem_.Join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(frame->raw.begin(), frame->raw.begin() + 8),
            (Bytes{0x7E, 0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00}));
}

TEST_F(UpLink, ReceivedPayloadsAreHandedOutAndWhatDoesNotFitIsLost) {
  Connect({}, [](ScriptedModem& m) {
    m.Send(Frame(
        Cat({{0x21}, Ipv4(0x0A000001, 0x0A000002, 17, Udp(17336, 17300, Text("0123456789")))}), 0));
    m.Send(
        Frame(Cat({{0x21}, Ipv4(0x0A000001, 0x0A000002, 17, Udp(17336, 17300, Text("abc")))}), 0));
  });
  std::uint8_t buffer[64] = {};
  // The buffer takes 4 of the 10 bytes. The other six, "456789", are dropped with their datagram,
  // so the next call yields "abc" and not the rest.
  EXPECT_EQ(socket_.ReceiveWait(buffer, 4, 2000), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");
  EXPECT_EQ(socket_.Receive(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  // Both datagrams are used up, so the wait runs out and reports -1, not 0.
  EXPECT_EQ(socket_.ReceiveWait(buffer, sizeof buffer, 50), -1);
}

TEST_F(UpLink, AnEchoRequestIsAnswered) {
  std::optional<ScriptedModem::Frame> reply;
  const Bytes data = Text("are you there");
  Connect({}, [&reply, data](ScriptedModem& m) {
    // Type 8 is an echo request. Its identifier 0x77, sequence 5 and data have to come back
    // unchanged, while the IP identification 0x999 is replaced by the link's own first number, 1.
    m.Send(Frame(Cat({{0x21}, Ipv4(0x0A000001, 0x0A000002, 1, Icmp(8, 0x77, 5, data), 0x999)}), 0));
    reply = m.ReadFrame();
  });
  std::uint8_t buffer[16];
  // What ReceiveWait returns does not matter here, as a ping is no payload for the caller. The
  // loop goes on until the script has finished; Done turns true only after `reply` was stored, so
  // it may be read afterwards without a Join.
  ASSERT_TRUE(test::WaitUntil([&] {
    socket_.ReceiveWait(buffer, sizeof buffer, 50);
    return modem_.Done();
  }));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->frame.fcsOk);
  EXPECT_EQ(reply->frame.content,
            Cat({{0x21}, Ipv4(0x0A000002, 0x0A000001, 1, Icmp(0, 0x77, 5, data), 1, 128)}));
}

TEST_F(UpLink, CloseEndsPppButTheSocketStaysConnected) {
  std::optional<ScriptedModem::Frame> terminate;
  Connect({}, [&terminate](ScriptedModem& m) {
    terminate = m.ReadFrame();
    // The identifier sits at offset 5, behind FF 03, the two protocol bytes and the code, so a
    // shorter frame must not be indexed. The acknowledgement has to repeat this identifier to
    // match the request.
    if (terminate && terminate->frame.content.size() >= 6) {
      m.SendFrame(Control(kLcp, 6, terminate->frame.content[5], {}));
    }
  });
  socket_.Close();
  modem_.Join();
  ASSERT_TRUE(terminate);
  // Code 5 is a Terminate-Request. It carries identifier 2 because the client's Configure-Request,
  // which BringUp saw acknowledged, took 1.
  EXPECT_EQ(terminate->frame.content, Control(kLcp, 5, 2, {}));
  // LCP is closed here, yet both socket queries stay true: after an orderly Close they do not
  // follow the state of PPP. A lost line, in the next test, does clear IsConnected.
  EXPECT_EQ(socket_.Link()->Engine().State(), LcpState::kClosed);
  EXPECT_TRUE(socket_.IsOpen());
  EXPECT_TRUE(socket_.IsConnected());
}

// The modem's end of the line closes while the link is up: the next read finds the line dead,
// and the link goes down for good instead of failing each wait afresh while it looks up.
TEST_F(UpLink, ALostLineTakesTheLinkDown) {
  // Set by the test thread and polled by the script's thread, hence atomic.
  std::atomic<bool> up{false};
  Connect({}, [&up](ScriptedModem& m) {
    // Once the client has seen the link up too: until then it would dial on.
    if (test::WaitUntil([&up] { return up.load(); })) m.CloseLine();
  });
  up = true;
  // The script ends after closing the line, so the wait below is sure to meet a line that is
  // already dead.
  modem_.Join();
  std::uint8_t buffer[16];
  EXPECT_EQ(socket_.ReceiveWait(buffer, sizeof buffer, 50), -1);
  // The loss clears the connection but not the open state, and from then on Send fails with -1.
  // The reason stays readable in LastError.
  EXPECT_FALSE(socket_.IsConnected());
  EXPECT_TRUE(socket_.IsOpen());
  EXPECT_EQ(socket_.Send(buffer, 4), -1);
  EXPECT_EQ(socket_.Link()->LastError(),
            "The serial line to the modem was lost (closed, hung up or failed).");
  socket_.Close();  // nothing left to end
}

TEST_F(UpLink, ASecondConnectionOnThePortOnlyChangesWhereDatagramsGo) {
  Bytes after;
  // Collects raw bytes until the line has been quiet for 500 ms, so that a stray query or
  // negotiation would show up as well as the datagram.
  Connect({}, [&after](ScriptedModem& m) { after = m.ReadQuiet(500); });
  // The port is the one already in use, so the existing link is kept and only its destination
  // changes.
  ASSERT_TRUE(socket_.ConnectPort("10.1.2.3", 4321, modem_.Path(), k115200));
  EXPECT_EQ(socket_.Link()->RemotePort(), 4321);
  const Bytes payload = {9};
  socket_.Send(payload.data(), 1);
  modem_.Join();
  // Nothing but the datagram: no query, no new negotiation.
  auto frames = Deframe(after);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(after.front(), 0x7E);
  const Bytes& c = frames[0].content;
  // One protocol byte, 20 of IPv4 header, 8 of UDP header and 1 of payload. The destination
  // address is then at 1 + 16 = 17 and the destination port at 1 + 20 + 2 = 23.
  ASSERT_EQ(c.size(), 30u);
  EXPECT_EQ(Bytes(c.begin() + 17, c.begin() + 21), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(GetBe16(c, 23), 4321u);
}

TEST_F(UpLink, ThePasswordResetGivesTheModemTheDefaultPassword) {
  // Has to equal the default password in Peer: BringUp waits for the command with exactly that
  // text and otherwise records a failure, which TearDown reports. It is set before the dial
  // because the reset is part of it.
  socket_.SetDefaultPassword("80617");
  ScriptedModem::Peer peer;
  peer.expectPasswordReset = true;
  Connect(peer, {}, k115200 | kDialResetPassword);
  EXPECT_TRUE(socket_.IsConnected());
}

TEST_F(UpLink, TheNotesSayWhatDialDid) {
  std::vector<std::string> notes;
  // Installed before dialling, or the first notes would be lost. The text arrives as a view, so it
  // is copied into a string of its own.
  socket_.SetLogSink([&notes](std::string_view n) { notes.emplace_back(n); });
  Connect();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "Direct PPP: Trying " + modem_.Path() + "/115200 (Fast)");
  EXPECT_EQ(notes[1], "DirectPPP: Starting PPP mode");
  EXPECT_EQ(notes[2], "Direct PPP: Connected to " + modem_.Path() + "/115200");
}

// --- Dialling a modem that does not answer --------------------------------------------------

// The bursts of bytes the modem received, split where the line was quiet for 150 ms.
struct Burst {
  std::uint64_t startMs, endMs;
  unsigned baud;
  Bytes bytes;
};
std::vector<Burst> Bursts(const std::vector<ScriptedModem::Received>& log) {
  std::vector<Burst> bursts;
  for (const auto& r : log) {
    // A change of line rate also starts a new burst, even without a pause. The gap is measured
    // from the last byte, not from the start: bytes at 1000, 1100 and 1250 ms form one burst, one
    // at 1400 still joins it, and one at 1401 opens the next.
    if (bursts.empty() || r.ms > bursts.back().endMs + 150 || r.baud != bursts.back().baud) {
      bursts.push_back({r.ms, r.ms, r.baud, {}});
    }
    bursts.back().endMs = r.ms;
    bursts.back().bytes.push_back(r.byte);
  }
  return bursts;
}

TEST(Dial, TriesEachRateInTheFastPassThenEscapesInTheSecond) {
  ScriptedModem modem;
  modem.Run([](ScriptedModem& m) {
    // Keeps listening across the pauses of the dial. Stop makes the reads give up at once, so
    // ReadQuiet then comes back empty and ends the loop.
    while (!m.Done() && m.ReadQuiet(8000).size() > 0) {
    }
  });
  PPPSocket socket;
  EXPECT_FALSE(socket.ConnectPort(kDirectPPPAddress, kDirectPPPPort, modem.Path(),
                                  kDialRate115200 | kDialRate9600));
  modem.Stop();
  ASSERT_TRUE(socket.Link());
  EXPECT_EQ(socket.Link()->LastError(),
            "This program only supports port settings from 1200,8N1 to 115200,8N1. Please use SOS "
            "mode.");
  EXPECT_FALSE(socket.Link()->SerialPort().IsOpen());
  EXPECT_FALSE(socket.IsConnected());

  const Bytes query = Text("\rATS110?\r");
  // The Terminate-Request goes with every control character escaped; its identifier counts on.
  std::uint8_t id = 0;
  auto terminateAndQuery = [&] {
    // Both parts go out without a pause between them, so they show up as one burst.
    return Cat({Frame(Control(kLcp, 5, ++id, {}), kAllControls), query});
  };
  auto bursts = Bursts(modem.Log());
  struct Expected {
    unsigned baud;
    Bytes bytes;
  };
  std::vector<Expected> expected;
  // The fast pass makes two bursts per rate: the query alone, then the Terminate-Request with a
  // second query.
  for (unsigned baud : {115200u, 9600u}) {
    expected.push_back({baud, query});
    expected.push_back({baud, terminateAndQuery()});
  }
  // The second pass makes four per rate, adding the escape and a last query. With two rates that
  // comes to 4 + 8 = 12 bursts.
  for (unsigned baud : {115200u, 9600u}) {
    expected.push_back({baud, query});
    expected.push_back({baud, terminateAndQuery()});
    expected.push_back({baud, Text("+++")});
    expected.push_back({baud, query});
  }
  // Must end the test on a mismatch, since the loop indexes both lists by the same number.
  ASSERT_EQ(bursts.size(), expected.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    EXPECT_EQ(bursts[i].baud, expected[i].baud) << "burst " << i;
    EXPECT_EQ(bursts[i].bytes, expected[i].bytes) << "burst " << i;
    if (expected[i].bytes == Text("+++")) {
      // Silence before and after the escape.
      EXPECT_GE(bursts[i].startMs - bursts[i - 1].endMs, 1150u) << "burst " << i;
      EXPECT_GE(bursts[i + 1].startMs - bursts[i].endMs, 1150u) << "burst " << i;
    }
  }
}

TEST(Dial, CloseFromAnotherThreadStopsItAtTheNextRate) {
  ScriptedModem modem;
  modem.Run([](ScriptedModem& m) {
    while (m.ReadQuiet(3000).size() > 0) {
    }
  });
  PPPSocket socket;
  // ConnectPort blocks the test thread, so Close has to come from another one. It waits for the
  // first logged byte, which proves that the dial is under way; Log takes the lock, so it may be
  // called while the script is running.
  std::thread closer([&socket, &modem] {
    test::WaitUntil([&] { return !modem.Log().empty(); });
    socket.Close();
  });
  EXPECT_FALSE(
      socket.ConnectPort(kDirectPPPAddress, kDirectPPPPort, modem.Path(), kDirectPPPFlags));
  closer.join();
  modem.Stop();
  // More than one query at the first rate is allowed; a byte at another rate is not.
  for (const auto& r : modem.Log()) ASSERT_EQ(r.baud, 115200u) << "a second rate was tried";
}

// The dial stop holds for a dial that has not begun, and ends one within the entry it is in.
TEST(Dial, TheDialStopEndsItWhenEverItIsMade) {
  struct Case {
    const char* name;
    bool before;  // made before the dial begins; otherwise once the first query arrived
  };
  for (const Case& c : {Case{"before", true}, Case{"during the first rate", false}}) {
    SCOPED_TRACE(c.name);
    ScriptedModem modem;
    modem.Run([](ScriptedModem& m) {
      while (!m.Done() && m.ReadQuiet(3000).size() > 0) {
      }
    });
    // Shared between the test and the socket, so the stop can be made before the socket knows of
    // it or while it is dialling.
    auto stop = std::make_shared<PPPDialStop>();
    if (c.before) stop->Stop();
    PPPSocket socket;
    socket.SetDialStop(stop);
    // Started in both cases, so that the join below needs no distinction; with an early stop it
    // returns at once.
    std::thread stopper([&] {
      if (c.before) return;
      test::WaitUntil([&] { return !modem.Log().empty(); });
      stop->Stop();
    });
    // Without the stop, 2400 and 1200 would follow, in both passes.
    EXPECT_FALSE(socket.ConnectPort(kDirectPPPAddress, kDirectPPPPort, modem.Path(),
                                    kDialRate9600 | kDialRate2400 | kDialRate1200));
    stopper.join();
    modem.Stop();
    ASSERT_TRUE(socket.Link());
    EXPECT_EQ(socket.Link()->LastError(),
              "This program only supports port settings from 1200,8N1 to 115200,8N1. Please use "
              "SOS mode.");
    EXPECT_FALSE(socket.Link()->SerialPort().IsOpen());
    if (c.before) {
      // A dial stopped beforehand may not even send the first query.
      EXPECT_TRUE(modem.Log().empty());
    } else {
      for (const auto& r : modem.Log()) ASSERT_EQ(r.baud, 9600u) << "a second rate was tried";
    }
  }
}

TEST(Dial, APortThatCannotBeOpenedFailsAtOnce) {
  ScriptedModem modem;
  // Holds the port for the whole test, which makes the modem's own path a port in use. The second
  // path does not exist. Both must give the same message, and both leave a link behind to ask for
  // it.
  auto held = platform::OpenSerialPort(modem.Path());
  ASSERT_TRUE(held.ok()) << held.message();
  for (const std::string& port : {modem.Path(), std::string("/nonexistent/ttyPPP")}) {
    PPPSocket socket;
    EXPECT_FALSE(socket.ConnectPort(kDirectPPPAddress, kDirectPPPPort, port, kDirectPPPFlags));
    ASSERT_TRUE(socket.Link());
    EXPECT_EQ(socket.Link()->LastError(),
              "Cannot open COM port. Please ensure no other program is accessing it.");
  }
}

TEST(Dial, NamesWithoutANumberTouchNoPort) {
  for (const char* name : {"COM32", "COM0", "ttyS0", ""}) {
    PPPSocket socket;
    EXPECT_FALSE(socket.ConnectPort(kDirectPPPAddress, kDirectPPPPort, name, kDirectPPPFlags));
    // Such names are turned down before a link is made, unlike ports that fail to open, so there
    // is no LastError to read.
    EXPECT_EQ(socket.Link(), nullptr) << name;
  }
}

// No rate at all, or only 14400 bit/s, which this system's serial ports cannot take: both passes
// end without a byte on the line, and Dial fails as when no rate brought the link up.
TEST(Dial, FlagsWithoutAUsableRateOpenNothing) {
  for (std::uint32_t flags : {kDialResetPassword, kDialRate14400}) {
    ScriptedModem modem;
    PPPSocket socket;
    // Takes the number that PPPPortNumber gives for the path, where the other tests pass the name.
    EXPECT_FALSE(socket.ConnectPortNumber(kDirectPPPAddress, kDirectPPPPort,
                                          PPPPortNumber(modem.Path()), flags));
    EXPECT_EQ(socket.Link()->LastError(),
              "This program only supports port settings from 1200,8N1 to 115200,8N1. Please use "
              "SOS mode.");
    EXPECT_FALSE(socket.Link()->SerialPort().IsOpen());
    // No script was started, so the test thread may read the modem's end itself.
    EXPECT_TRUE(modem.ReadQuiet(100).empty());
  }
}

TEST(PPPSocket, WithoutALinkNothingWorks) {
  PPPSocket socket;
  std::uint8_t buffer[8] = {};
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(socket.IsConnected());
  // With no link, sending and both ways of receiving give -1, and Close simply has nothing to do.
  EXPECT_EQ(socket.Send(buffer, 4), -1);
  EXPECT_EQ(socket.ReceiveWait(buffer, 8, 10), -1);
  EXPECT_EQ(socket.Receive(buffer, 8), -1);
  std::string address;
  std::uint16_t port = 0;
  EXPECT_FALSE(socket.GetLocalAddress(address, port));
  socket.Close();
}

}  // namespace
}  // namespace tovrel
