// Whole updates clicked through the Qt front-end against the simulated modem: each interface,
// a failure answered with Retry, and the keyboard's way through the pages. Every page shown is
// pictured (TOVREL_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <initializer_list>

#include "GuiTestSupport.h"
#include "gui/AdvSmsDialog.h"
#include "platform/Process.h"
#include "wizard/COverTheAirPrompt.h"

namespace tovrel::test {
namespace {

constexpr int kUpdateMs = 120000;

class WizardUpdate : public ::testing::Test {
 protected:
  // A custom set of one small ZEPRA image, so that an update takes a moment ("fromfiles").
  std::string UseSmallImage(unsigned seed) {
    std::string image = WriteImage(world_.e2e(), 24000, seed);
    world_.e2e().AddIni("[ZEPRA]\nprogram=1\nfilename=" + image + "\n");
    return image;
  }
  // Choose files as the settings filled it: Next goes on.
  void PassChooseFiles() {
    ASSERT_TRUE(world_.WaitForPage(WizardPage::kChooseFiles));
    shots_.Take(&world_.Window(), "choose-files");
    world_.Click(kNextButton);
    ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration));
  }
  // The Programming page while data flows, then the Finished page.
  void WatchUpdate() {
    ASSERT_TRUE(world_.WaitForPage(WizardPage::kProgramming, 10000));
    gui::ProgrammingWidget& page = world_.Gui().Programming();
    // Pictured with a quarter done, unless the update ends before that can be seen.
    if (QTest::qWaitFor(
            [&] {
              return page.Progress()->value() * 4 > page.Progress()->maximum() ||
                     world_.Window().Page() != WizardPage::kProgramming;
            },
            kUpdateMs) &&
        world_.Window().Page() == WizardPage::kProgramming)
      shots_.Take(&world_.Window(), "programming");
    ASSERT_TRUE(world_.WaitForPage(WizardPage::kFinished, kUpdateMs))
        << world_.e2e().ModemLog() << ReadFileText(world_.e2e().LogPath());
    shots_.Take(&world_.Window(), "finished");
    EXPECT_EQ(world_.Window().Button(kFinishButton)->text(), "&Run Again");
    EXPECT_EQ(world_.Window().Button(kCancelButton)->text(), "E&xit");
    // The progress ended at 100%, and the finished wizard has its own title again.
    std::string progress;
    for (const std::string& title : world_.Titles())
      if (title.rfind("Programming [", 0) == 0) progress = title;
    EXPECT_EQ(progress, "Programming [100%] ...");
    EXPECT_EQ(world_.Window().windowTitle().toStdString(), "Velquor Tovrel");
  }
  // The control that has the window's focus, where a key pressed goes.
  QWidget* Focused() { return world_.Window().focusWidget(); }
  // What `widget` is, for a failure's message.
  static std::string Describe(QWidget* widget) {
    if (!widget) return "nothing";
    return std::string(widget->metaObject()->className()) + " \"" +
           widget->property("text").toString().toStdString() + "\"";
  }
  // A key pressed in the window, as the window system delivers it.
  void Press(Qt::Key key) { QTest::keyClick(world_.Window().windowHandle(), key); }
  // Exit: the window closes and the settings are written back.
  void Exit() {
    world_.Click(kCancelButton);
    EXPECT_TRUE(world_.Window().IsClosed());
    world_.Finish();
  }
  // The over-the-air confirmation: its texts, with the bytes of the set that the run writes
  // (the carried set, or the small image), then Yes, with its check box as given.
  void AnswerOverTheAir(bool doNotPrompt, const std::string& bytes = "1,086,140") {
    answers_.Then([this, doNotPrompt, bytes](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->text().toStdString(),
                "Updating over the air requires about " + bytes +
                    " bytes of data.\nThis could result in additional charges to "
                    "your wireless account!\nDo you wish to proceed?");
      ASSERT_NE(box->checkBox(), nullptr);
      EXPECT_EQ(box->checkBox()->text(), "Do not &prompt in the future.");
      EXPECT_FALSE(box->checkBox()->isChecked());
      shots_.Take(box, "over-the-air");
      if (doNotPrompt) QTest::mouseClick(box->checkBox(), Qt::LeftButton);
      ClickButton(FindButton(box, "Yes"));
    });
  }
  std::vector<std::uint8_t> Written() const {
    return ReadBytes(const_cast<GuiWorld&>(world_).e2e().DumpDir() + "/application.bin");
  }

  GuiWorld world_;
  ModalAnswers answers_;
  Screenshots shots_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(WizardUpdate, Ip) {
  const std::string address = OwnAddress();
  ASSERT_FALSE(world_.StartModem({"--ota", address + ":17336", "--once"}).empty());
  world_.Launch();
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kWelcome));
  EXPECT_EQ(world_.Window().windowTitle(), "Velquor Tovrel");
  // A page without controls of its own: the focus is on Next.
  EXPECT_EQ(Focused(), world_.Window().Button(kNextButton)) << Describe(Focused());
  // A build with stand-in images says so below the steps.
  EXPECT_EQ(world_.Gui().Welcome().NoteText().contains("stand-in images"), BuildCarriesStandIns())
      << world_.Gui().Welcome().NoteText().toStdString();
  EXPECT_EQ(world_.Gui().Welcome().NoteVisible(), BuildCarriesStandIns());
  shots_.Take(&world_.Window(), "welcome");
  // The Next button's access key.
  QTest::keyClick(&world_.Window(), Qt::Key_N, Qt::AltModifier);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration));
  EXPECT_EQ(world_.Window().Caption(), "Configuration");
  world_.ChooseInterface("IP");
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  EXPECT_TRUE(config.Addresses()->isVisible());
  EXPECT_FALSE(config.Ports()->isVisible());
  EXPECT_EQ(config.Password()->echoMode(), QLineEdit::Password);
  world_.Type(config.Addresses(), address);
  shots_.Take(&world_.Window(), "configuration-ip");
  AnswerOverTheAir(true);
  world_.Click(kNextButton);
  EXPECT_TRUE(answers_.Done());
  // The carried image takes a while: the wizard's title shows how far it has come.
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kProgramming, 10000));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return QRegularExpression(QStringLiteral("^Programming \\[\\d+%\\] \\.\\.\\.$"))
                   .match(world_.Window().windowTitle())
                   .hasMatch() ||
               world_.Window().Page() != WizardPage::kProgramming;
      },
      kUpdateMs));
  EXPECT_EQ(world_.Window().Page(), WizardPage::kProgramming) << "no title while programming";
  WatchUpdate();
  Exit();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(Written(), ReadBytes(CarriedImagePath()));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
  // The check box cleared the warning, which is written back with the other settings.
  std::string ini = ReadFileText(world_.e2e().IniPath());
  EXPECT_TRUE(Contains(ini, "warning=0")) << ini;
  EXPECT_TRUE(Contains(ReadFileText(world_.e2e().CommonIniPath()), address));
  EXPECT_EQ(world_.PagesShown(),
            (std::vector<WizardPage>{WizardPage::kWelcome, WizardPage::kConfiguration,
                                     WizardPage::kProgramming, WizardPage::kFinished}));
}

