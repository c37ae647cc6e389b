// The Ethernet interface's search worker: lines in the address list as modems answer, and
// a worker destroyed during its search.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TransferPeer.h"
#include "net/DiscoverEthWorker.h"

namespace tovrel {
namespace {

using test::TransferPeer;
using Clock = std::chrono::steady_clock;

// Runs a search worker against scripted peers on loopback and checks what it does to an address
// list. A test aims the worker at one peer, gives it this fake list, starts it, takes the request
// that the peer received and sends answers back to where it came from. The worker may write to the
// list while the test thread polls it, so the methods share one mutex and Items hands out a copy.
class FakeList : public AddressListControl {
 public:
  void Enable() override {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = true;
  }
  void AddItem(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(line);
  }
  bool HasSelection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_ >= 0;
  }
  void SelectFirst() override {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_ = 0;
    ++selections_;
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  bool Enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
  }
  int Selections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return selections_;
  }

 private:
  std::mutex mutex_;
  bool enabled_ = false;
  std::vector<std::string> items_;
  int selected_ = -1;
  int selections_ = 0;
};

DiscoveryTarget TargetOf(const TransferPeer& peer, unsigned searchMs) {
  DiscoveryTarget t;
  t.address = peer.ip();
  t.port = peer.port();
  t.searchMs = searchMs;
  return t;
}

TEST(DiscoverEthWorkerTest, AddsALinePerModemEnablesTheListAndSelectsTheFirstOnce) {
  TransferPeer a("127.0.0.2"), b("127.0.0.3");
  // Declared before the worker, so it is destroyed after it; the worker is given a bare pointer to
  // it.
  FakeList list;
  DiscoverEthWorker worker(TargetOf(a, 1500));
  worker.SetListControl(&list);
  worker.Start();
  auto request = a.Receive();
  ASSERT_TRUE(request);
  EXPECT_FALSE(list.Enabled()) << "the first modem enables the list";
  a.Reply(*request, test::Data(1, "<m><inf id=\"11\">Pump</inf><sts id=\"7\">Ready</sts></m>"));
  ASSERT_TRUE(test::WaitUntil([&] { return list.Items().size() == 1; }));
  // The second peer got no request itself: it answers the sender of the first one's. An error
  // answer still makes a line, with the address alone.
  b.Reply(*request, test::Error(1, "File not found"));
  ASSERT_TRUE(test::WaitUntil([&] { return list.Items().size() == 2; }));
  EXPECT_EQ(list.Items(), (std::vector<std::string>{"127.0.0.2 - Pump (Ready)", "127.0.0.3"}));
  EXPECT_TRUE(list.Enabled());
  // Two modems were added but the selection was made once, so a later modem does not move it.
  EXPECT_EQ(list.Selections(), 1);
  EXPECT_EQ(worker.Wait(5000), 0) << "the search ends after its time";
}

TEST(DiscoverEthWorkerTest, DestroyingTheWorkerCancelsItsSearchAndAddsNothingAfter) {
  TransferPeer modem("127.0.0.2");
  FakeList list;
  auto worker = std::make_unique<DiscoverEthWorker>(TargetOf(modem, 20000));
  worker->SetListControl(&list);
  worker->Start();
  auto request = modem.Receive();
  ASSERT_TRUE(request);
  auto start = Clock::now();
  // Nearly all of the 20000 ms search is still ahead here, so returning in under 5000 ms shows
  // that destruction cuts it short.
  worker.reset();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            5000);
  // The request's sender is gone by now; the answer must leave the list as it was.
  modem.Reply(*request, test::Data(1, "<m><inf id=\"11\">Late</inf></m>"));
  EXPECT_TRUE(list.Items().empty());
}

}  // namespace
}  // namespace tovrel
