// The updater against a small modem behind a real datagram socket on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ModemScript.h"
#include "TestSupport.h"
#include "image/CRC.h"
#include "net/AirUpdater.h"
#include "net/BufferedUDPSocket.h"
#include "net/UDPSocket.h"
#include "platform/UdpSocket.h"
#include "updater/UpdaterError.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::Le32;
using test::Pattern;
using test::RecordingCallback;
using test::TestImage;
using test::TestModem;
using Event = RecordingCallback::Event;

// A TestModem answering from its own thread; `silent` makes it swallow everything. `onReceive`
// runs on that thread after each datagram, with its source.
class LoopbackModem {
 public:
  using Hook = std::function<void(const std::string& ip, std::uint16_t port)>;

  explicit LoopbackModem(int protocol = 2, bool silent = false)
      : LoopbackModem(WithProtocol(protocol), silent) {}
  explicit LoopbackModem(TestModem modem, bool silent = false, Hook onReceive = {})
      : modem_(std::move(modem)), silent_(silent), onReceive_(std::move(onReceive)) {
    EXPECT_TRUE(socket_.Bind(0));
    std::string address;
    EXPECT_TRUE(socket_.GetLocalAddress(address, port_));
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackModem() {
    stop_.store(true);
    socket_.Close();  // wakes the blocked receive
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  // A copy of the modem's record.
  TestModem Modem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modem_;
  }
  int Received() const { return received_.load(); }

 private:
  static TestModem WithProtocol(int protocol) {
    TestModem modem;
    modem.protocol = protocol;
    return modem;
  }

  void Serve() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_.load()) {
      std::string address;
      std::uint16_t port = 0;
      int n = socket_.ReceiveFromWait(buffer.data(), static_cast<int>(buffer.size()), address, port,
                                      kWaitForever);
      if (n <= 0) continue;
      ++received_;
      if (silent_) continue;
      std::vector<Bytes> replies;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        replies = modem_.Handle(Bytes(buffer.begin(), buffer.begin() + n));
      }
      for (const Bytes& reply : replies) {
        socket_.SendTo(reply.data(), static_cast<int>(reply.size()), address, port);
      }
      if (onReceive_) onReceive_(address, port);
    }
  }

  UDPSocket socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  TestModem modem_;  // guarded by mutex_
  bool silent_;
  Hook onReceive_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

std::unique_ptr<BufferedUDPSocket> SocketTo(std::uint16_t port) {
  auto socket = std::make_unique<BufferedUDPSocket>();
  EXPECT_TRUE(socket->SetPeer("127.0.0.1", port));
  return socket;
}

// A socket to the modem bound at once, so that others can send to it before the first request.
std::unique_ptr<BufferedUDPSocket> BoundSocketTo(std::uint16_t port, std::uint16_t& localPort) {
  auto socket = std::make_unique<BufferedUDPSocket>();
  EXPECT_TRUE(socket->Bind(0));
  EXPECT_TRUE(socket->SetPeer("127.0.0.1", port));
  std::string address;
  EXPECT_TRUE(socket->GetLocalAddress(address, localPort));
  return socket;
}

// A raw datagram socket on `ip`, playing someone other than the modem.
std::unique_ptr<platform::UdpSocketHandle> Stranger(const std::string& ip) {
  auto opened = platform::OpenUdpSocket();
  if (!opened.ok()) {
    ADD_FAILURE() << opened.message();
    return nullptr;
  }
  Status bound = opened.value()->Bind(0, ip);
  EXPECT_TRUE(bound.ok()) << bound.message();
  return std::move(opened.value());
}

// Runs `updater.Update(-1)` on a thread; when it has not ended within `limit`, cancels it.
// The result, or nothing when it had to be cancelled.
std::optional<const UpdaterError*> UpdateWithin(AirUpdater& updater, std::chrono::seconds limit) {
  auto update = std::async(std::launch::async, [&] { return updater.Update(-1); });
  if (update.wait_for(limit) != std::future_status::ready) {
    updater.Cancel();
    update.wait();
    return std::nullopt;
  }
  return update.get();
}