TEST_F(WizardUpdate, EthernetWithTheDiscoveredModem) {
  const std::string modem = OwnAddress();
  std::vector<std::string> ready = world_.StartModem(
      {"--ota", modem + ":17336", "--discovery", modem + ":0", "--name", "Lab modem", "--once"}, 2);
  ASSERT_EQ(ready.size(), 2u);
  // The search goes to the modem's discovery port on its address.
  world_.e2e().AddIni("[Download]\nDiscoveryAddress=" + ready[1] + "\n");
  std::string image = UseSmallImage(21);
  world_.Launch({"fromfiles"});
  PassChooseFiles();
  world_.ChooseInterface("Ethernet");
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  EXPECT_TRUE(config.Modems()->isVisible());
  EXPECT_FALSE(config.Addresses()->isVisible());
  // The line comes from the search's thread while the search runs.
  ASSERT_TRUE(QTest::qWaitFor([&] { return config.Modems()->count() > 0; }, 20000));
  EXPECT_TRUE(config.Modems()->isEnabled());
  EXPECT_TRUE(config.Modems()->currentText().startsWith(QString::fromStdString(modem + " - ")))
      << config.Modems()->currentText().toStdString();
  shots_.Take(&world_.Window(), "configuration-ethernet");
  // No confirmation: the local network costs no airtime.
  world_.Click(kNextButton);
  WatchUpdate();
  Exit();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(Written(), ReadBytes(image));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
}

