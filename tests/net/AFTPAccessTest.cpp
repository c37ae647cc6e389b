// The transfer client against a scripted server on loopback: the request's bytes, Discover's
// answers (none, errors, several modems, repeats, several blocks, gaps, options, wrapped
// packets), cancelling, and the other operations' errors and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "TransferPeer.h"
#include "net/AFTPAccess.h"
#include "net/BufferedUDPSocket.h"
#include "net/MD5.h"
#include "net/PasswordKey.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::Datagram;
using test::TransferPeer;
using Clock = std::chrono::steady_clock;

// Builds a client that owns a UDP socket aimed at ip:port, with three retries and the given
// time-out in milliseconds. The peer is set before the socket is moved into the client. The check
// is EXPECT because a fatal assertion cannot be used in a function that returns a value.
std::unique_ptr<AFTPAccess> ClientOf(const std::string& ip, std::uint16_t port,
                                     unsigned timeoutMs) {
  auto socket = std::make_unique<BufferedUDPSocket>();
  EXPECT_TRUE(socket->SetPeer(ip, port));
  auto client = std::make_unique<AFTPAccess>();
  client->SetSocket(std::move(socket));
  client->SetRetries(3, timeoutMs);
  return client;
}

// What one Discover call left behind. Results are compared by pointer throughout these tests, so
// each error must be a shared instance and not a fresh object.
struct Discovered {
  const DownloaderError* result = nullptr;
  std::string document;
  long long ms = 0;
};

// Runs Discover on a second thread so that the test thread can play the modem. The client is
// captured by reference and must outlive the call. The tests declare the client before the future,
// and a future from std::async waits in its destructor, so even a failed ASSERT lets Discover
// finish before the client is destroyed.
std::future<Discovered> DiscoverAsync(AFTPAccess& client) {
  return std::async(std::launch::async, [&client] {
    Discovered d;
    auto start = Clock::now();
    d.result = client.Discover(d.document);
    d.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d;
  });
}

// The bytes of a literal, its zeros included.
template <std::size_t N>
std::string Raw(const char (&text)[N]) {
  // The explicit length keeps zeros inside the text, where a plain conversion would stop at the
  // first one. N - 1 drops the terminator that the compiler adds.
  return std::string(text, N - 1);
}

std::string Element(const std::string& address, const std::string& content) {
  return "<discovery address=\"" + address + "\">" + content + "</discovery>";
}

// The texts of a request after its opcode: name, mode, then option names and values.
std::vector<std::string> Texts(const Bytes& request) {
  // Starts at 2 to pass over the two opcode bytes. A text is taken only when its closing zero is
  // reached, and a value that itself held a zero byte would split in two and shift the pairs after
  // it.
  std::vector<std::string> texts;
  std::string current;
  for (std::size_t i = 2; i < request.size(); ++i) {
    if (request[i] == 0) {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(request[i]));
    }
  }
  return texts;
}

std::string OptionValue(const Bytes& request, const std::string& name) {
  auto texts = Texts(request);
  // Texts 0 and 1 are the file name and the mode, so option names sit at even indexes from 2 with
  // their values one further on. The marker returned at the end tells a missing option from one
  // with an empty value.
  for (std::size_t i = 2; i + 1 < texts.size(); i += 2) {
    if (texts[i] == name) return texts[i + 1];
  }
  return "<absent>";
}

// Reads two digits at a time and ignores an odd last digit. std::stoul throws when a pair does not
// start with a number.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Computes independently the digest that the client should send: MD5 over user, nonce, password,
// tag, cnonce and the MD5 of the covered bytes, joined without separators. The inner digest and
// the cnonce go in as raw bytes, not as hex text, so callers decode a hex cnonce first.
MD5Digest ExpectedDigest(const std::string& user, const std::string& nonce,
                         const std::string& password, const Bytes& tag, const Bytes& cnonce,
                         const Bytes& covered) {
  MD5 inner;
  inner.Update(covered.data(), covered.size());
  MD5Digest coveredDigest = inner.Final();
  MD5 md5;
  md5.Update(user);
  md5.Update(nonce);
  md5.Update(password);
  md5.Update(tag.data(), tag.size());
  md5.Update(cnonce.data(), cnonce.size());
  md5.Update(coveredDigest.data(), coveredDigest.size());
  return md5.Final();
}

