// The updater against a small modem behind a real datagram socket on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "ModemScript.h"
#include "TestSupport.h"
#include "image/CRC.h"
#include "net/AirUpdater.h"
#include "net/BufferedUDPSocket.h"
#include "net/UDPSocket.h"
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

// A TestModem answering from its own thread; `silent` makes it swallow everything.
class LoopbackModem {
 public:
  explicit LoopbackModem(int protocol = 2, bool silent = false) : silent_(silent) {
    modem_.protocol = protocol;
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
    }
  }

  UDPSocket socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  TestModem modem_;  // guarded by mutex_
  bool silent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

std::unique_ptr<BufferedUDPSocket> SocketTo(std::uint16_t port) {
  auto socket = std::make_unique<BufferedUDPSocket>();
  EXPECT_TRUE(socket->SetPeer("127.0.0.1", port));
  return socket;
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
  update.get();
  auto events = callback.Events();
  ASSERT_EQ(events.size(), 1u);  // nothing after the Cancel
  EXPECT_EQ(events[0].kind, Event::kInitialized);
  EXPECT_FALSE(events[0].flag);
  EXPECT_EQ(modem.Received(), 1);
}

}  // namespace
}  // namespace tovrel
