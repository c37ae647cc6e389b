#include "wizard/CComPortPage.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "net/UpdaterMesg.h"
#include "platform/SerialPort.h"
#include "serial/BootLoaderPort.h"
#include "serial/ComPorts.h"
#include "session/StandInFirmware.h"
#include "settings/CommonINISettings.h"
#include "sms/NetworkCarrier.h"
#include "updater/StringTable.h"
#include "wizard/CChooseFilePage.h"
#include "wizard/COverTheAirPrompt.h"
#include "wizard/CTovrelSheet.h"
#include "wizard/ConfigurationInput.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel {
namespace {

// How long Next waits for the settings lock to save the choices.
constexpr std::chrono::milliseconds kChoicesLockWait{2000};

constexpr int kCannotOpenPort = 103;    // "Unable to open %1!s!: %2!s!"
constexpr int kCannotOpenSocket = 116;  // "Unable to open a socket to the specified modem. ..."
constexpr int kInvalidInterface = 138;  // "An invalid interface has been selected. ..."

int IndexOf(const std::vector<std::string>& entries, const std::string& wanted) {
  auto it = std::find(entries.begin(), entries.end(), wanted);
  return it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
}

// Next on "Boot" with a port whose device does not exist: the ports that do.
std::string MissingPortText(const std::string& port, const std::vector<std::string>& present) {
  std::string text =
      port.empty() ? "No serial port is chosen." : "The serial port " + port + " does not exist.";
  if (present.empty()) return text + " No serial port is present.";
  text += " The serial ports present: ";
  for (std::size_t i = 0; i < present.size(); ++i) text += (i ? ", " : "") + present[i];
  return text + ".";
}

}  // namespace

std::vector<InterfaceRecord> OfferedInterfaces(bool bootInterface) {
  std::vector<InterfaceRecord> list = {{InterfaceKind::kIP, "IP"},
                                       {InterfaceKind::kSMS, "SMS"},
                                       {InterfaceKind::kEthernet, "Ethernet"}};
  if (bootInterface) {
    list.push_back({InterfaceKind::kBoot, "Boot"});
    list.push_back({InterfaceKind::kPpp, "PPP"});
  }
  return list;
}

ComPortVisibility VisibilityFor(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::kIP:
      return {"Address:", "", kAddressList | kPasswordLabel | kPasswordEdit};
    case InterfaceKind::kEthernet:
      return {"Address:", "", kModemList | kPasswordLabel | kPasswordEdit};
    case InterfaceKind::kSMS:
      return {
          "Number:", "Carrier:",
          kNumberList | kSecondLabel | kCarrierList | kPasswordLabel | kPasswordEdit | kAdvanced};
    case InterfaceKind::kBoot:
      return {"Port:", "Baud:", kPortList | kSecondLabel | kRateList};
    case InterfaceKind::kPpp:
      return {"Port:", "", kPortList | kPasswordLabel | kPasswordEdit};
  }
  return {};
}

std::string AddressOfModemLine(const std::string& line) {
  std::size_t end = line.find(' ');
  return end == std::string::npos ? line : line.substr(0, end);
}