const char kModemA[] = "<modem><inf id=\"11\">Pump</inf><sts id=\"7\">Ready</sts></modem>";
const char kModemB[] = "<modem><inf id=\"11\">Well</inf></modem>";

// ---------------------------------------------------------------- the request

struct RequestCase {
  // A block size of 512 and a modifiedSince of 0 are the values for which the request carries no
  // option. The expected bytes are a std::string because they contain zeros.
  const char* name;
  std::uint16_t blockSize;
  int modifiedSince;
  std::string bytes;
};

class DiscoverRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DiscoverRequest, HasExactlyTheOptionsThatAreSet) {
  const RequestCase& c = GetParam();
  TransferPeer modem;
  auto client = ClientOf(modem.ip(), modem.port(), 300);
  client->SetBlockSize(c.blockSize);
  client->SetModifiedSince(c.modifiedSince);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bytes, test::Text(c.bytes));
  // The modem never answers, so this waits out the 300 ms, and silence still counts as success for
  // Discover.
  EXPECT_EQ(run.get().result, DownloadOk());
}

// The literals are split between a zero and a digit because an octal escape takes up to three
// digits: written together, \0 and 1024 would be read as the single character \010 followed by 24.
INSTANTIATE_TEST_SUITE_P(
    Options, DiscoverRequest,
    ::testing::Values(RequestCase{"Default", 512, 0, Raw("\0\1discover\0octet\0")},
                      RequestCase{"BlockSize1024", 1024, 0,
                                  Raw("\0\1discover\0octet\0blksize\0"
                                      "1024\0")},
                      RequestCase{"ModifiedSince", 512, 1700000000,
                                  Raw("\0\1discover\0octet\0modified-since\0"
                                      "1700000000\0")}),
    [](const ::testing::TestParamInfo<RequestCase>& p) { return std::string(p.param.name); });

TEST(AFTPAccessTest, APasswordAddsTheKeyAndADigestOverTheRequest) {
  TransferPeer modem;
  auto client = ClientOf(modem.ip(), modem.port(), 300);
  client->SetUsername("admin");
  client->SetPassword("secret");
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  const Bytes& r = request->bytes;
  // The 17 bytes are 2 + 8 + 1 + 5 + 1. The digest covers these alone, so the options behind them,
  // the response itself among them, stay outside it.
  const std::size_t covered = 17;  // opcode, "discover", 0, "octet", 0
  const std::uint16_t key = PasswordKey("secret");
  Bytes keyOption = test::Text(Raw("password\0"));
  // The key travels as two raw bytes, high byte first, and not as digits, which is why the option
  // is compared as bytes and not through OptionValue.
  keyOption.push_back(static_cast<std::uint8_t>(key >> 8));
  keyOption.push_back(static_cast<std::uint8_t>(key & 0xFF));
  keyOption.push_back(0);
  ASSERT_GE(r.size(), covered + keyOption.size());
  EXPECT_EQ(Bytes(r.begin() + covered, r.begin() + covered + keyOption.size()), keyOption);
  EXPECT_EQ(OptionValue(r, "auth"), "MD5");
  EXPECT_EQ(OptionValue(r, "username"), "admin");
  // The cnonce is sent as 32 hex digits, but its 16 decoded bytes are what enters the digest.
  std::string cnonce = OptionValue(r, "cnonce");
  ASSERT_EQ(cnonce.size(), 32u);
  EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  MD5Digest expected = ExpectedDigest("admin", "", "secret", Bytes(16, 0), FromHex(cnonce),
                                      Bytes(r.begin(), r.begin() + covered));
  EXPECT_EQ(OptionValue(r, "response"), MD5::Hex(expected));
  run.get();
}