class LoopbackUpdateTest : public ::testing::TestWithParam<int> {};

TEST_P(LoopbackUpdateTest, WholeUpdateReachesTheModemIntact) {
  const int protocol = GetParam();
  LoopbackModem modem(protocol);
  AirUpdater updater;
  updater.SetSocket(SocketTo(modem.Port()));
  updater.SetPassword("80617");
  RecordingCallback callback;
  TestImage app, boot;
  app.Add(0, 0, Pattern(5000, 1));
  boot.Add(0, 0, Pattern(3000, 2));
  callback.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (!identified) return;
    updater.SetApplicationImage(&app);
    updater.SetBootImage(&boot);
  };
  updater.SetCallback(&callback);

  ASSERT_EQ(updater.Update(-1), OkResult());
  auto committed = callback.Of(Event::kCommitted);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_TRUE(committed[0].flag);

  TestModem m = modem.Modem();
  EXPECT_EQ(m.endOrder, (std::vector<std::uint8_t>{16, 6}));
  EXPECT_EQ(m.Assembled(3, protocol), app.Segments()[0].data);
  EXPECT_EQ(m.Assembled(15, protocol), boot.Segments()[0].data);
  const Bytes& appData = app.Segments()[0].data;
  EXPECT_EQ(Le32(m.images[3].end, 7), 5000u);
  EXPECT_EQ(Le32(m.images[3].end, 11), ComputeCRC32(appData.data() + 12, appData.size() - 12));
  const Bytes& bootData = boot.Segments()[0].data;
  EXPECT_EQ(Le32(m.images[15].end, 11), ComputeCRC32(bootData.data() + 8, bootData.size() - 8));
}

INSTANTIATE_TEST_SUITE_P(Versions, LoopbackUpdateTest, ::testing::Values(2, 1));

TEST(LoopbackUpdateTest, IdentifyReplyLongerThan256BytesIsRead) {
  TestModem config;
  config.identifyTags = {2, 250};
  config.identifyTags.insert(config.identifyTags.end(), 250, 'r');
  LoopbackModem modem(config);
  AirUpdater updater;
  updater.SetSocket(SocketTo(modem.Port()));
  RecordingCallback callback;
  updater.SetCallback(&callback);

  auto result = UpdateWithin(updater, std::chrono::seconds(20));
  ASSERT_TRUE(result) << "never identified";
  EXPECT_EQ(*result, OkResult());
  auto init = callback.Of(Event::kInitialized);
  ASSERT_FALSE(init.empty());
  ASSERT_TRUE(init.back().flag);
  EXPECT_EQ(init.back().identity->Get("SoftwareRev"), std::string(250, 'r'));
}

TEST(LoopbackUpdateTest, ResultFromAnotherLocalPortIsNotTheModems) {
  // 127.0.0.1 ends in ".0.1": other addresses of its network count, but only from its port.
  auto forger = Stranger("127.0.0.1");
  ASSERT_TRUE(forger);
  const Bytes forged = {7, 0, 0, 0};
  TestModem config;
  config.maxMessage = 50;
  LoopbackModem modem(config, false, [&](const std::string& ip, std::uint16_t port) {
    forger->SendTo(forged.data(), forged.size(), ip, port);
  });
  AirUpdater updater;
  updater.SetSocket(SocketTo(modem.Port()));
  RecordingCallback callback;
  TestImage app;
  app.Add(0, 0, Pattern(2000, 5));
  callback.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (identified) updater.SetApplicationImage(&app);
  };
  updater.SetCallback(&callback);

  auto result = UpdateWithin(updater, std::chrono::seconds(60));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, OkResult());
  EXPECT_EQ(modem.Modem().Assembled(3), app.Segments()[0].data);
}

