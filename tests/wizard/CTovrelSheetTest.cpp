/*
 * Drives the wizard's sheet with scripted user steps and updater events, and checks which pages,
 * titles, buttons and questions come out. A test that plays steps changes the settings first,
 * calls MakeSheet, fills the fake page's fields and only then plays. Rows of a table get a
 * SheetRig each, so that nothing carries over from one to the next. Before a test sends updater
 * events or cancels a running update directly, it waits for the scripted updater with WaitStarted.
 * The last test runs the sheet inside CTovrelApp::Run to see when the settings file is written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "WizardFakes.h"
#include "app/CTovrelApp.h"
#include "image/Resources.h"
#include "updater/StringTable.h"

namespace tovrel::test {
namespace {

// Plays a row's steps in order and compares the full list of pages with the row's. In the first
// row two "next" steps lead from Welcome over Configuration to Programming, "ok" ends on Finished,
// and "run again" shows Configuration a second time, not Welcome.
TEST(CTovrelSheetTest, NavigationTable) {
  struct Case {
    const char* name;
    bool customSet;
    std::vector<std::string> steps;
    // Steps and pages do not pair up one to one: "choose Boot" and "miss retry" add no page, so
    // the row for the missed boot loader has five steps but four pages. A page that is shown again
    // is listed again.
    std::vector<std::string> shown;  // every page shown, in order
    bool closed;
  };
  const Case cases[] = {
      {"welcome then IP, done, run again",
       false,
       {"next", "next", "ok", "run again"},
       {"Welcome", "Configuration", "Programming", "Finished", "Configuration"},
       false},
      {"fromfiles starts on Choose files", true, {"next"}, {"ChooseFiles", "Configuration"}, false},
      {"Boot waits for the reset, done, run again waits again",
       true,
       {"next", "choose Boot", "next", "caught", "ok", "run again"},
       {"ChooseFiles", "Configuration", "AwaitReset", "Programming", "Finished", "AwaitReset"},
       false},
      {"Boot: a failed update's Retry waits for the reset again",
       true,
       {"next", "choose Boot", "next", "caught", "fail retry", "caught"},
       {"ChooseFiles", "Configuration", "AwaitReset", "Programming", "AwaitReset", "Programming"},
       false},
      {"Boot: a missed boot loader's Retry stays on the page",
       true,
       {"next", "choose Boot", "next", "miss retry", "caught"},
       {"ChooseFiles", "Configuration", "AwaitReset", "Programming"},
       false},
      {"PPP dials from Configuration, then Programming; run again goes back there",
       true,
       {"next", "choose PPP", "next", "ok", "run again"},
       {"ChooseFiles", "Configuration", "Programming", "Finished", "Configuration"},
       false},
      {"IP: a failed update's Retry goes back to Configuration",
       false,
       {"next", "next", "fail retry", "next", "ok"},
       {"Welcome", "Configuration", "Programming", "Configuration", "Programming", "Finished"},
       false},
      {"Ethernet and SMS go to Programming",
       false,
       {"next", "choose Ethernet", "found 127.0.0.7 - Modem (Ready)", "next", "fail retry",
        "choose SMS", "next"},
       {"Welcome", "Configuration", "Programming", "Configuration", "Programming"},
       false},
      {"Cancel in the failure question closes",
       false,
       {"next", "next", "fail cancel"},
       {"Welcome", "Configuration", "Programming"},
       true},
      {"Cancel on Welcome", false, {"cancel"}, {"Welcome"}, true},
      {"Cancel on Configuration", false, {"next", "cancel"}, {"Welcome", "Configuration"}, true},
      {"Cancel while waiting for the reset",
       true,
       {"next", "choose Boot", "next", "cancel"},
       {"ChooseFiles", "Configuration", "AwaitReset"},
       true},
      {"Exit on Finished",
       false,
       {"next", "next", "ok", "cancel"},
       {"Welcome", "Configuration", "Programming", "Finished"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    // One flag sets both, so a custom set, which starts on ChooseFiles, comes with the boot
    // interface here. A row that needs only one of the two needs a flag of its own.
    r.settings_.customSet = r.settings_.bootInterface = c.customSet;
    // A set that every interface writes (an NVRAM erase alone is not one: over the air it
    // would write nothing).
    WriteFileText(r.temp_.File("zepra.bin"), std::string(100, 'z'));
    r.settings_.programZepra = true;
    r.settings_.zepraFileName = r.temp_.File("zepra.bin");
    r.settings_.programModem = false;
    r.settings_.smtpServer = "127.0.0.1";
    r.settings_.smtpFrom = "me@example.com";
    r.settings_.otaWarning = false;
    r.MakeSheet();
    r.comPort_.fields.address = "127.0.0.1";
    r.comPort_.fields.number = "5551234";
    for (const std::string& step : c.steps) {
      // Later steps rely on the page that this one should have reached, so the row stops here. The
      // checks below still run and show how far it came.
      if (!r.Play(step)) {
        ADD_FAILURE() << "could not play " << step;
        break;
      }
    }
    EXPECT_EQ(r.sheetView_.shown, c.shown);
    EXPECT_EQ(r.sheet_->Closed(), c.closed);
    EXPECT_EQ(r.sheetView_.closed, c.closed);
    // Retry after a failed network update goes back to the page it started from.
    if (c.shown.size() > 1 && c.shown.back() == "Programming") {
      // The flag is enough to tell the two pages apart because the custom-set rows that end on
      // Programming all went through AwaitReset. The PPP row is a custom set too, but it ends on
      // Configuration and does not get here; a custom-set row that ended on Programming without
      // Boot would need another expectation.
      EXPECT_STREQ(PageName(r.sheet_->PreviousPage()),
                   c.customSet ? "AwaitReset" : "Configuration");
    }
  }
}

// A front-end's own reason for a Cancel (a signal) is what the log says stopped the update.
TEST_F(SheetFixture, ACancelForAReasonIsLoggedWithIt) {
  std::string log;
  // Set before MakeSheet so that the string holds the log from the start; pieces are appended
  // because a sentence may come in several calls.
  settings_.updateLog.SetTee([&log](std::string_view text) { log.append(text); });
  settings_.otaWarning = false;
  MakeSheet();
  comPort_.fields.address = "127.0.0.1";
  ASSERT_TRUE(Play("next"));
  ASSERT_TRUE(Play("next"));
  ASSERT_EQ(Page(), "Programming");
  // The cancel must meet an update that is under way, not one still about to start.
  ASSERT_TRUE(scripted_->WaitStarted());
  sheet_->CancelWith("Update stopped by SIGTERM");
  EXPECT_TRUE(sheet_->Closed());
  EXPECT_NE(log.find("Update stopped by SIGTERM at "), std::string::npos) << log;
  // The reason has to take the place of the user's text, not stand beside it, so finding the
  // reason alone would not be enough.
  EXPECT_EQ(log.find(CProgrammingPage::kCancelledByUser), std::string::npos) << log;
  // The fixture's settings outlive the local string that the tee writes to, so the tee is taken
  // out before the string goes.
  settings_.updateLog.SetTee(nullptr);
}

// Escape or the close box during an over-the-air update asks first, saying that stopping then
// leaves the modem with its current firmware; once the modem has committed, it closes as it did.
TEST(CTovrelSheetCloseTest, EscapeDuringAnOverTheAirUpdateAsksFirst) {
  struct Case {
    const char* name;
    bool committed;
    bool yes;
    bool asked;
    bool closed;
  };
  // The answer matters only where the question is asked: the last row has yes false and closes all
  // the same, because the commit skips the question.
  const Case cases[] = {
      {"No keeps the update going", false, false, true, false},
      {"Yes stops it", false, true, true, true},
      {"after the commit it closes without asking", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    r.settings_.otaWarning = false;
    r.MakeSheet();
    r.comPort_.fields.address = "127.0.0.1";
    ASSERT_TRUE(r.Play("next") && r.Play("next"));
    ASSERT_EQ(r.Page(), "Programming");
    ASSERT_TRUE(r.scripted_->WaitStarted());
    ASSERT_TRUE(r.scripted_->Do([&](UpdaterCallback& cb) {
      cb.OnProgress(kZepraImage, 500, 1000, 500, 1000);
      if (c.committed) cb.OnCommitted(true);
    }));
    // The sheet has to take in the progress and the commit before the close request, or the
    // committed row would be judged as an update still in progress.
    r.queue_.RunPending();
    r.sheetView_.yesNoAnswer = c.yes;
    r.sheet_->OnCloseRequest();
    // Counts every question since the rig was made, so one asked on the way to Programming would
    // fail the row too. It is an ASSERT because the next check reads element 0.
    ASSERT_EQ(r.sheetView_.yesNoQuestions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_NE(r.sheetView_.yesNoQuestions[0].find("the modem keeps its current firmware"),
                std::string::npos)
          << r.sheetView_.yesNoQuestions[0];
    }
    EXPECT_EQ(r.sheet_->Closed(), c.closed);
    EXPECT_EQ(r.scripted_->cancels, c.closed ? 1 : 0);
    if (!c.closed) {
      // The update goes on to its end.
      ASSERT_TRUE(r.Play("ok"));
      EXPECT_EQ(r.Page(), "Finished");
    }
  }
}

// Whole lists are compared, so a second title or caption would fail, and the button mask must
// equal kNextButton exactly, so any further button would fail as well.
TEST_F(SheetFixture, StartShowsTheCaptionsAndOnlyNext) {
  MakeSheet();
  EXPECT_EQ(sheetView_.titles, (std::vector<std::string>{"Velquor Tovrel"}));
  EXPECT_EQ(sheetView_.captions_shown, (std::vector<std::string>{CWelcomePage::Caption()}));
  EXPECT_EQ(sheetView_.buttons, static_cast<unsigned>(kNextButton));
  EXPECT_EQ(welcome_.welcome, CWelcomePage::WelcomeText());
  EXPECT_NE(welcome_.welcome.find(VersionLabel()), std::string::npos);
  EXPECT_FALSE(sheet_->HasPage(WizardPage::kChooseFiles));
}

// A build with stand-in images says so where the version of the firmware is shown.
TEST_F(SheetFixture, TheWelcomePageSaysWhenTheImagesAreStandIns) {
  MakeSheet();
  // Which branch runs depends on the images in the build, so one build tests only one of them; a
  // change to these texts has to be tried with both kinds.
  if (CarriedFirmwareIsStandIn()) {
    EXPECT_NE(welcome_.welcome.find(
                  "version \"TVR2108_4.0.10.001 July 21 2011 (stand-in images)\" for the Halcyx"),
              std::string::npos)
        << welcome_.welcome;
    EXPECT_EQ(welcome_.note,
              "This build carries stand-in images, not the maker's firmware; it writes them to "
              "a simulated modem only.");
  } else {
    EXPECT_EQ(welcome_.welcome.find("stand-in"), std::string::npos) << welcome_.welcome;
    EXPECT_TRUE(welcome_.note.empty()) << welcome_.note;
  }
}

// The Finished page and Run Again show the wizard's own title, after the progress's 100%.
TEST_F(SheetFixture, RunAgainOverTheNetworkMakesAFreshUpdater) {
  settings_.otaWarning = false;
  MakeSheet();
  comPort_.fields.address = "127.0.0.1";
  ASSERT_TRUE(Play("next") && Play("next"));
  ASSERT_TRUE(scripted_->WaitStarted());
  // Two reports, 0 and then 1000 of 1000, leave a single progress title: the list expected below
  // has the 100% one and none for 0%.
  ASSERT_TRUE(scripted_->Do([](UpdaterCallback& cb) {
    cb.OnProgress(kZepraImage, 0, 1000, 0, 1000);
    cb.OnProgress(kZepraImage, 1000, 1000, 1000, 1000);
  }));
  ASSERT_TRUE(Play("ok"));
  ASSERT_EQ(Page(), "Finished");
  EXPECT_EQ(sheetView_.titles, (std::vector<std::string>{"Velquor Tovrel", "Programming [100%] ...",
                                                         "Velquor Tovrel"}));
  ASSERT_TRUE(Play("run again"));
  ASSERT_EQ(Page(), "Configuration");
  EXPECT_EQ(sheetView_.titles.back(), "Velquor Tovrel");
  EXPECT_EQ(sheetView_.buttons, static_cast<unsigned>(kNextButton));
  ASSERT_TRUE(Play("next"));
  EXPECT_EQ(sheet_->GetUpdater(), scripted_);
  // Two entries show that the second run had an updater made for it; the pointer check above then
  // shows that the sheet holds the latest one.
  EXPECT_EQ(madeKinds_, (std::vector<InterfaceKind>{InterfaceKind::kIP, InterfaceKind::kIP}));
  ASSERT_TRUE(scripted_->WaitStarted());
  EXPECT_EQ(Page(), "Programming");
}

// The settings files are written at the end only when the Programming page was reached (the
// run changes the port setting, which only the write-back stores).
TEST(CTovrelSheetWriteBackTest, OnlyOnceProgrammingWasReached) {
  struct Case {
    std::vector<std::string> steps;
    bool saved;
  };
  // The line runs between the third and fourth rows: a cancel while waiting for the reset saves
  // nothing, whereas reaching Programming saves even if the update then fails or is cancelled.
  const Case cases[] = {
      {{"cancel"}, false},
      {{"next", "cancel"}, false},
      {{"next", "choose Boot", "next", "cancel"}, false},
      {{"next", "next", "fail cancel"}, true},
      {{"next", "next", "cancel"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.steps));
    SheetRig r;
    AppOptions options;
    options.iniPath = r.temp_.File("tovrel.ini");
    options.executablePath = r.temp_.File("tovrel");
    options.attachLog = false;
    options.arguments = {"boot"};
    CTovrelApp app(options, &r.common_);
    app.Run([&](SessionSettings& s) {
      s.minOutboundPort = s.maxOutboundPort = 0;
      s.otaWarning = false;
      // This value is the mark looked for in the file afterwards, as the Interface entry under
      // [Download].
      s.portName = "/dev/ttyUSB7";
      s.simulatedModem = true;  // the carried image may be a stand-in
      r.sheet_ = std::make_unique<CTovrelSheet>(
          r.queue_, s,
          SheetViews{r.sheetView_, r.welcome_, r.chooseFiles_, r.comPort_, r.awaitReset_,
                     r.programming_, r.finished_},
          r.Services());
      r.sheet_->Start();
      r.comPort_.fields.address = "127.0.0.1";
      for (const std::string& step : c.steps) EXPECT_TRUE(r.Play(step)) << step;
      EXPECT_TRUE(r.sheet_->Closed());
      EXPECT_EQ(r.sheet_->SettingsToBeSaved(), c.saved);
      // The sheet was built on the settings that the app lends to this callback, so it is
      // destroyed before the callback returns.
      r.sheet_.reset();
      return 0;
    });
    // Checked after Run has returned, when any write-back is done. The unsaved rows need the path
    // to be absent beforehand, which is why the file lies in the rig's own temporary folder.
    EXPECT_EQ(std::filesystem::exists(options.iniPath), c.saved);
    if (c.saved) {
      EXPECT_NE(ReadFileText(options.iniPath).find("[Download]\nInterface=/dev/ttyUSB7\n"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tovrel::test
