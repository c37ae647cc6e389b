#include <gtest/gtest.h>

#include <deque>

#include "ModemScript.h"
#include "image/CRC.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"
#include "net/AirUpdater.h"
#include "net/PasswordKey.h"
#include "updater/UpdaterError.h"

namespace tovrel {
namespace {

using test::Ack;
using test::Bytes;
using test::FakeSocket;
using test::IdentifyReply;
using test::Le16;
using test::Le32;
using test::Pattern;
using test::RecordingCallback;
using test::StatusReply;
using test::TestImage;
using test::TestModem;
using Event = RecordingCallback::Event;

// One message the updater sent during the writes: its type, its block number (-1 for an end of
// image) and the virtual time that passed since the message before it.
struct Step {
  std::uint8_t type;
  int block;
  std::uint64_t gapMs;
  bool operator==(const Step&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{type " << int(s.type) << ", block " << s.block << ", gap " << s.gapMs << "}";
}

class AirUpdaterTest : public ::testing::Test {
 protected:
  void Use(FakeSocket::Script script) {
    auto socket = std::make_unique<FakeSocket>(std::move(script));
    fake_ = socket.get();
    updater_.SetSocket(std::move(socket));
    updater_.SetClock([this] { return fake_->now; });
    updater_.SetRandomSource([this] {
      std::uint32_t r = randoms_.empty() ? 4242u : randoms_.front();
      if (!randoms_.empty()) randoms_.pop_front();
      return r;
    });
    updater_.SetCallback(&callback_);
  }
  void UseModem() {
    Use([this](const Bytes& m) { return modem_.Handle(m); });
  }
  // Attaches the images when the modem has been identified, as the update session does.
  void AttachOnIdentify(ImageFile* application, ImageFile* boot = nullptr,
                        ImageFile* firmware = nullptr, ImageFile* loader = nullptr) {
    callback_.onInitialized = [=, this](bool identified, const UpdaterInitDataPtr&) {
      if (!identified) return;
      updater_.SetApplicationImage(application);
      updater_.SetBootImage(boot);
      updater_.SetModuleImages(firmware, loader);
    };
  }
  // The data and end messages sent, with the virtual time before each.
  std::vector<Step> WriteSteps() const {
    std::vector<Step> steps;
    std::uint64_t last = 0;
    bool started = false;
    for (const auto& s : fake_->sent) {
      const std::uint8_t type = s.bytes[0];
      if (!test::IsDataType(type) && !test::IsEndType(type)) continue;
      steps.push_back(
          {type, test::IsDataType(type) ? Le16(s.bytes, 1) : -1, started ? s.at - last : 0});
      last = s.at;
      started = true;
    }
    return steps;
  }
  std::vector<int> DataBlocks(std::uint8_t type) const {
    std::vector<int> blocks;
    for (const Bytes& m : fake_->SentOfType(type)) blocks.push_back(Le16(m, 1));
    return blocks;
  }

  AirUpdater updater_;
  FakeSocket* fake_ = nullptr;
  TestModem modem_;
  RecordingCallback callback_;
  std::deque<std::uint32_t> randoms_;
};

// A script that answers identify with `maxMessage`, results and commits, and hands data blocks
// to `onBlock` (type, block number, how often that block has been seen).
FakeSocket::Script Scripted(std::uint16_t maxMessage,
                            std::function<std::vector<Bytes>(std::uint8_t, int, int)> onBlock) {
  auto seen = std::make_shared<std::map<std::pair<int, int>, int>>();
  return [=](const Bytes& m) -> std::vector<Bytes> {
    const std::uint8_t type = m[0];
    if (type == 0) return {IdentifyReply(0, maxMessage)};
    if (test::IsDataType(type)) {
      const int block = Le16(m, 1);
      return onBlock(type, block, ++(*seen)[{type, block}]);
    }
    if (test::IsEndType(type)) return {StatusReply(static_cast<std::uint8_t>(type + 1), 0)};
    if (type == 12) return {StatusReply(13, 0)};
    return {};
  };
}

// ---------------------------------------------------------------- identify

struct IdentifyCase {
  const char* name;
  std::vector<Bytes> firstReplies;  // the modem's answer to the first request
  bool sameTransaction;             // the second request repeats the first one's id
  std::uint16_t secondVersion;
  std::uint64_t gapMs;  // virtual time between the two requests
};

// An identify reply with status 0 but cut short of the identity.
Bytes ShortIdentifyReply() {
  Bytes reply = IdentifyReply(0);
  reply.resize(20);
  return reply;
}

class IdentifyRetryTest : public AirUpdaterTest,
                          public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyRetryTest, SecondRequestFollowsTheFirstReply) {
  const IdentifyCase& c = GetParam();
  // 65535 + 7 gives id 7: ids are taken modulo 65535.
  randoms_ = {65535u + 7u, 1234u};
  int requests = 0;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] != 0) return {};
    if (++requests == 1) return c.firstReplies;
    return {IdentifyReply(9)};
  });
  updater_.SetPassword("80617");
  updater_.Update(-1);

  auto identify = fake_->SentOfType(0);
  ASSERT_EQ(identify.size(), 2u);
  for (const Bytes& m : identify) {
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(Le16(m, 5), PasswordKey("80617"));
  }
  EXPECT_EQ(Le16(identify[0], 1), 2);
  EXPECT_EQ(Le16(identify[0], 3), 7);
  EXPECT_EQ(Le16(identify[1], 1), c.secondVersion);
  EXPECT_EQ(Le16(identify[1], 3), c.sameTransaction ? 7 : 1234);
  EXPECT_EQ(fake_->sent[1].at - fake_->sent[0].at, c.gapMs);
  // One report per request and the identification: nothing for what was not an answer.
  EXPECT_EQ(callback_.Of(Event::kInitialized).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, IdentifyRetryTest,
    ::testing::Values(
        IdentifyCase{"InProgressRepeatsTheRequestAfterAPause", {IdentifyReply(6)}, true, 2, 1000},
        IdentifyCase{
            "SyncFailureStartsANewTransactionAfterAPause", {IdentifyReply(5)}, false, 2, 1000},
        IdentifyCase{
            "RefusedVersionFallsBackToVersionOneAfterAPause", {IdentifyReply(8)}, false, 1, 1000},
        IdentifyCase{
            "ReplyWithoutIdentityIsAskedAgainAfterAPause", {ShortIdentifyReply()}, true, 2, 1000},
        // What is no answer at all leaves the request waiting its full time.
        IdentifyCase{"TooShortReplyCountsAsNone", {Bytes{1, 0, 0}}, true, 2, 30000},
        IdentifyCase{"EmptyDatagramsDoNotShortenTheWait", std::vector<Bytes>(400), true, 2, 30000},
        IdentifyCase{"WindowAckIsNoAnswer", {Ack(0, 0)}, true, 2, 30000},
        IdentifyCase{"CommitReplyIsNoAnswer", {StatusReply(13, 0)}, true, 2, 30000}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AirUpdaterTest, ModemRefusingAtOnceIsAskedAboutOncePerPause) {
  int requests = 0;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] != 0) return {};
    // Status 6 for ever, but for a cap that ends the test should the pause be missing.
    if (++requests < 200) return {IdentifyReply(6)};
    return {IdentifyReply(9)};
  });
  updater_.Update(-1);
  std::size_t inTenSeconds = 0;
  for (const auto& s : fake_->sent) inTenSeconds += s.at < 10000 ? 1 : 0;
  EXPECT_LE(inTenSeconds, 10000 / AirUpdater::kRefusalPauseMs + 1);
}

