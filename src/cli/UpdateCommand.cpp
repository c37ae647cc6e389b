// `tovrel-cli update` and `tovrel-cli identify`: the wizard's update session on a terminal.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "net/BufferedUDPSocket.h"
#include "net/UpdaterMesg.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/SerialPort.h"
#include "platform/Signals.h"
#include "serial/ComPorts.h"
#include "serial/ModuleLoader.h"
#include "serial/SerialUpdater.h"
#include "session/CAwaitResetPage.h"
#include "session/CFinishedPage.h"
#include "session/CProgrammingPage.h"
#include "session/ManualEventQueue.h"
#include "session/ThreadEventQueue.h"
#include "updater/StringTable.h"
#include "updater/UpdateLog.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {
namespace {

// Usage problems found after parsing: reported like CLI11's own, with status 2.
struct UsageError {
  std::string message;
};

struct Address {
  std::string host;
  std::uint16_t port = kAirUpdatePort;
  std::string Text() const { return fmt::format("{}:{}", host, port); }
};

// HOST or HOST:PORT. The modem's update service speaks IPv4 only: an IPv6 address (two colons
// or more, or in brackets) is refused here rather than taken for HOST:PORT.
Address ParseAddress(const std::string& text) {
  if (!text.empty() && (text.front() == '[' || std::count(text.begin(), text.end(), ':') > 1))
    throw UsageError{"--address " + text + ": IPv6 is not supported by the modem's update service"};
  Address a;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    a.host = text;
  } else {
    a.host = text.substr(0, colon);
    auto port = ParseUnsigned(text.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) throw UsageError{"--address: bad port in " + text};
    a.port = static_cast<std::uint16_t>(*port);
  }
  if (a.host.empty()) throw UsageError{"--address: no host in " + text};
  return a;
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

std::unique_ptr<AirUpdater> MakeAirUpdater(const UpdateOptions& o, SessionSettings& s,
                                           std::string& error) {
  Address address = ParseAddress(o.address);
  std::string reason;
  auto updater =
      tovrel::MakeAirUpdater(address.host, address.port, ModemPassword(o, s), s, &reason);
  if (!updater) {
    error = PlainText(LoadString(116));
    if (!reason.empty()) error += " (" + reason + ")";
  }
  return updater;
}

// The socket to the modem and the updater on it, or why there is none. The address is checked
// first: one that does not resolve is named.
std::unique_ptr<AirUpdater> OpenAirUpdater(const UpdateOptions& o, SessionSettings& s,
                                           const std::string& commonIni, Outcome& failure) {
  Address address = ParseAddress(o.address);
  if (UDPSocket::NormaliseHost(address.host).empty()) {
    failure = {kExitNoContact, "cannot resolve the modem's address " + address.host +
                                   ": no such host, or it has no IPv4 address"};
    return nullptr;
  }
  std::string error;
  std::unique_ptr<AirUpdater> updater = MakeAirUpdater(o, s, error);
  if (!updater) {
    failure = {kExitNoContact, error};
    if (s.minOutboundPort != 0 || s.maxOutboundPort != 0) {
      failure.message += fmt::format(
          " The local port is taken from the outbound range {}-{} ([Download] MinOutboundPort "
          "and MaxOutboundPort in {}); when every port of it is in use, no socket opens. "
          "Setting both to 0 lets the system choose a port.",
          s.minOutboundPort, s.maxOutboundPort, commonIni);
    }
  }
  return updater;
}

// The lock key and the shown name of the modem of an over-the-air update.
std::pair<std::string, std::string> ModemKey(const UpdateOptions& o) {
  Address a = ParseAddress(o.address);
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

// What a serial stage's succeeded step did, in the words of the end report; empty for steps
// that report nothing of their own.
std::string StepDone(const std::string& step) {
  static const std::pair<const char*, const char*> kSteps[] = {
      {"Erasing all of NVRAM", "NVRAM erased"},
      {"Erasing region", "NVRAM region erased"},
      {"Erasing by signature", "NVRAM area erased"},
      {"Erasing Flash", "flash erased"},
      {"Writing Flash", "image written"},
      {"Verifying Flash", "verified"},
      {"Writing CRC and length", "CRC and length written"},
      {"Reseting modem", "modem reset"},
  };
  for (const auto& [prefix, words] : kSteps) {
    if (step.rfind(prefix, 0) == 0) return words;
  }
  return {};
}

// Follows the update log's serial steps ("\tWriting Flash ... succeeded!"), for the report of
// an update that a signal interrupted. Fed from the log's writer, read after the update.
class StepRecord {
 public:
  void Feed(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.append(text);
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
      auto dots = line.find(" ... ");
      if (dots == std::string::npos) continue;
      std::string step = line.substr(1, dots - 1);
      std::string outcome = line.substr(dots + 5);
      if (outcome == "succeeded!") {
        std::string words = StepDone(step);
        if (!words.empty()) done_.push_back(words);
      } else if (outcome == "failed!") {
        done_.push_back(step + " failed");
      }
    }
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& d : done_) text += (text.empty() ? "" : ", ") + d;
    return text.empty() ? "nothing was written" : text;
  }