CComPortPage::CComPortPage(CTovrelSheet& sheet, EventQueue& queue, ComPortView& view,
                           SessionSettings& settings, ComPortServices services)
    : CCommonPropertyPage(sheet),
      queue_(queue),
      view_(view),
      settings_(settings),
      services_(std::move(services)),
      interfaces_(OfferedInterfaces(settings.bootInterface)) {
  CommonINISettings& common = Common();

  std::vector<std::string> names;
  for (const InterfaceRecord& r : interfaces_) names.push_back(r.name);
  int selected = std::max(0, IndexOf(names, common.GetInterface()));
  view_.SetInterfaces(names, selected);

  std::vector<std::string> addresses = common.GetRecentList(CommonINISettings::kRecentIP);
  view_.SetRecentAddresses(addresses, addresses.empty() ? std::string() : addresses.front());
  std::vector<std::string> numbers = common.GetRecentList(CommonINISettings::kRecentSMSNumber);
  view_.SetRecentNumbers(numbers, numbers.empty() ? std::string() : numbers.front());

  const std::string port = common.GetPort();
  std::vector<std::string> ports =
      services_.listComPorts ? services_.listComPorts(port) : ListComPorts(port);
  view_.SetComPorts(ports, ports.empty() ? -1 : std::max(0, IndexOf(ports, port)));

  std::vector<const NetworkCarrier*> carriers;
  Carriers().ListCarriers(carriers);
  std::vector<std::string> carrierNames;
  for (const NetworkCarrier* c : carriers) carrierNames.push_back(c->GetName());
  const NetworkCarrier* found = Carriers().FindCarrier(common.GetCarrier());
  int carrier = -1;
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    if (carriers[i] == found) carrier = static_cast<int>(i);
  }
  view_.SetCarriers(carrierNames, carrierNames.empty() ? -1 : std::max(0, carrier));

  std::vector<std::string> rates;
  for (unsigned i = 0; i < kOfferedBaudCount; ++i)
    rates.push_back(BaudText(kFirstOfferedBaudCode + i));
  const std::int32_t baud = common.GetBaud();
  int rate = 0;
  if (baud >= static_cast<std::int32_t>(kFirstOfferedBaudCode) &&
      baud < static_cast<std::int32_t>(kFirstOfferedBaudCode + kOfferedBaudCount))
    rate = baud - static_cast<std::int32_t>(kFirstOfferedBaudCode);
  view_.SetRates(rates, rate);

  view_.SetPassword(settings_.defaultPassword);
  view_.ApplyVisibility(VisibilityFor(interfaces_[static_cast<std::size_t>(selected)].kind));
  // Shown with Ethernet already chosen: the search starts as when it is selected.
  if (interfaces_[static_cast<std::size_t>(selected)].kind == InterfaceKind::kEthernet)
    StartDiscovery();
}

CComPortPage::~CComPortPage() {
  ++search_;
  discovery_.reset();
  StopDial(std::chrono::milliseconds(0));
  JoinDial();
}

CommonINISettings& CComPortPage::Common() const {
  return services_.common ? *services_.common : *CommonINISettings::Instance();
}

const NetworkCarrierSet& CComPortPage::Carriers() const {
  return services_.carriers ? *services_.carriers : *NetworkCarrierSet::Instance();
}

void CComPortPage::Activate() { Sheet().EnableButtons(kNextButton); }

void CComPortPage::Deactivate() {
  StopDiscovery();
  StopDial(std::chrono::milliseconds(0));
}

void CComPortPage::OnCancel() {
  StopDial(kCancelWait);
  CCommonPropertyPage::OnCancel();
}

void CComPortPage::OnInterfaceSelected(int index) {
  if (index < 0 || index >= static_cast<int>(interfaces_.size())) return;
  InterfaceKind kind = interfaces_[static_cast<std::size_t>(index)].kind;
  view_.ApplyVisibility(VisibilityFor(kind));
  if (kind == InterfaceKind::kEthernet && !DiscoveryRunning()) StartDiscovery();
}

bool CComPortPage::DiscoveryRunning() const { return discovery_ && discovery_->Running(); }

void CComPortPage::StartDiscovery() {
  view_.ClearModemList();
  discovery_.reset();  // the previous search ends before the new one starts
  ++search_;           // and what it posted is dropped
  if (!services_.discovery) return;
  filling_ = true;
  discovery_ = services_.discovery(*this);
  if (discovery_) discovery_->Start();
}

void CComPortPage::StopDiscovery() {
  filling_ = false;
  ++search_;
  if (discovery_) discovery_->Stop();
}

void CComPortPage::AddModemLine(const std::string& line) {
  const unsigned search = search_.load();
  std::weak_ptr<char> alive = alive_;
  queue_.Post([this, alive, search, line] {
    if (alive.expired() || search != search_.load() || !filling_) return;
    view_.AddModemLine(line);
  });
}

bool CComPortPage::RunAdvanced() {
  CAdvSMSSettings dialog(Common(), settings_);
  return view_.RunAdvSMSSettings(dialog);
}

void CComPortPage::OnAdvanced() { RunAdvanced(); }

