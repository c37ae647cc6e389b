// The discovery: records and address-list lines from the answers' XML, the search target, and
// searches against scripted modems on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TransferPeer.h"
#include "net/Discoverer.h"
#include "platform/UdpSocket.h"

namespace tovrel {
namespace {

using test::TransferPeer;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// Covers the way from a modem's answer to a line in the address list, first without a network and
// then through whole searches. The record cases parse a document and compare its entries and its
// line. The search tests run a discoverer on a second thread, wait until a peer on loopback has
// its request, and answer that request's sender from one or more peers. What comes back is checked
// in up to three places: the result, the records and the calls made to the observer.
struct RecordCase {
  const char* name;
  std::string answer;  // the content of one "discovery" element
  std::string line;
  // Id and text of the entries in document order, whichever of the inf, cfg or sts elements they
  // came from.
  std::vector<std::pair<std::uint16_t, std::string>> entries;
};

class DiscovererRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DiscovererRecords, ReadsTheEntriesAndMakesTheLine) {
  const RecordCase& c = GetParam();
  Discoverer discoverer(nullptr);
  std::vector<ModemRecord> records;
  // An empty answer becomes a self-closing element with just the address, which is the form the
  // ErrorAnswer case uses.
  std::string doc = "<discoveryList><discovery address=\"10.0.0.7\"" +
                    (c.answer.empty() ? std::string("/>") : ">" + c.answer + "</discovery>") +
                    "</discoveryList>";
  ASSERT_TRUE(discoverer.ParseDocument(doc, records)) << doc;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, "10.0.0.7");
  EXPECT_EQ(records[0].entries, c.entries);
  EXPECT_EQ(AddressListLine(records[0]), c.line);
}

// A line is the address, then " - " and a name, then the status in brackets, with absent parts
// left out. The name is entry 11, or entry 1154 when there is no 11; the status is entry 7. Ids
// keep their low 16 bits: 65547 - 65536 = 11, and -65529 + 65536 = 7, so those two entries show up
// as name and status. Entry 21 is recorded but does not appear in the line.
INSTANTIATE_TEST_SUITE_P(
    Answers, DiscovererRecords,
    ::testing::Values(
        RecordCase{"NameStatusAndAlternateName",
                   "<m><inf id=\"11\">N</inf><inf id=\"1154\">Other</inf><sts id=\"7\">P</sts></m>",
                   "10.0.0.7 - N (P)",
                   {{11, "N"}, {1154, "Other"}, {7, "P"}}},
        RecordCase{"AlternateNameWithoutName",
                   "<m><inf id=\"1154\">Other</inf></m>",
                   "10.0.0.7 - Other",
                   {{1154, "Other"}}},
        RecordCase{"StatusAlone", "<m><sts id=\"7\">P</sts></m>", "10.0.0.7 (P)", {{7, "P"}}},
        RecordCase{"ErrorAnswer", "", "10.0.0.7", {}},
        RecordCase{"EntriesWithoutAnIdOrWithIdZeroCountNothing",
                   "<m><inf>x</inf><inf id=\"0\">y</inf><cfg id=\"abc\">z</cfg></m>",
                   "10.0.0.7",
                   {}},
        RecordCase{
            "IdsReadLikeAtoiAndCutTo16Bits",
            "<m><cfg id=\" 21abc\">a</cfg><inf id=\"65547\">b</inf><sts id=\"-65529\">c</sts></m>",
            "10.0.0.7 - b (c)",
            {{21, "a"}, {11, "b"}, {7, "c"}}},
        RecordCase{"DeeperAndInnerCharacterData",
                   "<m><g><inf id=\"11\">Pu<b>m</b>p &amp; co</inf></g><x>ignored</x></m>",
                   "10.0.0.7 - Pump & co",
                   {{11, "Pump & co"}}},
        RecordCase{"ADiscoveryElementInsideTheAnswerNamesNoOtherModem",
                   "<discovery address=\"10.9.9.9\"><inf id=\"11\">Fake</inf></discovery>",
                   "10.0.0.7 - Fake",
                   {{11, "Fake"}}},
        RecordCase{"NamesAreCaseSensitiveAndTheLastEntryWins",
                   "<m><INF id=\"11\">no</INF><inf id=\"11\">A</inf><inf id=\"11\">B</inf></m>",
                   "10.0.0.7 - B",
                   {{11, "A"}, {11, "B"}}}),
    [](const ::testing::TestParamInfo<RecordCase>& p) { return std::string(p.param.name); });

