// `tovrel-cli update` and `tovrel-cli identify`: the wizard's update session on a terminal.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/CTovrelApp.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/ContactLimit.h"
#include "cli/DiscoverCommand.h"
#include "cli/FirmwarePlan.h"
#include "cli/Json.h"
#include "cli/ModemLock.h"
#include "cli/Text.h"
#include "net/AirUpdater.h"
#include "net/UDPSocket.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/SerialPort.h"
#include "platform/Signals.h"
#include "serial/ComPorts.h"
#include "serial/SerialUpdater.h"
#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/CProgrammingPage.h"
#include "session/FirmwareSet.h"
#include "session/StandInFirmware.h"
#include "session/ThreadEventQueue.h"
#include "updater/StringTable.h"
#include "updater/UpdateLog.h"
#include "wizard/CTovrelSheet.h"
#include "wizard/ConfigurationInput.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {
namespace {

// Usage problems found after parsing: reported like CLI11's own, with status 2.
struct UsageError {
  std::string message;
};

// --address as the Configuration page's address: usage errors name the option.
ModemAddress ParseAddress(const std::string& text) {
  ModemAddressResult r = ParseModemAddress(text);
  if (r.error == ModemAddressResult::Error::kIPv6) throw UsageError{"--address " + r.message};
  if (!r.ok()) throw UsageError{"--address: " + r.message};
  return r.address;
}

std::string ModemPassword(const UpdateOptions& o, const SessionSettings& s) {
  if (o.passwordGiven) return o.password;
  if (auto env = platform::GetEnvironmentVariable("TOVREL_MODEM_PASSWORD"); env && !env->empty())
    return *env;
  return s.defaultPassword;
}

FirmwareChoice ChoiceOf(const UpdateOptions& o) {
  FirmwareChoice c;
  c.zepra = o.zepra;
  c.noZepra = o.noZepra;
  c.bootImage = o.bootImage;
  c.modem = o.modem;
  c.nvram = o.nvram;
  return c;
}

// A reason the update log could not be opened, from what the path is.
std::string LogOpenReason(const std::string& path) {
  std::error_code ec;
  std::filesystem::path file(path);
  std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (!std::filesystem::exists(folder, ec))
    return "the folder " + folder.string() + " does not exist";
  if (std::filesystem::is_directory(file, ec)) return "it is a folder";
  if (std::string what = platform::NotRegularFileOrTerminal(path); !what.empty())
    return "it is " + what + ", not a regular file or a terminal";
  if (!platform::IsFolderWritable(folder.string()))
    return "the folder " + folder.string() + " is not writable";
  return "it cannot be opened for writing";
}

// Start-up discards an update log that cannot be opened; the command line says so.
void WarnWhenNotLogged(SessionSettings& s, ConsoleFrontEnd& front) {
  if (!s.logEnabled || s.updateLog.IsOpen()) return;
  if (s.updateLog.Open(s.logFileName).ok()) return;
  front.EmitWarning("cannot open the update log " + s.logFileName + " (" +
                    LogOpenReason(s.logFileName) +
                    "); this update is not logged. Set [LOG] filename in the program INI.");
}

// Why no socket to the modem opened: string 116, the socket's reason, and the outbound range
// that the local port is taken from.
std::string SocketFailureText(const std::string& reason, const SessionSettings& s,
                              const std::string& commonIni) {
  std::string text = PlainText(LoadString(116));
  if (!reason.empty()) text += " (" + reason + ")";
  if (s.minOutboundPort != 0 || s.maxOutboundPort != 0) {
    text += fmt::format(
        " The local port is taken from the outbound range {}-{} ([Download] MinOutboundPort "
        "and MaxOutboundPort in {}); when every port of it is in use, no socket opens. "
        "Setting both to 0 lets the system choose a port.",
        s.minOutboundPort, s.maxOutboundPort, commonIni);
  }
  return text;
}

// The modem's host named by --address, checked first: one that does not resolve is named.
std::optional<Outcome> UnresolvedHost(const UpdateOptions& o) {
  ModemAddress address = ParseAddress(o.address);
  if (!UDPSocket::NormaliseHost(address.host).empty()) return std::nullopt;
  return Outcome{kExitNoContact, "cannot resolve the modem's address " + address.host +
                                     ": no such host, or it has no IPv4 address"};
}

// The socket to the modem and the updater on it, or why there is none.
std::unique_ptr<AirUpdater> OpenAirUpdater(const UpdateOptions& o, SessionSettings& s,
                                           const std::string& commonIni, Outcome& failure) {
  if (auto unresolved = UnresolvedHost(o)) {
    failure = *unresolved;
    return nullptr;
  }
  ModemAddress address = ParseAddress(o.address);
  s.modemAddress = o.address;
  std::string reason;
  auto updater =
      tovrel::MakeAirUpdater(address.host, address.port, ModemPassword(o, s), s, &reason);
  if (!updater) failure = {kExitNoContact, SocketFailureText(reason, s, commonIni)};
  return updater;
}

// The lock key and the shown name of the modem of an over-the-air update.
std::pair<std::string, std::string> ModemKey(const UpdateOptions& o) {
  ModemAddress a = ParseAddress(o.address);
  std::string host = UDPSocket::NormaliseHost(a.host);
  if (host.empty()) host = a.host;
  return {fmt::format("ip-{}-{}", host, a.port), fmt::format("{}:{}", host, a.port)};
}

// --port left out: the one USB serial port present, when there is exactly one.
std::string OnlyUsbPort(ConsoleFrontEnd& front) {
  std::vector<platform::SerialPortInfo> usb;
  for (const platform::SerialPortInfo& p : platform::ListSerialPortInfo()) {
    if (p.usb) usb.push_back(p);
  }
  if (usb.size() != 1) {
    std::string names;
    for (const auto& p : usb) names += (names.empty() ? "" : ", ") + p.device;
    throw UsageError{usb.empty() ? "--port is required: no USB serial port is present"
                                 : "--port is required: " + std::to_string(usb.size()) +
                                       " USB serial ports are present (" + names + ")"};
  }
  const platform::SerialPortInfo& p = usb.front();
  std::string port = p.byId.empty() ? p.device : p.byId;
  std::string what = p.product.empty() ? p.vendorId + ":" + p.productId : p.product;
  if (!p.serialNumber.empty()) what += ", serial " + p.serialNumber;
  front.EmitNote("--port not given: using the only USB serial port, " + port + " (" + what + ")");
  return port;
}

// The command line's answers to the Configuration page: the fields as the options give them,
// the interface selected by its name. The page's lists are not shown.
class ConfigurationAnswers final : public ComPortView {
 public:
  ConfigurationAnswers(ComPortFields fields, std::string interfaceName)
      : fields_(std::move(fields)), interfaceName_(std::move(interfaceName)) {}
  void SetInterfaces(const std::vector<std::string>& names, int) override {
    auto it = std::find(names.begin(), names.end(), interfaceName_);
    fields_.interfaceIndex = it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }
  void SetRecentAddresses(const std::vector<std::string>&, const std::string&) override {}
  void SetRecentNumbers(const std::vector<std::string>&, const std::string&) override {}
  void SetComPorts(const std::vector<std::string>&, int) override {}
  void SetCarriers(const std::vector<std::string>&, int) override {}
  void SetRates(const std::vector<std::string>&, int) override {}
  void SetPassword(const std::string&) override {}
  void ApplyVisibility(const ComPortVisibility&) override {}
  void ClearModemList() override {}
  void AddModemLine(const std::string&) override {}
  ComPortFields Fields() const override { return fields_; }
  // The mail settings are options; the dialog is never opened for them.
  bool RunAdvSMSSettings(CAdvSMSSettings&) override { return false; }