// Next:
//  1. a running search stops filling the modem list;
//  2. the fields are read; with a set of files, a set with an item that this interface cannot
//     write is refused with a message that names it; an update that would write stand-in
//     images to a modem that is not marked as simulated is refused with the reason
//     (CarriedImagesRefusal); for "SMS", a number that cannot stand in an e-mail address is
//     refused with a message; the page stays with nothing changed;
//  3. the firmware set's images are loaded, once (one that does not load is named, and the page
//     stays);
//  4. for "IP" and "SMS", the over-the-air confirmation (while [OTA] "warning" is set), with the
//     size of the loaded set; "No" stays on the page with nothing changed;
//  5. the choices go into the common settings, and the interface name into the run's;
//  6. for "Boot", a port whose device does not exist is refused with a message that lists the
//     ports present (the page stays); for "Boot" and "PPP", the port is opened and closed; a
//     failure asks Retry (go on) or Cancel (stay);
//  7. the sheet's updater is deleted, and the interface's updater is made and given to it; a
//     failure stays on the page;
//  8. "Boot" goes on in page order (Waiting for Modem Reset), the network interfaces to the
//     Programming page; "PPP" dials on a worker, with only Cancel available meanwhile, and goes
//     to the Programming page once the link is up, or stays with the failure's message.
void CComPortPage::OnNext() {
  if (dialling_) return;
  StopDiscovery();
  ComPortFields f = view_.Fields();
  const bool valid =
      f.interfaceIndex >= 0 && f.interfaceIndex < static_cast<int>(interfaces_.size());
  const InterfaceRecord* record =
      valid ? &interfaces_[static_cast<std::size_t>(f.interfaceIndex)] : nullptr;
  const unsigned baudCode =
      kFirstOfferedBaudCode +
      static_cast<unsigned>(
          f.rateIndex >= 0 && f.rateIndex < static_cast<int>(kOfferedBaudCount) ? f.rateIndex : 0);
  const std::string address = record && record->kind == InterfaceKind::kEthernet
                                  ? AddressOfModemLine(f.modemLine)
                                  : f.address;

  // A set of files must be one that this interface writes, all of it: what it cannot write
  // would otherwise be left out without a word, and the update still reported done.
  if (record && settings_.customSet) {
    const SetRoute route =
        record->kind == InterfaceKind::kBoot ? SetRoute::kBootLoader : SetRoute::kOverTheAir;
    const std::string why = UnwritableSetMessage(FieldsFromSettings(settings_), route, record->name,
                                                 CarriedSetHasModuleLoader(route));
    if (!why.empty()) {
      Sheet().ShowMessage(why);
      return;
    }
  }

  // A build with stand-in images writes them to a simulated modem only; nothing is asked,
  // saved or contacted for an update that would write one to another.
  if (record) {
    const std::string refusal =
        CarriedImagesRefusal(settings_, record->kind == InterfaceKind::kBoot);
    if (!refusal.empty()) {
      Sheet().ShowMessage(refusal);
      return;
    }
  }

  // A number that cannot stand in the trigger's address is refused before anything is asked,
  // saved or sent.
  if (record && record->kind == InterfaceKind::kSMS) {
    if (std::string problem = SMSNumberProblem(f.number); !problem.empty()) {
      Sheet().ShowMessage(problem);
      return;
    }
  }

  // The images are loaded here, once, before the modem is contacted; the update writes these,
  // and the over-the-air question names their size. An updater of an earlier run, which the
  // page keeps until it makes the next one, lets go of the images that the load replaces.
  if (record) {
    if (Updater* earlier = Sheet().GetUpdater()) {
      earlier->SetApplicationImage(nullptr);
      earlier->SetBootImage(nullptr);
      earlier->SetModuleImages(nullptr, nullptr);
    }
    if (const UpdaterError* loaded = Sheet().Programming().LoadImages(); loaded != OkResult()) {
      Sheet().ShowMessage(loaded->Message());
      return;
    }
  }
  auto setBytes = [this] {
    return FirmwareSetBytes(settings_, Sheet().Programming().Options().firmwareSet,
                            Sheet().Programming().Images());
  };
  if (record && (record->kind == InterfaceKind::kIP || record->kind == InterfaceKind::kSMS) &&
      !COverTheAirPrompt::Confirm(Sheet().View(), settings_, setBytes))
    return;

  if (record) settings_.interfaceName = record->name;
  if (services_.saveChoices) {
    CommonINISettings& common = Common();
    NamedMutex& lock = common.SettingsLock();
    // Held for all the writes, which take it once more at once. The end of the run saves the
    // choices again, so another program that holds the lock costs a short wait here, never the
    // update.
    if (!lock.IsValid() || lock.LockWithin(kChoicesLockWait)) {
      if (record) common.SetInterface(record->name);
      common.AddRecent(CommonINISettings::kRecentIP, address);
      common.SetPort(f.port);
      common.SetBaud(static_cast<std::int32_t>(baudCode));
      common.SetCarrier(f.carrier);
      common.AddRecent(CommonINISettings::kRecentSMSNumber, f.number);
      if (lock.IsValid()) lock.Unlock();
    } else {
      settings_.updateLog.Line("Warning: the choices were not saved to " + common.File() +
                               " now: the settings lock " + lock.File() + " is held by " +
                               lock.Holder() + ".");
    }
  }
  failureReason_.clear();

  if (record && record->kind == InterfaceKind::kBoot &&
      !(services_.portExists ? services_.portExists(f.port) : platform::SerialPortExists(f.port))) {
    // Before the reset prompt: the user would press the modem's reset button for nothing.
    Sheet().SetUpdater(nullptr);
    Sheet().ShowMessage(MissingPortText(
        f.port, services_.listComPorts ? services_.listComPorts("") : ListComPorts()));
    return;
  }
  if (record && (record->kind == InterfaceKind::kBoot || record->kind == InterfaceKind::kPpp)) {
    Status opened = services_.openBootPort ? services_.openBootPort(f.port, baudCode) : [&] {
      BootLoaderPort port;
      Status s = port.Open(f.port, baudCode);
      port.Close();
      return s;
    }();
    if (!opened.ok() &&
        Sheet().AskRetryCancel(FormatString(kCannotOpenPort, {f.port, opened.message()}), "") ==
            QuestionAnswer::kCancel)
      return;
  }

  Sheet().SetUpdater(nullptr);
  if (!record) {
    Sheet().ShowMessage(LoadString(kInvalidInterface));
    return;
  }
  if (!CreateUpdater(record->kind, f, address, baudCode)) return;

  if (record->kind == InterfaceKind::kBoot)
    Sheet().MoveToNextPage();
  else
    Sheet().GoTo(WizardPage::kProgramming);
}

