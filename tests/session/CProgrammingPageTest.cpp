/*
 * Takes the programming page through whole updates, with a scripted updater on the page's worker
 * and a manual event queue in place of the user interface. A test activates the page, waits until
 * the worker is inside Update, sends callbacks step by step and runs the work they post, so that
 * view, wizard and log are read at known points. Finish lets Update return and handles the
 * outcome. Other tests use an updater that reports its stages, and the last group calls LoadImages
 * and CheckFirmwareSet directly, without running an update.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "SessionFakes.h"
#include "TestSupport.h"
#include "session/CProgrammingPage.h"
#include "session/ManualEventQueue.h"
#include "updater/StringTable.h"

namespace tovrel {
namespace {

using test::FakeImageStore;
using test::FakeProgrammingView;
using test::FakeWizard;
using test::LogCapture;
using test::ScriptedUpdater;

// Fixed texts in place of the real time, so that whole logs can be compared.
constexpr const char* kTime = "10:11:12";
constexpr const char* kDateTime = "Friday, December 18, 2026 10:11:12";
constexpr const char* kZepraKey = "ZEPRA_2108_QX4410.BIN:BIN";

// A 16-byte hardware identity: bytes 0 to 2 and the product index at byte 5.
std::string Hardware(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char product) {
  std::string id(16, '\0');
  id[0] = static_cast<char>(b0);
  id[1] = static_cast<char>(b1);
  id[2] = static_cast<char>(b2);
  id[5] = static_cast<char>(product);
  id[15] = static_cast<char>(0xFF);
  return id;
}

UpdaterInitDataPtr Identity(const std::string& hardware) {
  auto identity = boost::shared_ptr<UpdaterInitData>(new UpdaterInitData());
  identity->Set("HardwareID", hardware);
  identity->Set("ProductStr", "Halcyx EV-DO+");
  return identity;
}

// Goes with OnInitialized(false, ...), the report of an attempt that has had no answer yet.
UpdaterInitDataPtr NoIdentity() {
  return boost::shared_ptr<UpdaterInitData>(new UpdaterInitData());
}

int Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<int>(std::count(items.begin(), items.end(), item));
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CProgrammingPageTest : public ::testing::Test {
 protected:
  CProgrammingPageTest() {
    settings.portName = "COM3";
    settings.timeoutSeconds = 30;
    settings.interfaceName = "IP";
    // The key is the resource's name and type joined by a colon; the value is the size of the
    // image that the fake loader returns.
    images.resources[kZepraKey] = 300'000;
  }

  // Builds the page on first use, so a test can still change the settings before that. Later calls
  // return the same page, which therefore keeps its loaded images and its last progress from one
  // update to the next. Code that uses `page` directly needs an earlier call of this or of Start.
  CProgrammingPage& Page() {
    if (!page) {
      ProgrammingOptions options;
      options.loaders = images.Loaders();
      options.timeText = [] { return std::string(kTime); };
      options.dateTimeText = [this] { return dateTime; };
      page = std::make_unique<CProgrammingPage>(
          queue, wizard, view, settings, [this] { return &updater; }, options);
    }
    return *page;
  }

  // Activates the page and waits until the worker is inside Update.
  void Start(int updateNumber = 1) {
    Page().Activate();
    ASSERT_TRUE(updater.WaitStarted(updateNumber));
  }
  // Runs one step of the update on the worker, then the user-interface work it posted.
  void Step(ScriptedUpdater::Step step) {
    ASSERT_TRUE(updater.Do(std::move(step)));
    // The callbacks come in on the worker and take effect when the queue runs; without this call
    // the view and the wizard would still show the state before the step.
    queue.RunPending();
  }
  void Progress(std::uint32_t totalDone, std::uint32_t totalSize) {
    Step([=](UpdaterCallback& cb) {
      cb.OnProgress(kZepraImage, totalDone, totalSize, totalDone, totalSize);
    });
  }
  void Attempt() {
    Step([](UpdaterCallback& cb) { cb.OnInitialized(false, NoIdentity()); });
  }
  // Lets Update return `result` and handles the outcome.
  void Finish(const UpdaterError* result) {
    updater.Finish(result);
    ASSERT_TRUE(page->WaitForWorker(std::chrono::seconds(10)));
    queue.RunPending();
  }
  // The fake view records a notice as "title: text", and this builds the same form for the
  // comparison.
  int NoticesWith(int textId) {
    return Count(view.notices,
                 std::string(CProgrammingPage::kNoticeTitle) + ": " + LoadString(textId));
  }

  ManualEventQueue queue{1'000'000};
  FakeWizard wizard;
  FakeProgrammingView view;
  SessionSettings settings;
  ScriptedUpdater updater;
  FakeImageStore images;
  // Declared after the settings whose log it captures, so that it is destroyed before them.
  LogCapture log{settings.updateLog};
  std::string dateTime = kDateTime;        // the log's date and time from now on
  std::unique_ptr<CProgrammingPage> page;  // destroyed first
};

TEST_F(CProgrammingPageTest, NetworkSessionLogsIdentityUploadAndCommitThenFinishes) {
  Start();
  EXPECT_EQ(wizard.buttons, 0u);
  EXPECT_TRUE(settings.saveOnExit);
  // The updater gets -1 although timeoutSeconds is 30. That setting governs the page's stall
  // timer, whose period is checked in a later test.
  EXPECT_EQ(updater.lastTimeoutMs, -1);
  EXPECT_EQ(view.events, (std::vector<std::string>{"stop", "pos 0", "status " + LoadString(122)}));

  Attempt();
  Attempt();
  auto identity = Identity(Hardware(0x0C, 0x14, 0x01, 0));
  identity->Set("SoftwareRev", "2.1.08");
  identity->Set("ModemRev", "M-77");
  // Four bytes, lowest first: 00 00 01 00 is 0x00010000, logged as 65536. The length is given
  // because the string would otherwise end at its first zero byte.
  identity->Set("CodeAddr", std::string("\x00\x00\x01\x00", 4));
  Step([&](UpdaterCallback& cb) { cb.OnInitialized(true, identity); });
  // A network updater has its images once the identity has been accepted. Without a custom set
  // that is the application image alone.
  ASSERT_NE(updater.application, nullptr);
  EXPECT_EQ(updater.application, page->ApplicationImage());
  EXPECT_EQ(updater.application->Size(), 300'000u);
  EXPECT_EQ(updater.boot, nullptr);
  EXPECT_EQ(updater.module, nullptr);

  Progress(0, 300'000);
  Progress(150'000, 300'000);
  Step([](UpdaterCallback& cb) { cb.OnImageWritten(kZepraImage); });
  Step([](UpdaterCallback& cb) { cb.OnCommitted(true); });
  Finish(OkResult());

  EXPECT_EQ(log.Text(),
            "Attempting to initialize update\n"
            "Attempting to initialize update\n"
            "Initialization ... succeeded at 10:11:12!\n"
            "   HardwareRev: 0c1401000000000000000000000000ff\n"
            "   SoftwareRev: 2.1.08\n"
            "   ModemRev:    M-77\n"
            "   ProductID:   Halcyx EV-DO+\n"
            "  CodeAddr:   65536\n"
            "\n"
            "Uploading ZEPRA ... succeeded at 10:11:12!\n"
            "\n"
            "Commiting update ... verified!\n"
            "\n"
            "Done on Friday, December 18, 2026 10:11:12.\n"
            "\n");
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"goto Finished"}));
  EXPECT_TRUE(wizard.questions.empty());
  // The position stays at the last progress reported; success does not move the bar to its end.
  EXPECT_EQ(view.position, 150'000u);
  EXPECT_EQ(view.status, LoadString(123));
  EXPECT_FALSE(queue.TimerRunning(page->StallTimerId()));
}

// SoftwareRev, ModemRev and CodeAddr are not set here, and the log has to leave out their lines
// instead of printing empty ones.
TEST_F(CProgrammingPageTest, OptionalIdentityLinesOmittedAndOtherReportsLogged) {
  Start();
  // A longer identity: only the first 16 bytes count.
  Step([](UpdaterCallback& cb) {
    cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x00, 3) + "\x12\x34"));
  });
  Step([](UpdaterCallback& cb) { cb.OnImageWritten(kBootImage); });
  Step([](UpdaterCallback& cb) { cb.OnImageWritten(kLoaderImage); });
  Step([](UpdaterCallback& cb) { cb.OnImageWritten(kModuleImage); });
  Step([](UpdaterCallback& cb) { cb.OnError(AirUpdaterErrorInstance(2)); });
  // A null error must not be dereferenced; it is logged with a general text.
  Step([](UpdaterCallback& cb) { cb.OnError(nullptr); });
  Step([](UpdaterCallback& cb) { cb.OnCommitted(false); });
  Finish(OkResult());

  EXPECT_EQ(log.Text(),
            "Initialization ... succeeded at 10:11:12!\n"
            "   HardwareRev: 0c1400000003000000000000000000ff\n"
            "   ProductID:   Halcyx EV-DO+\n"
            "\n"
            "Uploading  ... succeeded at 10:11:12!\n"
            "\n"
            "Uploading APPLOADE.HXL ... succeeded at 10:11:12!\n"
            "\n"
            "Uploading Brisken ... succeeded at 10:11:12!\n"
            "\n"
            "An error has occurred at 10:11:12: Unable to write the firmware to the modem flash.\n"
            "\n"
            "An error has occurred at 10:11:12: An error has occurred.\n"
            "\n"
            "Commiting update ... not verified!\n"
            "\n"
            "Done on Friday, December 18, 2026 10:11:12.\n"
            "\n");
  // A commit that is not verified is still a success.
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"goto Finished"}));
}

// Once an error has been reported, an identity that follows is treated like an unanswered attempt:
// it raises the attempt count, gets the "Attempting" line in place of the identity lines, and no
// image goes to the updater.
TEST_F(CProgrammingPageTest, IdentityAfterAnErrorCountsAsAttemptAndAttachesNothing) {
  Start();
  Step([](UpdaterCallback& cb) { cb.OnError(AirUpdaterErrorInstance(9)); });
  Step(
      [](UpdaterCallback& cb) { cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x01, 0))); });
  EXPECT_EQ(page->AttemptCount(), 1);
  EXPECT_EQ(updater.application, nullptr);
  wizard.answers = {QuestionAnswer::kRetry};
  Finish(AirUpdaterErrorInstance(9));

  EXPECT_EQ(log.Text(),
            "An error has occurred at 10:11:12: Password is invalid.\n"
            "\n"
            "Attempting to initialize update\n");
  EXPECT_EQ(wizard.questions, (std::vector<std::string>{"Password is invalid."}));
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"back to Configuration"}));
}

// The images are loaded once and written as loaded. The serial updater ("Boot") reports no
// identity, so it is given them as the page becomes active; a network updater gets them only
// from the firmware-set check. An image that does not load stops the update before it starts.
TEST_F(CProgrammingPageTest, TheLoadedImagesGoToTheSerialUpdaterBeforeItsUpdate) {
  settings.interfaceName = "Boot";
  Start();
  // No OnInitialized has been sent at this point, so the image can only have been attached on
  // activation.
  ASSERT_NE(updater.application, nullptr);
  EXPECT_EQ(updater.application, Page().ApplicationImage());
  EXPECT_EQ(updater.application->Size(), 300'000u);
  Finish(OkResult());

  // Run Again writes the same images, even when the resource would now load differently.
  images.resources[kZepraKey] = 10;
  const ImageFile* first = Page().ApplicationImage();
  Start(2);
  EXPECT_EQ(updater.application, first);
  Finish(OkResult());
}

TEST_F(CProgrammingPageTest, AnImageThatDoesNotLoadStopsTheUpdateBeforeItStarts) {
  // The resources are cleared before Page() is called for the first time, so the page finds no
  // image to load.
  images.resources.clear();
  Page().Activate();
  queue.RunPending();
  // The update stops before a worker exists, so running the queue is enough and there is nothing
  // to wait for.
  EXPECT_FALSE(Page().WorkerRunning());
  EXPECT_EQ(updater.application, nullptr);
  EXPECT_EQ(wizard.questions, (std::vector<std::string>{ProgrammingErrorInstance(2)->Message()}));
}

// A rejected identity cancels the updater and asks once, whatever the cancelled updater
// returns afterwards, even when that result arrives after Retry has started the next update.
TEST_F(CProgrammingPageTest, RejectedIdentityAsksOnceAndIgnoresTheCancelledResult) {
  int updates = 0;
  // Both results a cancelled update can come back with are tried. Each pass runs two updates on
  // the same page, the rejected one and its retry, which gives update numbers 1 to 4.
  for (const UpdaterError* afterCancel : {OkResult(), GenericFailure()}) {
    SCOPED_TRACE(afterCancel->Message());
    wizard = FakeWizard();
    wizard.answers = {QuestionAnswer::kRetry};
    updater.returnOnCancel = false;  // the cancelled update returns when the test says
    // The updater's cancel count and the log go on across the passes, so both are measured from
    // here.
    const int cancelsBefore = updater.cancels;
    const std::string logBefore = log.Text();
    Start(++updates);

    Step([](UpdaterCallback& cb) {
      // The third byte is 0x02, which makes this the identity of another product: error 1,
      // whatever the product index says.
      cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x02, 3)));
    });
    EXPECT_TRUE(page->Stopped());
    EXPECT_EQ(updater.cancels, cancelsBefore + 1);
    const std::string message = ProgrammingErrorInstance(1)->Message();
    EXPECT_EQ(wizard.questions, (std::vector<std::string>{message}));
    EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"back to Configuration"}));
    EXPECT_EQ(log.Text().substr(logBefore.size()),
              "Initialization ... succeeded at 10:11:12!\n"
              "   HardwareRev: 0c1402000003000000000000000000ff\n"
              "   ProductID:   Halcyx EV-DO+\n"
              "\n"
              "Initialization failed. " +
                  message + "\n");

    // Retry: the next update starts while the cancelled one's result is still queued.
    updater.Finish(afterCancel);
    ASSERT_TRUE(page->WaitForWorker(std::chrono::seconds(10)));
    Start(++updates);
    // Now the stale result is handled, in the middle of the new update. It must neither ask a
    // second question nor stop the update.
    queue.RunPending();
    EXPECT_EQ(wizard.questions.size(), 1u);
    EXPECT_FALSE(page->Stopped());
    Step([](UpdaterCallback& cb) {
      cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x01, 3)));
    });
    Finish(OkResult());
    EXPECT_EQ(wizard.questions.size(), 1u);
    EXPECT_EQ(wizard.navigation,
              (std::vector<std::string>{"back to Configuration", "goto Finished"}));
  }
}

TEST_F(CProgrammingPageTest, FailureQuestionTextAndAnswer) {
  struct Case {
    const UpdaterError* result;
    QuestionAnswer answer;
    std::string text;
    std::string navigation;
  };
  // A null result counts as the generic failure. The interface is "IP", but no modem address has
  // been given, so the generic text names the port.
  const Case cases[] = {
      {GenericFailure(), QuestionAnswer::kRetry, "Unable to program firmware on COM3.",
       "back to Configuration"},
      {nullptr, QuestionAnswer::kCancel, "Unable to program firmware on COM3.", "close"},
      {UpdateTimeoutError(), QuestionAnswer::kRetry, "Timeout occured while updating the modem.",
       "back to Configuration"},
      {WrongHardwareError(), QuestionAnswer::kCancel,
       "Wrong hardware! This setup program is for the Tarvex Halcyx EV-DO+!", "close"},
      // Every image sent but the commit never confirmed: a failure with its own message.
      {CommitUnconfirmedError(), QuestionAnswer::kCancel, CommitUnconfirmedError()->Message(),
       "close"},
  };
  int updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wizard = FakeWizard();
    wizard.answers = {c.answer};
    Start(++updates);
    // The last progress is kept across updates: each update has to pass the one before.
    Progress(static_cast<std::uint32_t>(updates) * 10, 1000);
    // Progress is what starts this timer. Without this check, the one after Finish would also pass
    // for a timer that had not been started.
    ASSERT_TRUE(queue.TimerRunning(page->StallTimerId()));
    Finish(c.result);
    EXPECT_EQ(wizard.questions, (std::vector<std::string>{c.text}));
    EXPECT_EQ(wizard.navigation, (std::vector<std::string>{c.navigation}));
    EXPECT_EQ(page->Failure(), c.result ? c.result : GenericFailure());
    EXPECT_FALSE(queue.TimerRunning(page->StallTimerId()));
    EXPECT_FALSE(queue.TimerRunning(page->AnimationTimerId()));
  }
}

// The generic failure names where the update went: the serial port for the boot loader and the
// PPP link, the modem's address over the network, and for SMS the address that answered the
// trigger (the settings' address is only the last one typed for IP).
TEST_F(CProgrammingPageTest, GenericFailureNamesThePortOrTheModemsAddress) {
  // For SMS the address that answered comes first, then the number that was dialled; the IP
  // address in the settings is not used even when there is one.
  struct Case {
    const char* interfaceName;
    const char* address;
    const char* sms;
    const char* answered;  // the updater's ModemName
    std::string text;
  };
  const Case cases[] = {
      {"Boot", "10.1.2.3", "", "", "Unable to program firmware on COM3."},
      {"PPP", "10.1.2.3", "", "", "Unable to program firmware on COM3."},
      {"IP", "10.1.2.3", "", "", "Unable to program firmware on 10.1.2.3."},
      {"Ethernet", "192.0.2.9", "", "", "Unable to program firmware on 192.0.2.9."},
      {"SMS", "", "5551234", "", "Unable to program firmware on 5551234."},
      {"SMS", "198.51.100.4", "5551234", "", "Unable to program firmware on 5551234."},
      {"SMS", "198.51.100.4", "5551234", "203.0.113.5:17336",
       "Unable to program firmware on 203.0.113.5:17336."},
  };
  int updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new wizard for each case, as the questions of the case before would otherwise still be in
    // its list.
    wizard = FakeWizard();
    settings.interfaceName = c.interfaceName;
    settings.modemAddress = c.address;
    settings.smsNumber = c.sms;
    updater.SetModemName(c.answered);
    Start(++updates);
    Finish(GenericFailure());
    EXPECT_EQ(wizard.questions, (std::vector<std::string>{c.text}));
    EXPECT_EQ(page->Failure(), GenericFailure());
  }
}

// Control characters and bytes that are not valid UTF-8 are written as \x and two hex digits, so a
// modem's text cannot begin a log line of its own or send an escape sequence to a terminal. The
// newline becomes the four characters \x0a; the e-acute, a valid printable character, stays as it
// is.
TEST_F(CProgrammingPageTest, ModemTextsAreLoggedWithControlCharactersEscaped) {
  Start();
  auto identity = Identity(Hardware(0x0C, 0x14, 0x01, 3));
  identity->Set("ProductStr", "Halcyx\nForged line\x1b[2J\xff");
  // Length 5 keeps the zero byte and the 0x7f behind it; without it the text would end after
  // "2.1".
  identity->Set("SoftwareRev", std::string("2.1\x00\x7f", 5));
  identity->Set("ModemRev", "M\xc2\x9b-\xc3\xa9");  // a C1 control, then a valid e-acute
  Step([&](UpdaterCallback& cb) { cb.OnInitialized(true, identity); });
  const std::string text = log.Text();
  EXPECT_NE(text.find("   ProductID:   Halcyx\\x0aForged line\\x1b[2J\\xff\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("   SoftwareRev: 2.1\\x00\\x7f\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   ModemRev:    M\\xc2\\x9b-\xc3\xa9\n"), std::string::npos) << text;
  Finish(OkResult());
}

// Ten attempts pass in silence and the eleventh opens the notice. While it is open, further
// attempts are logged but bring no second notice. In all there are 10 + 1 + 1 + 1 = 13 attempts
// and two timeout lines, one for each notice shown.
TEST_F(CProgrammingPageTest, ContactNoticeAfterEleventhAttemptAndAgainOnceClosed) {
  Start();
  for (int i = 0; i < 10; ++i) Attempt();
  EXPECT_TRUE(view.notices.empty());
  Attempt();
  EXPECT_EQ(NoticesWith(119), 1);
  EXPECT_TRUE(page->NoticeOpen());
  Attempt();  // the notice is still open
  EXPECT_EQ(NoticesWith(119), 1);

  // Tells the page that the user has closed the notice. The fake view keeps a flag of its own, so
  // the test resets that as well.
  page->OnNoticeClosed();
  view.noticeOpen = false;
  Attempt();
  EXPECT_EQ(NoticesWith(119), 2);
  EXPECT_EQ(CountOf(log.Text(), "Attempting to initialize update\n"), 13);
  EXPECT_EQ(CountOf(log.Text(), "A communication timeout has occurred.\n"), 2);

  // The modem's answer closes the notice.
  Step(
      [](UpdaterCallback& cb) { cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x01, 0))); });
  EXPECT_FALSE(view.noticeOpen);
  EXPECT_FALSE(page->NoticeOpen());
  Finish(OkResult());
}

// A known reason brings the notice up at the next attempt, here the second, without waiting for
// the eleventh, and its text replaces the general one.
TEST_F(CProgrammingPageTest, ContactNoticeSaysWhyAsSoonAsTheUpdaterKnows) {
  const std::string why =
      "nothing answers at 192.0.2.1:17336: the host reports the port unreachable";
  Start();
  Attempt();
  EXPECT_TRUE(view.notices.empty());
  updater.SetContactProblem(why);
  Attempt();
  EXPECT_EQ(view.notices,
            (std::vector<std::string>{std::string(CProgrammingPage::kNoticeTitle) + ": " + why}));
  EXPECT_TRUE(page->NoticeOpen());
  Attempt();  // the notice is still open
  EXPECT_EQ(view.notices.size(), 1u);
  EXPECT_EQ(CountOf(log.Text(), why + "\n"), 1);

  // The modem's answer closes the notice.
  Step(
      [](UpdaterCallback& cb) { cb.OnInitialized(true, Identity(Hardware(0x0C, 0x14, 0x01, 0))); });
  EXPECT_FALSE(page->NoticeOpen());
  Finish(OkResult());
}

// A serial update reports progress only.
TEST_F(CProgrammingPageTest, StallNoticeAndAnimationFollowTheLastIncrease) {
  settings.interfaceName = "Boot";
  Start();
  queue.Advance(120'000);  // no progress yet: nothing watches
  EXPECT_TRUE(view.notices.empty());

  // The stored progress starts at 0, so a report of 0 is not an increase and starts neither timer.
  Progress(0, 5000);  // first report, no increase
  EXPECT_FALSE(queue.TimerRunning(page->StallTimerId()));
  queue.Advance(120'000);
  EXPECT_TRUE(view.notices.empty());

  Progress(1000, 5000);
  // 30'000 ms is timeoutSeconds = 30; the animation has a shorter period, so it stops before the
  // notice appears.
  EXPECT_EQ(queue.TimerPeriod(page->StallTimerId()), 30'000u);
  EXPECT_EQ(queue.TimerPeriod(page->AnimationTimerId()), 20'000u);
  EXPECT_TRUE(view.playing);
  queue.Advance(10'000);
  // Counted from this report, the animation still plays at 19'999 ms and stops at 20'000; there is
  // no notice at 29'999 ms and one at 30'000. Had the timers not been restarted, each would have
  // fired 10 seconds sooner.
  Progress(2000, 5000);  // restarts both timers
  queue.Advance(19'999);
  EXPECT_TRUE(view.playing);
  queue.Advance(1);
  EXPECT_FALSE(view.playing);
  EXPECT_TRUE(page->AnimationStopped());
  queue.Advance(9'999);
  EXPECT_TRUE(view.notices.empty());
  queue.Advance(1);
  EXPECT_EQ(NoticesWith(113), 1);
  // Three more periods pass with the notice open, and neither a notice nor a log line may be
  // added.
  queue.Advance(90'000);  // the timer repeats, the open notice stays the only one
  EXPECT_EQ(NoticesWith(113), 1);
  EXPECT_EQ(CountOf(log.Text(), "A communication timeout has occurred.\n"), 1);

  // The same value as before, so the modem still counts as stalled. The report of 2500 below is an
  // increase: it closes the notice and starts the animation again.
  Progress(2000, 5000);  // no increase: nothing changes
  EXPECT_TRUE(view.noticeOpen);
  EXPECT_FALSE(view.playing);
  Progress(2500, 5000);
  EXPECT_FALSE(view.noticeOpen);
  EXPECT_TRUE(view.playing);
  EXPECT_FALSE(page->AnimationStopped());

  EXPECT_EQ(NoticesWith(119), 0);
  Finish(OkResult());
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"goto Finished"}));
}

// The title changes when more than 1000 ms have passed since the last change or, at first, since
// the first report. 75% is shown at 1001 ms, not at 500 or 1000; 999 ms later nothing changes, and
// after two more the title goes to 99%.
TEST_F(CProgrammingPageTest, TitleShowsPercentAtMostOnceASecond) {
  Start();
  // 3'000'000'000 times 100 is far above the 32-bit maximum of 4'294'967'295, so the product needs
  // a wider type.
  const std::uint32_t total = 4'000'000'000u;  // percent must not overflow 32 bits
  Progress(0, total);
  EXPECT_EQ(view.events.back(), "pos 0");
  EXPECT_EQ(Count(view.events, "range 4000000000"), 1);
  queue.Advance(500);
  Progress(1'000'000'000u, total);
  queue.Advance(500);  // exactly one second: not yet
  Progress(2'000'000'000u, total);
  EXPECT_TRUE(wizard.titles.empty());
  queue.Advance(1);
  Progress(3'000'000'000u, total);
  EXPECT_EQ(wizard.titles, (std::vector<std::string>{"Programming [75%] ..."}));
  queue.Advance(999);
  Progress(3'500'000'000u, total);
  queue.Advance(2);
  // One byte short of the total must still read 99%: the percentage is rounded down.
  Progress(3'999'999'999u, total);
  EXPECT_EQ(wizard.titles,
            (std::vector<std::string>{"Programming [75%] ...", "Programming [99%] ..."}));
  EXPECT_EQ(view.position, 3'999'999'999u);
  // The total stays the same, so the view's range is set once and not with each report.
  EXPECT_EQ(Count(view.events, "range 4000000000"), 1);
  Finish(OkResult());
}

// The last byte shows 100% at once, within the second of the report before it; however the
// update ends, the wizard's own title follows, before any question about the failure.
TEST_F(CProgrammingPageTest, TitleShowsTheEndAndThenTheWizardsOwnTitle) {
  struct Case {
    const char* name;
    std::function<void()> end;
    std::string navigation;
  };
  // One page serves all the cases, so what an earlier ending leaves behind in it is tested as
  // well.
  const Case cases[] = {
      {"success", [this] { Finish(OkResult()); }, "goto Finished"},
      {"failure, Retry",
       [this] {
         wizard.answers = {QuestionAnswer::kRetry};
         Finish(CommitUnconfirmedError());
       },
       "back to Configuration"},
      {"failure, Cancel", [this] { Finish(GenericFailure()); }, "close"},
      {"Cancel", [this] { Page().OnCancel(); }, "close"},
  };
  const std::string own = LoadString(102);
  int updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wizard = FakeWizard();
    Start(++updates);
    Progress(0, 1000);
    queue.Advance(1500);
    Progress(500, 1000);
    // Ten milliseconds after the last title, an ordinary report would be held back; the one that
    // reaches the total is not.
    queue.Advance(10);
    Progress(1000, 1000);
    Progress(1000, 1000);  // the end is shown once
    EXPECT_EQ(wizard.titles,
              (std::vector<std::string>{"Programming [50%] ...", "Programming [100%] ..."}));
    c.end();
    EXPECT_EQ(wizard.navigation, (std::vector<std::string>{c.navigation}));
    EXPECT_EQ(wizard.titles,
              (std::vector<std::string>{"Programming [50%] ...", "Programming [100%] ...", own}));
    // The fake notes the title shown at the time of each question. Endings that ask nothing leave
    // this list empty.
    for (const std::string& title : wizard.titlesAtQuestions) EXPECT_EQ(title, own);
  }
}

// OnCancel itself waits for the worker, which is why WorkerRunning is false straight afterwards.
// The log gets the line about the Cancel and no "Done on" line.
TEST_F(CProgrammingPageTest, CancelLogsStopsTheUpdaterAndClosesTheWizard) {
  Start();
  Progress(100, 1000);
  Page().OnCancel();
  EXPECT_FALSE(page->WorkerRunning());
  EXPECT_EQ(updater.cancels, 1);
  EXPECT_TRUE(wizard.closed);
  EXPECT_FALSE(queue.TimerRunning(page->StallTimerId()));
  queue.RunPending();  // the cancelled updater's result changes nothing
  EXPECT_EQ(log.Text(), "Update cancelled by user at " + std::string(kDateTime) + "\n\n");
  EXPECT_TRUE(wizard.questions.empty());
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"close"}));
}

// Once the commit request has gone out, stopping no longer keeps the modem's firmware: the stop
// question, the log line and the message say so, and how to check.
TEST_F(CProgrammingPageTest, CancelAfterTheCommitRequestSaysTheModemMayBeInstallingIt) {
  // Progress at its full total does not count as a commit: the first stop question still says that
  // nothing has been committed. The answer changes when the updater reports the request as sent,
  // so the question's text is made when it is asked.
  Start();
  Progress(1000, 1000);
  EXPECT_NE(page->StopQuestion().find("has not been committed yet"), std::string::npos);
  updater.commitSent = true;
  EXPECT_NE(page->StopQuestion().find("The commit request has already been sent"),
            std::string::npos);
  Page().OnCancel();
  EXPECT_TRUE(wizard.closed);
  EXPECT_TRUE(page->CancelledAfterCommitSent());
  EXPECT_EQ(log.Text(), "Update cancelled by user at " + std::string(kDateTime) + ". " +
                            CProgrammingPage::kCommitSentText + "\n\n");
  ASSERT_EQ(wizard.messages.size(), 1u);
  EXPECT_NE(wizard.messages[0].find("may be installing the new firmware"), std::string::npos);
  EXPECT_NE(wizard.messages[0].find("tovrel-cli identify"), std::string::npos);
}

// The serial updater records a Cancel and runs its stages to the end.
TEST_F(CProgrammingPageTest, SuccessAfterCancelIsIgnored) {
  updater.returnOnCancel = false;
  updater.detachOnCancel = false;
  Start();
  Page().OnCancel();  // gives up waiting after a second
  EXPECT_TRUE(wizard.closed);
  EXPECT_TRUE(page->WorkerRunning());
  Progress(500, 1000);  // reports after the wizard closed change nothing
  EXPECT_FALSE(queue.TimerRunning(page->StallTimerId()));
  EXPECT_FALSE(view.playing);
  // The worker still has to be let go, or the page could not end it when the fixture is destroyed.
  Finish(OkResult());
  EXPECT_EQ(wizard.navigation, (std::vector<std::string>{"close"}));
  EXPECT_TRUE(wizard.questions.empty());
}

// A scripted updater that also tells its running stage and what it has done, as the serial
// updater does.
class StagedScriptedUpdater final : public ScriptedUpdater, public StagedUpdater {
 public:
  std::string RunningStage() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stage_;
  }
  std::vector<std::string> StepsDone() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  void SetStage(const std::string& stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = stage;
  }
  void AddStep(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
  }

 private:
  mutable std::mutex mutex_;
  std::string stage_;
  std::vector<std::string> steps_;
};

// Cancel while the boot loader writes: the wizard stays until the running stage has ended,
// says meanwhile that it is being finished, and then says what was done. The log's line about
// the Cancel follows the step line that was open, and carries the time of the Cancel.
TEST_F(CProgrammingPageTest, CancelDuringAStageWaitsForItAndSaysWhatWasDone) {
  struct Case {
    const char* name;
    const UpdaterError* result;  // what Update returns once the stage has ended
    std::vector<std::string> navigation;
    const char* logEnd;
  };
  // Both cases go through the same Cancel; they differ in what Update returns at the end, and with
  // it in where the wizard goes and how the log closes.
  const Case cases[] = {
      {"the stage completed the update",
       OkResult(),
       {"cancel off", "cancel on", "goto Finished"},
       "The update is complete.\n\n"},
      {"the update stopped after the stage",
       GenericFailure(),
       {"cancel off", "cancel on", "close"},
       "The update stopped before it was complete.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedScriptedUpdater staged;
    staged.returnOnCancel = false;  // the serial updater goes on to the stage's end
    staged.detachOnCancel = false;
    // Each case builds its own page, so it gets its own wizard and view too. The log is shared
    // through the settings, which is why `before` is cut off the front later.
    FakeWizard ownWizard;
    FakeProgrammingView ownView;
    std::string now = "10:00";
    ProgrammingOptions options;
    options.loaders = images.Loaders();
    options.dateTimeText = [&now] { return now; };
    std::string before = log.Text();
    CProgrammingPage staging(
        queue, ownWizard, ownView, settings, [&] { return &staged; }, options);
    staging.Activate();
    ASSERT_TRUE(staged.WaitStarted());
    // Set before OnCancel, which closes the wizard at once when no stage is running.
    staged.SetStage("writing the ZEPRA image");
    ASSERT_TRUE(staged.Do([&](UpdaterCallback& cb) {
      staged.AddStep("flash erased");
      cb.OnProgress(kZepraImage, 100, 1000, 100, 1000);
      // Leaves the log line open. The line about the Cancel has to wait until "succeeded!" has
      // ended this one, or it would land in the middle of it.
      settings.updateLog.Write("\tWriting Flash (0x10100000) ... ");
    }));
    queue.RunPending();

    staging.OnCancel();
    EXPECT_FALSE(ownWizard.closed);
    EXPECT_FALSE(ownWizard.cancelEnabled);
    // The wizard stays open with Cancel disabled, and the page remembers the stage that was
    // running when Cancel was pressed, since the updater's own stage changes later.
    EXPECT_TRUE(staging.FinishingStage());
    EXPECT_EQ(staging.CancelledStage(), "writing the ZEPRA image");
    EXPECT_EQ(ownView.status,
              "Cancel was pressed during a stage that must not be interrupted (writing the ZEPRA "
              "image).\r\nIt is being finished, so that the modem is not left half-written: do "
              "not unplug or reset the modem until it has ended.");
    EXPECT_EQ(staged.cancels, 1);
    staging.OnCancel();  // Cancel is disabled meanwhile: nothing happens
    EXPECT_EQ(staged.cancels, 1);
    EXPECT_FALSE(ownWizard.closed);

    // The line about the Cancel is written after this change, yet it must show 10:00, so the page
    // has to take the time when Cancel is pressed.
    now = "10:01";  // the stage ends later
    ASSERT_TRUE(staged.Do([&](UpdaterCallback& cb) {
      settings.updateLog.Line("succeeded!");
      staged.AddStep("image written");
      cb.OnProgress(kZepraImage, 1000, 1000, 1000, 1000);
      settings.updateLog.Line("\tVerifying Flash ... succeeded!");
      staged.AddStep("verified");
    }));
    // An ended stage is not enough to close the wizard: the page waits for Update to return,
    // because its result decides between the Finished page and closing.
    staged.SetStage("");
    queue.RunPending();
    EXPECT_FALSE(ownWizard.closed) << "the page waits for the update to end";
    staged.Finish(c.result);
    ASSERT_TRUE(staging.WaitForWorker(std::chrono::seconds(10)));
    queue.RunPending();

    // The fake wizard lists the switching of the Cancel button among the navigation, so this also
    // checks that Cancel is enabled again before the wizard moves on.
    EXPECT_EQ(ownWizard.navigation, c.navigation);
    EXPECT_TRUE(ownWizard.questions.empty());
    EXPECT_TRUE(ownWizard.cancelEnabled);
    EXPECT_FALSE(staging.FinishingStage());
    EXPECT_EQ(staging.DoneText(), "flash erased, image written, verified");
    const std::string written = log.Text().substr(before.size());
    EXPECT_EQ(written,
              "\tWriting Flash (0x10100000) ... succeeded!\n"
              "Update cancelled by user at 10:00 during a stage that must not be interrupted "
              "(writing the ZEPRA image); the stage is being finished, so that the modem is not "
              "left half-written.\n\n"
              "\tVerifying Flash ... succeeded!\n"
              "After the cancel, the running stage ran to its end: flash erased, image written, "
              "verified. " +
                  std::string(c.logEnd));
    // A completed update goes on to the Finished page, so its account is in EndNote. An incomplete
    // one closes the wizard, leaving a message as the way to tell the user.
    if (c.result == OkResult()) {
      EXPECT_EQ(staging.EndNote(),
                "Cancel was pressed during a stage that must not be interrupted (writing the "
                "ZEPRA image); the stage was finished, and with it the update: flash erased, "
                "image written, verified.");
      EXPECT_TRUE(ownWizard.messages.empty());
    } else {
      EXPECT_TRUE(staging.EndNote().empty());
      ASSERT_EQ(ownWizard.messages.size(), 1u);
      // The text searched for spans the end of one paragraph and the start of the next, so the
      // order of the two is checked as well.
      EXPECT_EQ(CountOf(ownWizard.messages[0],
                        "was finished first: flash erased, image written, "
                        "verified.\r\n\r\nThe update is not complete"),
                1)
          << ownWizard.messages[0];
    }
  }
}

// Between stages nothing is half-written: Cancel closes the wizard as for any update.
TEST_F(CProgrammingPageTest, CancelBetweenStagesClosesAtOnce) {
  // SetStage is not called here, so RunningStage is empty, as it is between two stages.
  StagedScriptedUpdater staged;
  CProgrammingPage between(queue, wizard, view, settings, [&] { return &staged; });
  between.Activate();
  ASSERT_TRUE(staged.WaitStarted());
  between.OnCancel();
  EXPECT_TRUE(wizard.closed);
  EXPECT_FALSE(between.FinishingStage());
  EXPECT_TRUE(between.CancelledStage().empty());
  EXPECT_EQ(CountOf(log.Text(), "Update cancelled by user at "), 1) << log.Text();
}

// A factory that returns null leads to the ordinary failure question. There is no update to wait
// for, so running the queue is enough.
TEST_F(CProgrammingPageTest, NoUpdaterAsksTheFailureQuestion) {
  CProgrammingPage noUpdater(queue, wizard, view, settings, [] { return nullptr; });
  noUpdater.Activate();
  queue.RunPending();
  EXPECT_EQ(wizard.questions, (std::vector<std::string>{"Unable to program firmware on COM3."}));
}

// --- CheckFirmwareSet ---

struct FirmwareCase {
  const char* name;
  std::string hardware;
  bool customSet = false;
  bool programZepra = true;
  bool programBoot = false;
  bool programModem = true;
  bool hasModuleFirmware = false;
  std::string zepraFile = "zepra.bin";  // empty: the custom set keeps the carried image
  std::map<std::string, std::uint32_t> files = {};
  std::map<std::string, std::uint32_t> resources = {};
  int expected = 0;  // ProgrammingError code, 0 for OkResult
};

std::vector<FirmwareCase> FirmwareCases() {
  const std::uint32_t carried = 1'086'140;
  const std::map<std::string, std::uint32_t> carriedSet = {{kZepraKey, carried}};
  // Rows that differ in the product index alone. The same carried image is used throughout, so the
  // result shows what each product accepts.
  auto carriedFor = [&](const char* name, unsigned char product, int expected) {
    FirmwareCase c;
    c.name = name;
    c.hardware = Hardware(0x0C, 0x14, 0x00, product);
    c.resources = carriedSet;
    c.expected = expected;
    return c;
  };
  // Products 3 and 4 take the carried image; 0, 1, 2 and 5 are known but have no room for it. From
  // 6 on the index names no product, which is reported as wrong hardware and not as a size error.
  std::vector<FirmwareCase> cases = {
      carriedFor("carried image, product 0", 0, 5), carriedFor("carried image, product 1", 1, 5),
      carriedFor("carried image, product 2", 2, 5), carriedFor("carried image, product 3", 3, 0),
      carriedFor("carried image, product 4", 4, 0), carriedFor("carried image, product 5", 5, 5),
      carriedFor("product index 6", 6, 1),          carriedFor("product index 255", 255, 1),
  };
  auto add = [&](FirmwareCase c) { cases.push_back(std::move(c)); };
  // This row and the next two change one of the first three bytes each, with a product index that
  // would otherwise be accepted.
  add({.name = "0C 14 02 is another product",
       .hardware = Hardware(0x0C, 0x14, 0x02, 3),
       .resources = carriedSet,
       .expected = 1});
  add({.name = "0D 14 00 is another product",
       .hardware = Hardware(0x0D, 0x14, 0x00, 3),
       .resources = carriedSet,
       .expected = 1});
  add({.name = "0C 15 00 is another product",
       .hardware = Hardware(0x0C, 0x15, 0x00, 3),
       .resources = carriedSet,
       .expected = 1});
  // The product index is at byte 5, so six bytes are the least that can be checked: five are
  // refused as wrong hardware, and six are accepted in the next row.
  add({.name = "identity of 5 bytes",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3).substr(0, 5),
       .resources = carriedSet,
       .expected = 1});
  add({.name = "identity of 6 bytes",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3).substr(0, 6),
       .resources = carriedSet,
       .expected = 0});
  add({.name = "empty identity", .hardware = "", .resources = carriedSet, .expected = 1});
  // Product 2 has no room at all: one byte is refused, and in the next row even a set with nothing
  // to write. That fits a limit of 0 which the total has to stay below.
  add({.name = "product 2, one byte",
       .hardware = Hardware(0x0C, 0x14, 0x01, 2),
       .resources = {{kZepraKey, 1}},
       .expected = 5});
  add({.name = "product 2, nothing to write",
       .hardware = Hardware(0x0C, 0x14, 0x01, 2),
       .customSet = true,
       .programZepra = false,
       .programModem = false,
       .expected = 5});
  add({.name = "carried image missing", .hardware = Hardware(0x0C, 0x14, 0x00, 3), .expected = 2});
  // The module's loader is not among the resources, and the result is still success: without a
  // custom set the module is not loaded at all.
  add({.name = "module firmware only with a custom set",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .hasModuleFirmware = true,
       .resources = carriedSet,
       .expected = 0});
  // The boot file is there and the ZEPRA file is not, so the error has to name the right one; the
  // next row has it the other way round.
  add({.name = "custom ZEPRA file missing",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .programBoot = true,
       .files = {{"boot.bin", 10}},
       .expected = 3});
  add({.name = "custom boot file missing",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .programBoot = true,
       .files = {{"zepra.bin", 10}},
       .expected = 7});
  // 458'000 + 751 = 458'751 is accepted for product 0. One byte more in the next row makes 458'752
  // and is refused, so the total must stay below the limit, not reach it.
  add({.name = "custom set below the limit",
       .hardware = Hardware(0x0C, 0x14, 0x00, 0),
       .customSet = true,
       .programBoot = true,
       .files = {{"zepra.bin", 458'000}, {"boot.bin", 751}},
       .expected = 0});
  add({.name = "custom set at the limit",
       .hardware = Hardware(0x0C, 0x14, 0x00, 0),
       .customSet = true,
       .programBoot = true,
       .files = {{"zepra.bin", 458'000}, {"boot.bin", 752}},
       .expected = 5});
  // The module needs both its own file and the loader from the resources. This row lacks the
  // loader and the next one the file, and both give the same code.
  add({.name = "module loader missing",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .hasModuleFirmware = true,
       .files = {{"zepra.bin", 10}, {"modem.hex", 10}},
       .expected = 4});
  add({.name = "module file missing",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .hasModuleFirmware = true,
       .files = {{"zepra.bin", 10}},
       .resources = {{"APPLOADE.HXL:HEX", 10}},
       .expected = 4});
  // 400'000 + 50'000 + 8'752 = 458'752, exactly the limit for product 0. If either the module or
  // its loader were left out of the sum, the set would be accepted.
  add({.name = "module counted in the total",
       .hardware = Hardware(0x0C, 0x14, 0x00, 0),
       .customSet = true,
       .hasModuleFirmware = true,
       .files = {{"zepra.bin", 400'000}, {"modem.hex", 50'000}},
       .resources = {{"APPLOADE.HXL:HEX", 8'752}},
       .expected = 5});
  // A custom set that names no ZEPRA file keeps the carried image, and counts it.
  add({.name = "boot image beside the carried image",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .programBoot = true,
       .zepraFile = "",
       .files = {{"boot.bin", 10}},
       .resources = carriedSet,
       .expected = 0});
  // The store also holds a zepra.bin of 10 bytes, which must not be used when the settings name no
  // ZEPRA file. The size error comes from the carried image, which product 1 has no room for.
  add({.name = "boot image beside the carried image, too large for product 1",
       .hardware = Hardware(0x0C, 0x14, 0x00, 1),
       .customSet = true,
       .programBoot = true,
       .zepraFile = "",
       .files = {{"boot.bin", 10}, {"zepra.bin", 10}},
       .resources = carriedSet,
       .expected = 5});
  // With the carried image gone, the zepra.bin in the store must not stand in for it: the error is
  // that of the missing carried image.
  add({.name = "carried image of a custom set missing",
       .hardware = Hardware(0x0C, 0x14, 0x00, 3),
       .customSet = true,
       .programBoot = true,
       .zepraFile = "",
       .files = {{"boot.bin", 10}, {"zepra.bin", 10}},
       .expected = 2});
  return cases;
}

TEST(CheckFirmwareSetTest, Table) {
  for (const FirmwareCase& c : FirmwareCases()) {
    SCOPED_TRACE(c.name);
    ManualEventQueue queue;
    FakeWizard wizard;
    FakeProgrammingView view;
    SessionSettings settings;
    settings.customSet = c.customSet;
    settings.programZepra = c.programZepra;
    settings.programBoot = c.programBoot;
    settings.programModem = c.programModem;
    settings.zepraFileName = c.zepraFile;
    // The names are the same in all rows; whether a file exists is decided by the row's `files`
    // map.
    settings.bootFileName = "boot.bin";
    settings.modemFileName = "modem.hex";
    FakeImageStore images{c.files, c.resources};
    ProgrammingOptions options;
    options.loaders = images.Loaders();
    options.firmwareSet.hasModuleFirmware = c.hasModuleFirmware;
    ScriptedUpdater updater;
    CProgrammingPage page(
        queue, wizard, view, settings, [&] { return &updater; }, options);

    // The images are loaded before the modem is contacted, then checked against its identity.
    const UpdaterError* result = page.LoadImages();
    // Missing images are found by LoadImages, which knows nothing of the modem. The product and
    // the size limit need the identity, so codes 1 and 5 come from the second call.
    if (result == OkResult()) result = page.CheckFirmwareSet(*Identity(c.hardware), updater);
    const UpdaterError* expected =
        c.expected == 0 ? OkResult() : ProgrammingErrorInstance(c.expected);
    // Compares addresses, not texts: the functions that supply these errors have to return the
    // same object for the same code.
    EXPECT_EQ(result, expected) << "got " << (result ? result->Message() : "null");
  }
}

TEST(CheckFirmwareSetTest, AttachesTheImagesLoadedBeforeTheModemWasContacted) {
  ManualEventQueue queue;
  FakeWizard wizard;
  FakeProgrammingView view;
  SessionSettings settings;
  settings.customSet = true;
  settings.programBoot = true;
  settings.zepraFileName = "zepra.bin";
  settings.bootFileName = "boot.bin";
  settings.modemFileName = "modem.hex";
  // Four different sizes, so that an image attached in the wrong place shows up in the size checks
  // below.
  FakeImageStore images{{{"zepra.bin", 100}, {"boot.bin", 200}, {"modem.hex", 300}},
                        {{"APPLOADE.HXL:HEX", 400}}};
  ProgrammingOptions options;
  options.loaders = images.Loaders();
  options.firmwareSet.hasModuleFirmware = true;
  ScriptedUpdater updater;
  CProgrammingPage page(
      queue, wizard, view, settings, [&] { return &updater; }, options);

  ASSERT_EQ(page.LoadImages(), OkResult());
  // The files change once they have been loaded: the check attaches what was loaded.
  images.files = {{"zepra.bin", 1}, {"boot.bin", 2}, {"modem.hex", 3}};
  ASSERT_EQ(page.CheckFirmwareSet(*Identity(Hardware(0x0C, 0x14, 0x00, 3)), updater), OkResult());
  ASSERT_NE(page.ApplicationImage(), nullptr);
  // The updater must hold the very images that the page owns; an equal copy would not pass.
  EXPECT_EQ(updater.application, page.ApplicationImage());
  EXPECT_EQ(updater.boot, page.BootImage());
  EXPECT_EQ(updater.module, page.ModuleImage());
  EXPECT_EQ(updater.loaderImage, page.LoaderImage());
  EXPECT_EQ(page.ApplicationImage()->Size(), 100u);
  EXPECT_EQ(page.BootImage()->Size(), 200u);
  EXPECT_EQ(page.ModuleImage()->Size(), 300u);
  EXPECT_EQ(page.LoaderImage()->Size(), 400u);

  // A load that fails leaves the attached image alive.
  const ImageFile* before = page.BootImage();
  // LoadImages now fails at the boot file. The updater still points to the image from the first
  // load, so a failed load must leave the page's images in place and not release them.
  images.files.erase("boot.bin");
  EXPECT_EQ(page.LoadImages(), ProgrammingErrorInstance(7));
  EXPECT_EQ(page.BootImage(), before);
  EXPECT_EQ(updater.boot, before);
}

// No options are passed, so the page uses its own loaders and the image built into the program.
// The size has to match the `carried` value of the table above, or the product rows there would no
// longer describe the real image.
TEST(CheckFirmwareSetTest, CarriedImageFromTheProgramsResources) {
  for (int product : {0, 3}) {
    ManualEventQueue queue;
    FakeWizard wizard;
    FakeProgrammingView view;
    SessionSettings settings;
    ScriptedUpdater updater;
    CProgrammingPage page(queue, wizard, view, settings, [&] { return &updater; });
    ASSERT_EQ(page.LoadImages(), OkResult());
    const UpdaterError* result = page.CheckFirmwareSet(
        *Identity(Hardware(0x0C, 0x14, 0x00, static_cast<unsigned char>(product))), updater);
    // Holds for product 0 as well: the image is refused for its size, but it has been loaded and
    // the page keeps it.
    ASSERT_NE(page.ApplicationImage(), nullptr);
    EXPECT_EQ(page.ApplicationImage()->Size(), 1'086'140u);
    EXPECT_EQ(result, product == 3 ? OkResult() : ProgrammingErrorInstance(5));
  }
}

}  // namespace
}  // namespace tovrel
