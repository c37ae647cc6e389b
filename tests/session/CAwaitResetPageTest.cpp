/*
 * Runs the page that waits for the modem's reset against fakes, with a catch function in place of
 * the real boot loader search. The page calls that function on a worker and handles its result
 * through the manual event queue, so a test activates the page and then runs the queue until the
 * fake wizard has recorded a navigation. The last test joins this page with the programming page
 * to check where Retry leads after a failed update.
 */
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "TestSupport.h"
#include "session/CAwaitResetPage.h"
#include "session/CProgrammingPage.h"
#include "session/ManualEventQueue.h"

namespace tovrel {
namespace {

using test::FakeAwaitResetView;
using test::FakeProgrammingView;
using test::FakeWizard;
using test::ScriptedUpdater;

class CAwaitResetPageTest : public ::testing::Test {
 protected:
  CAwaitResetPageTest() { settings.portName = "/dev/ttyUSB1"; }

  // A page whose catch function returns the next of `results` (then success).
  void MakePage(std::vector<Status> results) {
    // Kept in the fixture because the catch function runs after MakePage has returned.
    results_ = std::move(results);
    page = std::make_unique<CAwaitResetPage>(
        queue, wizard, view, settings, [this](std::atomic<bool>&) {
          // Counted from 1: call 1 gives results_[0]. With one failure listed, the second call is
          // past the end and succeeds.
          ++catches;
          if (catches > static_cast<int>(results_.size())) {
            return Status::Ok();
          }
          return results_[static_cast<std::size_t>(catches - 1)];
        });
  }
  // Returns whether the wizard has recorded at least `count` navigations by the time the queue
  // stops running.
  bool RunUntilNavigated(std::size_t count = 1) {
    return queue.RunUntil([&] { return wizard.navigation.size() >= count; });
  }

  ManualEventQueue queue;
  FakeWizard wizard;
  FakeAwaitResetView view;
  SessionSettings settings;
  // Atomic because the worker counts while the test's thread reads.
  std::atomic<int> catches{0};
  std::vector<Status> results_;
  std::unique_ptr<CAwaitResetPage> page;
};

TEST_F(CAwaitResetPageTest, CaughtBootLoaderGoesToProgramming) {
  MakePage({});
  page->Activate();
  EXPECT_EQ(wizard.buttons, 0u);
  EXPECT_EQ(view.prompt, "Please press the modem reset button to proceed.");
  ASSERT_TRUE(RunUntilNavigated());
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"goto Programming"}));
  // Going back from Programming leads to Configuration, not to the wait for a reset that has
  // already happened.
  EXPECT_EQ(wizard.flow.Previous(), WizardPage::kConfiguration);
  EXPECT_TRUE(wizard.questions.empty());
}

TEST_F(CAwaitResetPageTest, FailureAsksAndRetryCatchesAgain) {
  MakePage({Status::Error("cannot open /dev/ttyUSB1: no such file")});
  // One Retry is enough: the second catch succeeds and asks nothing.
  wizard.answers = {QuestionAnswer::kRetry};
  page->Activate();
  ASSERT_TRUE(RunUntilNavigated());
  EXPECT_EQ(wizard.questions,
            (std::vector<std::string>{"Unable to connect to modem on /dev/ttyUSB1."}));
  EXPECT_EQ(wizard.details, (std::vector<std::string>{"cannot open /dev/ttyUSB1: no such file"}));
  EXPECT_EQ(catches, 2);
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"goto Programming"}));
}

// Without Retry, one failed catch closes the wizard and the catch function is not called a second
// time.
TEST_F(CAwaitResetPageTest, FailureAndCancelClosesTheWizard) {
  MakePage({Status::Error("no answer")});
  page->Activate();
  ASSERT_TRUE(RunUntilNavigated());
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"close"}));
  EXPECT_EQ(catches, 1);
}

TEST_F(CAwaitResetPageTest, CancelWhileWaitingStopsTheWorker) {
  std::atomic<bool> waiting{false};
  page = std::make_unique<CAwaitResetPage>(queue, wizard, view, settings,
                                           [&](std::atomic<bool>& cancel) {
                                             waiting = true;
                                             // Blocks until the flag is true and the waiter has
                                             // been notified, so the page must notify after
                                             // setting it; a plain store could leave the worker
                                             // asleep.
                                             cancel.wait(false);
                                             return Status::Error("cancelled");
                                           });
  page->Activate();
  ASSERT_TRUE(test::WaitUntil([&] { return waiting.load(); }));
  page->OnCancel();
  EXPECT_FALSE(page->WorkerRunning());
  // The worker's "cancelled" result may still be queued here. Handling it must not ask the failure
  // question or navigate again.
  queue.RunPending();
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"close"}));
  EXPECT_TRUE(wizard.questions.empty());
}

// Failure after programming goes back to where programming started from.
TEST(WizardFlowTest, RetryAfterAFailedUpdateReturnsToTheStartingPage) {
  for (const char* interfaceName : {"Boot", "IP"}) {
    SCOPED_TRACE(interfaceName);
    // "Boot" comes to programming by way of the reset page, so Retry has to return there; "IP"
    // comes straight from Configuration.
    const bool serial = std::string(interfaceName) == "Boot";
    ManualEventQueue queue;
    FakeWizard wizard;
    FakeAwaitResetView resetView;
    FakeProgrammingView programmingView;
    SessionSettings settings;
    settings.interfaceName = interfaceName;
    ScriptedUpdater updater;
    CAwaitResetPage reset(queue, wizard, resetView, settings,
                          [](std::atomic<bool>&) { return Status::Ok(); });
    CProgrammingPage programming(queue, wizard, programmingView, settings,
                                 [&] { return &updater; });

    // The Configuration page's Next.
    if (serial) {
      wizard.GoTo(WizardPage::kAwaitReset);
      reset.Activate();
      ASSERT_TRUE(
          queue.RunUntil([&] { return wizard.flow.Current() == WizardPage::kProgramming; }));
    } else {
      wizard.GoTo(WizardPage::kProgramming);
    }
    wizard.answers = {QuestionAnswer::kRetry};
    programming.Activate();
    // Finish is called once the worker is inside Update, so that the result belongs to this
    // update.
    ASSERT_TRUE(updater.WaitStarted());
    updater.Finish(GenericFailure());
    ASSERT_TRUE(queue.RunUntil([&] { return !wizard.questions.empty(); }));
    EXPECT_EQ(wizard.flow.Current(), serial ? WizardPage::kAwaitReset : WizardPage::kConfiguration);
  }
}

}  // namespace
}  // namespace tovrel