void CComPortPage::GiveToSheet(InterfaceKind kind, std::unique_ptr<Updater> updater) {
  if (services_.adoptUpdater) updater = services_.adoptUpdater(kind, std::move(updater));
  Sheet().SetUpdater(std::move(updater));
}

bool CComPortPage::CreateUpdater(InterfaceKind kind, const ComPortFields& f,
                                 const std::string& address, unsigned baudCode) {
  switch (kind) {
    case InterfaceKind::kIP:
    case InterfaceKind::kEthernet: {
      // The address may name the modem's port ("10.1.2.3:17400"); a text that is no address
      // is tried as a host name and fails as one.
      const ModemAddressResult parsed = ParseModemAddress(address);
      const std::string host = parsed.ok() ? parsed.address.host : address;
      const std::uint16_t port = parsed.ok() ? parsed.address.port : kAirUpdatePort;
      // Remembered as given, its port with it ("10.1.2.3:17400").
      settings_.modemAddress = address;
      std::unique_ptr<AirUpdater> updater =
          MakeAirUpdater(host, port, f.password, settings_, &failureReason_);
      if (!updater) {
        Sheet().ShowMessage(LoadString(kCannotOpenSocket));
        return false;
      }
      GiveToSheet(kind, std::move(updater));
      return true;
    }
    case InterfaceKind::kSMS: {
      const std::int32_t transport = services_.smsTransport.value_or(Common().GetSMSTransport());
      while (transport == 0 && !SmtpSettingsComplete(settings_)) {
        if (!RunAdvanced()) return false;
      }
      SmsTarget target{f.number, f.carrier, f.password, services_.smsTransport};
      std::unique_ptr<Updater> updater =
          MakeSmsUpdater(target, settings_, Common(), Carriers(), &failureReason_);
      if (!updater) {
        Sheet().ShowMessage(LoadString(kCannotOpenSocket));
        return false;
      }
      GiveToSheet(kind, std::move(updater));
      return true;
    }
    case InterfaceKind::kBoot:
      settings_.portName = f.port;
      settings_.baudCode = static_cast<std::uint8_t>(baudCode);
      GiveToSheet(kind, MakeSerialUpdater(settings_));
      return true;
    case InterfaceKind::kPpp:
      // Dialling tries every line rate of the link before it gives up: off this thread.
      StartDial(f);
      return false;
  }
  Sheet().ShowMessage(LoadString(kInvalidInterface));
  return false;
}