// A fake socket that runs `onWait` whenever the updater waits on it with nothing queued.
class WatchedSocket : public FakeSocket {
 public:
  using FakeSocket::FakeSocket;
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    if (pending.empty() && onWait) onWait();
    return FakeSocket::ReceiveWait(buffer, capacity, ms);
  }
  std::function<void()> onWait;
};

TEST_F(AirUpdaterTest, CancelEndsThePauseAfterARefusal) {
  int requests = 0;
  auto socket = std::make_unique<WatchedSocket>([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] != 0) return {};
    // A cap that ends the test should the pause be missing.
    return {IdentifyReply(++requests < 100 ? 6 : 9)};
  });
  WatchedSocket* watched = socket.get();
  watched->onWait = [&] {
    if (watched->sent.size() == 1) updater_.Cancel();  // the refusal has been read: pausing
  };
  updater_.SetSocket(std::move(socket));
  updater_.SetClock([watched] { return watched->now; });
  updater_.Update(-1);
  EXPECT_EQ(watched->SentOfType(0).size(), 1u);
  EXPECT_LE(watched->now, AirUpdater::kWaitSliceMs);
}

TEST_F(AirUpdaterTest, PasswordStatusIsReportedThenIdentifiedAndReturned) {
  Use([](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0) return {IdentifyReply(9)};
    return {};
  });
  const UpdaterError* result = updater_.Update(-1);

  const UpdaterError* invalid = AirUpdaterErrorInstance(9);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->Message(), "Password is invalid.");
  EXPECT_EQ(result, invalid);
  auto events = callback_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Event::kInitialized);
  EXPECT_FALSE(events[0].flag);
  EXPECT_EQ(events[1].kind, Event::kError);
  EXPECT_EQ(events[1].error, invalid);
  EXPECT_EQ(events[2].kind, Event::kInitialized);
  EXPECT_TRUE(events[2].flag);
  EXPECT_EQ(fake_->sent.size(), 1u);  // nothing after the refusal
}

TEST_F(AirUpdaterTest, UnansweredIdentifyIsRepeatedEveryThirtySeconds) {
  int requests = 0;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0 && ++requests == 3) return {IdentifyReply(0)};
    if (m[0] == 12) return {StatusReply(13, 0)};
    return {};
  });
  EXPECT_EQ(updater_.Update(-1), OkResult());  // no images: straight to the commit
  auto identify = fake_->sent;
  ASSERT_GE(identify.size(), 3u);
  EXPECT_EQ(identify[1].at - identify[0].at, 30000u);
  EXPECT_EQ(identify[2].at - identify[1].at, 30000u);
  EXPECT_EQ(identify[1].bytes, identify[0].bytes);
  auto init = callback_.Of(Event::kInitialized);
  ASSERT_EQ(init.size(), 4u);  // one per request, then identified
  EXPECT_FALSE(init[0].flag);
  EXPECT_FALSE(init[2].flag);
  EXPECT_TRUE(init[3].flag);
}

// A socket with the PPP link's rule for receive times: a requested wait of 100 ms or more lasts
// the line's receive time (1888 ms at 115200 bit/s), whatever was asked.
class OwnWaitSocket : public FakeSocket {
 public:
  static constexpr std::uint32_t kLineReceiveMs = 1888;
  using FakeSocket::FakeSocket;
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    return FakeSocket::ReceiveWait(buffer, capacity, ms < 100 ? ms : kLineReceiveMs);
  }
  bool SetsItsOwnWait() const override { return true; }
};

TEST_F(AirUpdaterTest, ALostRequestCostsTheSocketsOwnWait) {
  // The first identify request and the first commit request are lost on the way.
  int requests = 0;
  int commits = 0;
  auto socket = std::make_unique<OwnWaitSocket>([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0 && ++requests > 1) return {IdentifyReply(0)};
    if (m[0] == 12 && ++commits > 1) return {StatusReply(13, 0)};
    return {};
  });
  OwnWaitSocket* own = socket.get();
  updater_.SetSocket(std::move(socket));
  updater_.SetClock([own] { return own->now; });
  ASSERT_EQ(updater_.Update(-1), OkResult());
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{12}}) {
    SCOPED_TRACE(int(type));
    std::vector<std::uint64_t> at;
    for (const auto& s : own->sent) {
      if (s.bytes[0] == type) at.push_back(s.at);
    }
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], OwnWaitSocket::kLineReceiveMs);
  }
}

// A fake socket whose peer's host answers the first `refusals` identify requests with "port
// unreachable" (nothing listened yet); the requests after them reach the modem.
class UnreachableSocket : public FakeSocket {
 public:
  using FakeSocket::FakeSocket;
  int Send(const std::uint8_t* bytes, int length) override {
    if (length > 0 && bytes[0] == 0 && refusals > 0) {
      --refusals;
      sent.push_back({Bytes(bytes, bytes + length), now});
      report = true;
      return length;
    }
    return FakeSocket::Send(bytes, length);
  }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    if (report) {
      report = false;
      return kPeerUnreachable;
    }
    return FakeSocket::ReceiveWait(buffer, capacity, ms);
  }
  int refusals = 0;
  bool report = false;
};

TEST_F(AirUpdaterTest, UnreachablePortIsToldAfterThreeReportsInARowAndAskedAgainAfterAPause) {
  auto socket = std::make_unique<UnreachableSocket>(
      [&](const Bytes& m) -> std::vector<Bytes> { return modem_.Handle(m); });
  UnreachableSocket* host = socket.get();
  host->refusals = 4;
  updater_.SetSocket(std::move(socket));
  updater_.SetClock([host] { return host->now; });
  std::vector<std::string> problems;  // what ContactProblem said at each request
  callback_.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (!identified) problems.push_back(updater_.ContactProblem());
  };
  updater_.SetCallback(&callback_);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  const std::string told =
      "nothing answers at the modem's address: the host reports the port "
      "unreachable";
  EXPECT_EQ(problems, (std::vector<std::string>{"", "", "", told, told}));
  EXPECT_EQ(updater_.ContactProblem(), "");  // the modem answered
  std::vector<std::uint64_t> at;
  for (const auto& s : host->sent) {
    if (s.bytes[0] == 0) at.push_back(s.at);
  }
  ASSERT_EQ(at.size(), 5u);
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_EQ(at[i] - at[i - 1], AirUpdater::kRefusalPauseMs) << i;
}