// ---------------------------------------------------------------- Discover's answers

TEST(AFTPAccessTest, NobodyAnswersGivesTheEmptyRootAfterTheTimeOut) {
  TransferPeer silent;
  auto client = ClientOf(silent.ip(), silent.port(), 400);
  Discovered d = DiscoverAsync(*client).get();
  EXPECT_EQ(d.result, DownloadOk());
  EXPECT_EQ(d.document, "<discoveryList/>");
  EXPECT_GE(d.ms, 398);  // the time-out, less what two millisecond clocks may cut
}

TEST(AFTPAccessTest, AnErrorAnswerIsListedWithItsCode) {
  TransferPeer modem;
  auto client = ClientOf(modem.ip(), modem.port(), 400);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  modem.Reply(*request, test::Error(1, "File not found"));
  Discovered d = run.get();
  EXPECT_EQ(d.result, DownloadOk());
  // An error answer still proves that a modem is there, so it is listed by address and code,
  // without the message text, and Discover itself succeeds.
  EXPECT_EQ(d.document,
            "<discoveryList><discovery address=\"127.0.0.1\" error=\"1\"/></discoveryList>");
}

// Collects what the client reports while it runs. Only calls with a count of 0 are kept, and the
// views are copied into strings so that they do not depend on the caller's buffers. The test reads
// the lists after run.get(), when the other thread is done.
class Observer : public DownloadUpdater {
 public:
  void OnData(std::string_view text, std::uint32_t count, bool) override {
    if (count == 0) elements.emplace_back(text);
  }
  void OnFinished(std::string_view name) override { finished.emplace_back(name); }
  std::vector<std::string> elements, finished;
};

TEST(AFTPAccessTest, TwoModemsAreBothListedWithTheirOwnAnswers) {
  // The two peers need different addresses because the list names modems by address without a
  // port. The client's socket is aimed at the first peer only, so the second answer shows that
  // Discover accepts packets from other senders. The first peer replies first, which fixes the
  // expected order.
  TransferPeer a("127.0.0.2"), b("127.0.0.3");
  auto client = ClientOf(a.ip(), a.port(), 800);
  Observer observer;
  client->SetObserver(&observer);
  auto run = DiscoverAsync(*client);
  auto request = a.Receive();
  ASSERT_TRUE(request);
  a.Reply(*request, test::Data(1, kModemA));
  b.Reply(*request, test::Data(1, kModemB));
  // Each is acknowledged at the address and port its block came from.
  auto ackA = a.Receive(), ackB = b.Receive();
  ASSERT_TRUE(ackA && ackB);
  EXPECT_EQ(ackA->bytes, test::Ack(1));
  EXPECT_EQ(ackB->bytes, test::Ack(1));
  Discovered d = run.get();
  std::string first = Element("127.0.0.2", kModemA), second = Element("127.0.0.3", kModemB);
  EXPECT_EQ(d.document, "<discoveryList>" + first + second + "</discoveryList>");
  EXPECT_EQ(observer.elements, (std::vector<std::string>{first, second}));
  EXPECT_EQ(observer.finished, (std::vector<std::string>{"discover"}));
}

TEST(AFTPAccessTest, ABlockSentThreeTimesIsListedOnceAndAcknowledgedEachTime) {
  TransferPeer modem("127.0.0.2");
  auto client = ClientOf(modem.ip(), modem.port(), 800);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  // A sender repeats a block when its acknowledgement got lost, so each copy has to be
  // acknowledged again, while its content is taken once.
  for (int i = 0; i < 3; ++i) modem.Reply(*request, test::Data(1, kModemA));
  std::vector<Datagram> acks = modem.ReceiveAll(500);
  Discovered d = run.get();
  EXPECT_EQ(d.document, "<discoveryList>" + Element("127.0.0.2", kModemA) + "</discoveryList>");
  ASSERT_EQ(acks.size(), 3u);
  for (const auto& ack : acks) EXPECT_EQ(ack.bytes, test::Ack(1));
}