TEST(DiscovererTest, TheAddressOfALineIsItsFirstWord) {
  // Undoes what AddressListLine puts together: the text is cut at the first space, and a line
  // without one is returned whole.
  EXPECT_EQ(AddressOfLine("10.0.0.7 - Pump house (Ready)"), "10.0.0.7");
  EXPECT_EQ(AddressOfLine("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(AddressOfLine(""), "");
}

TEST(DiscovererTest, TargetsAreHostOrHostAndPort) {
  auto plain = DiscoveryTarget::Parse("255.255.255.255");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->address, "255.255.255.255");
  // The port used when the text names none.
  EXPECT_EQ(plain->port, 17339);
  auto withPort = DiscoveryTarget::Parse("192.168.7.255:40000");
  ASSERT_TRUE(withPort);
  EXPECT_EQ(withPort->address, "192.168.7.255");
  EXPECT_EQ(withPort->port, 40000);
  // Refused are a missing host, a missing port, port 0, 65536 as one past the 16-bit range, a
  // digit string with a letter after it, and a space before the colon.
  for (const char* bad :
       {"", ":17339", "10.0.0.1:", "10.0.0.1:0", "10.0.0.1:65536", "10.0.0.1:12x", "10.0.0.1 :1"}) {
    EXPECT_FALSE(DiscoveryTarget::Parse(bad)) << bad;
  }
}

// Collects what the observer is told. Searches run on a thread of their own, so both callbacks and
// both readers lock the mutex, and the readers return copies.
class Found : public DiscovererUpdater {
 public:
  void OnModemFound(const ModemRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(AddressListLine(record));
  }
  void OnAnswerDropped(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.push_back(address);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::vector<std::string> Dropped() {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> dropped;
};

TEST(DiscovererTest, EachWellFormedAnswerReachesTheObserverAsItArrives) {
  Found found;
  Discoverer discoverer(&found);
  // OnData is called directly, so no search or socket is involved.
  discoverer.OnData("<discovery address=\"10.0.0.7\"><inf id=\"11\">N</inf></discovery>", 0, false);
  // The inf element is not closed, so this answer adds no line, and the answers after it are still
  // read.
  discoverer.OnData("<discovery address=\"10.0.0.8\"><inf id=\"11\">N</discovery>", 0, false);
  discoverer.OnData("discover", 12, false);  // a transfer's progress: no document
  // An answer cannot pass itself off as another modem's.
  discoverer.OnData("<discovery address=\"10.0.0.9\"><discovery address=\"10.9.9.9\"/></discovery>",
                    0, false);
  EXPECT_EQ(found.Lines(), (std::vector<std::string>{"10.0.0.7 - N", "10.0.0.9"}));
}

// Aims the search at one peer's address and port. Other peers can still take part by replying to
// the sender of the request that this peer receives.
DiscoveryTarget TargetOf(const TransferPeer& peer, unsigned searchMs) {
  DiscoveryTarget t;
  t.address = peer.ip();
  t.port = peer.port();
  t.searchMs = searchMs;
  return t;
}

// DiscoverAll on a thread of its own; the future holds its result and records once it ends.
std::future<std::pair<const DownloaderError*, std::vector<ModemRecord>>> StartDiscoverAll(
    Discoverer& discoverer) {
  // The discoverer is captured by reference and must outlive the run. Declaring it before the
  // future ensures that: when a failed ASSERT leaves the test early, the future from std::async is
  // destroyed first and waits for the thread to end.
  return std::async(std::launch::async, [&discoverer] {
    std::vector<ModemRecord> records;
    const DownloaderError* r = discoverer.DiscoverAll(records);
    return std::make_pair(r, records);
  });
}

TEST(DiscovererTest, DiscoverAllCollectsEveryModem) {
  TransferPeer a("127.0.0.2"), b("127.0.0.3");
  Found found;
  Discoverer discoverer(&found, TargetOf(a, 1000));
  auto run = StartDiscoverAll(discoverer);
  auto request = a.Receive();
  ASSERT_TRUE(request);
  a.Reply(*request, test::Data(1, "<m><inf id=\"11\">Pump</inf></m>"));
  b.Reply(*request, test::Error(1, "File not found"));
  auto [result, records] = run.get();
  // The second modem's error answer counts as a modem found and does not fail the search.
  EXPECT_EQ(result, DownloadOk());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(AddressListLine(records[0]), "127.0.0.2 - Pump");
  EXPECT_EQ(AddressListLine(records[1]), "127.0.0.3");
  EXPECT_EQ(found.Lines(), (std::vector<std::string>{"127.0.0.2 - Pump", "127.0.0.3"}));
}

// One answer that does not parse, before and after a modem's: DiscoverAll says so, and hides
// neither modem.
struct MalformedCase {
  const char* name;
  // A std::string and not a C string, because one case holds a NUL byte.
  std::string answer;
};

class DiscoverAllMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(DiscoverAllMalformed, FailsTheSearchButListsTheOtherModems) {
  TransferPeer a("127.0.0.2"), bad("127.0.0.3"), c("127.0.0.4");
  Found found;
  Discoverer discoverer(&found, TargetOf(a, 1000));
  auto run = StartDiscoverAll(discoverer);
  auto request = a.Receive();
  ASSERT_TRUE(request);
  a.Reply(*request, test::Data(1, "<m><inf id=\"11\">Pump</inf></m>"));
  ASSERT_TRUE(a.Receive());  // its acknowledgement: the answers come in this order
  bad.Reply(*request, test::Data(1, GetParam().answer));
  // The malformed answer is acknowledged like a good one. Waiting for that keeps the third modem's
  // answer behind it.
  ASSERT_TRUE(bad.Receive());
  c.Reply(*request, test::Data(1, "<m><inf id=\"11\">Well</inf></m>"));
  auto [result, records] = run.get();
  // The failure is reported although two modems were found, so a caller must look at the records
  // whatever the result is.
  EXPECT_EQ(result, FileNotFoundError());
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(AddressListLine(r));
  const std::vector<std::string> both{"127.0.0.2 - Pump", "127.0.0.4 - Well"};
  EXPECT_EQ(lines, both);
  EXPECT_EQ(found.Lines(), both);
}

// The s suffix keeps the second answer's full length; built from a plain literal, the string would
// stop at the NUL and hold just "<m".
INSTANTIATE_TEST_SUITE_P(
    Answers, DiscoverAllMalformed,
    ::testing::Values(MalformedCase{"AnEndTagThatDoesNotMatch", "<m><inf id=\"11\">Well</m>"},
                      // fuzz/regressions/discovery_replies/nul-in-a-tag
                      MalformedCase{"ANulByteInATag", "<m\0><inf id=\"11\">X</inf></m>"s}),
    [](const ::testing::TestParamInfo<MalformedCase>& p) { return std::string(p.param.name); });

// A sender that goes on with full blocks for as long as they are acknowledged: its answer
// never ends. The search keeps at most one answer's bound of it, names it and lists the others.
TEST(DiscovererTest, AnAnswerThatNeverEndsIsDroppedWithinItsBoundAndNamed) {
  TransferPeer endless("127.0.0.2"), modem("127.0.0.3");
  Found found;
  Discoverer discoverer(&found, TargetOf(endless, 3000));
  auto run = StartDiscoverAll(discoverer);
  auto request = endless.Receive();
  ASSERT_TRUE(request);
  modem.Reply(*request, test::Data(1, "<m><inf id=\"11\">Pump</inf></m>"));
  const std::string full(AFTPAccess::kDefaultBlockSize, 'x');
  // Three times what one answer may hold, so the loop ends by itself even if the search went on
  // acknowledging.
  const unsigned blocks = 3 * AFTPAccess::kLargestAnswer / AFTPAccess::kDefaultBlockSize;
  unsigned acknowledged = 0;
  for (unsigned block = 1; block <= blocks; ++block) {
    // The first block swaps three of its filler bytes for "<m>" and so stays exactly one full
    // block long.
    endless.Reply(*request, test::Data(block, block == 1 ? "<m>" + full.substr(3) : full));
    auto ack = endless.Receive(1000);
    // Silence for a second, or a reply other than this block's acknowledgement, means that the
    // search has stopped taking the answer.
    if (!ack || ack->bytes != test::Ack(block)) break;
    acknowledged = block;
  }
  auto [result, records] = run.get();
  // Unlike a malformed answer, a dropped one leaves the result good; it shows up through
  // OnAnswerDropped and DroppedAnswers instead.
  EXPECT_EQ(result, DownloadOk());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(AddressListLine(records[0]), "127.0.0.3 - Pump");
  EXPECT_EQ(found.Lines(), (std::vector<std::string>{"127.0.0.3 - Pump"}));
  EXPECT_EQ(found.Dropped(), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(discoverer.DroppedAnswers(), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_LT(acknowledged, blocks);
  // The peak may pass one answer's bound by 1024 bytes at most, however much the endless sender
  // offers.
  EXPECT_LE(discoverer.PeakHeldBytes(), AFTPAccess::kLargestAnswer + 1024);
}

// A thousand modems answering at once: every one is listed, or the search knows how many
// datagrams it lost.
TEST(DiscovererTest, AThousandAnswersAtOnceAreAllListedOrTheLossIsCounted) {
  constexpr unsigned kModems = 1000;
  std::vector<std::unique_ptr<platform::UdpSocketHandle>> modems;
  std::vector<std::string> ips;
  for (unsigned i = 0; i < kModems; ++i) {
    auto opened = platform::OpenUdpSocket();
    // A system that will not open this many sockets, or bind them to these loopback addresses,
    // skips the test and does not fail it.
    if (!opened.ok()) GTEST_SKIP() << "cannot open " << kModems << " sockets: " << opened.message();
    std::string ip = "127.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (!opened.value()->Bind(0, ip).ok()) GTEST_SKIP() << "cannot bind to " << ip;
    modems.push_back(std::move(opened.value()));
    ips.push_back(ip);
  }
  // Takes the request but does not answer it, so it must not be among the listed addresses.
  TransferPeer target("127.78.9.1");
  Found found;
  Discoverer discoverer(&found, TargetOf(target, 3000));
  auto run = StartDiscoverAll(discoverer);
  auto request = target.Receive();
  ASSERT_TRUE(request);
  const test::Bytes answer =
      test::Data(1, "<m><inf id=\"11\">Pump</inf><sts id=\"7\">Ready</sts></m>");
  for (auto& m : modems) m->SendTo(answer.data(), answer.size(), request->ip, request->port);
  auto [result, records] = run.get();
  ASSERT_EQ(result, DownloadOk());
  std::set<std::string> listed;
  for (const auto& r : records) listed.insert(r.address);
  EXPECT_EQ(listed.size(), records.size()) << "a modem listed twice";
  // With 990 modems listed, for example, at least 10 lost datagrams must have been counted.
  if (listed.size() < kModems) {
    EXPECT_GE(discoverer.LostDatagrams(), kModems - listed.size())
        << listed.size() << " listed, and the loss was not counted";
  } else {
    EXPECT_EQ(listed, std::set<std::string>(ips.begin(), ips.end()));
  }
}

TEST(DiscovererTest, OneRunAtATimeAndCancelEndsIt) {
  TransferPeer silent;
  Discoverer discoverer(nullptr, TargetOf(silent, 20000));
  auto run = std::async(std::launch::async, [&] { return discoverer.DiscoverNotify(); });
  // Once the request has arrived the first run is surely under way, so the next call must meet it
  // and be refused.
  ASSERT_TRUE(silent.Receive());
  EXPECT_EQ(discoverer.DiscoverNotify(), DiscoverInProgressError());
  auto cancelled = Clock::now();
  discoverer.Cancel();
  // The refused second call did not disturb the first run, which ends by the cancel and not by its
  // 20000 ms.
  EXPECT_EQ(run.get(), RequestCancelledError());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count(),
            5000);
}

TEST(DiscovererTest, ACancelBeforeTheRunIsNotLost) {
  TransferPeer silent;
  Discoverer discoverer(nullptr, TargetOf(silent, 20000));
  // The cancel is remembered until a run begins; that run then ends as cancelled before sending
  // its request.
  discoverer.Cancel();
  auto start = Clock::now();
  EXPECT_EQ(discoverer.DiscoverNotify(), RequestCancelledError());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            5000);
  EXPECT_FALSE(silent.Receive(200)) << "nothing was sent";
}

// A target that the socket cannot take fails the search at once, and says why.
TEST(DiscovererTest, ATargetTheSocketCannotTakeIsReportedWithTheReason) {
  DiscoveryTarget nowhere;
  nowhere.address = "";  // no address, and nothing to look up
  nowhere.searchMs = 20000;
  Discoverer discoverer(nullptr, nowhere);
  auto start = Clock::now();
  EXPECT_EQ(discoverer.DiscoverNotify(), HostNameError());
  // The search time is 20000 ms, so a quick return shows that the failure does not wait for it to
  // pass.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            5000);
  EXPECT_EQ(discoverer.LastError(), "cannot find the host ''");

  TransferPeer silent;
  Discoverer reachable(nullptr, TargetOf(silent, 100));
  // No modem answers within the 100 ms, and that is still a good result with no error text.
  EXPECT_EQ(reachable.DiscoverNotify(), DownloadOk());
  EXPECT_EQ(reachable.LastError(), "");
}

}  // namespace
}  // namespace tovrel