 private:
  mutable std::mutex mutex_;
  std::string pending_;
  std::vector<std::string> done_;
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
  FirmwarePlan plan = PlanFirmwareSet(ChoiceOf(o), serial);
  if (plan.error == FirmwarePlan::Error::kUsage) throw UsageError{plan.message};
  std::optional<std::uint8_t> baudCode;
  if (serial && !o.baud.empty()) {
    auto code = BaudCodeForRate(o.baud);
    if (!code)
      throw UsageError{"--baud: " + o.baud +
                       " is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"};
    baudCode = static_cast<std::uint8_t>(*code);
  }
  if (!serial && !sms && !ppp) ParseAddress(o.address);  // usage errors before anything is shown

  OutputMode mode = ChooseOutputMode(o.json, o.plain);
  ThreadEventQueue queue;
  std::unique_ptr<Updater> updater;
  std::unique_ptr<ContactLimit> contact;
  std::function<void(WizardPage)> onPage;
  ConsoleFrontEnd front(queue, mode, [&](WizardPage page) { onPage(page); });
  StepRecord steps;
  s.updateLog.SetTee([&front, &steps](std::string_view text) {
    front.EmitLog(text);
    steps.Feed(text);
  });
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
  plan.ApplyTo(s);

  std::unique_ptr<ModemLock> lock;
  if (serial) {
    s.portName = o.port.empty() ? OnlyUsbPort(front) : o.port;
    if (baudCode) s.baudCode = *baudCode;
    front.SetPortName(s.portName);
    std::error_code ec;
    std::filesystem::path device =
        std::filesystem::canonical(platform::SerialDevicePath(s.portName), ec);
    std::string key = "serial-" + (ec ? platform::SerialDevicePath(s.portName) : device.string());
    auto locked = ModemLock::Acquire(key, s.portName);
    if (!locked.ok()) {
      front.EmitResult({kExitNoContact, locked.message()});
      return kExitNoContact;
    }
    lock = std::move(locked.value());
    if (std::string warning = ComPortWarning(s.portName); !warning.empty())
      front.EmitLog(warning + "\n");
    updater = MakeSerialUpdater(s);
  } else if (sms) {
    {
      std::string error;
      updater = MakeSmsUpdater(o.sms, s, ModemPassword(o, s), error);
      if (!updater) {
        // Incomplete mail settings are the user's to give; a socket that cannot be bound is
        // no contact, as over IP.
        const bool noSocket = error.rfind(PlainText(LoadString(116)), 0) == 0;
        Outcome failure{noSocket ? kExitNoContact : kExitUsage, error};
        front.EmitResult(failure);
        return failure.status;
      }
    }
  } else if (ppp) {
    {
      std::string error;
      updater = MakePppUpdater(o.port, s, ModemPassword(o, s), error);
      if (!updater) {
        Outcome failure{kExitNoContact, error};
        front.EmitResult(failure);
        return failure.status;
      }
    }
  } else {
    auto [key, shown] = ModemKey(o);
    Outcome failure;
    std::unique_ptr<AirUpdater> air = OpenAirUpdater(o, s, app.CommonSettingsFile(), failure);
    if (!air) {
      front.EmitResult(failure);
      return failure.status;
    }
    auto locked = ModemLock::Acquire(key, shown);
    if (!locked.ok()) {
      front.EmitResult({kExitNoContact, locked.message()});
      return kExitNoContact;
    }
    lock = std::move(locked.value());
    const int tries = o.tries < 0 ? kUpdateTries : o.tries;
    contact = std::make_unique<ContactLimit>(*air, tries, AirUpdater::kIdentifyWaitMs, shown,
                                             [&front, modem = shown](int attempt, int limit) {
                                               front.EmitContact(modem, attempt, limit);
                                             });
    updater = std::move(air);
  }
  nlohmann::json planSteps = nlohmann::json::array();
  for (const FirmwarePlan::Step& step : plan.steps) {
    nlohmann::json j = {{"action", step.action}};
    if (step.action == "write")
      j.update({{"image", step.image},
                {"source", step.source},
                {"name", step.name},
                {"bytes", step.bytes}});
    planSteps.push_back(j);
  }
  front.EmitPlan(plan.Summary(), planSteps);
  Updater* driven = contact ? static_cast<Updater*>(contact.get()) : updater.get();