TEST(AFTPAccessTest, AnAnswerOfSeveralBlocksIsOneElement) {
  TransferPeer modem("127.0.0.2");
  auto client = ClientOf(modem.ip(), modem.port(), 800);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  // The text is 20 + 600 + 14 = 634 bytes long. Block 1 carries a full 512, which means more
  // follows; block 2 carries the remaining 122 and, being shorter than 512, ends the answer.
  std::string xml = "<modem><inf id=\"11\">" + std::string(600, 'x') + "</inf></modem>";
  modem.Reply(*request, test::Data(1, xml.substr(0, 512)));
  auto ack1 = modem.Receive();
  ASSERT_TRUE(ack1);
  EXPECT_EQ(ack1->bytes, test::Ack(1));
  modem.Reply(*request, test::Data(2, xml.substr(512)));
  auto ack2 = modem.Receive();
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->bytes, test::Ack(2));
  EXPECT_EQ(run.get().document, "<discoveryList>" + Element("127.0.0.2", xml) + "</discoveryList>");
}

TEST(AFTPAccessTest, AGapIsAnsweredWithAnErrorAndListsTheAddressAlone) {
  TransferPeer modem("127.0.0.2");
  auto client = ClientOf(modem.ip(), modem.port(), 500);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  // Block 2 arrives although block 1 never did. Its content cannot be placed, so the client sends
  // error 12 and lists the modem with its address and no content.
  modem.Reply(*request, test::Data(2, kModemA));
  auto error = modem.Receive();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->bytes, test::Error(12, "An error occurred transmitting the file."));
  EXPECT_EQ(run.get().document,
            "<discoveryList><discovery address=\"127.0.0.2\"/></discoveryList>");
}

TEST(AFTPAccessTest, AnOptionAcknowledgementIsAnsweredAndSetsTheBlockSize) {
  TransferPeer modem("127.0.0.2");
  auto client = ClientOf(modem.ip(), modem.port(), 800);
  client->SetBlockSize(1024);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  // The modem accepts the option before it sends data, and the client confirms with
  // acknowledgement 0. From then on a block ends the answer when it is shorter than 1024, as the
  // 734 bytes sent below are.
  modem.Reply(*request, test::OptionAck({"blksize", "1024"}));
  auto ack0 = modem.Receive();
  ASSERT_TRUE(ack0);
  EXPECT_EQ(ack0->bytes, test::Ack(0));
  std::string xml = "<modem><inf id=\"11\">" + std::string(700, 'y') + "</inf></modem>";
  modem.Reply(*request, test::Data(1, xml));  // longer than 512, shorter than 1024: the last
  auto ack1 = modem.Receive();
  ASSERT_TRUE(ack1);
  EXPECT_EQ(ack1->bytes, test::Ack(1));
  EXPECT_EQ(run.get().document, "<discoveryList>" + Element("127.0.0.2", xml) + "</discoveryList>");
  EXPECT_EQ(client->BlockSize(), 1024);
}