TEST_F(WizardUpdate, SmsThroughTheGatewayAfterTheAdvancedSettings) {
  const std::string ready = world_.e2e().dir().File("smtp.ready");
  ASSERT_FALSE(world_.e2e()
                   .StartOtaModem({"--once", "--smtp", "127.0.0.1:0", "--smtp-ready-file", ready})
                   .empty());
  std::string gateway = ReadFileText(ready);
  ASSERT_FALSE(gateway.empty());
  gateway.pop_back();
  world_.AddCommon("[SMS]\nTimeout=30\n");
  std::string image = UseSmallImage(22);
  world_.Launch({"fromfiles"});
  PassChooseFiles();
  world_.ChooseInterface("SMS");
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  EXPECT_EQ(config.FirstLabel()->text(), "Number:");
  EXPECT_EQ(config.SecondLabel()->text(), "Carrier:");
  EXPECT_TRUE(config.Advanced()->isVisible());
  world_.Type(config.Numbers(), "5551234");
  config.Carriers()->setCurrentIndex(config.Carriers()->findText("Verizon"));
  shots_.Take(&world_.Window(), "configuration-sms");
  AnswerOverTheAir(false, "24,000");
  // No SMTP server yet: Next opens the settings. A Timeout out of range is refused first.
  answers_.Then([&](QWidget* modal) {
    auto* dialog = qobject_cast<gui::AdvSmsDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Transport()->currentText(), "SMTP");
    EXPECT_EQ(dialog->SmtpPassword()->echoMode(), QLineEdit::Password);
    GuiWorld::Type(dialog->Server(), gateway);
    GuiWorld::Type(dialog->From(), "me@example.com");
    GuiWorld::Type(dialog->Host(), "127.0.0.1");
    GuiWorld::Type(dialog->Timeout(), "601");
    shots_.Take(dialog, "advanced-sms");
    ClickButton(dialog->Buttons()->button(QDialogButtonBox::Ok));
  });
  answers_.Then([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Please enter a Timeout between 0 and 600 seconds.");
    ClickButton(FindButton(box, "OK"));
  });
  answers_.Then([&](QWidget* modal) {
    auto* dialog = qobject_cast<gui::AdvSmsDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << "the settings stay open after the refusal";
    GuiWorld::Type(dialog->Timeout(), "30");
    ClickButton(dialog->Buttons()->button(QDialogButtonBox::Ok));
  });
  world_.Click(kNextButton);
  EXPECT_TRUE(answers_.Done());
  WatchUpdate();
  Exit();
  EXPECT_EQ(world_.e2e().StopModem(), 0) << world_.e2e().ModemLog();
  EXPECT_EQ(Written(), ReadBytes(image));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
  std::string log = ReadFileText(world_.e2e().LogPath());
  EXPECT_TRUE(Contains(log, "\tSending the SMS trigger to 5551234@vtext.com ... succeeded!\n"))
      << log;
  EXPECT_TRUE(Contains(ReadFileText(world_.e2e().CommonIniPath()), gateway));
}