TEST(LoopbackUpdateTest, FloodFromAnotherSourceDoesNotStopTheUpdate) {
  LoopbackModem modem;
  std::uint16_t localPort = 0;
  auto socket = BoundSocketTo(modem.Port(), localPort);
  auto stranger = Stranger("127.1.0.1");
  auto modemSide = Stranger("127.0.0.1");
  ASSERT_TRUE(stranger && modemSide);
  const Bytes junk = {7, 0, 0, 4};
  auto sendJunk = [&] {
    return stranger->SendTo(junk.data(), junk.size(), "127.0.0.1", localPort) > 0;
  };

  // A backlog larger than the queue before the update starts: once it has gone through, a
  // datagram from the peer's side comes straight to the reader.
  for (std::size_t i = 0; i < 20 * BufferedUDPSocket::kMaxQueued; ++i) sendJunk();
  std::uint16_t modemSidePort = 0;
  std::string ignored;
  ASSERT_TRUE(modemSide->LocalAddress(ignored, modemSidePort).ok());
  ASSERT_TRUE(socket->SetPeer("127.0.0.1", modemSidePort));
  const Bytes marker = {42};
  std::uint8_t buffer[8];
  ASSERT_TRUE(test::WaitUntil([&] {
    modemSide->SendTo(marker.data(), marker.size(), "127.0.0.1", localPort);
    return socket->ReceiveWait(buffer, sizeof buffer, 100) == 1;
  })) << "the backlog stands before the peer";
  while (socket->ReceiveWait(buffer, sizeof buffer, 50) > 0) {
  }
  ASSERT_TRUE(socket->SetPeer("127.0.0.1", modem.Port()));

  // And a flood all through the update, as fast as the socket drops it: the network would
  // lose the modem's replies too when more piled up.
  AirUpdater updater;
  BufferedUDPSocket* watched = socket.get();
  updater.SetSocket(std::move(socket));
  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  const std::uint64_t droppedBefore = watched->Dropped();
  std::thread flooder([&] {
    constexpr long kInFlight = 100;
    while (!stop.load()) {
      if (flooded.load() - static_cast<long>(watched->Dropped() - droppedBefore) >= kInFlight) {
        std::this_thread::yield();
      } else if (sendJunk()) {
        ++flooded;
      }
    }
  });

  RecordingCallback callback;
  TestImage app;
  app.Add(0, 0, Pattern(60000, 3));
  callback.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (identified) updater.SetApplicationImage(&app);
  };
  updater.SetCallback(&callback);
  auto result = UpdateWithin(updater, std::chrono::seconds(60));
  stop.store(true);
  flooder.join();
  ASSERT_TRUE(result) << "wedged after " << flooded.load() << " datagrams of the flood";
  EXPECT_EQ(*result, OkResult());
  EXPECT_EQ(modem.Modem().Assembled(3), app.Segments()[0].data);
  EXPECT_GT(flooded.load(), 0);
}

// A modem asked at 127.0.0.1 that answers from 127.0.0.2 on the same port, as one whose replies
// leave by another address of its network. It refuses the commit with an error report of
// `commitRefusal` (0: accepts it). With `forge`, just before each of its answers, 127.0.0.1 and
// 127.0.1.1 send a successful image result and commit reply from that port.
class SplitModem {
 public:
  SplitModem(std::uint8_t commitRefusal, bool forge) : commitRefusal_(commitRefusal) {
    asked_ = Stranger("127.0.0.1");
    std::string ip;
    if (!asked_ || !asked_->LocalAddress(ip, port_).ok()) return;
    answering_ = BoundAt("127.0.0.2");
    if (forge) forgers_ = {asked_.get(), (neighbour_ = BoundAt("127.0.1.1")).get()};
    thread_ = std::thread([this] { Serve(); });
  }
  ~SplitModem() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool Ready() const {
    return thread_.joinable() && answering_ && (forgers_.empty() || neighbour_);
  }
  std::uint16_t Port() const { return port_; }
  TestModem Modem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modem_;
  }

 private:
  std::unique_ptr<platform::UdpSocketHandle> BoundAt(const std::string& ip) {
    auto opened = platform::OpenUdpSocket();
    if (!opened.ok() || !opened.value()->Bind(port_, ip).ok()) {
      ADD_FAILURE() << "cannot bind " << ip << ":" << port_;
      return nullptr;
    }
    return std::move(opened.value());
  }
  void Serve() {
    std::vector<std::uint8_t> buffer(2048);
    const Bytes forged[] = {{7, 0, 0, 0}, {13, 0, 0, 0}};
    while (!stop_.load()) {
      std::string address;
      std::uint16_t port = 0;
      int n = asked_->ReceiveFromWithin(buffer.data(), buffer.size(), address, port, 100);
      if (n <= 0) continue;
      const Bytes m(buffer.begin(), buffer.begin() + n);
      std::vector<Bytes> replies;
      if (m[0] == 12 && commitRefusal_ != 0) {
        replies = {test::StatusReply(14, commitRefusal_)};
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        replies = modem_.Handle(m);
      }
      for (platform::UdpSocketHandle* forger : forgers_) {
        for (const Bytes& f : forged) forger->SendTo(f.data(), f.size(), address, port);
      }
      for (const Bytes& reply : replies) {
        answering_->SendTo(reply.data(), reply.size(), address, port);
      }
    }
  }

  std::uint8_t commitRefusal_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::UdpSocketHandle> asked_;
  std::unique_ptr<platform::UdpSocketHandle> answering_;
  std::unique_ptr<platform::UdpSocketHandle> neighbour_;
  std::vector<platform::UdpSocketHandle*> forgers_;
  std::mutex mutex_;
  TestModem modem_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SplitCase {
  const char* name;
  std::uint8_t commitRefusal;
  bool forge;
};

