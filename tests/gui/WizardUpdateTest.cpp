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
  }
  // Exit: the window closes and the settings are written back.
  void Exit() {
    world_.Click(kCancelButton);
    EXPECT_TRUE(world_.Window().IsClosed());
    world_.Finish();
  }
  // The over-the-air confirmation: its texts, then Yes, with its check box as given.
  void AnswerOverTheAir(bool doNotPrompt) {
    answers_.Then([this, doNotPrompt](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->icon(), QMessageBox::Warning);
      EXPECT_EQ(box->text().toStdString(),
                "Updating over the air requires about 300k bytes of "
                "data.\nThis could result in additional charges to "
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
  AnswerOverTheAir(false);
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
  AnswerOverTheAir(false);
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
  AnswerOverTheAir(false);
  world_.Click(kNextButton);
  WatchUpdate();
  Exit();
  EXPECT_EQ(Written(), ReadBytes(image));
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