 private:
  ComPortFields fields_;
  std::string interfaceName_;
};

// The Welcome page says nothing on a terminal.
class QuietWelcome final : public WelcomeView {
 public:
  void SetTexts(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                const std::string&) override {}
};

// The command's firmware-set options stand for the Choose files page, which is never shown.
class NoChooseFiles final : public ChooseFileView {
 public:
  void SetFields(const ChooseFileFields&) override {}
  ChooseFileFields Fields() const override { return {}; }
  void ApplyState(const ChooseFileState&) override {}
  void FocusFileEdit(ChooseFileItem) override {}
  void SetFileName(ChooseFileItem, const std::string&) override {}
  std::optional<std::string> ChooseFile(ChooseFileItem, const std::string&) override {
    return std::nullopt;
  }
};

const char* SignalName(platform::Signal s) {
  return s == platform::Signal::kTerminate ? "SIGTERM" : "SIGINT";
}
int SignalStatus(platform::Signal s) {
  return s == platform::Signal::kTerminate ? kExitTerminated : kExitInterrupted;
}

int RunUpdateSession(const UpdateOptions& options, SessionSettings& s, const CTovrelApp& app) {
  bool serial = EqualsIgnoreCase(options.interfaceName, "Boot");
  bool sms = EqualsIgnoreCase(options.interfaceName, "SMS");
  bool ethernet = EqualsIgnoreCase(options.interfaceName, "Ethernet");
  bool ppp = EqualsIgnoreCase(options.interfaceName, "PPP");
  s.interfaceName = serial ? "Boot" : sms ? "SMS" : ethernet ? "Ethernet" : ppp ? "PPP" : "IP";
  if (options.simulatedModem) s.simulatedModem = true;
  // "Ethernet": the modem named by --address, else the one modem that answers a search. The
  // update itself is the over-the-air one.
  UpdateOptions o = options;
  if (ethernet && o.address.empty()) {
    ChosenModem chosen = ChooseDiscoveredModem(s, o.searchSeconds);
    if (chosen.exitStatus != kExitOk) {
      if (o.json)
        std::cout << JsonText(ResultEvent(false, CodeOf(chosen.exitStatus), chosen.message))
                  << std::endl;
      std::cerr << "tovrel-cli: " << chosen.message << '\n';
      return chosen.exitStatus;
    }
    o.address = chosen.address;
  }
  FirmwarePlan plan = PlanFirmwareSet(ChoiceOf(o), serial, s.interfaceName);
  if (plan.error == FirmwarePlan::Error::kUsage) throw UsageError{plan.message};
  std::optional<std::uint8_t> baudCode;
  if (serial && !o.baud.empty()) {
    auto code = LineRateCode(o.baud);
    if (!code) throw UsageError{"--baud: " + LineRateError(o.baud)};
    baudCode = static_cast<std::uint8_t>(*code);
  }
  if (!serial && !sms && !ppp) ParseAddress(o.address);  // usage errors before anything is shown

  OutputMode mode = ChooseOutputMode(o.json, o.plain);
  ThreadEventQueue queue;
  std::function<void(WizardPage)> onPage;
  ConsoleFrontEnd front(queue, mode, [&](WizardPage page) { onPage(page); });
  s.updateLog.SetTee([&front](std::string_view text) { front.EmitLog(text); });
  struct TeeOff {
    SessionSettings& s;
    ~TeeOff() { s.updateLog.SetTee(nullptr); }
  } teeOff{s};
  for (const std::string& warning : s.warnings) front.EmitWarning(warning);
  WarnWhenNotLogged(s, front);

  // The whole set is loaded and checked before the modem is contacted.
  if (!plan.ok()) {
    front.EmitResult({kExitBadImage, plan.message});
    return kExitBadImage;
  }

  std::unique_ptr<ModemLock> lock;
  // What the command makes sure of before the wizard's pages run; the pages then make the
  // updater from the answers below.
  std::optional<std::int32_t> smsTransport;
  if (serial) {
    s.portName = o.port.empty() ? OnlyUsbPort(front) : o.port;
    if (baudCode) s.baudCode = *baudCode;
    front.SetPortName(s.portName);
  } else if (sms) {
    std::string error;
    smsTransport = ApplySmsOptions(o.sms, s, error);
    if (!error.empty()) {
      front.EmitResult({kExitUsage, error});
      return kExitUsage;
    }
  } else if (!ppp) {
    if (auto unresolved = UnresolvedHost(o)) {
      front.EmitResult(*unresolved);
      return unresolved->status;
    }
  }
  // The "Boot" and "PPP" records are offered as with the switch "boot"; the command named one.
  if (serial || ppp) s.bootInterface = true;
  const std::uint8_t runBaudCode = s.baudCode;

  nlohmann::json planSteps = nlohmann::json::array();
  for (const FirmwarePlan::Step& step : plan.steps) {
    nlohmann::json j = {{"action", step.action}};
    if (step.action == "write")
      j.update({{"image", step.image},
                {"source", step.source},
                {"name", step.name},
                {"bytes", step.bytes}});
    // The carried images, and the applet that erases NVRAM, are the build's.
    if (step.source == "carried" || step.action == "erase-nvram")
      j["standIn"] = CarriedFirmwareIsStandIn();
    planSteps.push_back(j);
  }

  // The command line's answers to the Configuration page: its options, as the fields a user
  // fills in. The page makes the updater; the command takes it over to bound the contact, lock
  // the modem and say what the run will write.
  ComPortFields fields;
  fields.address = o.address;
  fields.modemLine = o.address;
  fields.number = o.sms.number;
  fields.carrier = o.sms.carrier;
  fields.port = serial ? s.portName : o.port;
  fields.password = ModemPassword(o, s);
  fields.rateIndex = runBaudCode >= kFirstOfferedBaudCode
                         ? std::min<int>(runBaudCode - kFirstOfferedBaudCode, kOfferedBaudCount - 1)
                         : 0;
  ConfigurationAnswers answers(fields, s.interfaceName);
  QuietWelcome welcome;
  NoChooseFiles chooseFiles;

  Outcome setupFailure;  // a failure the command names itself
  // Declared before the sheet: it outlives the contact limit that the sheet holds, and the
  // views outlive the sheet.
  std::unique_ptr<Updater> madeUpdater;
  ContactLimit* contact = nullptr;

  // Ctrl-C cancels as the wizard's Cancel button does, and SIGTERM too (logged as what it is).
  // A stage of the boot loader that runs goes on to its end first, so that the modem is not
  // left half-written (the Programming page waits for it), and the end then says what was
  // done. A second signal stops at once.
  std::atomic<WizardPage> current{WizardPage::kWelcome};  // read by the signal thread too
  std::atomic<bool> signalled{false};
  std::atomic<platform::Signal> signal{platform::Signal::kInterrupt};
  std::atomic<bool> reachedProgramming{false};
  std::unique_ptr<CTovrelSheet> sheet;
  // Watches from the moment the updater is made: the PPP link's dial watches for itself before.
  std::unique_ptr<platform::SignalWatcher> watcher;
  auto watchSignals = [&] {
    auto watching = platform::WatchSignals(
        {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal which) {
          if (signalled.exchange(true)) {
            // The log's last words: an open step line is ended first.
            s.updateLog.FinalLine(std::string("Stopped at once by a second ") + SignalName(which) +
                                  " at " + LogDateTimeText() +
                                  "; the modem may need the update again.");
            front.EmitNote(std::string("tovrel-cli: ") + SignalName(which) +
                           ": stopped at once; the modem may need the update again.");
            std::_Exit(SignalStatus(which));
          }
          signal = which;
          const bool stages = serial && current == WizardPage::kProgramming;
          const std::string reason = stages ? std::string("Interrupted by ") + SignalName(which)
                                     : which == platform::Signal::kTerminate
                                         ? "Update stopped by SIGTERM"
                                         : CProgrammingPage::kCancelledByUser;
          queue.Post([&, reason] {
            sheet->CancelWith(reason);
            if (current == WizardPage::kProgramming && sheet->Programming().FinishingStage())
              front.EmitNote("Interrupted: the boot loader's stage (" +
                             sheet->Programming().CancelledStage() +
                             ") runs to its end first, so that the modem is not left "
                             "half-written. Press Ctrl-C again to stop at once.");
          });
        });
    if (watching.ok()) watcher = std::move(watching.value());
  };

  SheetServices services;
  // The images that the plan loaded and announced are the ones written: nothing is read again.
  services.programming.loadImages = [&plan](FirmwareImages& images) {
    for (auto slot : {&FirmwareImages::application, &FirmwareImages::boot, &FirmwareImages::module,
                      &FirmwareImages::loader}) {
      if (plan.images.*slot) images.*slot = std::move(plan.images.*slot);
    }
    return OkResult();
  };
  // The page's port list is not shown; the ports present are named when --port does not exist.
  services.configuration.listComPorts = [](const std::string& configured) {
    return configured.empty() ? ListComPorts() : std::vector<std::string>();
  };
  // The wait for the boot loader opens the port, and names one that does not open.
  services.configuration.openBootPort = [](const std::string&, unsigned) { return Status::Ok(); };
  services.configuration.saveChoices = false;
  services.configuration.smsTransport = smsTransport;
  services.configuration.makePppUpdater = [&](const std::string& port, const std::string& password,
                                              PppFailure* failure) -> std::unique_ptr<Updater> {
    std::string error;
    std::optional<platform::Signal> stoppedBy;
    std::unique_ptr<Updater> made = cli::MakePppUpdater(port, s, password, error, &stoppedBy);
    if (!made) {
      *failure = {PppFailure::Kind::kLink, error};
      // A dial that Ctrl-C or SIGTERM stopped ends with that signal's status, as any update.
      setupFailure = {stoppedBy ? SignalStatus(*stoppedBy) : kExitNoContact, error};
    }
    return made;
  };
  services.configuration.adoptUpdater =
      [&](InterfaceKind kind, std::unique_ptr<Updater> made) -> std::unique_ptr<Updater> {
    std::string key, shown;
    if (kind == InterfaceKind::kBoot) {
      s.baudCode = runBaudCode;  // the page offers 19200 to 115200 only
      std::error_code ec;
      std::filesystem::path device =
          std::filesystem::canonical(platform::SerialDevicePath(s.portName), ec);
      key = "serial-" + (ec ? platform::SerialDevicePath(s.portName) : device.string());
      shown = s.portName;
    } else if (kind == InterfaceKind::kIP || kind == InterfaceKind::kEthernet) {
      std::tie(key, shown) = ModemKey(o);
    }
    if (!key.empty()) {
      auto locked = ModemLock::Acquire(key, shown);
      if (!locked.ok()) {
        setupFailure = {kExitNoContact, locked.message()};
        sheet->Close();
        return made;
      }
      lock = std::move(locked.value());
    }
    if (kind == InterfaceKind::kBoot) {
      if (std::string warning = ComPortWarning(s.portName); !warning.empty())
        front.EmitLog(warning + "\n");
    }
    if (kind == InterfaceKind::kIP || kind == InterfaceKind::kEthernet) {
      const int tries = o.tries < 0 ? kUpdateTries : o.tries;
      madeUpdater = std::move(made);
      auto bounded = std::make_unique<ContactLimit>(
          *madeUpdater, tries, AirUpdater::kIdentifyWaitMs, shown,
          [&front, shown](int attempt, int limit) { front.EmitContact(shown, attempt, limit); });
      // The configuration page makes an over-the-air updater for these interfaces.
      if (auto* air = dynamic_cast<AirUpdater*>(madeUpdater.get()))
        bounded->SetExplanation([air] { return air->UnusableReplies(); });
      contact = bounded.get();
      made = std::move(bounded);
    }
    front.EmitPlan(plan.Summary(), planSteps);
    watchSignals();
    return made;
  };

  int configurationShown = 0;
  onPage = [&](WizardPage page) {
    current = page;
    switch (page) {
      case WizardPage::kWelcome:
        queue.Post([&] { sheet->OnNext(); });
        break;
      case WizardPage::kConfiguration:
        // Once, to make the updater; Retry would come back here.
        if (configurationShown++ == 0)
          queue.Post([&] { sheet->OnNext(); });
        else
          queue.Quit();
        break;
      case WizardPage::kProgramming:
        reachedProgramming = true;
        break;
      case WizardPage::kFinished:
        queue.Post([&] { queue.Quit(); });  // the command line ends after one update
        break;
      case WizardPage::kAwaitReset:
        break;
      case WizardPage::kChooseFiles:
        queue.Quit();
        break;
    }
  };

  // The firmware-set options are the command's Choose files page: the sheet is made before
  // they are applied, so that it starts on the Welcome page.
  sheet = std::make_unique<CTovrelSheet>(
      queue, s, SheetViews{front, welcome, chooseFiles, answers, front, front, front},
      std::move(services));
  plan.ApplyTo(s);
  // As the Configuration page would refuse it, but with the command's own status, and before
  // a port is opened or the modem contacted.
  if (std::string refusal = CarriedImagesRefusal(s, serial); !refusal.empty()) {
    s.customSet = false;
    front.EmitResult({kExitUsage, refusal});
    return kExitUsage;
  }
  queue.Post([&] { sheet->Start(); });
  queue.Run();

  if (!reachedProgramming.load() && current != WizardPage::kAwaitReset && !signalled.load()) {
    // The Configuration page did not make its updater.
    Outcome failure = setupFailure;
    if (failure.message.empty()) {
      if (!serial && !ppp && !front.FailureMessage().empty()) {
        failure = {kExitNoContact, SocketFailureText(sheet->Configuration().FailureReason(), s,
                                                     app.CommonSettingsFile())};
      } else {
        failure = {kExitNoContact, front.FailureMessage().empty() ? "The update did not complete."
                                                                  : front.FailureMessage()};
      }
    }
    front.EmitResult(failure);
    return failure.status;
  }

  // Whatever the outcome, the firmware-set options were this run's only: they are not
  // remembered in the program INI as the wizard's "fromfiles" choices are.
  s.customSet = false;
  Outcome outcome;
  const std::string stage = reachedProgramming.load() ? sheet->Programming().CancelledStage() : "";
  if (signalled.load() && !stage.empty()) {
    // The Programming page let the running stage end: what it did, after its last log line.
    const std::string done = sheet->Programming().DoneText();
    if (front.Finished()) {
      outcome = {kExitOk, std::string("The firmware update is complete. ") +
                              SignalName(signal.load()) +
                              " came while a stage that must finish was running (" + stage +
                              "); it ran to its end: " + done + "."};
    } else {
      outcome.status = SignalStatus(signal.load());
      outcome.message = std::string("Interrupted by ") + SignalName(signal.load()) +
                        " while the boot loader wrote; the stage ran to its end: " + done +
                        ". The update did not complete.";
    }
  } else if (signalled.load()) {
    outcome.status = SignalStatus(signal.load());
    outcome.message = signal.load() == platform::Signal::kTerminate ? "Update stopped by SIGTERM."
                                                                    : "Update cancelled by user.";
    // The modem may already be installing what it was sent.
    if (reachedProgramming.load() && sheet->Programming().CancelledAfterCommitSent())
      outcome.message += std::string(" ") + CProgrammingPage::kCommitSentText;
  } else if (front.Finished()) {
    outcome = {kExitOk, "The firmware update is complete."};
  } else {
    // Before the Programming page, only the wait for the boot loader can have failed.
    outcome.status = reachedProgramming.load()
                         ? StatusOf(sheet->Programming().Failure(),
                                    contact ? contact->NoContactError() : nullptr,
                                    sheet->Programming().ReachedCommit())
                         : kExitNoContact;
    if (outcome.status == kExitOk) outcome.status = kExitFailure;
    outcome.message =
        front.FailureMessage().empty() ? "The update did not complete." : front.FailureMessage();
  }
  front.EmitResult(outcome);
  return outcome.status;
}

// Waits for the modem's identity, then cancels the update before anything is written.
class IdentifyCallback final : public UpdaterCallback {
 public:
  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override {
    if (!identified) return;
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity;
    if (Updater* u = GetUpdater()) u->Cancel();
  }
  void OnProgress(ImageKind, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void OnImageWritten(ImageKind) override {}
  void OnCommitted(bool) override {}
  void OnError(const UpdaterError* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
  }
  UpdaterInitDataPtr Identity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
  }
  const UpdaterError* Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  UpdaterInitDataPtr identity_;
  const UpdaterError* error_ = nullptr;
};

// The identify command's answer on standard output: the JSON object, or its failure.
void PrintIdentifyFailure(bool json, const Outcome& outcome) {
  if (json) std::cout << JsonText(ResultEvent(false, outcome.code(), outcome.message), 2) << '\n';
  std::cerr << "tovrel-cli: " << outcome.message << '\n';
}

int RunIdentifySession(const UpdateOptions& o, SessionSettings& s, const CTovrelApp& app) {
  if (!EqualsIgnoreCase(o.interfaceName, "IP"))
    throw UsageError{"identify works over the IP interface"};
  s.interfaceName = "IP";
  if (o.simulatedModem) s.simulatedModem = true;
  for (const std::string& warning : s.warnings) fmt::print(stderr, "tovrel-cli: {}\n", warning);
  FirmwarePlan plan = PlanFirmwareSet(ChoiceOf(o), false, s.interfaceName);
  if (plan.error == FirmwarePlan::Error::kUsage) throw UsageError{plan.message};
  if (!plan.ok()) {
    PrintIdentifyFailure(o.json, {kExitBadImage, plan.message});
    return kExitBadImage;
  }
  plan.ApplyTo(s);
  // What an update with these options would refuse, beside the firmware-set check below.
  const std::string refusal = CarriedImagesRefusal(s, false);
  auto [key, shown] = ModemKey(o);
  Outcome failure;
  std::unique_ptr<AirUpdater> updater = OpenAirUpdater(o, s, app.CommonSettingsFile(), failure);
  if (!updater) {
    PrintIdentifyFailure(o.json, failure);
    return failure.status;
  }
  auto locked = ModemLock::Acquire(key, shown);
  if (!locked.ok()) {
    PrintIdentifyFailure(o.json, {kExitNoContact, locked.message()});
    return kExitNoContact;
  }
  const int tries = o.tries < 0 ? kIdentifyTries : o.tries;
  const std::string target = shown;
  ContactLimit contact(
      *updater, tries, AirUpdater::kIdentifyWaitMs, target,
      [json = o.json, target](int attempt, int limit) {
        if (json) return;
        std::cerr << (limit > 0
                          ? fmt::format("contacting {}, attempt {} of {}\n", target, attempt, limit)
                          : fmt::format("contacting {}, attempt {}\n", target, attempt));
      });
  contact.SetExplanation([raw = updater.get()] { return raw->UnusableReplies(); });
  IdentifyCallback callback;
  contact.SetCallback(&callback);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const UpdaterError* result = nullptr;
  std::atomic<bool> signalled{false};
  std::atomic<platform::Signal> signal{platform::Signal::kInterrupt};
  std::thread worker([&] {
    const UpdaterError* r = contact.Update(-1);
    std::lock_guard<std::mutex> lock(m);
    result = r;
    done = true;
    cv.notify_all();
  });
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal which) {
        signal = which;
        signalled.store(true);
        contact.Cancel();
      });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  worker.join();
  if (watcher.ok()) watcher.value().reset();
  s.customSet = false;

  UpdaterInitDataPtr identity = callback.Identity();
  const UpdaterError* modemError = callback.Error();
  if (signalled.load() && !identity) {
    PrintIdentifyFailure(o.json, {SignalStatus(signal.load()), "cancelled by user."});
    return SignalStatus(signal.load());
  }
  if (result == contact.NoContactError()) {
    PrintIdentifyFailure(o.json, {kExitNoContact, result->Message()});
    return kExitNoContact;
  }
  if (modemError || !identity || identity->Get("HardwareID").empty()) {
    const UpdaterError* e = modemError ? modemError : result;
    Outcome outcome;
    outcome.status = StatusOf(e);
    if (outcome.status == kExitOk) outcome.status = kExitFailure;
    outcome.message = IsGenericFailure(e) || e == OkResult() ? "the modem did not identify itself."
                                                             : PlainText(e->Message());
    PrintIdentifyFailure(o.json, outcome);
    return outcome.status;
  }

  // The verdict of the checks an update makes before it writes: the firmware-set check on the
  // images of the plan, then whether the updater can write them to this modem (its protocol
  // version). The update has ended; nothing is sent.
  const UpdaterError* verdict =
      CheckFirmwareSet(*identity, s, CarriedFirmwareSet(), plan.images, updater.get());
  if (verdict == OkResult()) verdict = updater->CheckImages();
  // An update would also refuse to write stand-in images to a modem not marked simulated.
  const bool fits = verdict == OkResult() && refusal.empty();
  const std::string verdictText =
      verdict == OkResult() && !refusal.empty() ? refusal : PlainText(verdict->Message());

  std::string hw = HexBytes(identity->Get("HardwareID"));
  nlohmann::json j;
  j["ok"] = true;
  j["code"] = CodeOf(kExitOk);
  j["hardwareId"] = hw;
  j["product"] = identity->Get("ProductStr");
  if (identity->Has("SoftwareRev")) j["softwareRev"] = identity->Get("SoftwareRev");
  if (identity->Has("ModemRev")) j["modemRev"] = identity->Get("ModemRev");
  if (identity->Has("CodeAddr")) {
    std::string c = identity->Get("CodeAddr");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < c.size() && i < 4; ++i)
      v |= std::uint32_t{static_cast<unsigned char>(c[i])} << (8 * i);
    j["codeAddr"] = v;
  }
  j["verdict"] = {{"ok", fits}, {"message", verdictText}};
  j["t"] = MsSinceStart();
  if (o.json) {
    std::cout << JsonText(j, 2) << '\n';
  } else {
    std::cout << "hardware id:   " << hw << '\n';
    // The modem's own texts, with control characters shown as \xNN.
    std::cout << "product:       " << EscapedText(identity->Get("ProductStr")) << '\n';
    if (identity->Has("SoftwareRev"))
      std::cout << "software rev:  " << EscapedText(identity->Get("SoftwareRev")) << '\n';
    if (identity->Has("ModemRev"))
      std::cout << "modem rev:     " << EscapedText(identity->Get("ModemRev")) << '\n';
    if (j.contains("codeAddr"))
      std::cout << "code address:  " << j["codeAddr"].get<std::uint32_t>() << '\n';
    std::cout << "this firmware: " << (fits ? "fits this modem" : verdictText) << '\n';
  }
  return kExitOk;
}