TEST(AFTPAccessTest, AWrappedAnswerIsUnwrappedAndTheAcknowledgementWrappedWithItsTag) {
  TransferPeer modem("127.0.0.2");
  auto client = ClientOf(modem.ip(), modem.port(), 800);
  auto run = DiscoverAsync(*client);
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  // A wrapped packet from the modem is opcode 8, a 16-byte tag and the inner packet. The sixteen
  // tag bytes all differ, so a shifted or shortened copy would change the digest checked below.
  Bytes tag;
  for (int i = 0; i < 16; ++i) tag.push_back(static_cast<std::uint8_t>(0xA0 + i));
  Bytes wrapped = {0, 8};
  wrapped.insert(wrapped.end(), tag.begin(), tag.end());
  Bytes inner = test::Data(1, kModemA);
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  modem.Reply(*request, wrapped);
  auto ack = modem.Receive();
  ASSERT_TRUE(ack);
  // The client's wrapped reply has one field more: opcode (2), cnonce (16), its own tag (16) and
  // the acknowledgement (4), 38 bytes in all. The check is fatal because the slices below rely on
  // that length.
  ASSERT_EQ(ack->bytes.size(), 2u + 16 + 16 + 4);
  EXPECT_EQ(Bytes(ack->bytes.begin(), ack->bytes.begin() + 2), (Bytes{0, 8}));
  Bytes cnonce(ack->bytes.begin() + 2, ack->bytes.begin() + 18);
  Bytes sentTag(ack->bytes.begin() + 18, ack->bytes.begin() + 34);
  Bytes packet(ack->bytes.begin() + 34, ack->bytes.end());
  EXPECT_EQ(packet, test::Ack(1));
  // The client's tag is a digest in which the modem's tag and the new cnonce both take part, and
  // which covers only the inner acknowledgement.
  MD5Digest expected = ExpectedDigest("", "", "", tag, cnonce, packet);
  EXPECT_EQ(sentTag, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(run.get().document,
            "<discoveryList>" + Element("127.0.0.2", kModemA) + "</discoveryList>");
}

TEST(AFTPAccessTest, CancelEndsAListeningDiscoverAndOneBeforeItStartsIsKept) {
  TransferPeer silent;
  // The time-out of 20 seconds is far above the 5 second limits below, so an early end can only
  // come from Cancel. Receiving the request first makes sure that Discover is already under way
  // when Cancel is called.
  auto client = ClientOf(silent.ip(), silent.port(), 20000);
  auto run = DiscoverAsync(*client);
  ASSERT_TRUE(silent.Receive());
  auto cancelled = Clock::now();
  client->Cancel();
  Discovered d = run.get();
  EXPECT_EQ(d.result, RequestCancelledError());
  EXPECT_EQ(d.document, "<discoveryList/>");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count(),
            5000);

  client->Cancel();  // before the next operation: it stops at its first check
  Discovered again = DiscoverAsync(*client).get();
  EXPECT_EQ(again.result, RequestCancelledError());
  EXPECT_LT(again.ms, 5000);
}

TEST(AFTPAccessTest, WithoutAConnectedUdpSocketNothingIsSent) {
  // The text is filled beforehand to show that Discover clears it even when it fails at the start.
  // Having no socket at all and having one without a peer give the same error.
  std::string document = "stale";
  AFTPAccess none;
  EXPECT_EQ(none.Discover(document), HostNameError());
  EXPECT_EQ(document, "");
  AFTPAccess unconnected;
  unconnected.SetSocket(std::make_unique<BufferedUDPSocket>());
  Bytes bytes;
  EXPECT_EQ(unconnected.Download("x", bytes), HostNameError());
  EXPECT_EQ(unconnected.Upload("x", bytes), HostNameError());
}

TEST(AFTPAccessTest, ABroadcastThatCannotBeSentFailsAtOnce) {
  // The system refuses to send to the broadcast address unless the socket has that option enabled.
  // The failure must come back at once instead of after the 20 second listening time, and the
  // document is still the empty root.
  auto client = ClientOf("255.255.255.255", 17339, 20000);  // broadcast not enabled
  Discovered d = DiscoverAsync(*client).get();
  EXPECT_EQ(d.result, HostUnreachableError());
  EXPECT_EQ(d.document, "<discoveryList/>");
  EXPECT_LT(d.ms, 5000);
}