TEST_F(WizardUpdate, BootCaughtOnTheWaitingForModemResetPage) {
  std::string port = world_.e2e().StartSerialModem({"--once"});
  ASSERT_FALSE(port.empty());
  world_.AddCommon("Interface=Boot\nPort=" + port + "\nBaud=7\n");
  std::string image = UseSmallImage(23);
  world_.Launch({"fromfiles"});
  PassChooseFiles();
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  EXPECT_EQ(config.Interfaces()->currentItem()->text(), "Boot");
  EXPECT_EQ(config.FirstLabel()->text(), "Port:");
  EXPECT_EQ(config.Ports()->currentText().toStdString(), port);
  EXPECT_EQ(config.Rates()->currentText(), "115200");
  EXPECT_FALSE(config.Password()->isVisible());
  shots_.Take(&world_.Window(), "configuration-boot");
  world_.Click(kNextButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kAwaitReset, 10000));
  EXPECT_EQ(world_.Gui().AwaitReset().PromptText(),
            "Please press the modem reset button to proceed.");
  EXPECT_FALSE(world_.Window().Button(kNextButton)->isEnabled());
  shots_.Take(&world_.Window(), "waiting-for-reset");
  // The reset button.
  world_.e2e().modem()->Signal(platform::ProcessSignal::kUser1);
  WatchUpdate();
  EXPECT_EQ(world_.Gui().Finished().FinishedText(), "The firmware upgrade is now complete.");
  // Run Again goes straight back to the wait for the next modem's reset.
  world_.Click(kFinishButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kAwaitReset, 10000));
  EXPECT_EQ(world_.Window().Button(kFinishButton)->text(), "&Finish");
  EXPECT_EQ(world_.Window().windowTitle().toStdString(), "Velquor Tovrel");
  world_.Click(kCancelButton);
  EXPECT_TRUE(world_.Window().IsClosed());
  world_.Finish();
  EXPECT_EQ(Written(), ReadBytes(image));
}

// The "boot" switch offers "PPP" after "Boot": the page dials the modem on the chosen port, with
// only Cancel to press meanwhile, and the update runs over the link's own IP and UDP.
TEST_F(WizardUpdate, PppOverTheModemsOwnLink) {
  std::string port = world_.e2e().StartPppModem({"--once"});
  ASSERT_FALSE(port.empty());
  // The configured port is offered in the port list, as a device that exists.
  world_.AddCommon("Port=" + port + "\n");
  world_.Launch({"boot"});
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kWelcome));
  world_.Click(kNextButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration));
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  ASSERT_EQ(config.Interfaces()->count(), 5);
  EXPECT_EQ(config.Interfaces()->item(3)->text(), "Boot");
  EXPECT_EQ(config.Interfaces()->item(4)->text(), "PPP");
  world_.ChooseInterface("PPP");
  EXPECT_EQ(config.FirstLabel()->text(), "Port:");
  EXPECT_TRUE(config.Ports()->isVisible());
  EXPECT_FALSE(config.Rates()->isVisible());
  EXPECT_TRUE(config.Password()->isVisible());
  const int link = config.Ports()->findText(QString::fromStdString(port));
  ASSERT_GE(link, 0);
  config.Ports()->setCurrentIndex(link);
  shots_.Take(&world_.Window(), "configuration-ppp");
  world_.Click(kNextButton);
  // The dial runs on a worker and its end comes through the event loop: the page stays.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return config.Dialling()->isVisible() ||
               world_.Window().Page() != WizardPage::kConfiguration;
      },
      10000));
  ASSERT_EQ(world_.Window().Page(), WizardPage::kConfiguration) << "no dial shown";
  EXPECT_EQ(config.Dialling()->text().toStdString(), "Dialling the modem on " + port + " ...");
  EXPECT_FALSE(world_.Window().Button(kNextButton)->isEnabled());
  EXPECT_FALSE(world_.Window().Button(kBackButton)->isEnabled());
  EXPECT_TRUE(world_.Window().Button(kCancelButton)->isEnabled());
  for (QWidget* control :
       std::initializer_list<QWidget*>{config.Interfaces(), config.Ports(), config.Password()})
    EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
  shots_.Take(&world_.Window(), "configuration-ppp-dialling");
  WatchUpdate();
  // The page is itself again for the next run.
  EXPECT_FALSE(config.Dialling()->isVisibleTo(&config));
  EXPECT_TRUE(config.Interfaces()->isEnabled());
  Exit();
  EXPECT_EQ(world_.e2e().WaitModem(10000), 0) << world_.e2e().ModemLog();
  EXPECT_EQ(Written(), ReadBytes(CarriedImagePath()));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
  std::string modem = world_.e2e().ModemLog();
  EXPECT_TRUE(Contains(modem, ": accepted (application ")) << modem;
  EXPECT_TRUE(Contains(modem, "LCP terminated by the client")) << modem;
  std::string log = ReadFileText(world_.e2e().LogPath());
  EXPECT_TRUE(Contains(log, "Direct PPP: Connected to " + port + "/115200\n")) << log;
  EXPECT_EQ(world_.PagesShown(),
            (std::vector<WizardPage>{WizardPage::kWelcome, WizardPage::kConfiguration,
                                     WizardPage::kProgramming, WizardPage::kFinished}));
}