void CComPortPage::StartDial(const ComPortFields& f) {
  settings_.portName = f.port;
  JoinDial();  // an earlier dial has posted its end, or was stopped
  failureReason_.clear();
  dialStop_ = std::make_shared<PPPDialStop>();
  const unsigned dial = ++dial_;
  dialling_ = true;
  Sheet().EnableButtons(0);
  view_.ShowDialling(kDiallingText + f.port + " ...");
  {
    std::lock_guard<std::mutex> lock(dialMutex_);
    dialRunning_ = true;
  }
  try {
    dialWorker_ = std::thread(&CComPortPage::DialMain, this, dial, f.port, f.password,
                              settings_.defaultPassword, dialStop_, std::weak_ptr<char>(alive_));
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(dialMutex_);
      dialRunning_ = false;
    }
    DialEnded(dial, {f.port,
                     nullptr,
                     {PppFailure::Kind::kLink, std::string("cannot start a thread: ") + e.what()}});
  }
}

void CComPortPage::DialMain(unsigned dial, std::string port, std::string password,
                            std::string defaultPassword, std::shared_ptr<PPPDialStop> stop,
                            std::weak_ptr<char> alive) {
  auto result = std::make_shared<DialResult>();
  result->port = port;
  if (services_.dialPppUpdater) {
    result->updater = services_.dialPppUpdater(port, password, &result->failure, *stop);
  } else if (services_.makePppUpdater) {
    result->updater = services_.makePppUpdater(port, password, &result->failure);
  } else {
    result->updater = DialPppUpdater(port, password, defaultPassword, settings_.updateLog,
                                     &result->failure, stop);
  }
  if (stop->Stopped()) {
    // Nobody waits for it: a link that came up is ended here, off the user-interface thread.
    result.reset();
  } else {
    queue_.Post([this, alive, dial, result] {
      if (!alive.expired()) DialEnded(dial, std::move(*result));
    });
  }
  {
    std::lock_guard<std::mutex> lock(dialMutex_);
    dialRunning_ = false;
  }
  dialEnded_.notify_all();
}

void CComPortPage::DialEnded(unsigned dial, DialResult result) {
  if (dial != dial_ || !dialling_) return;
  dialling_ = false;
  JoinDial();
  view_.ShowDialling("");
  Sheet().EnableButtons(kNextButton);
  if (!result.updater) {
    failureReason_ = result.failure.reason;
    if (result.failure.kind == PppFailure::Kind::kPort)
      Sheet().ShowMessage(FormatString(kCannotOpenPort, {result.port, result.failure.reason}));
    else
      Sheet().ShowMessage(LoadString(kCannotOpenSocket));
    return;
  }
  GiveToSheet(InterfaceKind::kPpp, std::move(result.updater));
  Sheet().GoTo(WizardPage::kProgramming);
}

void CComPortPage::StopDial(std::chrono::milliseconds wait) {
  if (!dialling_) return;  // none runs, or its end has been taken
  dialling_ = false;
  ++dial_;
  view_.ShowDialling("");
  dialStop_->Stop();
  if (wait.count() > 0) WaitForDial(wait);
}

bool CComPortPage::WaitForDial(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(dialMutex_);
  return dialEnded_.wait_for(lock, timeout, [this] { return !dialRunning_; });
}

void CComPortPage::JoinDial() {
  if (dialWorker_.joinable()) dialWorker_.join();
}

}  // namespace tovrel