TEST(AFTPAccessTest, SetSocketRaisesTheCapacityOfABufferedSocket) {
  auto socket = std::make_unique<BufferedUDPSocket>();
  // The plain pointer is kept because the move leaves `socket` empty. It stays valid to the end,
  // since ownership passes to the client and then through ReleaseSocket to `back`.
  BufferedUDPSocket* raw = socket.get();
  AFTPAccess client;
  client.SetSocket(std::move(socket));
  EXPECT_EQ(raw->Capacity(), AFTPAccess::kSocketCapacity);
  std::unique_ptr<SocketBase> back = client.ReleaseSocket();
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(client.Socket(), nullptr);
}

// ---------------------------------------------------------------- the other operations

TEST(AFTPAccessTest, ErrorPacketCodesMapToTheirResults) {
  // Code 3, code 8 and the largest value share the general failure, so unlisted codes at both ends
  // of the range are covered. Code 0 maps to success here, which Download has to treat separately.
  const struct {
    std::uint16_t code;
    const DownloaderError* result;
  } table[] = {
      {0, DownloadOk()},
      {1, FileNotFoundError()},
      {2, AFTPAccessErrorInstance(10)},
      {3, DownloadFailure()},
      {4, AFTPAccessErrorInstance(11)},
      {5, AFTPAccessErrorInstance(12)},
      {6, AFTPAccessErrorInstance(13)},
      {7, AFTPAccessErrorInstance(14)},
      {8, DownloadFailure()},
      {0xFFFF, DownloadFailure()},
  };
  for (const auto& row : table) EXPECT_EQ(ErrorForPacketCode(row.code), row.result) << row.code;
}

TEST(AFTPAccessTest, DownloadEndsWithTheErrorPacketsResultAndNeverWithOk) {
  for (std::uint16_t code : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{6}}) {
    TransferPeer server;
    auto client = ClientOf(server.ip(), server.port(), 2000);
    auto run = std::async(std::launch::async, [&] {
      Bytes bytes;
      return client->Download("file.bin", bytes);
    });
    auto request = server.Receive();
    ASSERT_TRUE(request);
    server.Reply(*request, test::Error(code, "no"));
    // An error packet means that the file did not arrive, so Download must turn code 0 into a
    // failure although ErrorForPacketCode gives success for it.
    const DownloaderError* expected = code == 0 ? DownloadFailure() : ErrorForPacketCode(code);
    EXPECT_EQ(run.get(), expected) << code;
  }
}

TEST(AFTPAccessTest, DownloadGivesUpAfterTheRetriesAndAcceptsRepeatedBlocksOnce) {
  TransferPeer silent;
  auto client = ClientOf(silent.ip(), silent.port(), 150);
  Bytes bytes;
  EXPECT_EQ(client->Download("file.bin", bytes), HostUnreachableError());
  // With three retries the request goes out once and then again after each of the first three
  // time-outs of 150 ms; the fourth time-out ends the download.
  EXPECT_EQ(silent.ReceiveAll(100).size(), 4u);  // the request and three repeats

  TransferPeer server;
  auto repeating = ClientOf(server.ip(), server.port(), 2000);
  auto run = std::async(std::launch::async, [&] {
    Bytes got;
    const DownloaderError* r = repeating->Download("file.bin", got);
    return std::make_pair(r, got);
  });
  auto request = server.Receive();
  ASSERT_TRUE(request);
  // A full block of 512 keeps the transfer open, and its repeat must not be appended. The three
  // bytes of block 2 end it, so the file has 515 bytes; a repeat taken as new data would make it
  // 1027.
  std::string first(512, 'a');
  server.Reply(*request, test::Data(1, first));
  server.Reply(*request, test::Data(1, first));
  server.Reply(*request, test::Data(2, "end"));
  auto [result, got] = run.get();
  EXPECT_EQ(result, DownloadOk());
  EXPECT_EQ(got, test::Text(first + "end"));
  std::vector<Datagram> acks = server.ReceiveAll(200);
  // The acknowledgements are for blocks 1, 1 and 2: the repeat gets its own.
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[2].bytes, test::Ack(2));
}