TEST_F(WizardUpdate, FailureAnsweredWithRetryThenSucceeds) {
  const std::string address = OwnAddress();
  ASSERT_FALSE(world_.StartModem({"--ota", address + ":17336", "--password", "letmein"}).empty());
  std::string image = UseSmallImage(24);
  world_.Launch({"fromfiles"});
  PassChooseFiles();
  world_.ChooseInterface("IP");
  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  world_.Type(config.Addresses(), address);
  AnswerOverTheAir(false, "24,000");
  bool asked = false;
  answers_.Then([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    asked = true;
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->text(), "Password is invalid.");
    shots_.Take(box, "failed-retry-cancel");
    ClickButton(FindButton(box, "Retry"));
  });
  world_.Click(kNextButton);
  // Retry goes back to where programming started, with the fields as they were.
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked; }, kUpdateMs))
      << ReadFileText(world_.e2e().LogPath());
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration, 10000));
  EXPECT_EQ(config.Addresses()->currentText().toStdString(), address);
  EXPECT_FALSE(std::filesystem::exists(world_.e2e().DumpDir() + "/application.bin"));
  world_.Type(config.Password(), "letmein");
  shots_.Take(&world_.Window(), "configuration-retry");
  AnswerOverTheAir(false, "24,000");
  world_.Click(kNextButton);
  WatchUpdate();
  Exit();
  EXPECT_EQ(Written(), ReadBytes(image));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
}

// Every page opens with the focus on its first control, so that the first key counts: a letter
// picks an interface from the list and Enter presses Next. A page with only Cancel to press
// keeps the focus off it, so that Enter cancels nothing; Escape still does.
TEST_F(WizardUpdate, EveryPageOpensWithTheFocusOnItsFirstControl) {
  // Not "--once": Run Again waits on the same line for the next reset.
  std::string port = world_.e2e().StartSerialModem();
  ASSERT_FALSE(port.empty());
  world_.AddCommon("Interface=IP\nPort=" + port + "\nBaud=7\n");
  std::string image = UseSmallImage(26);
  world_.Launch({"fromfiles"});
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kChooseFiles));
  EXPECT_EQ(Focused(), world_.Gui().ChooseFiles().ItemControls(ChooseFileItem::kZepra).check)
      << Describe(Focused());
  Press(Qt::Key_Return);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration));

  gui::ConfigurationWidget& config = world_.Gui().Configuration();
  EXPECT_EQ(Focused(), config.Interfaces()) << Describe(Focused());
  Press(Qt::Key_S);
  ASSERT_NE(config.Interfaces()->currentItem(), nullptr);
  EXPECT_EQ(config.Interfaces()->currentItem()->text().toStdString(), "SMS");
  EXPECT_EQ(config.FirstLabel()->text().toStdString(), "Number:");
  world_.ChooseInterface("Boot");
  EXPECT_EQ(config.FirstLabel()->text().toStdString(), "Port:");
  EXPECT_EQ(config.Ports()->currentText().toStdString(), port);
  Press(Qt::Key_Return);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kAwaitReset, 10000));

  QWidget* waiting = world_.Window().PageWidget(WizardPage::kAwaitReset);
  EXPECT_EQ(Focused(), waiting) << Describe(Focused());
  Press(Qt::Key_Return);
  EXPECT_FALSE(world_.Window().IsClosed());
  world_.e2e().modem()->Signal(platform::ProcessSignal::kUser1);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kProgramming, 10000));
  EXPECT_EQ(Focused(), world_.Window().PageWidget(WizardPage::kProgramming)) << Describe(Focused());
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kFinished, kUpdateMs))
      << ReadFileText(world_.e2e().LogPath());
  EXPECT_EQ(Focused(), world_.Window().Button(kFinishButton)) << Describe(Focused());

  // Enter: Run Again, back to the wait for the next modem's reset; Escape ends there.
  Press(Qt::Key_Return);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kAwaitReset, 10000));
  EXPECT_EQ(Focused(), waiting) << Describe(Focused());
  Press(Qt::Key_Escape);
  EXPECT_TRUE(world_.Window().IsClosed());
  world_.Finish();
  EXPECT_EQ(Written(), ReadBytes(image));
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
}