TEST_F(AirUpdaterTest, IdentifyDeadlineEndsWithTimeout) {
  Use([](const Bytes&) { return std::vector<Bytes>{}; });
  EXPECT_EQ(updater_.Update(45000), UpdateTimeoutError());
  // Sent at 0 s, 30 s and 60 s; after the last the 45 s deadline has passed.
  EXPECT_EQ(fake_->SentOfType(0).size(), 3u);
}

TEST_F(AirUpdaterTest, WithoutAConnectedSocketNothingIsSent) {
  EXPECT_EQ(updater_.Update(-1), CannotConnectError());  // no socket at all
  UseModem();
  fake_->open = false;
  EXPECT_EQ(updater_.Update(-1), CannotConnectError());
  EXPECT_TRUE(fake_->sent.empty());
  EXPECT_TRUE(callback_.Events().empty());
}

TEST_F(AirUpdaterTest, CancelBeforeUpdateDoesNotStopIt) {
  UseModem();
  TestImage image;
  image.Add(0, 0, Pattern(100));
  AttachOnIdentify(&image);
  updater_.Cancel();
  updater_.SetCallback(&callback_);  // the session attaches its callback before every Update
  EXPECT_EQ(updater_.Update(-1), OkResult());
  ASSERT_EQ(callback_.Of(Event::kCommitted).size(), 1u);
  EXPECT_TRUE(callback_.Of(Event::kCommitted)[0].flag);
}

struct TagCase {
  const char* name;
  Bytes tags;
  std::map<std::string, std::string> present;  // keys expected, with their values
};

// A software revision of 250 bytes, then a modem revision.
Bytes LongTags() {
  Bytes tags = {2, 250};
  tags.insert(tags.end(), 250, 'r');
  tags.insert(tags.end(), {3, 2, 'M', '7'});
  return tags;
}

