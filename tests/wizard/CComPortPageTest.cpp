/*
 * Tests the wizard step where the user picks an interface and its connection details, up to the
 * updater that Next makes from them. A test sets settings_, common_ or tweak_, reaches the page
 * with OnConfiguration, edits comPort_.fields as a user would and calls Next. It then reads the
 * outcome from the page name, the messages and questions shown, this run's settings_, the
 * remembered common_ and the updaters made. Found modems and the end of a PPP dial come from
 * outside the user-interface thread and wait in queue_ until the test runs it, which lets a test
 * place Cancel or Next before their arrival.
 */
#include <gtest/gtest.h>

#include "WizardFakes.h"
#include "image/Resources.h"
#include "net/AirUpdater.h"
#include "net/BufferedUDPSocket.h"
#include "net/UDPSocket.h"
#include "platform/Pty.h"
#include "serial/SerialUpdater.h"
#include "sms/AirSMSUpdater.h"
#include "updater/StringTable.h"
#include "wizard/COverTheAirPrompt.h"

namespace tovrel::test {
namespace {

using CComPortPageTest = SheetFixture;

TEST(VisibilityTest, EveryInterfaceShowsItsFields) {
  struct Case {
    InterfaceKind kind;
    const char* first;
    const char* second;
    // The bits of the visible controls. The mask is compared whole, so a control too many fails as
    // surely as one that is missing.
    unsigned shown;
  };
  const Case cases[] = {
      {InterfaceKind::kIP, "Address:", "", kAddressList | kPasswordLabel | kPasswordEdit},
      {InterfaceKind::kEthernet, "Address:", "", kModemList | kPasswordLabel | kPasswordEdit},
      {InterfaceKind::kSMS, "Number:", "Carrier:",
       kNumberList | kSecondLabel | kCarrierList | kPasswordLabel | kPasswordEdit | kAdvanced},
      {InterfaceKind::kBoot, "Port:", "Baud:", kPortList | kSecondLabel | kRateList},
      {InterfaceKind::kPpp, "Port:", "", kPortList | kPasswordLabel | kPasswordEdit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ComPortVisibility v = VisibilityFor(c.kind);
    EXPECT_EQ(v.firstLabel, c.first);
    EXPECT_EQ(v.shown, c.shown);
    // The second label's text counts only while that label is visible; for IP, Ethernet and PPP it
    // may hold anything.
    if (c.shown & kSecondLabel) {
      EXPECT_EQ(v.secondLabel, c.second);
    }
  }
}

// The order is part of the result, since the page keeps the selection as an index into this list:
// SMS is 1 with or without the switch, because Boot and PPP are added at the end.
TEST(VisibilityTest, BootAndPppAreOfferedOnlyWithTheSwitch) {
  auto names = [](bool boot) {
    std::vector<std::string> out;
    for (const InterfaceRecord& r : OfferedInterfaces(boot)) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(names(false), (std::vector<std::string>{"IP", "SMS", "Ethernet"}));
  EXPECT_EQ(names(true), (std::vector<std::string>{"IP", "SMS", "Ethernet", "Boot", "PPP"}));
}

// A modem line is cut at its first blank. A line without one is the address itself, and an empty
// line gives an empty address.
TEST(ModemLineTest, TheAddressIsTheFirstWord) {
  EXPECT_EQ(AddressOfModemLine("10.1.2.3 - Tarvex 12 (Online)"), "10.1.2.3");
  EXPECT_EQ(AddressOfModemLine("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(AddressOfModemLine(""), "");
}

TEST_F(CComPortPageTest, CreationFillsTheControlsFromTheCommonSettings) {
  common_.SetInterface("SMS");
  // Recent entries are listed newest first, so adding .9 and then .8 gives .8, .9, and the edit
  // starts with the front one.
  common_.AddRecent(CommonINISettings::kRecentIP, "10.0.0.9");
  common_.AddRecent(CommonINISettings::kRecentIP, "10.0.0.8");
  common_.AddRecent(CommonINISettings::kRecentSMSNumber, "5550001");
  common_.SetPort("/dev/ttyUSB0");
  // A baud code, not an index: the list starts at code 4, so code 6 selects index 2, which is
  // "57600".
  common_.SetBaud(6);
  // The controls are filled when the sheet is made, before the user has come as far as this page.
  MakeSheet();
  EXPECT_EQ(comPort_.interfaces, (std::vector<std::string>{"IP", "SMS", "Ethernet"}));
  EXPECT_EQ(comPort_.fields.interfaceIndex, 1);
  EXPECT_EQ(comPort_.visibility.firstLabel, "Number:");
  EXPECT_EQ(comPort_.addresses, (std::vector<std::string>{"10.0.0.8", "10.0.0.9"}));
  EXPECT_EQ(comPort_.fields.address, "10.0.0.8");
  EXPECT_EQ(comPort_.fields.number, "5550001");
  EXPECT_EQ(comPort_.fields.port, "/dev/ttyUSB0");
  EXPECT_EQ(comPort_.rates, (std::vector<std::string>{"19200", "38400", "57600", "115200"}));
  EXPECT_EQ(comPort_.fields.rateIndex, 2);
  EXPECT_EQ(comPort_.fields.password, "80617");
  EXPECT_FALSE(comPort_.carriers.empty());
  // No carrier was stored, so the first of the list is selected.
  EXPECT_EQ(comPort_.fields.carrier, comPort_.carriers.front());
}

TEST_F(CComPortPageTest, SelectingAnInterfaceAppliesItsVisibility) {
  OnConfiguration("IP");
  // Each selection has to undo what the one before it showed, and the round ends on the interface
  // it began with.
  for (const char* name : {"SMS", "Boot", "PPP", "Ethernet", "IP"}) {
    comPort_.Select(Config(), name);
    // The kind is looked up through the selected index, so the test also fails if the index and
    // the visible controls belong to different interfaces.
    InterfaceKind kind =
        Config().Interfaces()[static_cast<std::size_t>(comPort_.fields.interfaceIndex)].kind;
    EXPECT_EQ(comPort_.visibility.shown, VisibilityFor(kind).shown) << name;
    EXPECT_EQ(comPort_.visibility.firstLabel, VisibilityFor(kind).firstLabel) << name;
  }
}

// Takes each interface through a successful Next and checks three results: the page that follows,
// what is saved, and the class of the updater made. Every field is filled in every row, so an
// interface that reads another one's field shows up as a wrong value.
TEST(CComPortPageNextTest, SavesTheChoicesAndMakesTheInterfacesUpdater) {
  struct Case {
    const char* interfaceName;
    const char* page;
  };
  for (const Case& c :
       {Case{"IP", "Programming"}, Case{"Boot", "AwaitReset"}, Case{"SMS", "Programming"},
        Case{"Ethernet", "Programming"}, Case{"PPP", "Programming"}}) {
    SCOPED_TRACE(c.interfaceName);
    SheetRig r;
    // Without this the over-the-air question would come between Next and the updater for IP and
    // SMS.
    r.settings_.otaWarning = false;
    // SMS with its default transport needs a server and a sender; without them Next opens the
    // advanced dialog.
    r.settings_.smtpServer = "127.0.0.1";
    r.settings_.smtpFrom = "me@example.com";
    r.OnConfiguration(c.interfaceName);
    // A search runs only once Ethernet has been selected, so the pointer is null in the other
    // rows. The reported line reaches the list when the queue runs, and being the first it is the
    // one chosen.
    if (r.discovery_) r.discovery_->Report("127.0.0.7 - Modem 7 (Ready)");
    r.queue_.RunPending();
    r.comPort_.fields.address = "127.0.0.2";
    r.comPort_.fields.number = "5551234";
    r.comPort_.fields.port = "/dev/ttyUSB0";
    r.comPort_.fields.rateIndex = 3;
    r.comPort_.fields.password = "secret";
    // The page name is read straight afterwards, so for PPP this call has to see the dial on the
    // worker through to its end. The tests that look at a dial in progress call OnNext on the
    // sheet instead.
    r.Next();
    EXPECT_EQ(r.Page(), c.page);
    EXPECT_EQ(r.settings_.interfaceName, c.interfaceName);
    EXPECT_EQ(r.common_.GetInterface(), c.interfaceName);
    // Port, baud code and number are saved whichever interface was chosen, so they are checked
    // outside the branches. Rate index 3 becomes code 7.
    EXPECT_EQ(r.common_.GetPort(), "/dev/ttyUSB0");
    EXPECT_EQ(r.common_.GetBaud(), 7);
    EXPECT_EQ(r.common_.GetRecentList(CommonINISettings::kRecentSMSNumber).front(), "5551234");
    const std::string name = c.interfaceName;
    if (name == "IP" || name == "Ethernet") {
      auto* air = dynamic_cast<AirUpdater*>(r.made_.get());
      ASSERT_NE(air, nullptr);
      EXPECT_NE(air->Socket(), nullptr);
      // Ethernet takes the first word of the chosen modem line and ignores the typed 127.0.0.2.
      const char* address = name == "IP" ? "127.0.0.2" : "127.0.0.7";
      EXPECT_EQ(r.settings_.modemAddress, address);
      EXPECT_EQ(r.common_.GetRecentList(CommonINISettings::kRecentIP).front(), address);
    } else if (name == "SMS") {
      auto* sms = dynamic_cast<AirSMSUpdater*>(r.made_.get());
      ASSERT_NE(sms, nullptr);
      EXPECT_EQ(r.settings_.smsNumber, "5551234");
      // The address is built from the typed number and the carrier selected by name.
      EXPECT_EQ(sms->GetSMSAddress(),
                SMSAddress("5551234", r.carriers_.FindCarrier(r.comPort_.fields.carrier)));
    } else if (name == "PPP") {
      // The port is tried as for Boot, then the link dialled on it with the typed password.
      EXPECT_NE(dynamic_cast<AirUpdater*>(r.made_.get()), nullptr);
      EXPECT_EQ(r.openedPorts_, (std::vector<std::string>{"/dev/ttyUSB0"}));
      EXPECT_EQ(r.pppDials_, (std::vector<std::string>{"/dev/ttyUSB0 secret"}));
      EXPECT_EQ(r.settings_.portName, "/dev/ttyUSB0");
    } else {
      EXPECT_NE(dynamic_cast<SerialUpdater*>(r.made_.get()), nullptr);
      EXPECT_EQ(r.settings_.portName, "/dev/ttyUSB0");
      EXPECT_EQ(r.settings_.baudCode, 7);
      EXPECT_EQ(r.openedPorts_, (std::vector<std::string>{"/dev/ttyUSB0"}));
    }
  }
}

// Takes Next through the ways it can fail and checks that no updater is made and the page stays. A
// row separates messages, which only inform, from Retry/Cancel questions, because a serial port
// that will not open is asked about while the other failures are just reported.
TEST(CComPortPageNextTest, EveryFailureStaysOnThePage) {
  struct Case {
    const char* name;
    const char* interfaceName;
    // Runs after the page is up and the common fields are set, so a row can replace a field or
    // change a setting that Next reads when it runs.
    std::function<void(SheetRig&)> arrange;
    std::vector<std::string> messages;   // messages shown
    std::vector<std::string> questions;  // Retry/Cancel questions asked
    int advancedOpened;
  };
  // Text 116 is expected both for a socket that cannot be made and for a PPP link that does not
  // come up; text 103 carries the port and the reason.
  const std::string socketText = LoadString(116);
  const std::string portText = FormatString(103, {"/dev/ttyUSB0", "no such device"});
  const Case cases[] = {
      {"IP, the outbound range is taken",
       "IP",
       [](SheetRig& t) {
         // A range of a single port that is already in use leaves the socket nothing to bind to.
         t.settings_.minOutboundPort = t.settings_.maxOutboundPort = t.HeldPort();
       },
       {socketText},
       {},
       0},
      {"Ethernet, no modem chosen", "Ethernet", [](SheetRig&) {}, {socketText}, {}, 0},
      {"SMS, the outbound range is taken",
       "SMS",
       [](SheetRig& t) {
         t.settings_.smtpServer = "127.0.0.1";
         t.settings_.smtpFrom = "me@example.com";
         t.settings_.minOutboundPort = t.settings_.maxOutboundPort = t.HeldPort();
       },
       {socketText},
       {},
       0},
      {"SMS without SMTP settings, the dialog cancelled", "SMS", [](SheetRig&) {}, {}, {}, 1},
      {"SMS, the dialog left without a server, then cancelled",
       "SMS",
       [](SheetRig& t) {
         // This first answer has no server, so the dialog opens again; the empty second answer
         // cancels it, which makes two openings.
         CAdvSMSSettings::Values v;
         v.timeout = "120";
         v.smtpFrom = "me@example.com";
         t.comPort_.advancedAnswers = {v, std::nullopt};
       },
       {},
       {},
       2},
      {"Boot, the port does not open, Cancel",
       "Boot",
       [](SheetRig& t) { t.portStatus_ = Status::Error("no such device"); },
       {},
       {portText},
       0},
      // Before the reset prompt, and without the Retry that would go on to it.
      {"Boot, the port does not exist",
       "Boot",
       [](SheetRig& t) { t.missingPort_ = t.comPort_.fields.port = "/dev/ttyUSB9"; },
       {"The serial port /dev/ttyUSB9 does not exist. The serial ports present: COM1, "
        "/dev/ttyUSB0."},
       {},
       0},
      {"PPP, the port does not open, Cancel",
       "PPP",
       [](SheetRig& t) { t.portStatus_ = Status::Error("no such device"); },
       {},
       {portText},
       0},
      {"PPP, a port that cannot carry the link",
       "PPP",
       [](SheetRig& t) {
         // The port itself opened here and the failure comes back from the dial, so the same text
         // is shown as a message and no Retry is offered.
         t.pppFailure_ = {PppFailure::Kind::kPort, "no such device"};
       },
       {portText},
       {},
       0},
      {"PPP, the modem does not come up on the link",
       "PPP",
       [](SheetRig& t) {
         t.pppFailure_ = {PppFailure::Kind::kLink, "no answer at any rate"};
       },
       {socketText},
       {},
       0},
      {"no interface selected",
       "IP",
       [](SheetRig& t) { t.comPort_.fields.interfaceIndex = -1; },
       {LoadString(138)},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    r.settings_.otaWarning = false;
    r.OnConfiguration(c.interfaceName);
    // Drops what was shown on the way to this page, so that the comparison covers Next alone.
    r.sheetView_.messages.clear();
    r.comPort_.fields.address = "127.0.0.1";
    r.comPort_.fields.port = "/dev/ttyUSB0";
    c.arrange(r);
    // An updater of an earlier run, which Next deletes (except when Cancel keeps the page).
    r.sheet_->SetUpdater(std::make_unique<ScriptedUpdater>());
    r.Next();
    r.queue_.RunPending();
    EXPECT_EQ(r.Page(), "Configuration");
    EXPECT_EQ(r.sheetView_.messages, c.messages);
    EXPECT_EQ(r.sheetView_.questions, c.questions);
    EXPECT_EQ(r.comPort_.advancedOpened, c.advancedOpened);
    EXPECT_TRUE(r.madeKinds_.empty());
    // The rows that ask a question end in Cancel, which leaves the earlier updater with the sheet.
    // In the other rows it is gone although no new one took its place.
    const bool keptByCancel = !c.questions.empty();
    EXPECT_EQ(r.sheet_->GetUpdater() != nullptr, keptByCancel);
  }
}

// With "fromfiles", Next takes a set only when this interface writes all of it: an item that it
// cannot write is named, and the page stays before anything is opened, dialled or contacted.
TEST(CComPortPageNextTest, ASetOfFilesMustBeOneTheInterfaceWrites) {
  // One bit for each item, so a row can combine them: kZepra | kNvram is 9.
  enum Item : unsigned { kZepra = 1, kBoot = 2, kModem = 4, kNvram = 8 };
  struct Case {
    const char* interfaceName;
    unsigned items;
    std::string says;  // in the message; empty: the set is taken
  };
  // The two openings tell a set of which nothing can be written from one of which a part can. Over
  // IP the NVRAM erase alone gets the first; with a ZEPRA image beside it, it gets the second, and
  // only the erase is named.
  const std::string nothing = " interface nothing of this firmware set can be written: ";
  const std::string notAll = " interface this firmware set cannot be written in full: ";
  const std::string module = "the firmware set carried in this program has no radio-module loader";
  const std::string nvram = "the NVRAM erase is done only by the boot loader";
  const std::string boot = "the boot image is written only over the air";
  const Case cases[] = {
      {"Boot", kModem, "Over the Boot" + nothing + module},
      {"IP", kModem, "Over the IP" + nothing + module},
      {"IP", kNvram, "Over the IP" + nothing + nvram},
      {"PPP", kNvram, "Over the PPP" + nothing + nvram},
      {"SMS", kNvram, "Over the SMS" + nothing + nvram},
      {"Boot", kBoot, "Over the Boot" + nothing + boot},
      {"IP", kZepra | kNvram, "Over the IP" + notAll + nvram},
      {"Boot", kZepra | kBoot | kNvram, "Over the Boot" + notAll + boot},
      {"Boot", kNvram, ""},
      {"Boot", kZepra | kNvram, ""},
      {"IP", kBoot, ""},
      {"PPP", kZepra | kBoot, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interfaceName) + " " + std::to_string(c.items));
    SheetRig r;
    r.settings_.customSet = r.settings_.bootInterface = true;
    r.settings_.otaWarning = false;
    r.settings_.smtpServer = "127.0.0.1";
    r.settings_.smtpFrom = "me@example.com";
    // Real files, because Next loads the set: without them an accepted row would fail on loading.
    WriteFileText(r.temp_.File("zepra.bin"), std::string(100, 'z'));
    WriteFileText(r.temp_.File("boot.bin"), std::string(100, 'b'));
    r.settings_.programZepra = (c.items & kZepra) != 0;
    r.settings_.zepraFileName = r.temp_.File("zepra.bin");
    r.settings_.programBoot = (c.items & kBoot) != 0;
    r.settings_.bootFileName = r.temp_.File("boot.bin");
    r.settings_.programModem = (c.items & kModem) != 0;
    // Named but not written: the rows with a modem file expect the interface's refusal, not a
    // complaint about the file.
    r.settings_.modemFileName = r.temp_.File("modem.hex");
    r.settings_.nvramEraseMode = (c.items & kNvram) != 0 ? kNvramAll : kNvramNone;
    r.MakeSheet();
    ASSERT_TRUE(r.Play("next"));  // Choose files
    ASSERT_EQ(r.Page(), "Configuration");
    r.comPort_.Select(r.Config(), c.interfaceName);
    r.comPort_.fields.address = "127.0.0.1";
    r.comPort_.fields.number = "5551234";
    r.comPort_.fields.port = "/dev/ttyUSB0";
    // Selecting an interface does not save it, so the remembered name must still be the old one
    // after a refusal.
    const std::string savedBefore = r.common_.GetInterface();
    r.Next();
    r.queue_.RunPending();
    if (!c.says.empty()) {
      EXPECT_EQ(r.Page(), "Configuration");
      ASSERT_EQ(r.sheetView_.messages.size(), 1u);
      // Only the sentence about the interface is compared; the message may say more around it.
      EXPECT_NE(r.sheetView_.messages[0].find(c.says), std::string::npos)
          << r.sheetView_.messages[0];
      EXPECT_TRUE(r.madeKinds_.empty());
      EXPECT_TRUE(r.openedPorts_.empty());
      EXPECT_TRUE(r.pppDials_.empty());
      EXPECT_EQ(r.common_.GetInterface(), savedBefore);  // nothing saved
    } else {
      EXPECT_TRUE(r.sheetView_.messages.empty()) << r.sheetView_.messages[0];
      // Boot has to wait for the modem's reset before it can write, so its next page differs.
      EXPECT_EQ(r.Page(), std::string(c.interfaceName) == "Boot" ? "AwaitReset" : "Programming");
    }
  }
}

// A build with stand-in images writes them (the ZEPRA image, the NVRAM erase applet) to a
// modem marked simulated only; Next refuses any other update that would, before it asks,
// saves, opens a port or contacts anything. Files the user chose are not concerned.
TEST(CComPortPageNextTest, StandInImagesGoToASimulatedModemOnly) {
  if (!CarriedFirmwareIsStandIn())
    GTEST_SKIP() << "this build carries the maker's images, not stand-ins";
  struct Case {
    const char* name;
    const char* interfaceName;
    bool simulated;
    bool fromFiles;  // a ZEPRA file chosen
    int nvramEraseMode;
    const char* refusedFor;  // what the refusal names; null: Next goes on
  };
  const Case cases[] = {
      {"IP, the carried image", "IP", false, false, 0, "the carried ZEPRA image"},
      {"IP, the carried image, a simulated modem", "IP", true, false, 0, nullptr},
      {"IP, a file", "IP", false, true, 0, nullptr},
      {"SMS, the carried image", "SMS", false, false, 0, "the carried ZEPRA image"},
      {"PPP, the carried image", "PPP", false, false, 0, "the carried ZEPRA image"},
      {"Boot, the carried image", "Boot", false, false, 0, "the carried ZEPRA image"},
      {"Boot, a file and the NVRAM erase", "Boot", false, true, 1,
       "the carried NVRAM erase applet"},
      {"Boot, a file and the NVRAM erase, a simulated modem", "Boot", true, true, 1, nullptr},
      {"Boot, a file", "Boot", false, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    // Both the chosen file and the carried ZEPRA image load, so a message in a refused row cannot
    // come from a failed load.
    FakeImageStore store{{{"new.bin", 2000}}, {{std::string(kZepraResource) + ":BIN", 2000}}};
    // The services are handed over when the sheet is made, so they must be changed before
    // OnConfiguration.
    r.tweak_ = [&store](SheetServices& s) { s.programming.loaders = store.Loaders(); };
    r.settings_.smtpServer = "127.0.0.1";
    r.settings_.smtpFrom = "me@example.com";
    r.OnConfiguration(c.interfaceName);
    r.sheetView_.messages.clear();
    r.comPort_.fields.address = "127.0.0.1";
    r.comPort_.fields.port = "/dev/ttyUSB0";
    r.comPort_.fields.number = "5551234";
    // Set with the page already up: Next judges the settings as they are when it runs. The row
    // with a file and an erase is refused for the erase applet alone, since the ZEPRA image is
    // then the user's.
    r.settings_.simulatedModem = c.simulated;
    r.settings_.customSet = c.fromFiles;
    r.settings_.programZepra = true;
    r.settings_.programBoot = r.settings_.programModem = false;
    r.settings_.zepraFileName = c.fromFiles ? "new.bin" : "";
    r.settings_.nvramEraseMode = c.nvramEraseMode;
    r.Next();
    r.queue_.RunPending();
    if (c.refusedFor) {
      EXPECT_EQ(r.Page(), "Configuration");
      ASSERT_EQ(r.sheetView_.messages.size(), 1u);
      const std::string& message = r.sheetView_.messages.front();
      EXPECT_NE(message.find("stand-in images"), std::string::npos) << message;
      EXPECT_NE(message.find(c.refusedFor), std::string::npos) << message;
      // The user is told of both ways to mark the modem as simulated, the option and the setting.
      EXPECT_NE(message.find("--simulated-modem"), std::string::npos) << message;
      EXPECT_NE(message.find("SimulatedModem=1"), std::string::npos) << message;
      // These checks fix the order of the steps: had the refusal come later, a question, an opened
      // port, a dial, an updater or a recent address would be left behind.
      EXPECT_TRUE(r.sheetView_.otaQuestions.empty());
      EXPECT_TRUE(r.openedPorts_.empty());
      EXPECT_TRUE(r.pppDials_.empty());
      EXPECT_TRUE(r.madeKinds_.empty());
      EXPECT_TRUE(r.common_.GetRecentList(CommonINISettings::kRecentIP).empty());
    } else {
      EXPECT_TRUE(r.sheetView_.messages.empty()) << r.sheetView_.messages.front();
      EXPECT_EQ(r.madeKinds_.size(), 1u);
    }
  }
}

// Before the over-the-air question, and before anything is saved or made.
TEST_F(CComPortPageTest, AnSmsNumberThatCannotStandInAnAddressIsRefusedOnNext) {
  settings_.otaWarning = true;
  settings_.smtpServer = "127.0.0.1";
  settings_.smtpFrom = "me@example.com";
  OnConfiguration("SMS");
  sheetView_.messages.clear();
  // A blank, angle brackets and an @ would each change how a mail address made from the number is
  // read.
  for (const char* number : {"555 1234", "<5551234>", "5551234@elsewhere.test"}) {
    SCOPED_TRACE(number);
    comPort_.fields.number = number;
    sheet_->OnNext();
    EXPECT_EQ(Page(), "Configuration");
    EXPECT_EQ(sheetView_.messages, (std::vector<std::string>{SMSNumberProblem(number)}));
    sheetView_.messages.clear();
  }
  // The warning is switched on, so an empty list means the number was refused before the question
  // was due.
  EXPECT_TRUE(sheetView_.otaQuestions.empty());
  EXPECT_TRUE(madeKinds_.empty());
  EXPECT_TRUE(common_.GetRecentList(CommonINISettings::kRecentSMSNumber).empty());

  // Yes, with the check box left alone. The good number passes with the same settings, so the
  // refusals above were due to the numbers.
  sheetView_.otaAnswer = {true, false};
  comPort_.fields.number = "5551234";
  sheet_->OnNext();
  EXPECT_EQ(Page(), "Programming");
  EXPECT_TRUE(sheetView_.messages.empty());
}

TEST(CComPortPageNextTest, APortThatDoesNotOpenGoesOnWithRetry) {
  struct Case {
    const char* interfaceName;
    InterfaceKind kind;
    const char* page;
  };
  for (const Case& c : {Case{"Boot", InterfaceKind::kBoot, "AwaitReset"},
                        Case{"PPP", InterfaceKind::kPpp, "Programming"}}) {
    SCOPED_TRACE(c.interfaceName);
    SheetRig r;
    // The port keeps reporting busy, yet one question is enough: Retry goes on to the next page
    // instead of insisting that the port opens first. This suits a port that becomes free a little
    // later.
    r.portStatus_ = Status::Error("busy");
    r.sheetView_.answers = {QuestionAnswer::kRetry};
    r.OnConfiguration(c.interfaceName);
    r.Next();
    EXPECT_EQ(r.sheetView_.questions.size(), 1u);
    EXPECT_EQ(r.Page(), c.page);
    EXPECT_EQ(r.madeKinds_, (std::vector<InterfaceKind>{c.kind}));
  }
}

TEST_F(CComPortPageTest, TheAddressMayNameTheModemsPort) {
  settings_.otaWarning = false;
  OnConfiguration("IP");
  comPort_.fields.address = "127.0.0.2:17400";
  sheet_->OnNext();
  ASSERT_EQ(Page(), "Programming");
  auto* air = dynamic_cast<AirUpdater*>(made_.get());
  ASSERT_NE(air, nullptr);
  // The port of the peer is known only to the concrete socket, hence the cast; 17400 must come
  // from the typed text.
  auto* socket = dynamic_cast<UDPSocket*>(air->Socket());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->PeerPort(), 17400);
  // Kept as typed: the write-back at the end puts it into the recent list, which must not then
  // offer the host alone.
  EXPECT_EQ(settings_.modemAddress, "127.0.0.2:17400");
  EXPECT_EQ(common_.GetRecentList(CommonINISettings::kRecentIP),
            (std::vector<std::string>{"127.0.0.2:17400"}));
}

TEST_F(CComPortPageTest, AFailedSocketLeavesItsReason) {
  settings_.otaWarning = false;
  settings_.minOutboundPort = settings_.maxOutboundPort = HeldPort();
  OnConfiguration("IP");
  comPort_.fields.address = "127.0.0.2";
  sheet_->OnNext();
  EXPECT_EQ(Page(), "Configuration");
  EXPECT_EQ(sheetView_.messages, (std::vector<std::string>{LoadString(116)}));
  // The user sees the general text 116, while the cause stays readable here for a caller that
  // wants to report it. Its wording depends on the system, so only its presence is checked.
  EXPECT_FALSE(Config().FailureReason().empty());
}

// A front-end whose choices are the options of one run keeps them out of the common settings.
TEST_F(CComPortPageTest, ChoicesKeptForTheRunOnly) {
  settings_.otaWarning = false;
  common_.SetInterface("SMS");
  common_.SetBaud(6);
  tweak_ = [](SheetServices& s) { s.configuration.saveChoices = false; };
  OnConfiguration("IP");
  comPort_.fields.address = "127.0.0.2";
  sheet_->OnNext();
  EXPECT_EQ(Page(), "Programming");
  // The run itself still uses the new choice; the remembered interface, baud code and recent
  // addresses stay as they were.
  EXPECT_EQ(settings_.interfaceName, "IP");
  EXPECT_EQ(common_.GetInterface(), "SMS");
  EXPECT_EQ(common_.GetBaud(), 6);
  EXPECT_TRUE(common_.GetRecentList(CommonINISettings::kRecentIP).empty());
}

// Only the SMTP transport needs the mail server and the sender.
TEST(CComPortPageNextTest, SmtpSettingsAreAskedForOnlyForSmtp) {
  // Transport 0 is SMTP. It lacks a server here, so the dialog opens and, with no answer prepared,
  // counts as cancelled. Transport 1 goes straight on with the same empty settings.
  for (std::int32_t transport : {0, 1}) {
    SCOPED_TRACE(transport);
    SheetRig r;
    r.settings_.otaWarning = false;
    r.tweak_ = [transport](SheetServices& s) { s.configuration.smsTransport = transport; };
    r.OnConfiguration("SMS");
    r.sheet_->OnNext();
    EXPECT_EQ(r.comPort_.advancedOpened, transport == 0 ? 1 : 0);
    EXPECT_EQ(r.Page(), transport == 0 ? "Configuration" : "Programming");
  }
}

TEST_F(CComPortPageTest, SmsWithoutSmtpSettingsOpensTheDialogAndGoesOnWithItsValues) {
  settings_.otaWarning = false;
  CAdvSMSSettings::Values v;
  v.transportIndex = 1;
  v.timeout = "300";
  v.smtpServer = "127.0.0.1";
  v.smtpFrom = "me@example.com";
  v.smtpUsername = "me";
  v.smtpPassword = "pw";
  // Answers are used up in order, one for each time the dialog opens. One is enough here, because
  // Next carries on with the entered values instead of asking again.
  comPort_.advancedAnswers = {v};
  OnConfiguration("SMS");
  sheet_->OnNext();
  EXPECT_EQ(comPort_.advancedOpened, 1);
  EXPECT_EQ(Page(), "Programming");
  EXPECT_EQ(settings_.smtpServer, "127.0.0.1");
  EXPECT_EQ(settings_.smtpUsername, "me");
  // The dialog's values go to two places: server and login into this run's settings, transport and
  // timeout into the common ones, with the text "300" stored as a number.
  EXPECT_EQ(common_.GetSMSTransport(), 1);
  EXPECT_EQ(common_.GetSMSTimeout(), 300);
}

TEST(CComPortPageNextTest, OverTheAirConfirmation) {
  struct Case {
    const char* interfaceName;
    bool warning;
    OverTheAirAnswer answer;
    bool asked;
    bool proceeds;
    // The check box counts only together with Yes: {true, true} turns the warning off, while
    // {false, true} leaves it on, so a declined update does not silence later questions. Ethernet
    // and Boot are not asked even with the warning on.
    bool warningAfter;
  };
  const Case cases[] = {
      {"IP", true, {true, false}, true, true, true},
      {"IP", true, {true, true}, true, true, false},
      {"IP", true, {false, false}, true, false, true},
      {"IP", true, {false, true}, true, false, true},
      {"SMS", true, {true, true}, true, true, false},
      {"SMS", true, {false, false}, true, false, true},
      {"IP", false, {false, false}, false, true, false},
      {"Ethernet", true, {false, false}, false, true, true},
      {"Boot", true, {false, false}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interfaceName) + (c.warning ? " warning" : "") +
                 (c.answer.proceed ? " yes" : " no") + (c.answer.doNotPrompt ? " box" : ""));
    SheetRig r;
    r.settings_.otaWarning = c.warning;
    r.settings_.smtpServer = "127.0.0.1";
    r.settings_.smtpFrom = "me@example.com";
    r.sheetView_.otaAnswer = c.answer;
    r.common_.AddRecent(CommonINISettings::kRecentIP, "10.9.9.9");
    r.OnConfiguration(c.interfaceName);
    if (r.discovery_) r.discovery_->Report("127.0.0.7");
    r.queue_.RunPending();
    r.comPort_.fields.address = "127.0.0.3";
    r.sheet_->OnNext();
    EXPECT_EQ(r.sheetView_.otaQuestions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // Compared whole, with its line breaks and the check box's label, which appears in the
      // square brackets.
      EXPECT_EQ(r.sheetView_.otaQuestions.front(),
                "Updating over the air requires about 1,086,140 bytes of data.\nThis could "
                "result in "
                "additional charges to your wireless account!\nDo you wish to proceed? [Do not "
                "&prompt in the future.]");
    }
    EXPECT_EQ(r.Page() != "Configuration", c.proceeds);
    EXPECT_EQ(r.settings_.otaWarning, c.warningAfter);
    if (!c.proceeds) {
      // Declined: nothing was saved.
      EXPECT_EQ(r.common_.GetRecentList(CommonINISettings::kRecentIP).front(), "10.9.9.9");
    }
  }
}

// The first line gives the bytes of the set that this run writes, as the Programming page will
// load it; a set that does not load leaves the line out rather than guess.
TEST(CComPortPageNextTest, TheOverTheAirConfirmationNamesTheSizeOfTheSet) {
  struct Case {
    const char* name;
    bool customSet;
    // The sizes that the fake loaders report by file name. The custom set adds up to 1,000,000 +
    // 86,140 = 1,086,140 bytes, and the carried image of 20,000 bytes is not counted although it
    // could be loaded.
    std::map<std::string, std::uint32_t> files;
    std::map<std::string, std::uint32_t> resources;
    const char* firstLine;  // empty: no question, the load's message instead
  };
  const std::string zepra = std::string(kZepraResource) + ":BIN";
  const Case cases[] = {
      {"the carried set", false, {}, {{zepra, 20'000}}, "about 20,000 bytes of data."},
      {"a custom set of two files",
       true,
       {{"zepra.bin", 1'000'000}, {"boot.bin", 86'140}},
       {{zepra, 20'000}},
       "about 1,086,140 bytes of data."},
      // Loaded before the question: a set that does not load is named, and nothing is asked.
      {"a custom set whose boot file does not load", true, {{"zepra.bin", 5}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetRig r;
    FakeImageStore store{c.files, c.resources};
    r.tweak_ = [&store](SheetServices& s) { s.programming.loaders = store.Loaders(); };
    r.settings_.otaWarning = true;
    // The answer is No, so the run ends at the question whose text is under test.
    r.sheetView_.otaAnswer = {false, false};
    r.OnConfiguration("IP");
    r.settings_.customSet = c.customSet;
    // These choices apply to a custom set only: with customSet off the same names are ignored and
    // the carried 20,000 bytes are counted.
    r.settings_.programZepra = true;
    r.settings_.zepraFileName = "zepra.bin";
    r.settings_.programBoot = true;
    r.settings_.bootFileName = "boot.bin";
    r.settings_.programModem = false;
    r.settings_.nvramEraseMode = kNvramNone;
    r.comPort_.fields.address = "127.0.0.3";
    r.sheet_->OnNext();
    if (std::string(c.firstLine).empty()) {
      EXPECT_TRUE(r.sheetView_.otaQuestions.empty());
      EXPECT_EQ(r.sheetView_.messages.size(), 1u);
      EXPECT_EQ(r.Page(), "Configuration");
      continue;
    }
    ASSERT_EQ(r.sheetView_.otaQuestions.size(), 1u)
        << (r.sheetView_.messages.empty() ? "" : r.sheetView_.messages[0]);
    const std::string& question = r.sheetView_.otaQuestions.front();
    const std::string charges = "This could result in additional charges";
    // rfind with position 0 can match only at the very start, so this tests that the question
    // begins with the expected text.
    EXPECT_EQ(question.rfind(
                  std::string("Updating over the air requires ") + c.firstLine + "\n" + charges, 0),
              0u)
        << question;
  }
}

TEST_F(CComPortPageTest, DiscoveryFillsTheListUntilNext) {
  OnConfiguration("IP");
  // The search belongs to Ethernet and must not start while another interface is shown.
  EXPECT_EQ(discoveriesStarted_, 0);
  comPort_.Select(Config(), "Ethernet");
  EXPECT_EQ(discoveriesStarted_, 1);
  // An empty list cannot be used; it is enabled when the first modem arrives.
  EXPECT_FALSE(comPort_.modemListEnabled);
  discovery_->Report("127.0.0.7 - Modem 7 (Ready)");
  EXPECT_TRUE(comPort_.modemLines.empty());  // posted to the user-interface thread
  queue_.RunPending();
  EXPECT_EQ(comPort_.modemLines, (std::vector<std::string>{"127.0.0.7 - Modem 7 (Ready)"}));
  EXPECT_TRUE(comPort_.modemListEnabled);

  // Shown again while the search runs: it goes on.
  comPort_.Select(Config(), "IP");
  comPort_.Select(Config(), "Ethernet");
  EXPECT_EQ(discoveriesStarted_, 1);

  // A line that arrives after Next is not added.
  settings_.otaWarning = false;
  FakeDiscovery* first = discovery_;
  // The line is posted before Next but runs after it, at RunPending below. By then the page has
  // stopped listening, so the list keeps its single entry.
  first->Report("127.0.0.8");
  comPort_.fields.address = "127.0.0.1";
  // Sets the index alone, without the selection event, so it is Next and not a change of interface
  // that stops the search.
  comPort_.fields.interfaceIndex = 0;  // IP
  sheet_->OnNext();
  queue_.RunPending();
  EXPECT_EQ(comPort_.modemLines.size(), 1u);
  EXPECT_FALSE(first->Running());
}

TEST_F(CComPortPageTest, ClosingTheWizardStopsTheSearch) {
  OnConfiguration("Ethernet");
  ASSERT_TRUE(Config().DiscoveryRunning());
  sheet_->OnCancel();
  EXPECT_TRUE(sheet_->Closed());
  EXPECT_FALSE(Config().DiscoveryRunning());
  // Even a line reported after the stop must not reach the page.
  discovery_->Report("127.0.0.9");
  queue_.RunPending();
  EXPECT_TRUE(comPort_.modemLines.empty());
}

TEST_F(CComPortPageTest, AdvancedStoresOnlyOnOk) {
  settings_.smtpServer = "old.example.com";
  common_.SetSMSTimeout(90);
  OnConfiguration("SMS");
  // No answer has been prepared, which the fake view treats as Cancel.
  Config().OnAdvanced();  // Cancel
  EXPECT_EQ(settings_.smtpServer, "old.example.com");
  EXPECT_EQ(common_.GetSMSTimeout(), 90);

  CAdvSMSSettings::Values v;
  v.transportIndex = 0;
  // One value out of range rejects the whole dialog: the new server, valid in itself, is not
  // stored either. The timeout of 0 tried afterwards is accepted.
  v.timeout = "601";
  v.smtpServer = "new.example.com";
  comPort_.advancedAnswers = {v};
  Config().OnAdvanced();  // refused: out of range
  EXPECT_EQ(settings_.smtpServer, "old.example.com");

  v.timeout = "0";
  comPort_.advancedAnswers = {v};
  Config().OnAdvanced();
  EXPECT_EQ(settings_.smtpServer, "new.example.com");
  EXPECT_EQ(common_.GetSMSTimeout(), 0);
}

// --- The Direct PPP link's dial, on the page's worker ----------------------------------------

// The page on "PPP" with each dial held at the gate until the test releases it.
class PppDialTest : public SheetFixture {
 protected:
  void SetUp() override {
    // Must be set before the sheet is made and Next can start a dial.
    holdDials_ = true;
    OnConfiguration("PPP");
    comPort_.fields.port = "/dev/ttyUSB0";
    comPort_.fields.password = "secret";
  }
  // Next, and the dial held on the worker.
  void StartDial(int dials = 1) {
    sheet_->OnNext();
    ASSERT_TRUE(pppGate_.WaitEntered(dials));
    ASSERT_TRUE(Config().Dialling());
  }
};

TEST_F(PppDialTest, NextReturnsWhileTheDialRunsThenGoesToProgramming) {
  sheet_->SetUpdater(std::make_unique<ScriptedUpdater>());  // an earlier run's
  StartDial();
  EXPECT_EQ(Page(), "Configuration");
  EXPECT_EQ(sheetView_.buttons, 0u);  // only Cancel
  EXPECT_EQ(comPort_.dialling, "Dialling the modem on /dev/ttyUSB0 ...");
  EXPECT_TRUE(sheet_->GetUpdater() == nullptr);  // deleted before the dial

  // A second Next while it dials starts nothing.
  sheet_->OnNext();
  queue_.RunPending();
  EXPECT_EQ(pppGate_.Entered(), 1);
  EXPECT_EQ(pppDials_, (std::vector<std::string>{"/dev/ttyUSB0 secret"}));

  // Released without a failure, the dial succeeds. Its result is posted, so the queue has to run
  // before the page can change; RunUntil does both the waiting and the running.
  pppGate_.Release();
  ASSERT_TRUE(RunUntil([&] { return Page() == "Programming"; }));
  EXPECT_FALSE(Config().Dialling());
  EXPECT_EQ(comPort_.dialling, "");
  EXPECT_EQ(madeKinds_, (std::vector<InterfaceKind>{InterfaceKind::kPpp}));
  EXPECT_NE(dynamic_cast<AirUpdater*>(made_.get()), nullptr);
  // made_ holds the updater that the page made, while the sheet was given the fixture's scripted
  // one, so reaching Programming does not start a real update.
  EXPECT_EQ(sheet_->GetUpdater(), scripted_);
  EXPECT_TRUE(sheetView_.messages.empty());
  EXPECT_EQ(settings_.portName, "/dev/ttyUSB0");
}

TEST_F(PppDialTest, AFailedDialStaysWithItsMessageAndNextDialsAgain) {
  struct Case {
    PppFailure failure;
    std::string message;
  };
  const Case cases[] = {
      {{PppFailure::Kind::kPort, "permission denied"},
       FormatString(103, {"/dev/ttyUSB0", "permission denied"})},
      {{PppFailure::Kind::kLink, "no answer at any rate"}, LoadString(116)},
  };
  // The gate's count carries on from one case to the next, so the expected total grows with it.
  int dials = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.reason);
    sheetView_.messages.clear();
    StartDial(++dials);
    pppGate_.Release(c.failure);
    ASSERT_TRUE(RunUntil([&] { return !Config().Dialling(); }));
    EXPECT_EQ(Page(), "Configuration");
    // A port failure puts its reason into the message. A link failure shows the general text, and
    // its reason is found only through FailureReason.
    EXPECT_EQ(sheetView_.messages, (std::vector<std::string>{c.message}));
    EXPECT_EQ(Config().FailureReason(), c.failure.reason);
    // Next was off during the dial and must come back, or the user could not try again.
    EXPECT_EQ(sheetView_.buttons, static_cast<unsigned>(kNextButton));
    EXPECT_EQ(comPort_.dialling, "");
    EXPECT_TRUE(madeKinds_.empty());
    EXPECT_TRUE(sheet_->GetUpdater() == nullptr);
  }
  // After the failures Next dials afresh and goes on.
  StartDial(++dials);
  pppGate_.Release();
  EXPECT_TRUE(RunUntil([&] { return Page() == "Programming"; }));
}

TEST_F(PppDialTest, CancelDuringTheDialStopsItAndCloses) {
  // The user's Cancel and a stop from outside, such as a signal, must both end the dial.
  for (const char* how : {"OnCancel", "CancelWith"}) {
    SCOPED_TRACE(how);
    // The old sheet goes before the new one is made, since both use the fixture's one view and
    // queue.
    sheet_.reset();
    MakeSheet();
    sheet_->OnNext();  // Welcome
    comPort_.Select(Config(), "PPP");
    // The second round finds one dial already counted, so it waits for the second.
    const int dials = pppGate_.Entered() + 1;
    StartDial(dials);
    if (std::string(how) == "OnCancel")
      sheet_->OnCancel();
    else
      sheet_->CancelWith("Update stopped by SIGTERM");
    EXPECT_TRUE(sheet_->Closed());
    EXPECT_TRUE(sheetView_.closed);
    EXPECT_FALSE(Config().Dialling());
    // The page's stop ended the dial before the wizard closed: no worker is left.
    EXPECT_TRUE(Config().WaitForDial(std::chrono::milliseconds(0)));
    EXPECT_EQ(pppGate_.Stopped(), dials);
    queue_.RunPending();
    EXPECT_EQ(Page(), "Configuration");
    EXPECT_TRUE(sheetView_.messages.empty());
    EXPECT_TRUE(madeKinds_.empty());
    // The view is shared by both rounds; left set, the flag would make the second round's check
    // pass by itself.
    sheetView_.closed = false;
  }
}

// A link that comes up just as the user cancels is not handed on: the wizard has closed.
TEST_F(PppDialTest, ADialThatEndsAfterCancelIsDropped) {
  StartDial();
  pppGate_.Release();
  // Waits without running the queue, so the success stays posted and Cancel gets in before it.
  ASSERT_TRUE(test::WaitUntil([&] { return pppGate_.Returned() == 1; }));
  sheet_->OnCancel();  // the success is posted but has not run
  queue_.RunPending();
  EXPECT_TRUE(sheet_->Closed());
  EXPECT_EQ(Page(), "Configuration");
  EXPECT_TRUE(madeKinds_.empty());
  EXPECT_TRUE(sheet_->GetUpdater() == nullptr);
}

TEST_F(PppDialTest, TheSheetDestroyedDuringTheDialStopsAndWaitsForIt) {
  StartDial();
  // Destroying the sheet blocks until the worker is done, so the counts can be read at once
  // without waiting.
  sheet_.reset();
  EXPECT_EQ(pppGate_.Returned(), 1);
  EXPECT_EQ(pppGate_.Stopped(), 1);
  EXPECT_EQ(queue_.RunPending(), 0u);  // nothing was posted for the page that went
}

// Without a dialler of the front-end's, the link's own dial runs on the worker and the page's
// stop ends it: against a line where no modem answers, Cancel stops it within its first rate.
TEST_F(CComPortPageTest, CancelStopsTheLinksOwnDial) {
  // The test holds one end of the line and the dial opens the other through ClientPath. Nothing
  // ever answers, so without the stop the dial would move on to its other rates.
  auto line = platform::OpenPseudoTerminal("");
  ASSERT_TRUE(line.ok()) << line.message();
  // Takes away the fixture's dialler, so the page falls back to the link's own dial.
  tweak_ = [](SheetServices& s) { s.configuration.dialPppUpdater = nullptr; };
  OnConfiguration("PPP");
  std::string log;
  // The worker writes to the log while this thread goes on, so the text needs a lock until the
  // worker has ended.
  std::mutex logMutex;
  settings_.updateLog.SetTee([&](std::string_view text) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.append(text);
  });
  comPort_.fields.port = (*line)->ClientPath();
  sheet_->OnNext();
  ASSERT_TRUE(Config().Dialling());
  std::uint8_t buffer[64];
  // Bytes on the line prove that the dial has begun its first rate. Cancelling earlier could stop
  // it before it had tried anything, and the log would lack the expected line.
  ASSERT_GT((*line)->Read(buffer, sizeof buffer, 10000), 0);  // the first query
  sheet_->OnCancel();
  EXPECT_TRUE(sheet_->Closed());
  sheet_.reset();  // waits for the worker
  // The tee refers to local variables of this test, while the settings belong to the fixture and
  // outlive them. With the worker gone, the log can be read from here on without the lock.
  settings_.updateLog.SetTee(nullptr);
  EXPECT_NE(log.find("Direct PPP: Trying " + (*line)->ClientPath() + "/115200 (Fast)"),
            std::string::npos)
      << log;
  // The dial's later attempts must not appear: neither the 57600 rate nor the escape step was
  // reached before the stop.
  EXPECT_EQ(log.find("/57600"), std::string::npos) << log;
  EXPECT_EQ(log.find("(AT Escape)"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovrel::test