TEST(AFTPAccessTest, TheVoktFileEndsWithItsEndMarkerEvenInAFullBlock) {
  TransferPeer server;
  auto client = ClientOf(server.ip(), server.port(), 2000);
  auto run = std::async(std::launch::async, [&] {
    Bytes got;
    const DownloaderError* r = client->Download("vokt", got);
    return std::make_pair(r, got);
  });
  auto request = server.Receive();
  ASSERT_TRUE(request);
  // A block of 512 normally announces another one. For this file name the closing tag ends the
  // transfer as well, since 505 + 7 bytes fill the block exactly and no shorter block follows;
  // without that rule the client would go on waiting for block 2.
  std::string page = std::string(505, 'v') + "</body>";  // exactly one block of 512
  server.Reply(*request, test::Data(1, page));
  auto [result, got] = run.get();
  EXPECT_EQ(result, DownloadOk());
  EXPECT_EQ(got, test::Text(page));
  auto ack = server.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->bytes, test::Ack(1));
}

TEST(AFTPAccessTest, ChallengesAreAnsweredWithANewDigestUntilTooMany) {
  TransferPeer server;
  auto client = ClientOf(server.ip(), server.port(), 2000);
  client->SetUsername("u");
  client->SetPassword("pw");
  auto run = std::async(std::launch::async, [&] {
    Bytes bytes;
    return client->Download("file.bin", bytes);
  });
  // Each challenge makes the client send its request again with a digest over the new nonce. The
  // first two challenges are answered in this way, and the third ends the download with an error.
  auto first = server.Receive();
  ASSERT_TRUE(first);
  server.Reply(*first, test::Challenge("n1"));
  auto second = server.Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Opcode(), 1);
  // Opcode, name with its zero, and the 6 bytes of "octet" with its zero: 2 + 8 + 1 + 6 = 17. The
  // options that follow are not part of the digest.
  std::size_t covered = 2 + std::string("file.bin").size() + 1 + 6;
  MD5Digest expected =
      ExpectedDigest("u", "n1", "pw", Bytes(16, 0), FromHex(OptionValue(second->bytes, "cnonce")),
                     Bytes(second->bytes.begin(), second->bytes.begin() + covered));
  EXPECT_EQ(OptionValue(second->bytes, "response"), MD5::Hex(expected));
  server.Reply(*second, test::Challenge("n2"));
  auto third = server.Receive();
  ASSERT_TRUE(third);
  server.Reply(*third, test::Challenge("n3"));
  EXPECT_EQ(run.get(), AuthenticationTimeoutError());
}

TEST(AFTPAccessTest, ExchangeUploadsTheRequestAndCollectsTheResponse) {
  TransferPeer server;
  auto client = ClientOf(server.ip(), server.port(), 2000);
  auto run = std::async(std::launch::async, [&] {
    TransferBytes response;
    const DownloaderError* r = client->Exchange("query", test::Text("ping"), response);
    return std::make_pair(r, response);
  });
  auto request = server.Receive();
  ASSERT_TRUE(request);
  // The escape \x09 ends at the q, which is not a hex digit; a name that began with a to f would
  // be drawn into it.
  EXPECT_EQ(request->bytes, test::Text(Raw("\0\x09query\0octet\0")));
  // Acknowledgement 0 accepts the request and lets the client send its data as block 1. The
  // response then follows that block directly, with no separate acknowledgement of it.
  server.Reply(*request, test::Ack(0));
  auto data = server.Receive();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, test::Data(1, "ping"));
  // The response comes under opcode 10 with six bytes ahead of its text. The client has to strip
  // them all, so that only "pong" is returned, and answers with acknowledgement 1.
  Bytes response = {0, 10, 0, 1, 0, 1, 'p', 'o', 'n', 'g'};
  server.Reply(*data, response);
  auto ack = server.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->bytes, test::Ack(1));
  auto [result, got] = run.get();
  EXPECT_EQ(result, DownloadOk());
  EXPECT_EQ(got, test::Text("pong"));
}

}  // namespace
}  // namespace tovrel