class IdentityTest : public AirUpdaterTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(IdentityTest, TaggedFieldsAreStoredAsTheyAre) {
  const TagCase& c = GetParam();
  const Bytes hardware = {0x0C, 0x00, 0x01, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F};
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0) return {IdentifyReply(0, 1024, c.tags, "Halcyx", hardware)};
    return {};
  });
  updater_.Update(-1);
  auto init = callback_.Of(Event::kInitialized);
  ASSERT_EQ(init.size(), 2u);
  ASSERT_TRUE(init[1].flag);
  const UpdaterInitData& id = *init[1].identity;
  EXPECT_EQ(id.Get("HardwareID"), std::string(hardware.begin(), hardware.end()));
  EXPECT_EQ(id.Get("ProductStr"), "Halcyx");
  for (const char* key : {"CodeAddr", "SoftwareRev", "ModemRev"}) {
    auto it = c.present.find(key);
    if (it == c.present.end()) {
      EXPECT_FALSE(id.Has(key)) << key;
    } else {
      EXPECT_EQ(id.Get(key), it->second) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, IdentityTest,
    ::testing::Values(
        TagCase{"None", {}, {}},
        TagCase{"AllThree",
                {1, 4, 0x00, 0x10, 0x00, 0x00, 2, 3, '1', '.', '2', 3, 2, 'M', '7'},
                {{"CodeAddr", std::string("\x00\x10\x00\x00", 4)},
                 {"SoftwareRev", "1.2"},
                 {"ModemRev", "M7"}}},
        TagCase{"EmptyValueStoresNothing", {2, 0, 3, 1, 'X'}, {{"ModemRev", "X"}}},
        TagCase{"UnknownTagsArePassedOver", {9, 2, 'a', 'b', 2, 1, 'r'}, {{"SoftwareRev", "r"}}},
        TagCase{"ValuePastTheEndIsIgnored",
                {2, 3, '1', '.', '2', 3, 9, 'A', 'B'},
                {{"SoftwareRev", "1.2"}}},
        TagCase{
            "SingleTrailingByteEndsTheSearch", {2, 3, 'a', 'b', 'c', 3}, {{"SoftwareRev", "abc"}}},
        // 56 + 252 + 4 bytes: a reply longer than 256 bytes is read whole.
        TagCase{"RepliesPast256BytesAreReadWhole",
                LongTags(),
                {{"SoftwareRev", std::string(250, 'r')}, {"ModemRev", "M7"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Counts its destruction.
class TrackedSocket : public FakeSocket {
 public:
  explicit TrackedSocket(int& destroyed)
      : FakeSocket([](const Bytes&) { return std::vector<Bytes>{}; }), destroyed_(destroyed) {}
  ~TrackedSocket() override { ++destroyed_; }

 private:
  int& destroyed_;
};

TEST(AirUpdaterSocketTest, SetSocketOwnsItsSocketAndDeletesTheOneBefore) {
  int first = 0, second = 0;
  {
    AirUpdater updater;
    auto* socket = new TrackedSocket(first);
    updater.SetSocket(std::unique_ptr<SocketBase>(socket));
    updater.SetSocket(std::unique_ptr<SocketBase>(socket));  // the same one again: kept
    EXPECT_EQ(first, 0);
    EXPECT_EQ(updater.Socket(), socket);
    updater.SetSocket(std::make_unique<TrackedSocket>(second));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
  }
  EXPECT_EQ(second, 1);
}

// ---------------------------------------------------------------- block list

struct ClampCase {
  std::uint16_t reported;
  std::uint16_t maxAfterWrite;
  std::size_t payload;
};

class MessageClampTest : public AirUpdaterTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(MessageClampTest, LargestMessageIsClampedAndMadeEven) {
  const ClampCase& c = GetParam();
  modem_.maxMessage = c.reported;
  UseModem();
  TestImage image;
  image.Add(0, 0, Pattern(3000));
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  EXPECT_EQ(updater_.MaxMessageLength(), c.maxAfterWrite);
  auto blocks = fake_->SentOfType(3);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().size(), 7 + c.payload);
  EXPECT_EQ(modem_.Assembled(3), image.Segments()[0].data);
}

INSTANTIATE_TEST_SUITE_P(Values, MessageClampTest,
                         ::testing::Values(ClampCase{30, 49, 42}, ClampCase{51, 51, 44},
                                           ClampCase{1024, 1023, 1016},
                                           ClampCase{2000, 1023, 1016}));

struct AddressCase {
  const char* name;
  int protocol;
  std::uint16_t maxMessage;
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::size_t>> segments;  // seg, off, bytes
  std::vector<std::pair<std::uint16_t, std::uint16_t>> addresses;               // high, low
  std::vector<std::size_t> payloads;
};

class BlockAddressTest : public AirUpdaterTest,
                         public ::testing::WithParamInterface<AddressCase> {};

TEST_P(BlockAddressTest, BlocksCarryTheAddressOfTheirProtocolVersion) {
  const AddressCase& c = GetParam();
  modem_.protocol = c.protocol;
  modem_.maxMessage = c.maxMessage;
  UseModem();
  TestImage image;
  for (auto [seg, off, n] : c.segments)
    image.Add(seg, off, Pattern(n, static_cast<std::uint8_t>(seg)));
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  EXPECT_EQ(updater_.ProtocolVersion(), c.protocol);

  auto blocks = fake_->SentOfType(3);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> addresses;
  std::vector<std::size_t> payloads;
  for (const Bytes& m : blocks) {
    addresses.emplace_back(Le16(m, 3), Le16(m, 5));
    payloads.push_back(m.size() - 7);
  }
  EXPECT_EQ(addresses, c.addresses);
  EXPECT_EQ(payloads, c.payloads);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BlockAddressTest,
    ::testing::Values(AddressCase{"Version2PagesOf4096",
                                  2,
                                  1024,
                                  {{0, 0, 6000}},
                                  {{0, 0}, {0, 1016}, {0, 2032}, {0, 3048}, {0, 4064}, {1, 984}},
                                  {1016, 1016, 1016, 1016, 1016, 920}},
                      AddressCase{"Version1SegmentAndOffset",
                                  1,
                                  1024,
                                  {{0x0100, 0x0020, 6000}},
                                  {{0x100, 0x20},
                                   {0x13F, 0x28},
                                   {0x17F, 0x20},
                                   {0x1BE, 0x28},
                                   {0x1FE, 0x20},
                                   {0x23D, 0x28}},
                                  {1016, 1016, 1016, 1016, 1016, 920}},
                      AddressCase{"Version2BlocksNeverSpanSegments",
                                  2,
                                  50,
                                  {{0, 0, 50}, {0x100, 0, 50}},
                                  {{0, 0}, {0, 42}, {0, 50}, {0, 92}},
                                  {42, 8, 42, 8}},
                      AddressCase{"Version1BlocksNeverSpanSegments",
                                  1,
                                  50,
                                  {{0, 0, 50}, {0x100, 0, 50}},
                                  {{0, 0}, {2, 10}, {0x100, 0}, {0x102, 10}},
                                  {42, 8, 42, 8}}),
    [](const auto& p) { return std::string(p.param.name); });

struct ReachCase {
  const char* name;
  std::uint16_t maxMessage;
  std::uint16_t segment, offset;
  std::size_t bytes;
  bool fits;
};

class VersionOneReachTest : public AirUpdaterTest,
                            public ::testing::WithParamInterface<ReachCase> {};

TEST_P(VersionOneReachTest, ImageBeyondTheFirstMebibyteIsRefusedBeforeAnythingIsSent) {
  const ReachCase& c = GetParam();
  modem_.protocol = 1;
  modem_.maxMessage = c.maxMessage;
  UseModem();
  TestImage boot, app;
  boot.Add(0, 0, Pattern(100));  // written first, so a late refusal would leave it behind
  app.Add(c.segment, c.offset, Pattern(c.bytes));
  AttachOnIdentify(&app, &boot);

  const UpdaterError* result = updater_.Update(-1);
  if (c.fits) {
    EXPECT_EQ(result, OkResult()) << result->Message();
    EXPECT_EQ(modem_.Assembled(3, 1).size(), c.segment * 16u + c.offset + c.bytes);
    return;
  }
  EXPECT_EQ(result, BeyondVersionOneError());
  auto errors = callback_.Of(Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, BeyondVersionOneError());
  EXPECT_EQ(fake_->SentOfType(0).size(), fake_->sent.size());  // identify requests only
  EXPECT_TRUE(callback_.Of(Event::kProgress).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, VersionOneReachTest,
    ::testing::Values(ReachCase{"EndsAtTheMebibyte", 1024, 0xFFFF, 0, 16, true},
                      ReachCase{"RunsPastTheMebibyte", 1024, 0xFFFF, 0, 18, false},
                      // 0x10921 paragraphs: the sum leaves 16 bits.
                      ReachCase{"SegmentSumWraps", 1024, 0xFC00, 0, 53948, false},
                      // Block 3 starts 126 bytes in: 0xFFF2 + 14 leaves 16 bits.
                      ReachCase{"OffsetSumWraps", 50, 0, 0xFFF2, 200, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AirUpdaterTest, CarriedImageIsRefusedByAVersionOneModem) {
  modem_.protocol = 1;
  UseModem();
  std::unique_ptr<ImageFile> carried = LoadImageResource(kZepraResource, "BIN");
  ASSERT_TRUE(carried);
  AttachOnIdentify(carried.get());
  EXPECT_EQ(updater_.Update(-1), BeyondVersionOneError());
  EXPECT_TRUE(fake_->SentOfType(3).empty());
  EXPECT_TRUE(fake_->SentOfType(6).empty());
  EXPECT_TRUE(fake_->SentOfType(12).empty());

  // A version-2 modem takes it.
  TestModem modern;
  Use([&](const Bytes& m) { return modern.Handle(m); });
  AttachOnIdentify(carried.get());
  EXPECT_EQ(updater_.Update(-1), OkResult());
}

struct CorruptCase {
  const char* name;
  ImageKind kind;
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::size_t>> segments;
};

class CorruptImageTest : public AirUpdaterTest,
                         public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptImageTest, FailsBeforeAnythingIsSent) {
  const CorruptCase& c = GetParam();
  UseModem();
  TestImage image;
  for (auto [seg, off, n] : c.segments) image.Add(seg, off, Pattern(n));
  if (c.kind == kZepraImage)
    AttachOnIdentify(&image);
  else
    AttachOnIdentify(nullptr, &image);

  const UpdaterError* result = updater_.Update(-1);
  EXPECT_EQ(result, FirmwareCorruptError());
  EXPECT_EQ(result->Message(), "Firmware image is corrupt.");
  ASSERT_EQ(fake_->sent.size(), 1u);  // the identify request only
  EXPECT_TRUE(callback_.Of(Event::kProgress).empty());
  EXPECT_TRUE(callback_.Of(Event::kWritten).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, CorruptImageTest,
    ::testing::Values(
        CorruptCase{"OddFirstSegment", kZepraImage, {{0, 1, 40}}},
        CorruptCase{"OddLaterSegment", kBootImage, {{0, 0, 40}, {0, 0x41, 10}}},
        CorruptCase{"NoBlocks", kBootImage, {{0, 0, 0}}}, CorruptCase{"NoSegments", kBootImage, {}},
        CorruptCase{"FirstSegmentNotLongerThanTheSkip", kZepraImage, {{0, 0, 12}, {0, 0x20, 40}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- window

// Sixteen blocks of 42 bytes with a largest message of 50.
constexpr std::size_t kSixteenBlocks = 16 * 42;

TEST_F(AirUpdaterTest, AcknowledgementMapSelectsTheBlocksToSendAgain) {
  Use(Scripted(50, [](std::uint8_t, int block, int seen) -> std::vector<Bytes> {
    if (block == 7 && seen == 1) return {Ack(3, 0b11111010)};  // 3 and 5 missing
    if (block == 11) return {Ack(16, 0)};
    return {};
  }));
  TestImage image;
  image.Add(0, 0, Pattern(kSixteenBlocks));
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  EXPECT_EQ(DataBlocks(3), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 3, 5, 11}));
  EXPECT_EQ(fake_->SentOfType(6).size(), 1u);
}

TEST_F(AirUpdaterTest, ExhaustedWindowAlternatesBaseAndNextBlock) {
  Use(Scripted(50, [](std::uint8_t, int block, int seen) -> std::vector<Bytes> {
    if (block == 8 && seen == 3) return {Ack(16, 0)};
    return {};
  }));
  TestImage image;
  image.Add(0, 0, Pattern(kSixteenBlocks));
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());

  std::vector<Step> expected;
  for (int b = 0; b < 8; ++b) expected.push_back({3, b, b == 0 ? 0u : 20u});
  for (int round = 0; round < 3; ++round) {
    expected.push_back({3, 0, 10000});  // the window's base after the long wait
    expected.push_back({3, 8, 20});     // then the block after the window, after T
  }
  expected.push_back({6, -1, 0});
  EXPECT_EQ(WriteSteps(), expected);
}

TEST_F(AirUpdaterTest, FloorWaitCountsFromTheSend) {
  // A send that takes 5 ms is part of the 20 ms before the next block, not added to it.
  Use(Scripted(50, [](std::uint8_t, int block, int) -> std::vector<Bytes> {
    if (block % 8 == 7) return {Ack(static_cast<std::uint16_t>(block + 1), 0)};
    return {};
  }));
  fake_->sendMs = 5;
  TestImage image;
  image.Add(0, 0, Pattern(kSixteenBlocks));
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());

  std::vector<Step> expected;
  for (int b = 0; b < 16; ++b) {
    // The block after a window's acknowledgement goes once the send before it has ended.
    expected.push_back({3, b, b == 0 ? 0u : b % 8 == 0 ? 5u : 20u});
  }
  expected.push_back({6, -1, 5});
  EXPECT_EQ(WriteSteps(), expected);
}

TEST_F(AirUpdaterTest, WaitGrowsWithSlowAcknowledgementsAndRestartsPerImage) {
  Use(Scripted(50, [](std::uint8_t type, int block, int seen) -> std::vector<Bytes> {
    if (type == 15) {
      // Boot image: blocks 1 to 5 are each acknowledged at once with the block before them
      // missing, sent 20 ms earlier (a round trip and more): five slow acknowledgements.
      if (block >= 1 && block <= 5 && seen == 1)
        return {Ack(static_cast<std::uint16_t>(block - 1), 0b10)};
      if (block == 6) return {Ack(16, 0)};
      return {};
    }
    if (block == 1) return {Ack(16, 0)};  // application image: block 0 unacknowledged
    return {};
  }));
  TestImage boot;
  boot.Add(0, 0, Pattern(kSixteenBlocks));
  TestImage app;
  app.Add(0, 0, Pattern(kSixteenBlocks));
  AttachOnIdentify(&app, &boot);
  ASSERT_EQ(updater_.Update(-1), OkResult());

  auto steps = WriteSteps();
  auto gapBefore = [&](std::uint8_t type, int block) -> std::uint64_t {
    for (const Step& s : steps) {
      if (s.type == type && s.block == block) return s.gapMs;
    }
    ADD_FAILURE() << "block " << block << " of type " << int(type) << " never sent";
    return 0;
  };
  // T: 20, 20 (C 1), 20 (C 0), 40, 40, 80 after the five acknowledgements.
  EXPECT_EQ(gapBefore(15, 6), 80u);
  EXPECT_EQ(gapBefore(3, 1), 20u);  // the next image starts again at the floor
}

// The wait rule on a link with a round trip of 350 ms, against modems that acknowledge a
// while after the last block they received.
struct WaitRuleCase {
  const char* name;
  test::LinkedModem::Config link;
  std::uint32_t finalWaitMs;  // T as the image left it
  bool wholeWindows;          // the last windows are acknowledged whole
};

class WaitRuleTest : public AirUpdaterTest, public ::testing::WithParamInterface<WaitRuleCase> {};

TEST_P(WaitRuleTest, WaitFollowsWhatTheModemHadReceived) {
  const WaitRuleCase& c = GetParam();
  auto socket = std::make_unique<test::LinkedModem>(c.link);
  test::LinkedModem* link = socket.get();
  updater_.SetSocket(std::move(socket));
  updater_.SetClock([link] { return link->now; });
  updater_.SetCallback(&callback_);
  TestImage image;
  image.Add(0, 0, Pattern(96 * 42));  // 96 blocks of 42 bytes
  AttachOnIdentify(&image);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  EXPECT_EQ(updater_.WindowWaitMs(), c.finalWaitMs);
  if (c.wholeWindows) {
    // Back at the floor, the last windows go out whole and are acknowledged whole.
    const std::vector<Bytes>& acks = link->acks;
    ASSERT_GE(acks.size(), 3u);
    for (std::size_t i = acks.size() - 2; i < acks.size(); ++i) {
      EXPECT_EQ(Le16(acks[i], 1) - Le16(acks[i - 1], 1), 8) << "acknowledgement " << i;
      EXPECT_EQ(acks[i][3], 0) << "acknowledgement " << i;
    }
  }
}

test::LinkedModem::Config Link(std::uint64_t ackDelayMs, std::set<std::pair<int, int>> lost = {},
                               std::uint64_t busyMs = 0) {
  test::LinkedModem::Config config;
  config.ackDelayMs = ackDelayMs;
  config.lost = std::move(lost);
  config.busyMs = busyMs;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Modems, WaitRuleTest,
    ::testing::Values(
        WaitRuleCase{"Lossless", Link(30), 20, true},
        // One lost block makes a modem with a short acknowledgement delay answer block by
        // block for a while; since it has every block that reached it, T comes back down.
        WaitRuleCase{"OneLostBlockShortDelay", Link(30, {{3, 1}}), 20, true},
        // A modem that acknowledges sooner than the floor answers every block alone.
        WaitRuleCase{"OneLostBlockDelayBelowTheFloor", Link(10, {{3, 1}}), 20, false},
        WaitRuleCase{"OneLostBlockLongDelay", Link(1000, {{3, 1}}), 20, true},
        WaitRuleCase{"SeveralLostBlocksShortDelay",
                     Link(30, {{3, 1}, {4, 1}, {12, 1}, {13, 1}, {14, 1}, {20, 1}, {21, 1}}), 20,
                     true},
        // A modem that takes a block only every 100 ms drops those in between: it falls
        // behind, and T doubles until the blocks come slowly enough.
        WaitRuleCase{"ModemFallingBehind", Link(30, {}, 100), 160, false},
        // One that needs more than the longest wait keeps T at its limit, where it swings
        // between 640 and 320 ms as the counter climbs (this image ends on 320).
        WaitRuleCase{"ModemFarBehind", Link(30, {}, 1000), 320, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- end of image

struct EndCase {
  const char* name;
  ImageKind kind;
  int protocol;
  std::vector<std::pair<std::uint16_t, std::size_t>> segments;  // offset within segment 0, bytes
  std::uint8_t endType;
  std::uint32_t skip;
  std::size_t fillBetween;  // 0xFF bytes checksummed between the two segments
};

class ImageEndTest : public AirUpdaterTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ImageEndTest, LengthAndChecksumCoverTheImageAfterItsSkipCount) {
  const EndCase& c = GetParam();
  modem_.protocol = c.protocol;
  UseModem();
  TestImage image;
  for (auto [off, n] : c.segments) image.Add(0, off, Pattern(n, static_cast<std::uint8_t>(off)));
  image.SetStartSegment(0x1234);
  image.SetStartOffset(0x0100);
  switch (c.kind) {
    case kZepraImage:
      AttachOnIdentify(&image);
      break;
    case kBootImage:
      AttachOnIdentify(nullptr, &image);
      break;
    case kModuleImage:
      AttachOnIdentify(nullptr, nullptr, &image);
      break;
    case kLoaderImage:
      AttachOnIdentify(nullptr, nullptr, nullptr, &image);
      break;
  }
  ASSERT_EQ(updater_.Update(-1), OkResult());

  Bytes covered(image.Segments()[0].data.begin() + c.skip, image.Segments()[0].data.end());
  if (image.Segments().size() > 1) {
    covered.insert(covered.end(), c.fillBetween, 0xFF);
    covered.insert(covered.end(), image.Segments()[1].data.begin(), image.Segments()[1].data.end());
  }
  auto ends = fake_->SentOfType(c.endType);
  ASSERT_EQ(ends.size(), 1u);
  const Bytes& end = ends[0];
  ASSERT_EQ(end.size(), 15u);
  std::size_t blocks = 0;
  for (auto [off, n] : c.segments) blocks += (n + 1015) / 1016;
  EXPECT_EQ(Le16(end, 1), blocks);
  EXPECT_EQ(Le16(end, 3), 0x1234);
  EXPECT_EQ(Le16(end, 5), 0x0100);
  EXPECT_EQ(Le32(end, 7), c.skip + covered.size());
  EXPECT_EQ(Le32(end, 11), ComputeCRC32(covered.data(), covered.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ImageEndTest,
    ::testing::Values(
        EndCase{"ApplicationSkipsTwelve", kZepraImage, 2, {{0, 100}}, 6, 12, 0},
        EndCase{"BootSkipsEight", kBootImage, 2, {{0, 40}}, 16, 8, 0},
        EndCase{"ModuleFirmwareSkipsNothing", kModuleImage, 2, {{0, 30}}, 8, 0, 0},
        EndCase{"LoaderSkipsNothing", kLoaderImage, 2, {{0, 30}}, 10, 0, 0},
        // Version 1 checksums the image at its own addresses: the gap 20..31 is filled.
        EndCase{"Version1FillsGaps", kZepraImage, 1, {{0, 20}, {0x20, 10}}, 6, 12, 12},
        // Version 2 lays the image out page by page, so the two runs are contiguous.
        EndCase{"Version2PacksPages", kZepraImage, 2, {{0, 20}, {0x20, 10}}, 6, 12, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- results and failures

struct ResultCase {
  const char* name;
  std::vector<Bytes> endReplies;  // the modem's answer to the boot image's end
  int errorCode;                  // AirUpdaterError code returned; 0 for OkResult
};

class ImageResultTest : public AirUpdaterTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ImageResultTest, ModemStatusEndsTheUpdate) {
  const ResultCase& c = GetParam();
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 16) return c.endReplies;
    return modem_.Handle(m);
  });
  TestImage boot;
  boot.Add(0, 0, Pattern(100));
  TestImage app;
  app.Add(0, 0, Pattern(100));
  AttachOnIdentify(&app, &boot);

  const UpdaterError* result = updater_.Update(-1);
  auto written = callback_.Of(Event::kWritten);
  auto errors = callback_.Of(Event::kError);
  if (c.errorCode == 0) {
    EXPECT_EQ(result, OkResult());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(written.size(), 2u);
    return;
  }
  const UpdaterError* expected = AirUpdaterErrorInstance(c.errorCode);
  EXPECT_EQ(result, expected);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, expected);
  EXPECT_TRUE(written.empty());               // a rejected image is not reported as written
  EXPECT_TRUE(fake_->SentOfType(3).empty());  // the next image is not started
  EXPECT_TRUE(fake_->SentOfType(12).empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ImageResultTest,
                         ::testing::Values(ResultCase{"ResultFailure", {StatusReply(17, 2)}, 2},
                                           ResultCase{"ErrorReport", {StatusReply(14, 3)}, 3},
                                           ResultCase{"ErrorReportWithoutStatusIsIgnored",
                                                      {StatusReply(14, 0), StatusReply(17, 0)},
                                                      0},
                                           ResultCase{"OtherKindsResultIsIgnored",
                                                      {StatusReply(7, 2), StatusReply(17, 0)},
                                                      0}),
                         [](const auto& p) { return std::string(p.param.name); });

struct EarlyResultCase {
  const char* name;
  std::uint8_t status;  // of the image result that arrives after the first data block
};

class EarlyResultTest : public AirUpdaterTest,
                        public ::testing::WithParamInterface<EarlyResultCase> {};

TEST_P(EarlyResultTest, OnlyAFailureEndsTheImageBeforeItsEnd) {
  // A result arrives while blocks are still going out: a success then is a forgery or one of an
  // earlier session, a failure is the modem refusing the image.
  const std::uint8_t status = GetParam().status;
  bool sent = false;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    std::vector<Bytes> replies = modem_.Handle(m);
    if (m[0] == 3 && !sent) {
      sent = true;
      replies.insert(replies.begin(), StatusReply(7, status));
    }
    return replies;
  });
  TestImage image;
  image.Add(0, 0, Pattern(kSixteenBlocks));
  modem_.maxMessage = 50;
  AttachOnIdentify(&image);
  const UpdaterError* result = updater_.Update(-1);
  if (status == 0) {
    ASSERT_EQ(result, OkResult());
    EXPECT_EQ(modem_.endOrder, (std::vector<std::uint8_t>{6}));
    EXPECT_EQ(modem_.Assembled(3), image.Segments()[0].data);
    return;
  }
  EXPECT_EQ(result, ErrorForModemStatus(status));
  auto errors = callback_.Of(Event::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, ErrorForModemStatus(status));
  EXPECT_TRUE(modem_.endOrder.empty());  // the image ended there: no end of image, no commit
  EXPECT_LT(fake_->SentOfType(3).size(), 16u);
  EXPECT_TRUE(fake_->SentOfType(12).empty());
  EXPECT_TRUE(callback_.Of(Event::kWritten).empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, EarlyResultTest,
                         ::testing::Values(EarlyResultCase{"SuccessIsIgnored", 0},
                                           EarlyResultCase{"FlashFailureEndsTheImage", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// After the modem's answer, a send that fails is a link that broke (a serial line gone dead): a
// failure on the line, not a modem that was never reached.
TEST_F(AirUpdaterTest, FailedSendEndsTheWriteAsAFailureOnTheLine) {
  UseModem();
  TestImage image;
  image.Add(0, 0, Pattern(100));
  callback_.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (!identified) return;
    updater_.SetApplicationImage(&image);
    fake_->failSends = true;
  };
  EXPECT_EQ(updater_.Update(-1), GenericFailure());
  EXPECT_EQ(fake_->SentOfType(3).size(), 1u);
  EXPECT_TRUE(callback_.Of(Event::kWritten).empty());
}

TEST_F(AirUpdaterTest, DeadlineCountsFromTheLastReply) {
  // The modem answers only the second copy of each window's base block, ten seconds late; the
  // image takes far longer than the deadline, but every reply moves it on.
  Use(Scripted(50, [](std::uint8_t, int block, int seen) -> std::vector<Bytes> {
    if (block % 8 == 0 && seen == 2) return {Ack(static_cast<std::uint16_t>(block + 8), 0)};
    return {};
  }));
  TestImage image;
  image.Add(0, 0, Pattern(4 * 8 * 42));
  AttachOnIdentify(&image);
  EXPECT_EQ(updater_.Update(15000), OkResult());
  EXPECT_GT(fake_->now, 30000u);
}

TEST_F(AirUpdaterTest, SilentModemHitsTheWriteDeadline) {
  Use(Scripted(50, [](std::uint8_t, int, int) { return std::vector<Bytes>{}; }));
  TestImage image;
  image.Add(0, 0, Pattern(kSixteenBlocks));
  AttachOnIdentify(&image);
  EXPECT_EQ(updater_.Update(15000), UpdateTimeoutError());
  EXPECT_TRUE(fake_->SentOfType(12).empty());
  EXPECT_TRUE(callback_.Of(Event::kWritten).empty());
}

// A fake socket on which, besides the modem's replies, `trickle` arrives in turn every 16 ms
// of the virtual clock (60 a second) until `stopAtMs`: replies that mean nothing to the write.
class TrickleSocket : public FakeSocket {
 public:
  using FakeSocket::FakeSocket;
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override {
    if (pending.empty() && !trickle.empty() && nextMs < stopAtMs && nextMs <= now + ms) {
      now = std::max(now, nextMs);
      nextMs += 16;
      pending.push_back(trickle[sentTrickle++ % trickle.size()]);
    }
    return FakeSocket::ReceiveWait(buffer, capacity, ms);
  }
  std::vector<Bytes> trickle;
  std::uint64_t nextMs = 0;
  std::uint64_t stopAtMs = 300000;
  std::size_t sentTrickle = 0;
};

struct TrickleCase {
  const char* name;
  bool modemAnswers;  // acknowledges each window; else silent after the identity
  const UpdaterError* (*result)();
};

class TrickleTest : public AirUpdaterTest, public ::testing::WithParamInterface<TrickleCase> {
 protected:
  // Runs an update of a 32-block image with `trickle`; the virtual time it took.
  std::uint64_t RunWith(std::vector<Bytes> trickle) {
    const bool answers = GetParam().modemAnswers;
    auto socket = std::make_unique<TrickleSocket>(
        Scripted(50, [answers](std::uint8_t, int block, int) -> std::vector<Bytes> {
          if (answers && block % 8 == 7) return {Ack(static_cast<std::uint16_t>(block + 1), 0)};
          return {};
        }));
    TrickleSocket* trickling = socket.get();
    trickling->trickle = std::move(trickle);
    AirUpdater updater;
    updater.SetSocket(std::move(socket));
    updater.SetClock([trickling] { return trickling->now; });
    TestImage image;
    image.Add(0, 0, Pattern(4 * 8 * 42));
    RecordingCallback callback;
    callback.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
      if (identified) updater.SetApplicationImage(&image);
    };
    updater.SetCallback(&callback);
    EXPECT_EQ(updater.Update(2000), GetParam().result());
    return trickling->now;
  }
};

TEST_P(TrickleTest, RepliesThatMeanNothingDoNotHoldTheWrite) {
  const std::uint64_t quiet = RunWith({});
  // Unknown types, another kind's result, a success before the end of the image: each takes
  // the receive, none is an answer to the write.
  const std::uint64_t trickled = RunWith({{99, 0, 0, 0}, {9, 0, 0, 0}, {7, 0, 0, 0}, {1, 0, 0, 0}});
  EXPECT_NEAR(static_cast<double>(trickled), static_cast<double>(quiet), 100.0);
}

INSTANTIATE_TEST_SUITE_P(Modems, TrickleTest,
                         ::testing::Values(TrickleCase{"Answering", true, OkResult},
                                           TrickleCase{"Silent", false, UpdateTimeoutError}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- commit

struct CommitCase {
  const char* name;
  std::vector<std::vector<Bytes>> answers;  // to the commit requests in turn; none after
  std::size_t requests;
  bool verified;
  int status;  // returned: the instance of this modem status; -1 CommitUnconfirmedError()
};

constexpr int kUnconfirmed = -1;

class CommitTest : public AirUpdaterTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(CommitTest, OnlyACommitReplyAnswersTheCommit) {
  const CommitCase& c = GetParam();
  std::size_t commits = 0;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0) return {IdentifyReply(0)};
    if (m[0] == 12 && commits < c.answers.size()) return c.answers[commits++];
    return {};
  });
  const UpdaterError* result = updater_.Update(-1);
  const UpdaterError* expected = c.status == kUnconfirmed
                                     ? CommitUnconfirmedError()
                                     : ErrorForModemStatus(static_cast<std::uint8_t>(c.status));
  EXPECT_EQ(result, expected) << result->Message();

  std::vector<const FakeSocket::Sent*> requests;
  for (const auto& s : fake_->sent) {
    if (s.bytes[0] == 12) requests.push_back(&s);
  }
  ASSERT_EQ(requests.size(), c.requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Bytes& r = requests[i]->bytes;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(Le16(r, 1), 0);
    EXPECT_EQ(Le16(r, 3), updater_.TransactionId());
    // Replies that do not answer the commit leave each request its whole wait.
    if (i > 0) {
      EXPECT_EQ(requests[i]->at - requests[i - 1]->at, AirUpdater::kCommitWaitMs);
    }
  }
  auto committed = callback_.Of(Event::kCommitted);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].flag, c.verified);
  auto errors = callback_.Of(Event::kError);
  if (c.status == 0 || c.status == kUnconfirmed) {
    EXPECT_TRUE(errors.empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);  // the modem's refusal is told, then the commit's end
    EXPECT_EQ(errors[0].error, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommitTest,
    ::testing::Values(
        CommitCase{"NoReplyIsUnconfirmed", {}, 5, false, kUnconfirmed},
        CommitCase{"Confirmed", {{StatusReply(13, 0)}}, 1, true, 0},
        // The first request lost: the modem repeats the image's result instead.
        CommitCase{"RepeatedResultDoesNotConfirm",
                   {{StatusReply(7, 0)}, {StatusReply(13, 0)}},
                   2,
                   true,
                   0},
        CommitCase{"StaleRepliesNeverConfirm",
                   {{StatusReply(7, 0), Ack(0, 0)}, {StatusReply(14, 0)}, {Bytes{13, 0}}},
                   5,
                   false,
                   kUnconfirmed},
        CommitCase{"RefusedWithCorruptImage", {{StatusReply(13, 4)}}, 1, false, 4},
        // The modem's refusal as an error report ends the commit at once, with its status.
        CommitCase{"RefusedByAnErrorReport", {{StatusReply(14, 4)}}, 1, false, 4},
        CommitCase{"RefusedWithUnknownStatus", {{StatusReply(13, 200)}}, 1, false, 200}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- whole update

TEST_F(AirUpdaterTest, ImagesAreWrittenInKindOrderWithMonotonicProgress) {
  int identifyRequests = 0;
  Use([&](const Bytes& m) -> std::vector<Bytes> {
    if (m[0] == 0 && ++identifyRequests == 1) return {};  // the first request goes unanswered
    return modem_.Handle(m);
  });
  TestImage app, boot, firmware, loader;
  app.Add(0, 0, Pattern(3000, 1));
  boot.Add(0, 0, Pattern(500, 2));
  firmware.Add(0, 0, Pattern(2100, 3));
  loader.Add(0, 0, Pattern(1016, 4));
  AttachOnIdentify(&app, &boot, &firmware, &loader);
  ASSERT_EQ(updater_.Update(-1), OkResult());

  const std::uint32_t total = 3000 + 500 + 2100 + 1016;
  auto events = callback_.Events();
  std::vector<bool> initialized;
  std::vector<ImageKind> written;
  std::uint32_t lastTotal = 0;
  std::size_t progress = 0;
  for (const Event& e : events) {
    if (e.kind == Event::kInitialized) initialized.push_back(e.flag);
    if (e.kind == Event::kWritten) written.push_back(e.image);
    if (e.kind == Event::kProgress) {
      ++progress;
      EXPECT_EQ(e.totalSize, total);
      EXPECT_GE(e.totalDone, lastTotal);
      EXPECT_LE(e.imageDone, e.imageSize);
      lastTotal = e.totalDone;
    }
  }
  EXPECT_EQ(initialized, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(written, (std::vector<ImageKind>{kBootImage, kZepraImage, kLoaderImage, kModuleImage}));
  EXPECT_GT(progress, 0u);
  EXPECT_EQ(lastTotal, total);
  EXPECT_EQ(modem_.endOrder, (std::vector<std::uint8_t>{16, 6, 10, 8}));
  EXPECT_EQ(events.back().kind, Event::kCommitted);
  EXPECT_TRUE(events.back().flag);
  EXPECT_EQ(modem_.Assembled(3), app.Segments()[0].data);
  EXPECT_EQ(modem_.Assembled(4), firmware.Segments()[0].data);
  EXPECT_EQ(modem_.Assembled(5), loader.Segments()[0].data);
  EXPECT_EQ(modem_.Assembled(15), boot.Segments()[0].data);
}

TEST_F(AirUpdaterTest, UnattachedImagesAreSkipped) {
  UseModem();
  TestImage app, firmware;
  app.Add(0, 0, Pattern(300));
  firmware.Add(0, 0, Pattern(200));
  AttachOnIdentify(&app, nullptr, &firmware, nullptr);
  ASSERT_EQ(updater_.Update(-1), OkResult());
  for (int type : {15, 16, 5, 10})
    EXPECT_TRUE(fake_->SentOfType(static_cast<std::uint8_t>(type)).empty()) << type;
  EXPECT_EQ(modem_.endOrder, (std::vector<std::uint8_t>{6, 8}));
  std::vector<ImageKind> written;
  for (const Event& e : callback_.Of(Event::kWritten)) written.push_back(e.image);
  EXPECT_EQ(written, (std::vector<ImageKind>{kZepraImage, kModuleImage}));
  EXPECT_EQ(callback_.Of(Event::kProgress).back().totalSize, 500u);
}

TEST_F(AirUpdaterTest, RejectingTheModemInOnInitializedStopsTheUpdate) {
  UseModem();
  TestImage app;
  app.Add(0, 0, Pattern(300));
  callback_.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (identified) updater_.Cancel();
  };
  updater_.SetApplicationImage(&app);
  // Nothing was written, so the update is no success.
  EXPECT_EQ(updater_.Update(-1), GenericFailure());
  EXPECT_EQ(fake_->sent.size(), 1u);
  EXPECT_EQ(callback_.Events().size(), 2u);  // the two OnInitialized, nothing after the Cancel
}

}  // namespace
}  // namespace tovrel