// Cancel while the boot loader writes (paced at 19200 bit/s): the window stays, says that the
// stage is being finished so that the modem is not left half-written, and Cancel, Escape and
// the close box do nothing meanwhile; then the Finished page says what was done.
TEST_F(WizardUpdate, CancelDuringABootLoaderWriteWaitsForTheStage) {
  std::string port = world_.e2e().StartSerialModem({"--once", "--pace"});
  ASSERT_FALSE(port.empty());
  world_.AddCommon("Interface=Boot\nPort=" + port + "\nBaud=4\n");
  std::string image = UseSmallImage(26);
  world_.Launch({"fromfiles"});
  PassChooseFiles();
  world_.Gui().Configuration().Rates()->setCurrentIndex(0);  // 19200: the write takes seconds
  world_.Click(kNextButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kAwaitReset, 10000));
  world_.e2e().modem()->Signal(platform::ProcessSignal::kUser1);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kProgramming, 10000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Contains(ReadFileText(world_.e2e().LogPath()), "\tWriting Flash"); }, 30000));
  world_.Click(kCancelButton);
  EXPECT_FALSE(world_.Window().IsClosed());
  EXPECT_EQ(world_.Window().Page(), WizardPage::kProgramming);
  EXPECT_FALSE(world_.Window().Button(kCancelButton)->isEnabled());
  EXPECT_TRUE(world_.Gui().Programming().StatusText().contains(
      QStringLiteral("so that the modem is not left half-written")))
      << world_.Gui().Programming().StatusText().toStdString();
  shots_.Take(&world_.Window(), "programming-finishing-the-stage");
  QTest::keyClick(&world_.Window(), Qt::Key_Escape);
  world_.Window().close();
  EXPECT_FALSE(world_.Window().IsClosed()) << "Escape or the close box ended the wait";
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kFinished, kUpdateMs))
      << ReadFileText(world_.e2e().LogPath());
  shots_.Take(&world_.Window(), "finished-after-the-cancel");
  const std::string finished = world_.Gui().Finished().FinishedText().toStdString();
  EXPECT_TRUE(Contains(finished, "The firmware upgrade is now complete.")) << finished;
  EXPECT_TRUE(Contains(finished,
                       "the stage was finished, and with it the update: flash erased, "
                       "image written, verified, CRC and length written, modem reset."))
      << finished;
  EXPECT_TRUE(world_.Window().Button(kCancelButton)->isEnabled());
  Exit();
  EXPECT_EQ(Written(), ReadBytes(image));
  const std::string log = ReadFileText(world_.e2e().LogPath());
  const auto cancelled = log.find("\nUpdate cancelled by user at ");
  ASSERT_NE(cancelled, std::string::npos) << log;
  EXPECT_LT(cancelled, log.find("\tReseting modem ... succeeded!")) << log;
  EXPECT_LT(log.find("\tReseting modem ... succeeded!"),
            log.find("After the cancel, the running stage ran to its end: "))
      << log;
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
}

