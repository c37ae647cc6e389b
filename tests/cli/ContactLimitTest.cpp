/*
 * Tests a wrapper that gives up on an updater whose modem never answers. A scripted inner updater
 * sends its requests to the callback it was given, ContactLimit passes them on to the test's
 * counting callback, and Update returns either the inner result or the limit's own NoContactError.
 * Each test that runs an update sets the callback first, because Update blocks until the modem is
 * identified, the tries run out or Cancel is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "cli/ContactLimit.h"

namespace tovrel::cli {
namespace {

// A network updater that sends an identify request every `periodMs` until cancelled, or
// identifies the modem after `identifyAfter` requests.
class RequestingUpdater : public Updater {
 public:
  RequestingUpdater(int periodMs, int identifyAfter)
      : periodMs_(periodMs), identifyAfter_(identifyAfter) {}
  void Cancel() override {
    cancelled_ = true;
    DetachCallback();
  }
  const UpdaterError* Update(int) override {
    cancelled_ = false;
    // Requests count from 1, so an identifyAfter of 0 matches none of them and the loop runs until
    // it is cancelled.
    for (int request = 1; !cancelled_; ++request) {
      auto identity = boost::shared_ptr<UpdaterInitData>(new UpdaterInitData());
      // Fetched anew and tested for null at each request, because Cancel detaches the callback and
      // may run on another thread.
      if (UpdaterCallback* c = Callback()) c->OnInitialized(false, identity);
      if (request == identifyAfter_) {
        if (UpdaterCallback* c = Callback()) c->OnInitialized(true, identity);
        return OkResult();
      }
      // Waits in 1 ms steps instead of one long sleep, so that a cancel is noticed after about one
      // step whatever the period is.
      for (int waited = 0; waited < periodMs_ && !cancelled_; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OkResult();  // what a cancelled updater may return
  }
  void SetModuleImages(ImageFile*, ImageFile*) override {}
  void SetApplicationImage(ImageFile*) override {}
  void SetBootImage(ImageFile*) override {}

 private:
  int periodMs_;
  int identifyAfter_;
  std::atomic<bool> cancelled_{false};
};

class CountingCallback : public UpdaterCallback {
 public:
  void OnInitialized(bool identified, UpdaterInitDataPtr) override {
    (identified ? identified_ : attempts_)++;
  }
  void OnProgress(ImageKind, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void OnImageWritten(ImageKind) override {}
  void OnCommitted(bool) override {}
  void OnError(const UpdaterError*) override {}
  // Atomic because a test may poll the count from one thread while Update raises it on another.
  std::atomic<int> attempts_{0};
  std::atomic<int> identified_{0};
};

TEST(ContactLimit, GivesUpAfterTheLastRequestHadItsWait) {
  RequestingUpdater inner(/*periodMs=*/30, /*identifyAfter=*/0);
  std::vector<std::pair<int, int>> reported;
  ContactLimit limit(inner, 3, /*attemptWaitMs=*/30, "10.1.2.3:17336",
                     [&](int attempt, int tries) { reported.emplace_back(attempt, tries); });
  CountingCallback callback;
  limit.SetCallback(&callback);
  EXPECT_EQ(callback.GetUpdater(), &limit);
  // Requests go out at about 0, 30 and 60 ms and the third still gets its 30 ms, so the limit
  // gives up near 90 ms, just when a fourth is due.
  const UpdaterError* result = limit.Update(-1);
  EXPECT_EQ(result, limit.NoContactError());
  EXPECT_EQ(result->Message(), "no answer from 10.1.2.3:17336 (UDP) after 3 attempts");
  // The third request had its wait; a fourth may have gone out just before the cancel.
  ASSERT_GE(reported.size(), 3u);
  EXPECT_LE(reported.size(), 4u);
  EXPECT_EQ(reported[2], std::make_pair(3, 3));
  EXPECT_GE(callback.attempts_.load(), 3);
}

TEST(ContactLimit, AnIdentifiedModemIsNeverGivenUp) {
  // The second request is also the last one allowed. The identification follows it at once, so the
  // inner result must come back instead of NoContactError.
  RequestingUpdater inner(/*periodMs=*/5, /*identifyAfter=*/2);
  ContactLimit limit(inner, 2, /*attemptWaitMs=*/1, "10.1.2.3:17336", nullptr);
  CountingCallback callback;
  limit.SetCallback(&callback);
  EXPECT_EQ(limit.Update(-1), OkResult());
  EXPECT_EQ(callback.identified_.load(), 1);
}

TEST(ContactLimit, ZeroTriesWaitsUntilCancel) {
  RequestingUpdater inner(/*periodMs=*/2, /*identifyAfter=*/0);
  ContactLimit limit(inner, 0, /*attemptWaitMs=*/1, "10.1.2.3:17336", nullptr);
  CountingCallback callback;
  limit.SetCallback(&callback);
  std::thread canceller([&] {
    // EXPECT, unlike ASSERT, lets the thread go on after a failed wait, so Cancel still runs and
    // the Update below can return.
    EXPECT_TRUE(test::WaitUntil([&] { return callback.attempts_.load() >= 20; }));
    limit.Cancel();
  });
  const UpdaterError* result = limit.Update(-1);
  canceller.join();
  EXPECT_NE(result, limit.NoContactError());
  EXPECT_GE(callback.attempts_.load(), 20);
}

TEST(ContactLimit, OneAttemptIsNamedInTheSingular) {
  RequestingUpdater inner(1, 0);
  ContactLimit limit(inner, 1, 1, "192.0.2.1:17336", nullptr);
  EXPECT_EQ(limit.NoContactError()->Message(),
            "no answer from 192.0.2.1:17336 (UDP) after 1 attempt");
}

}  // namespace
}  // namespace tovrel::cli