class SplitModemTest : public ::testing::TestWithParam<SplitCase> {};

// The identity from another address of the modem's network is the modem's; from then on the
// update hears that address and port only, not even the address it asks at.
TEST_P(SplitModemTest, UpdateIsHeldToTheAddressThatGaveTheIdentity) {
  const SplitCase& c = GetParam();
  SplitModem modem(c.commitRefusal, c.forge);
  ASSERT_TRUE(modem.Ready());
  AirUpdater updater;
  updater.SetSocket(SocketTo(modem.Port()));
  RecordingCallback callback;
  TestImage app;
  app.Add(0, 0, Pattern(6000, 7));
  callback.onInitialized = [&](bool identified, const UpdaterInitDataPtr&) {
    if (identified) updater.SetApplicationImage(&app);
  };
  updater.SetCallback(&callback);

  auto result = UpdateWithin(updater, std::chrono::seconds(60));
  ASSERT_TRUE(result) << "never ended";
  EXPECT_EQ(*result, c.commitRefusal == 0 ? OkResult() : ErrorForModemStatus(c.commitRefusal));
  EXPECT_EQ(modem.Modem().Assembled(3), app.Segments()[0].data);
  auto* socket = dynamic_cast<UDPSocket*>(updater.Socket());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->LastSourceHost(), "127.0.0.2");
  EXPECT_EQ(socket->LastSourcePort(), modem.Port());
}

INSTANTIATE_TEST_SUITE_P(Peers, SplitModemTest,
                         ::testing::Values(SplitCase{"AnswersFromAnotherAddress", 0, false},
                                           SplitCase{"NeighboursForgeResultAndCommit", 4, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoopbackCancelTest, CancelEndsUpdateDuringTheIdentifyWait) {
  LoopbackModem modem(2, /*silent=*/true);
  AirUpdater updater;
  updater.SetSocket(SocketTo(modem.Port()));
  RecordingCallback callback;
  updater.SetCallback(&callback);

  auto update = std::async(std::launch::async, [&] { return updater.Update(-1); });
  ASSERT_TRUE(test::WaitUntil([&] { return modem.Received() >= 1 && !callback.Events().empty(); }));
  updater.Cancel();
  // The identify wait lasts 30 s; the cancelled update ends long before.
  ASSERT_EQ(update.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(update.get(), GenericFailure());  // cancelled: no success
  auto events = callback.Events();
  ASSERT_EQ(events.size(), 1u);  // nothing after the Cancel
  EXPECT_EQ(events[0].kind, Event::kInitialized);
  EXPECT_FALSE(events[0].flag);
  EXPECT_EQ(modem.Received(), 1);
}

}  // namespace
}  // namespace tovrel