// `events`: --json output is a stream of events (update), in which what the end of the run
// could not save is a "log" warning event of its own.
template <typename F>
int WithApp(const GlobalOptions& global, bool json, F body, bool events = false) {
  AppOptions options;
  options.iniPath = global.iniPath;
  // The update's outcome stands; the settings that could not be saved are a warning after it.
  options.saveWarning = [json, events](const std::string& text) {
    if (json && events) {
      std::cout << JsonText({{"event", "log"}, {"level", "warning"}, {"text", text}}) << std::endl;
    }
    fmt::print(stderr, "tovrel-cli: warning: {}\n", text);
  };
  CTovrelApp app(options);
  int status = kExitFailure;
  try {
    status = app.Run([&](SessionSettings& s) { return body(s, app); });
  } catch (const UsageError& e) {
    ReportUsageError(e.message, json);
    return kExitUsage;
  }
  return status;
}

}  // namespace

void ReportUsageError(const std::string& message, bool json) {
  if (json) std::cout << JsonText(ResultEvent(false, CodeOf(kExitUsage), message)) << std::endl;
  std::cerr << "tovrel-cli: " << message << "\nRun with --help for more information.\n";
}

void AddUpdateOptions(CLI::App& command, UpdateOptions& o, bool identifyOnly) {
  command
      .add_option("--interface", o.interfaceName,
                  identifyOnly ? "IP"
                               : "IP (over the air), Ethernet (over the air to a modem found on "
                                 "the local network), SMS (over the air, triggered by SMS), Boot "
                                 "(serial boot loader) or PPP (over the air through a serial "
                                 "cable, the program's own PPP link)")
      ->required()
      ->check(CLI::IsMember(identifyOnly
                                ? std::vector<std::string>{"IP"}
                                : std::vector<std::string>{"IP", "Ethernet", "SMS", "Boot", "PPP"},
                            CLI::ignore_case));
  auto* address = command.add_option("--address", o.address,
                                     "the modem, HOST[:PORT] (port 17336 by default; IPv4)");
  command.add_option_function<std::string>(
      "--password",
      [&o](const std::string& p) {
        o.password = p;
        o.passwordGiven = true;
      },
      "the modem's password (else TOVREL_MODEM_PASSWORD, else the DefaultPassword setting)");
  command
      .add_option("--tries", o.tries,
                  identifyOnly ? "identify requests of 30 s each before giving up (default 1; "
                                 "0: until Ctrl-C)"
                               : "identify requests of 30 s each before giving up (default 10; "
                                 "0: until Ctrl-C)")
      ->check(CLI::NonNegativeNumber);
  auto* zepra =
      command.add_option("--zepra", o.zepra,
                         identifyOnly ? "check this ZEPRA image against the modem instead of "
                                        "the carried one"
                                      : "write this ZEPRA image instead of the carried one");
  command.add_flag("--no-zepra", o.noZepra, "leave the ZEPRA image out of the set")
      ->excludes(zepra);
  command.add_option("--boot-image", o.bootImage,
                     identifyOnly ? "also check this boot image against the modem (IP)"
                                  : "also write this boot image, before the ZEPRA image (IP)");
  command.add_flag("--simulated-modem", o.simulatedModem,
                   "the modem is a simulated one (tovrel-modem-sim); a build with stand-in "
                   "images writes them to such a modem only (also [Download] SimulatedModem=1)");
  command.add_flag(
      "--json", o.json,
      identifyOnly ? "print one JSON object" : "one JSON object per event on standard output");
  CLI::Option* port = nullptr;
  if (!identifyOnly) {
    command.add_flag("--plain", o.plain, "plain lines instead of the progress bar");
    port = command.add_option("--port", o.port,
                              "serial port of the modem: COMn or a device path (Boot: "
                              "default the only USB serial port; PPP)");
    command.add_option("--baud", o.baud, "line rate for the update, 1200 to 115200 (Boot)");
    command.add_option("--modem", o.modem,
                       "also write this radio-module firmware, Intel HEX (Boot; needs a firmware "
                       "set with a module loader)");
    command.add_option("--nvram", o.nvram,
                       "also erase NVRAM first: none, all, offset:O:L or signature:S (Boot)");
    AddSmsOptions(command, o.sms);
    command
        .add_option("--discover-timeout", o.searchSeconds,
                    "Ethernet without --address: how long the search for the modem listens, "
                    "in seconds")
        ->type_name("S")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
  }
  command.callback([&o, address, port] {
    bool serial = EqualsIgnoreCase(o.interfaceName, "Boot");
    bool sms = EqualsIgnoreCase(o.interfaceName, "SMS");
    bool ppp = EqualsIgnoreCase(o.interfaceName, "PPP");
    if (sms) RequireSmsOptions(o.sms);
    bool ethernet = EqualsIgnoreCase(o.interfaceName, "Ethernet");
    if (!serial && !sms && !ethernet && !ppp && address->count() == 0)
      throw CLI::RequiredError("--address");
    if (ppp && (port == nullptr || port->count() == 0)) throw CLI::RequiredError("--port");
    if (!serial && !ppp && port != nullptr && port->count() > 0)
      throw CLI::ValidationError("--port", "applies to the Boot and PPP interfaces only");
    if ((serial || ppp) && address->count() > 0)
      throw CLI::ValidationError("--address", "applies to the network interfaces only");
  });
}

int RunUpdate(const GlobalOptions& global, const UpdateOptions& options) {
  return WithApp(
      global, options.json,
      [&](SessionSettings& s, const CTovrelApp& app) { return RunUpdateSession(options, s, app); },
      true);
}

int RunIdentify(const GlobalOptions& global, const UpdateOptions& options) {
  return WithApp(global, options.json, [&](SessionSettings& s, const CTovrelApp& app) {
    return RunIdentifySession(options, s, app);
  });
}

}  // namespace tovrel::cli