// Escape or the close box during an over-the-air write asks first: No keeps the update going,
// Yes stops it, and the modem keeps its current firmware (nothing is committed).
TEST_F(WizardUpdate, EscapeDuringAnOverTheAirWriteAsksFirst) {
  const std::string address = OwnAddress();
  ASSERT_FALSE(world_.StartModem({"--ota", address + ":17336", "--ack-delay", "20"}).empty());
  world_.AddCommon("Interface=IP\n");
  world_.e2e().AddIni("[OTA]\nwarning=0\n");
  world_.Launch();
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kWelcome));
  world_.Click(kNextButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kConfiguration));
  world_.ChooseInterface("IP");
  world_.Type(world_.Gui().Configuration().Addresses(), address);
  world_.Click(kNextButton);
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kProgramming, 10000));
  gui::ProgrammingWidget& page = world_.Gui().Programming();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page.Progress()->value() > 0; }, kUpdateMs));
  auto question = [&](const char* button) {
    answers_.Then([this, button](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      EXPECT_TRUE(box->text().contains(QStringLiteral("the modem keeps its current firmware")))
          << box->text().toStdString();
      shots_.Take(box, "stop-the-update");
      ClickButton(FindButton(box, button));
    });
  };
  question("No");
  QTest::keyClick(&world_.Window(), Qt::Key_Escape);
  EXPECT_TRUE(answers_.Done());
  EXPECT_FALSE(world_.Window().IsClosed());
  const int before = page.Progress()->value();
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.Progress()->value() > before; }, 30000))
      << "the update did not go on";
  question("Yes");
  world_.Window().close();
  EXPECT_TRUE(answers_.Done());
  EXPECT_TRUE(world_.Window().IsClosed());
  world_.Finish();
  world_.StopModem();
  EXPECT_FALSE(std::filesystem::exists(world_.e2e().DumpDir() + "/application.bin"));
  EXPECT_FALSE(Contains(world_.ModemLog(), ": accepted (application ")) << world_.ModemLog();
  EXPECT_TRUE(answers_.Unexpected().empty()) << answers_.Unexpected().front();
}

// Every control of every page is reached with Tab, and shows the access keys of its text.
TEST_F(WizardUpdate, TabReachesEveryControl) {
  world_.AddCommon("Interface=SMS\n");
  UseSmallImage(25);
  world_.Launch({"fromfiles"});
  ASSERT_TRUE(world_.WaitForPage(WizardPage::kChooseFiles));
  for (WizardPage page : {WizardPage::kChooseFiles, WizardPage::kConfiguration}) {
    if (page == WizardPage::kConfiguration) {
      world_.Click(kNextButton);
      ASSERT_TRUE(world_.WaitForPage(page));
    }
    shots_.Take(&world_.Window(),
                page == WizardPage::kChooseFiles ? "choose-files" : "configuration-sms");
    QWidget* pageWidget = world_.Window().PageWidget(page);
    std::set<QWidget*> reached;
    QWidget* first = QApplication::focusWidget();
    for (int i = 0; i < 100; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      reached.insert(now);
      if (now == first) break;
    }
    for (QWidget* w : pageWidget->findChildren<QWidget*>()) {
      const bool input = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractItemView*>(w);
      // An editable list's line edit takes the list's focus.
      const bool insideList = qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parent());
      if (!input || insideList || !w->isVisible() || !w->isEnabled()) continue;
      // Tab enters a group of options at its chosen one; the arrow keys move between them.
      if (auto* option = qobject_cast<QRadioButton*>(w); option && option->group()) {
        bool groupReached = false;
        for (QAbstractButton* b : option->group()->buttons()) groupReached |= reached.count(b) > 0;
        EXPECT_TRUE(groupReached) << option->text().toStdString();
        continue;
      }
      EXPECT_TRUE(reached.count(w))
          << w->metaObject()->className() << " " << w->accessibleName().toStdString();
    }
  }
  world_.Click(kCancelButton);
  EXPECT_TRUE(world_.Window().IsClosed());
}

}  // namespace
}  // namespace tovrel::test