  // Ctrl-C cancels as the wizard's Cancel button does, and SIGTERM too (logged as what it is).
  // A stage of the boot loader runs to its end first, so that the modem is not left
  // half-written, and the end then says what was done. A second signal stops at once.
  std::atomic<WizardPage> current{WizardPage::kConfiguration};  // read by the signal thread too
  std::atomic<bool> signalled{false};
  std::atomic<platform::Signal> signal{platform::Signal::kInterrupt};
  std::atomic<bool> duringStage{false};
  std::atomic<bool> reachedProgramming{false};
  std::mutex signalTimeMutex;
  std::string signalTime;  // guarded by signalTimeMutex
  std::function<void(const std::string&)> cancelActivePage;
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal which) {
        if (signalled.exchange(true)) {
          front.EmitNote(std::string("tovrel-cli: ") + SignalName(which) +
                         ": stopped at once; the modem may need the update again.");
          std::_Exit(SignalStatus(which));
        }
        signal = which;
        if (serial && current == WizardPage::kProgramming) {
          // Logged once the stage has ended: its step line is still open now.
          {
            std::lock_guard<std::mutex> guard(signalTimeMutex);
            signalTime = LogTimeText();
          }
          duringStage = true;
          front.EmitNote(
              "Interrupted: the boot loader's stage runs to its end first, so that the modem is "
              "not left half-written. Press Ctrl-C again to stop at once.");
          return;
        }
        const std::string reason = which == platform::Signal::kTerminate
                                       ? "Update stopped by SIGTERM"
                                       : CProgrammingPage::kCancelledByUser;
        queue.Post([&, reason] { cancelActivePage(reason); });
      });

  CProgrammingPage programming(queue, front, front, s, [&] { return driven; });
  CAwaitResetPage awaitReset(queue, front, front, s, [&s](std::atomic<bool>& cancel) {
    return CatchBootLoader(s.portName, s.updateLog, cancel);
  });
  CFinishedPage finished(front, front, s);
  onPage = [&](WizardPage page) {
    if (current == WizardPage::kProgramming) programming.Deactivate();
    current = page;
    switch (page) {
      case WizardPage::kAwaitReset:
        awaitReset.Activate();
        break;
      case WizardPage::kProgramming:
        reachedProgramming = true;
        programming.Activate();
        break;
      case WizardPage::kFinished:
        finished.Activate();
        queue.Quit();  // the command line ends after one update
        break;
      default:
        queue.Quit();
        break;  // Retry would go back to the Configuration page
    }
  };
  // Runs on the queue, so only while the pages exist.
  cancelActivePage = [&](const std::string& reason) {
    if (current == WizardPage::kAwaitReset)
      awaitReset.OnCancel();
    else if (current == WizardPage::kProgramming)
      programming.OnCancel(reason);
    else
      queue.Quit();
  };

  queue.Post([&] { front.GoTo(serial ? WizardPage::kAwaitReset : WizardPage::kProgramming); });
  queue.Run();

  // Whatever the outcome, the firmware-set options were this run's only: they are not
  // remembered in the program INI as the wizard's "fromfiles" choices are.
  s.customSet = false;
  Outcome outcome;
  if (signalled.load() && duringStage.load()) {
    // The stage ran to its end: say what it did, in order, after its last log line.
    {
      std::lock_guard<std::mutex> guard(signalTimeMutex);
      s.updateLog.Line(std::string("Interrupted by ") + SignalName(signal.load()) + " at " +
                       signalTime + "; the boot loader's stage ran to its end.");
    }
    outcome.status = SignalStatus(signal.load());
    outcome.message = std::string("Interrupted by ") + SignalName(signal.load()) +
                      " while the boot loader wrote; the stage ran to its end: " + steps.Text() +
                      ". ";
    if (front.Finished())
      outcome.message += "The firmware update is complete.";
    else
      outcome.message +=
          front.FailureMessage().empty() ? "The update did not complete." : front.FailureMessage();
  } else if (signalled.load()) {
    outcome.status = SignalStatus(signal.load());
    outcome.message = signal.load() == platform::Signal::kTerminate ? "Update stopped by SIGTERM."
                                                                    : "Update cancelled by user.";
  } else if (front.Finished()) {
    outcome = {kExitOk, "The firmware update is complete."};
  } else {
    // Before the Programming page, only the wait for the boot loader can have failed.
    outcome.status =
        reachedProgramming.load()
            ? StatusOf(programming.Failure(), contact ? contact->NoContactError() : nullptr)
            : kExitNoContact;
    if (outcome.status == kExitOk) outcome.status = kExitFailure;
    outcome.message =
        front.FailureMessage().empty() ? "The update did not complete." : front.FailureMessage();
  }
  front.EmitResult(outcome);
  return outcome.status;
}

