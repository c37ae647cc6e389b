/*
 * Checks the plain and the buffered UDP socket against real loopback traffic: binding over a port
 * range, reading peer hosts, filtering by sender, time-outs, closing and reports of unreachable
 * ports. A test usually binds the socket under test to port 0, learns the port through LocalPort
 * and sends to it from an Endpoint, whose bound address decides which sender the socket sees. Two
 * recording subclasses replace virtual methods where the calls made matter more than the traffic.
 * Tables of cases drive the same check over many inputs, and the two socket classes differ in what
 * a wait without data returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "net/BufferedUDPSocket.h"
#include "net/UDPSocket.h"
#include "platform/UdpSocket.h"

namespace tovrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A raw datagram endpoint bound to `ip` on a free port, to play the peer or an intruder.
struct Endpoint {
  std::unique_ptr<platform::UdpSocketHandle> handle;
  std::string ip;
  std::uint16_t port = 0;

  // Binding to port 0 takes a free port, which LocalAddress writes to `port`. The address matters
  // for the peer checks, since it becomes the source address of what is sent. If opening fails,
  // `handle` stays null and the failure is recorded.
  explicit Endpoint(const std::string& address = "127.0.0.1") {
    auto opened = platform::OpenUdpSocket();
    if (!opened.ok()) {
      ADD_FAILURE() << opened.message();
      return;
    }
    handle = std::move(opened.value());
    Status bound = handle->Bind(0, address);
    EXPECT_TRUE(bound.ok()) << bound.message();
    EXPECT_TRUE(handle->LocalAddress(ip, port).ok());
  }
  void SendTo(std::uint16_t to, const std::string& text) {
    ASSERT_EQ(handle->SendTo(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                             "127.0.0.1", to),
              static_cast<int>(text.size()));
  }
  void SendTo(std::uint16_t to, const Bytes& bytes) {
    ASSERT_EQ(handle->SendTo(bytes.data(), bytes.size(), "127.0.0.1", to),
              static_cast<int>(bytes.size()));
  }
};

// Needed after Bind(0), where the system and not the test picks the port.
std::uint16_t LocalPort(UDPSocket& s) {
  std::string address;
  std::uint16_t port = 0;
  EXPECT_TRUE(s.GetLocalAddress(address, port));
  return port;
}

// Zero and negative results become an empty string, so a time-out or a failure simply compares
// unequal to the expected text and no negative length reaches the string constructor.
std::string Text(const std::uint8_t* bytes, int n) {
  return n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n))
               : std::string();
}

// ---------------------------------------------------------------- UDPSocket

TEST(UDPSocketTest, ConnectWithoutPortRangeFailsButKeepsThePeer) {
  UDPSocket s;
  // A range of 0 to 0 counts as no range and fails, but the peer set by the call stays, and
  // IsConnected still says true. When a real range is fully taken, in the next test, IsConnected
  // says false instead.
  EXPECT_FALSE(s.Connect("127.0.0.1", 17336, 0, 0));
  EXPECT_EQ(s.PeerHost(), "127.0.0.1");
  EXPECT_EQ(s.PeerPort(), 17336);
  EXPECT_TRUE(s.IsConnected());
}

TEST(UDPSocketTest, ConnectWhoseWholeRangeIsTakenClosesTheSocket) {
  // Two neighbouring ports held by other sockets.
  std::unique_ptr<UDPSocket> first, second;
  std::uint16_t low = 0;
  // Each turn takes a free port and then tries for the one above it, which may be held by another
  // program, hence up to 50 attempts.
  for (int attempt = 0; attempt < 50 && !second; ++attempt) {
    first = std::make_unique<UDPSocket>();
    ASSERT_TRUE(first->Bind(0));
    low = LocalPort(*first);
    // Adding 1 to 65535 would wrap to 0, and binding to 0 succeeds on a random port instead of a
    // neighbouring one.
    if (low == 65535) continue;
    auto candidate = std::make_unique<UDPSocket>();
    // `second` is filled only after a successful bind, as the loop takes a non-null `second` to
    // mean that the pair is found.
    if (candidate->Bind(static_cast<std::uint16_t>(low + 1))) second = std::move(candidate);
  }
  ASSERT_TRUE(second) << "no two neighbouring free ports";
  const std::uint16_t high = static_cast<std::uint16_t>(low + 1);

  const std::string why =
      "no free local port in " + std::to_string(low) + "-" + std::to_string(high) + ": all in use";
  UDPSocket plain;
  EXPECT_FALSE(plain.Connect("127.0.0.1", 17336, low, high));
  EXPECT_FALSE(plain.IsOpen());
  EXPECT_FALSE(plain.IsConnected());
  EXPECT_EQ(plain.LastError(), why);

  BufferedUDPSocket buffered;
  EXPECT_FALSE(buffered.Connect("127.0.0.1", 17336, low, high));
  EXPECT_FALSE(buffered.IsOpen());
  // The receive thread ends in its own time after the failed connect, so the test waits for it and
  // does not check at once.
  EXPECT_TRUE(test::WaitUntil([&] { return !buffered.IsRunning(); }));
  EXPECT_EQ(buffered.LastError(), why);

  // A later success leaves nothing to explain.
  EXPECT_TRUE(buffered.Connect("127.0.0.1", 17336, 0, 65535));
  EXPECT_EQ(buffered.LastError(), "");
}

// Records the ports BindRange tries; binds succeed only at `free`.
class BindRecorder : public UDPSocket {
 public:
  explicit BindRecorder(int free) : free_(free) {}
  bool Bind(std::uint16_t port) override {
    tried.push_back(port);
    // With `free` at -1 every bind fails, because a 16-bit port is never negative.
    return port == free_;
  }
  std::vector<int> tried;

 private:
  int free_;
};

TEST(UDPSocketTest, LastErrorSaysWhyTheSocketCouldNotBeMade) {
  UDPSocket s;
  // Names under .invalid are reserved and never resolve, so the lookup fails on a machine with or
  // without a network.
  EXPECT_FALSE(s.SetPeer("no-such-host.invalid", 17336));
  EXPECT_EQ(s.LastError(), "cannot find the host 'no-such-host.invalid'");
  EXPECT_FALSE(s.BindRange(5, 4));
  EXPECT_EQ(s.LastError(), "the local port range 5-4 is empty");
  EXPECT_FALSE(s.Connect("127.0.0.1", 17336, 0, 0));
  EXPECT_EQ(s.LastError(), "no local port range given");
  // The replaced Bind fails without the port being in use, so the message says only that none
  // could be bound; the test with two ports really held expects "all in use".
  BindRecorder none(-1);
  EXPECT_FALSE(none.BindRange(10, 12));
  EXPECT_EQ(none.LastError(), "no local port in 10-12 could be bound");
}

// The ports are ints so that `free` can be -1, and so that `tried` compares directly with the
// recorder's list.
struct BindRangeCase {
  int low, high, free;
  std::vector<int> tried;
  bool result;
};

class BindRangeTest : public ::testing::TestWithParam<BindRangeCase> {};

TEST_P(BindRangeTest, TriesEachPortThroughTheVirtualBind) {
  // The order and the number of the attempts are checked as well as the result, so a range that
  // tries a port twice or goes on after a success fails here.
  const BindRangeCase& c = GetParam();
  BindRecorder s(c.free);
  EXPECT_EQ(s.BindRange(static_cast<std::uint16_t>(c.low), static_cast<std::uint16_t>(c.high)),
            c.result);
  EXPECT_EQ(s.tried, c.tried);
}

// In 10-12 with 11 free, the attempts are 10 and 11, and 12 is left alone. The reversed range 5-4
// tries nothing although 5 would bind. The row ending at 65535 guards the end of the loop: a
// 16-bit counter compared with the upper limit would wrap to 0 and never pass it.
INSTANTIATE_TEST_SUITE_P(Ranges, BindRangeTest,
                         ::testing::Values(BindRangeCase{5, 4, 5, {}, false},
                                           BindRangeCase{7, 7, 7, {7}, true},
                                           BindRangeCase{10, 12, 11, {10, 11}, true},
                                           BindRangeCase{10, 12, -1, {10, 11, 12}, false},
                                           BindRangeCase{65534, 65535, -1, {65534, 65535}, false}));

struct PeerCase {
  const char* host;
  bool ok;
  const char* normalised;
  bool subnetMatch;
};

class SetPeerTest : public ::testing::TestWithParam<PeerCase> {};

// No row binds the socket, so IsConnected here depends on the peer alone. A host that cannot be
// found leaves the peer host empty.
TEST_P(SetPeerTest, NormalisesTheHostAndSetsTheSubnetMatch) {
  const PeerCase& c = GetParam();
  UDPSocket s;
  EXPECT_EQ(s.SetPeer(c.host, 17336), c.ok);
  EXPECT_EQ(s.PeerHost(), c.normalised);
  EXPECT_EQ(s.SubnetMatch(), c.subnetMatch);
  EXPECT_EQ(s.IsConnected(), c.ok);
}

// Numbers are read as decimal even with a leading zero, so 010 is 10 and not octal 8, and keep
// only their low eight bits, so 300 becomes 300 - 256 = 44. Blanks before the address and text
// after it are dropped. The rows that expect a subnet match are those whose normalised address
// ends in .0.1.
INSTANTIATE_TEST_SUITE_P(Hosts, SetPeerTest,
                         ::testing::Values(PeerCase{"192.168.0.1", true, "192.168.0.1", true},
                                           PeerCase{"192.168.1.1", true, "192.168.1.1", false},
                                           PeerCase{"010.1.2.3", true, "10.1.2.3", false},
                                           PeerCase{"  10.0.0.1 trailing", true, "10.0.0.1", true},
                                           PeerCase{"300.1.0.1", true, "44.1.0.1", true},
                                           PeerCase{"localhost", true, "127.0.0.1", true},
                                           PeerCase{"no-such-host.invalid", false, "", false}));

// The failures have different values: -1 for a closed socket or a missing peer, 0 for a host that
// cannot be found. A caller that tests only for negative results would miss the second.
TEST(UDPSocketTest, SendNeedsAPeerAndAResolvableHost) {
  UDPSocket s;
  const std::uint8_t byte = 1;
  EXPECT_EQ(s.SendTo(&byte, 1, "127.0.0.1", 9), -1);  // closed
  ASSERT_TRUE(s.Bind(0));
  EXPECT_EQ(s.Send(&byte, 1), -1);  // no peer
  EXPECT_EQ(s.SendTo(&byte, 1, "no-such-host.invalid", 9), 0);
  Endpoint peer;
  EXPECT_EQ(s.SendTo(&byte, 1, "localhost", peer.port), 1);
}

TEST(UDPSocketTest, SendToReadsTheHostAsSetPeerDoes) {
  Endpoint peer;
  UDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  std::uint8_t buffer[16];
  std::string address;
  std::uint16_t port = 0;
  for (const char* host : {"0127.0.0.1", "127.000.000.001", " 127.0.0.1", "383.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::uint8_t byte = 5;
    EXPECT_EQ(s.SendTo(&byte, 1, host, peer.port), 1);
    // The send result alone would not show where the datagram went; its arrival at the endpoint
    // does.
    EXPECT_EQ(peer.handle->ReceiveFromWithin(buffer, sizeof buffer, address, port, 5000), 1);
  }
}

TEST(UDPSocketTest, BroadcastNeedsEnableBroadcast) {
  // The loopback network's own broadcast address exists on every machine; the limited
  // broadcast address may have no route without a network, so only its refusal is checked.
  UDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  const std::uint8_t byte = 1;
  // Both refusals have to be checked before EnableBroadcast, since the setting stays on the
  // socket.
  EXPECT_EQ(s.SendTo(&byte, 1, "255.255.255.255", 17339), -1);
  EXPECT_EQ(s.SendTo(&byte, 1, "127.255.255.255", 17339), -1);
  // Zero means success here, unlike the methods of this class that return true.
  EXPECT_EQ(s.EnableBroadcast(), 0);
  EXPECT_EQ(s.SendTo(&byte, 1, "127.255.255.255", 17339), 1);
}

// A plain socket tells a quiet wait, 0, from a closed socket, -1. The buffered socket gives -1 for
// both, so code that handles either class must not rely on the difference.
TEST(UDPSocketTest, OwnReceiveWaitReturnsZeroOnTimeOutAndMinusOneWhenClosed) {
  UDPSocket s;
  std::uint8_t buffer[16];
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 10), -1);
  ASSERT_TRUE(s.SetPeer("127.0.0.1", 9));
  ASSERT_TRUE(s.Bind(0));
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 20), 0);
  s.Close();
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 10), -1);
  EXPECT_EQ(s.PeerHost(), "127.0.0.1");  // Close keeps the peer
}

TEST(UDPSocketTest, DatagramLongerThanTheBufferIsDroppedWhole) {
  UDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  Endpoint sender;
  // Forty bytes do not fit the buffer of 16, so the read gives -1 and not the first 16 bytes. The
  // next read returns the 4 bytes of "fits", which shows that no remainder of the long datagram
  // was kept.
  sender.SendTo(LocalPort(s), std::string(40, 'x'));
  std::uint8_t buffer[16];
  std::string address;
  std::uint16_t port = 0;
  EXPECT_EQ(s.ReceiveFromWait(buffer, sizeof buffer, address, port, 5000), -1);
  sender.SendTo(LocalPort(s), "fits");
  EXPECT_EQ(s.ReceiveFromWait(buffer, sizeof buffer, address, port, 5000), 4);
  EXPECT_EQ(port, sender.port);
}

// ---------------------------------------------------------------- peer check

struct CheckCase {
  const char* name;
  const char* peer;        // the socket's peer host
  const char* senderIp;    // where the datagram comes from
  bool peerPortIsSenders;  // the peer port is the sender's own port
  bool passes;
};

class PeerCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PeerCheckTest, UDPSocketCountsOnlyThePeer) {
  const CheckCase& c = GetParam();
  Endpoint sender(c.senderIp);
  UDPSocket s;
  // Flipping the lowest bit gives a port that always differs from the sender's, such as 40001 for
  // 40000 and 40000 for 40001, with no overflow at 65535.
  ASSERT_TRUE(s.SetPeer(
      c.peer, c.peerPortIsSenders ? sender.port : static_cast<std::uint16_t>(sender.port ^ 1)));
  ASSERT_TRUE(s.Bind(0));
  sender.SendTo(LocalPort(s), "hello");
  std::uint8_t buffer[16];
  // A stranger's datagram gives 0 on the plain socket, the same value as a time-out, so the caller
  // cannot tell the two apart.
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 5000), c.passes ? 5 : 0);
}

TEST_P(PeerCheckTest, BufferedSocketDropsDatagramsFromOthers) {
  const CheckCase& c = GetParam();
  Endpoint sender(c.senderIp);
  BufferedUDPSocket s;
  ASSERT_TRUE(s.SetPeer(
      c.peer, c.peerPortIsSenders ? sender.port : static_cast<std::uint16_t>(sender.port ^ 1)));
  ASSERT_TRUE(s.Bind(0));
  sender.SendTo(LocalPort(s), "hello");
  std::uint8_t buffer[16];
  // The rows that must not pass wait out their full time, hence 300 ms for them; the long limit is
  // only an upper bound for rows where data arrives.
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, c.passes ? 5000 : 300), c.passes ? 5 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PeerCheckTest,
    ::testing::Values(
        CheckCase{"ExactPeer", "127.0.0.2", "127.0.0.2", true, true},
        CheckCase{"PeerAddressOtherPort", "127.0.0.2", "127.0.0.2", false, false},
        CheckCase{"OtherAddressSamePort", "127.0.0.2", "127.0.0.3", true, false},
        CheckCase{"SubnetOtherAddressPeerPort", "127.0.0.1", "127.0.5.9", true, true},
        CheckCase{"SubnetOtherAddressOtherPort", "127.0.0.1", "127.0.5.9", false, false},
        CheckCase{"SubnetPeerAddressOtherPort", "127.0.0.1", "127.0.0.1", false, false},
        CheckCase{"SubnetOtherSecondNumber", "127.0.0.1", "127.1.0.1", true, false},
        CheckCase{"LinkPeerTakesEveryAddress", "10.0.0.1", "127.0.0.3", true, true},
        CheckCase{"LinkPeerOtherPort", "10.0.0.1", "127.0.0.3", false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The peer check has to happen before a datagram enters the queue. If it were made on reading,
// forged datagrams could fill the queue and push out the genuine one.
TEST(BufferedUDPSocketTest, OthersDatagramsAreDroppedOnArrival) {
  Endpoint modem("127.0.0.2");
  Endpoint intruder("127.0.0.3");
  BufferedUDPSocket s;
  ASSERT_TRUE(s.SetPeer(modem.ip, modem.port));
  ASSERT_TRUE(s.Bind(0));
  const std::uint16_t port = LocalPort(s);
  // More than the queue holds, so that a backlog of them would stand before the modem.
  for (std::size_t i = 0; i < 3 * BufferedUDPSocket::kMaxQueued; ++i) {
    intruder.SendTo(port, "forged");
  }
  std::uint8_t buffer[16];
  std::string address;
  std::uint16_t from = 0;
  // The network may drop what a full buffer cannot take: the modem says it again.
  ASSERT_TRUE(test::WaitUntil([&] {
    // Every turn sends another copy, so several may be queued by the time one is read; the loop
    // below therefore accepts any number of "genuine" until a read gives a negative result.
    modem.SendTo(port, "genuine");
    return Text(buffer, s.ReceiveWait(buffer, sizeof buffer, 100)) == "genuine";
  }));
  // Nothing of the intruder waits in the queue, not even for reads open to every source.
  for (;;) {
    int n = s.ReceiveFromWait(buffer, sizeof buffer, address, from, 200);
    if (n < 0) break;
    EXPECT_EQ(Text(buffer, n), "genuine");
    EXPECT_EQ(from, modem.port);
  }
}

TEST(BufferedUDPSocketTest, WithoutAPeerEverySourceIsDelivered) {
  Endpoint sender("127.0.0.3");
  BufferedUDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  sender.SendTo(LocalPort(s), "open");
  std::uint8_t buffer[16];
  EXPECT_EQ(Text(buffer, s.ReceiveWait(buffer, sizeof buffer, 5000)), "open");
}

// ---------------------------------------------------------------- BufferedUDPSocket

TEST(BufferedUDPSocketTest, DeliversInArrivalOrderAndCutsShortReads) {
  BufferedUDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  Endpoint sender;
  const std::uint16_t port = LocalPort(s);
  for (int i = 0; i < 5; ++i) sender.SendTo(port, "datagram-" + std::to_string(i));
  sender.SendTo(port, "0123456789");
  sender.SendTo(port, "after");

  std::uint8_t buffer[32];
  std::string address;
  std::uint16_t from = 0;
  for (int i = 0; i < 5; ++i) {
    int n = s.ReceiveFromWait(buffer, sizeof buffer, address, from, 5000);
    EXPECT_EQ(Text(buffer, n), "datagram-" + std::to_string(i));
    EXPECT_EQ(from, sender.port);
  }
  // A read of 4 bytes takes the whole datagram off the queue: "0123" is returned, "456789" is lost
  // and the next read starts at "after". The plain socket instead drops a datagram that is too
  // long and returns -1.
  EXPECT_EQ(Text(buffer, s.ReceiveFromWait(buffer, 4, address, from, 5000)), "0123");
  EXPECT_EQ(Text(buffer, s.ReceiveFromWait(buffer, sizeof buffer, address, from, 5000)), "after");
}

TEST(BufferedUDPSocketTest, NothingQueuedGivesMinusOne) {
  BufferedUDPSocket s;
  std::uint8_t buffer[8];
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 10), -1);  // closed
  ASSERT_TRUE(s.Bind(0));
  // An open socket with nothing queued gives the same -1 as the closed one above, where a plain
  // UDPSocket would give 0.
  EXPECT_EQ(s.ReceiveWait(buffer, sizeof buffer, 20), -1);
  std::string address;
  std::uint16_t port = 0;
  EXPECT_EQ(s.ReceiveFromWait(buffer, sizeof buffer, address, port, 20), -1);
}

TEST(BufferedUDPSocketTest, MicrosecondWaitTakesTheDatagramOrWaitsItsWholeTime) {
  BufferedUDPSocket s;
  std::uint8_t buffer[16];
  EXPECT_EQ(s.ReceiveWaitMicros(buffer, sizeof buffer, 1000), -1);  // closed
  ASSERT_TRUE(s.Bind(0));
  // A wait that ended early would send a paced block too soon.
  const auto start = std::chrono::steady_clock::now();
  // 2500 microseconds is not a whole number of milliseconds, so a wait cut down to 2 ms would fail
  // the check on the next line.
  EXPECT_EQ(s.ReceiveWaitMicros(buffer, sizeof buffer, 2500), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2500));
  Endpoint sender;
  sender.SendTo(LocalPort(s), "paced");
  EXPECT_EQ(Text(buffer, s.ReceiveWaitMicros(buffer, sizeof buffer, 5'000'000)), "paced");
}

// A peer whose port closes: its host answers the next datagram with "port unreachable", which
// ends the wait of a socket that asked for such reports; one that did not ask waits on.
struct UnreachableCase {
  const char* name;
  bool buffered;
  bool reports;
};

class UnreachableTest : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableTest, ThePeersHostReportingItsPortUnreachableEndsTheWait) {
  const UnreachableCase& c = GetParam();
  std::unique_ptr<UDPSocket> s =
      c.buffered ? std::make_unique<BufferedUDPSocket>() : std::make_unique<UDPSocket>();
  auto peer = std::make_unique<Endpoint>();
  const std::uint16_t peerPort = peer->port;
  // The peer's port is read while the endpoint still holds it, and the endpoint must be gone
  // before the send, or the datagram would be received and no report would come.
  ASSERT_TRUE(s->SetPeer("127.0.0.1", peerPort));
  ASSERT_TRUE(s->Bind(0));
  if (c.reports && !s->EnableUnreachableReports())
    GTEST_SKIP() << "this platform does not report unreachable ports";
  peer.reset();  // nothing listens at the peer's port any more

  const std::string text = "anyone?";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  ASSERT_EQ(s->Send(bytes, static_cast<int>(text.size())), static_cast<int>(text.size()));
  std::uint8_t buffer[16];
  // Without reports the wait has to run out, so it is kept short; with them the report should end
  // it long before 5 seconds.
  const int n = s->ReceiveWait(buffer, sizeof buffer, c.reports ? 5000 : 300);
  if (!c.reports) {
    // Either value for "nothing received" will do, but not the one that stands for an unreachable
    // peer.
    EXPECT_LE(n, 0);
    EXPECT_NE(n, kPeerUnreachable);
    return;
  }
  EXPECT_EQ(n, kPeerUnreachable);
  // The report was about the datagram before: the next send goes out, and a peer that listens
  // again is heard.
  auto rebound = platform::OpenUdpSocket();
  ASSERT_TRUE(rebound.ok()) << rebound.message();
  platform::UdpSocketHandle& again = *rebound.value();
  // The same port has to be taken again, because the socket's peer is unchanged and its peer check
  // drops an answer from another port.
  ASSERT_TRUE(again.Bind(peerPort, "127.0.0.1").ok());
  ASSERT_EQ(s->Send(bytes, static_cast<int>(text.size())), static_cast<int>(text.size()));
  std::string from;
  std::uint16_t fromPort = 0;
  std::uint8_t got[16];
  EXPECT_EQ(Text(got, again.ReceiveFromWithin(got, sizeof got, from, fromPort, 5000)), text);
  const std::string answer = "here";
  ASSERT_EQ(again.SendTo(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(),
                         "127.0.0.1", LocalPort(*s)),
            static_cast<int>(answer.size()));
  EXPECT_EQ(Text(buffer, s->ReceiveWait(buffer, sizeof buffer, 5000)), answer);
}

// The third row shows that the report is off unless asked for: the same buffered socket, without
// the enabling call, must not return kPeerUnreachable.
INSTANTIATE_TEST_SUITE_P(Sockets, UnreachableTest,
                         ::testing::Values(UnreachableCase{"UDPSocket", false, true},
                                           UnreachableCase{"BufferedUDPSocket", true, true},
                                           UnreachableCase{"BufferedWithoutReports", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Records the waits asked of it; nothing ever arrives.
class WaitRecorder : public SocketBase {
 public:
  void Close() override {}
  int Send(const std::uint8_t*, int length) override { return length; }
  int ReceiveWait(std::uint8_t*, int, std::uint32_t ms) override {
    waits.push_back(ms);
    return -1;
  }
  int Receive(std::uint8_t*, int) override { return -1; }
  bool GetLocalAddress(std::string&, std::uint16_t&) override { return false; }
  bool IsOpen() const override { return true; }
  bool IsConnected() const override { return true; }
  std::vector<std::uint32_t> waits;
};

TEST(SocketBaseTest, MicrosecondWaitOfAMillisecondSocketCoversTheWholeTime) {
  struct Case {
    std::uint64_t us;
    std::uint32_t ms;
  };
  // Times are rounded up to whole milliseconds, so 1 and 999 become 1, 1001 becomes 2 and 19950
  // becomes 20. Rounding down would end a wait early, while 0 must stay 0 and not turn into a
  // wait.
  const Case cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {19'950, 20}};
  for (const Case& c : cases) {
    WaitRecorder socket;
    std::uint8_t buffer[4];
    EXPECT_EQ(socket.ReceiveWaitMicros(buffer, sizeof buffer, c.us), -1);
    // Comparing with a list of one element also checks that the time is asked for in a single
    // wait.
    EXPECT_EQ(socket.waits, std::vector<std::uint32_t>{c.ms}) << c.us << " us";
  }
}

TEST(BufferedUDPSocketTest, DatagramsAboveTheCapacityAreNeverDelivered) {
  BufferedUDPSocket s;
  ASSERT_TRUE(s.Bind(0));
  EXPECT_EQ(s.Capacity(), 256);
  Endpoint sender;
  const std::uint16_t port = LocalPort(s);
  // The limit is inclusive: 300 bytes exceed the capacity of 256 and are dropped, and exactly 256
  // are delivered. The different fill bytes tell which of the two arrived.
  sender.SendTo(port, Bytes(300, 0xAB));
  sender.SendTo(port, Bytes(256, 0xCD));

  std::vector<std::uint8_t> buffer(2048);
  std::string address;
  std::uint16_t from = 0;
  EXPECT_EQ(s.ReceiveFromWait(buffer.data(), 2048, address, from, 5000), 256);
  EXPECT_EQ(buffer[0], 0xCD);

  // A raised capacity applies to the next arrival, even though the receive thread was already
  // waiting when it changed.
  s.SetCapacity(1058);
  sender.SendTo(port, Bytes(300, 0xAB));
  EXPECT_EQ(s.ReceiveFromWait(buffer.data(), 2048, address, from, 5000), 300);
}

TEST(BufferedUDPSocketTest, CloseEndsTheThreadAndReconnectStartsANewOne) {
  Endpoint peer;
  BufferedUDPSocket s;
  EXPECT_FALSE(s.IsRunning());
  // Setting a peer is enough to start the receive thread; no Bind is needed first.
  ASSERT_TRUE(s.SetPeer("127.0.0.1", peer.port));
  EXPECT_TRUE(s.IsRunning());

  s.Close();
  EXPECT_TRUE(test::WaitUntil([&] { return !s.IsRunning(); }));
  EXPECT_FALSE(s.IsOpen());
  const std::uint8_t byte = 7;
  EXPECT_EQ(s.Send(&byte, 1), -1);

  // Close does not end the object's use: setting the peer again starts the thread anew, and the
  // following Bind gives a port to send to.
  ASSERT_TRUE(s.SetPeer("127.0.0.1", peer.port));
  ASSERT_TRUE(s.Bind(0));
  EXPECT_TRUE(s.IsRunning());
  peer.SendTo(LocalPort(s), "again");
  std::uint8_t buffer[8];
  EXPECT_EQ(Text(buffer, s.ReceiveWait(buffer, sizeof buffer, 5000)), "again");
}

TEST(BufferedUDPSocketTest, ClosedSocketFailsReadsAtOnce) {
  // Each read would wait a minute if the closed socket were waited on.
  constexpr std::uint32_t kLongWait = 60000;
  auto returnsSoon = [](std::future<int>& read) {
    // Ten seconds is generous for a slow machine yet far below the minute of the read, so a read
    // that really waits cannot pass.
    return read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  std::uint8_t buffer[16];
  {
    BufferedUDPSocket never;
    // The future is declared after the socket and so is destroyed first. Its destructor waits for
    // the read to end, which keeps socket and buffer alive for the reader even when an ASSERT
    // leaves the test early.
    auto read = std::async(std::launch::async,
                           [&] { return never.ReceiveWait(buffer, sizeof buffer, kLongWait); });
    ASSERT_TRUE(returnsSoon(read));
    EXPECT_EQ(read.get(), -1);
  }
  {
    Endpoint sender;
    BufferedUDPSocket s;
    ASSERT_TRUE(s.Bind(0));
    sender.SendTo(LocalPort(s), "queued");
    ASSERT_EQ(Text(buffer, s.ReceiveWait(buffer, sizeof buffer, 5000)), "queued");
    // This second datagram is left unread, in the queue or on its way, when the socket closes. The
    // read after Close must still give -1 and not hand it out.
    sender.SendTo(LocalPort(s), "queued");
    s.Close();
    auto read = std::async(std::launch::async,
                           [&] { return s.ReceiveWait(buffer, sizeof buffer, kLongWait); });
    ASSERT_TRUE(returnsSoon(read));
    EXPECT_EQ(read.get(), -1);
  }
  {
    BufferedUDPSocket s;
    ASSERT_TRUE(s.Bind(0));
    std::atomic<bool> waiting{false};
    auto read = std::async(std::launch::async, [&] {
      waiting.store(true);
      return s.ReceiveWait(buffer, sizeof buffer, kLongWait);
    });
    ASSERT_TRUE(test::WaitUntil([&] { return waiting.load(); }));
    s.Close();  // wakes the reader, whether it already waits or is about to
    ASSERT_TRUE(returnsSoon(read));
    EXPECT_EQ(read.get(), -1);
  }
}

TEST(BufferedUDPSocketTest, DestroyedWithDatagramsStillQueued) {
  Endpoint sender;
  auto s = std::make_unique<BufferedUDPSocket>();
  ASSERT_TRUE(s->Bind(0));
  const std::uint16_t port = LocalPort(*s);
  sender.SendTo(port, "first");
  sender.SendTo(port, "second");
  sender.SendTo(port, "third");
  std::uint8_t buffer[8];
  std::string address;
  std::uint16_t from = 0;
  // Once the first is taken the thread is receiving; the others stay queued or in flight.
  ASSERT_EQ(Text(buffer, s->ReceiveFromWait(buffer, sizeof buffer, address, from, 5000)), "first");
  // Passes if the destructor ends the thread and returns with data still pending; there is no
  // explicit Close before it.
  s.reset();
}

}  // namespace
}  // namespace tovrel