// For `identify`: an updater that keeps nothing, so the firmware-set check attaches no image
// to the real one.
class DetachedUpdater final : public Updater {
 public:
  void Cancel() override {}
  const UpdaterError* Update(int) override { return OkResult(); }
  void SetModuleImages(ImageFile*, ImageFile*) override {}
  void SetApplicationImage(ImageFile*) override {}
  void SetBootImage(ImageFile*) override {}
};

// A wizard and view that show nothing, for running the firmware-set check on its own.
class SilentWizard final : public WizardControl, public ProgrammingView {
 public:
  void EnableButtons(unsigned) override {}
  std::string ButtonCaption(WizardButton) const override { return {}; }
  void SetButtonCaption(WizardButton, const std::string&) override {}
  void SetTitle(const std::string&) override {}
  QuestionAnswer AskRetryCancel(const std::string&, const std::string&) override {
    return QuestionAnswer::kCancel;
  }
  void GoTo(WizardPage) override {}
  void GoBack() override {}
  void Close() override {}
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPosition(std::uint32_t) override {}
  void SetStatusText(const std::string&) override {}
  void PlayAnimation() override {}
  void StopAnimation() override {}
  void OpenNotice(const std::string&, const std::string&) override {}
  void CloseNotice() override {}
};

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
  for (const std::string& warning : s.warnings) fmt::print(stderr, "tovrel-cli: {}\n", warning);
  FirmwarePlan plan = PlanFirmwareSet(ChoiceOf(o), false);
  if (plan.error == FirmwarePlan::Error::kUsage) throw UsageError{plan.message};
  if (!plan.ok()) {
    PrintIdentifyFailure(o.json, {kExitBadImage, plan.message});
    return kExitBadImage;
  }
  plan.ApplyTo(s);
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

  // The verdict of the firmware-set check, run on its own against an updater that keeps nothing.
  ManualEventQueue quietQueue;
  SilentWizard quiet;
  DetachedUpdater detached;
  CProgrammingPage page(quietQueue, quiet, quiet, s, [] { return nullptr; });
  const UpdaterError* verdict = page.CheckFirmwareSet(*identity, detached);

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
  j["verdict"] = {{"ok", verdict == OkResult()}, {"message", PlainText(verdict->Message())}};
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
    std::cout << "this firmware: "
              << (verdict == OkResult() ? "fits this modem" : PlainText(verdict->Message()))
              << '\n';
  }
  return kExitOk;
}

template <typename F>
int WithApp(const GlobalOptions& global, bool json, F body) {
  AppOptions options;
  options.iniPath = global.iniPath;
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
      command.add_option("--zepra", o.zepra, "write this ZEPRA image instead of the carried one");
  command.add_flag("--no-zepra", o.noZepra, "leave the ZEPRA image out of the set")
      ->excludes(zepra);
  command.add_option("--boot-image", o.bootImage,
                     "also write this boot image, before the ZEPRA image (IP)");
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
  return WithApp(global, options.json, [&](SessionSettings& s, const CTovrelApp& app) {
    return RunUpdateSession(options, s, app);
  });
}

int RunIdentify(const GlobalOptions& global, const UpdateOptions& options) {
  return WithApp(global, options.json, [&](SessionSettings& s, const CTovrelApp& app) {
    return RunIdentifySession(options, s, app);
  });
}

}  // namespace tovrel::cli
