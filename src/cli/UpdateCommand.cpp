// `tovrel-cli update` and `tovrel-cli identify`: the wizard's update session on a terminal.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/CTovrelApp.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "cli/Text.h"
#include "net/AirUpdater.h"
#include "net/BufferedUDPSocket.h"
#include "net/UpdaterMesg.h"
#include "platform/Environment.h"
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

namespace tovrel::cli {
namespace {

// Usage problems found after parsing: reported like CLI11's own, with status 2.
struct UsageError {
  std::string message;
};

struct Address {
  std::string host;
  std::uint16_t port = kAirUpdatePort;
};

Address ParseAddress(const std::string& text) {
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

// Applies the options that choose the firmware set file by file, as the Choose files page does.
void ApplyFirmwareSet(const UpdateOptions& o, SessionSettings& s, bool serial) {
  bool custom = !o.zepra.empty() || !o.bootImage.empty() || !o.modem.empty() || !o.nvram.empty();
  if (!custom) return;
  s.customSet = true;
  s.programZepra = !o.zepra.empty();
  s.zepraFileName = o.zepra;
  s.programBoot = !o.bootImage.empty();
  s.bootFileName = o.bootImage;
  s.programModem = !o.modem.empty();
  s.modemFileName = o.modem;
  s.nvramEraseMode = 0;
  if (!o.nvram.empty()) {
    if (!serial) throw UsageError{"--nvram applies to the Boot interface only"};
    NvramChoice n = ParseNvram(o.nvram);
    if (!n.error.empty()) throw UsageError{"--nvram: " + n.error};
    s.nvramEraseMode = n.mode;
    s.nvramOffset = n.offset;
    s.nvramLength = n.length;
    s.nvramSignature = n.signature;
  }
  if (!serial && !o.modem.empty()) throw UsageError{"--modem applies to the Boot interface only"};
  if (serial && !o.bootImage.empty())
    throw UsageError{"--boot-image applies to the IP interface only"};
}

std::unique_ptr<AirUpdater> MakeAirUpdater(const UpdateOptions& o, SessionSettings& s,
                                           std::string& error) {
  Address address = ParseAddress(o.address);
  s.modemAddress = address.host;
  auto socket = std::make_unique<BufferedUDPSocket>();
  bool ok = (s.minOutboundPort != 0 || s.maxOutboundPort != 0)
                ? socket->Connect(address.host, address.port, s.minOutboundPort, s.maxOutboundPort)
                : socket->SetPeer(address.host, address.port);
  if (!ok) {
    error = PlainText(LoadString(116));
    return nullptr;
  }
  auto updater = std::make_unique<AirUpdater>();
  updater->SetSocket(std::move(socket));
  updater->SetPassword(ModemPassword(o, s));
  return updater;
}

SerialUpdaterSettings SerialSettingsFrom(const SessionSettings& s) {
  SerialUpdaterSettings out;
  out.portName = s.portName;
  out.baudCode = s.baudCode;
  out.customSet = s.customSet;
  out.programZepra = s.programZepra;
  out.zepraFileName = s.zepraFileName;
  out.programModem = s.programModem;
  out.modemFileName = s.modemFileName;
  out.nvramEraseMode = s.nvramEraseMode;
  out.nvramOffset = static_cast<std::uint32_t>(s.nvramOffset);
  out.nvramLength = static_cast<std::uint32_t>(s.nvramLength);
  out.nvramSignature = s.nvramSignature;
  out.accessCode = ParseAccessCode(s.moduleAccessCode);
  return out;
}

int RunUpdateSession(const UpdateOptions& o, SessionSettings& s) {
  bool serial = EqualsIgnoreCase(o.interfaceName, "Boot");
  bool sms = EqualsIgnoreCase(o.interfaceName, "SMS");
  bool ppp = EqualsIgnoreCase(o.interfaceName, "PPP");
  s.interfaceName = serial ? "Boot" : sms ? "SMS" : ppp ? "PPP" : "IP";
  ApplyFirmwareSet(o, s, serial);

  OutputMode mode = DefaultOutputMode(o.json);
  ThreadEventQueue queue;
  std::unique_ptr<Updater> updater;
  std::function<void(WizardPage)> onPage;
  ConsoleFrontEnd front(queue, mode, [&](WizardPage page) { onPage(page); });
  s.updateLog.SetTee([&front](std::string_view text) { front.EmitLog(text); });
  struct TeeOff {
    SessionSettings& s;
    ~TeeOff() { s.updateLog.SetTee(nullptr); }
  } teeOff{s};

  if (serial) {
    s.portName = o.port;
    if (!o.baud.empty()) {
      auto code = BaudCodeForRate(o.baud);
      if (!code)
        throw UsageError{"--baud: " + o.baud +
                         " is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"};
      s.baudCode = static_cast<std::uint8_t>(*code);
    }
    if (std::string warning = ComPortWarning(s.portName); !warning.empty())
      front.EmitLog(warning + "\n");
    updater = std::make_unique<SerialUpdater>([&s] { return SerialSettingsFrom(s); }, s.updateLog);
  } else {
    std::string error;
    if (sms) {
      updater = MakeSmsUpdater(o.sms, s, ModemPassword(o, s), error);
    } else if (ppp) {
      updater = MakePppUpdater(o.port, s, ModemPassword(o, s), error);
    } else {
      updater = MakeAirUpdater(o, s, error);
    }
    if (!updater) {
      front.EmitResult(false, error);
      return kExitFailure;
    }
  }

  // Ctrl-C cancels as the wizard's Cancel button does; a second one stops at once. The watcher
  // outlives the pages, whose destruction waits for an update that runs its stage to the end.
  std::atomic<WizardPage> current{WizardPage::kConfiguration};  // read by the signal thread too
  std::atomic<bool> cancelled{false};
  std::function<void()> cancelActivePage;
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal) {
        if (cancelled.exchange(true)) {
          front.EmitNote("tovrel-cli: stopped at once; the modem may need the update again.");
          std::_Exit(kExitFailure);
        }
        if (serial && current == WizardPage::kProgramming) {
          front.EmitNote(
              "Cancelling: the boot loader's stage runs to its end first. Press Ctrl-C again to "
              "stop at once.");
        }
        queue.Post([&] { cancelActivePage(); });
      });

  CProgrammingPage programming(queue, front, front, s, [&] { return updater.get(); });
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
  cancelActivePage = [&] {
    if (current == WizardPage::kAwaitReset)
      awaitReset.OnCancel();
    else if (current == WizardPage::kProgramming)
      programming.OnCancel();
    else
      queue.Quit();
  };

  queue.Post([&] { front.GoTo(serial ? WizardPage::kAwaitReset : WizardPage::kProgramming); });
  queue.Run();

  // Whatever the outcome, the firmware-set options were this run's only: they are not
  // remembered in the program INI as the wizard's "fromfiles" choices are.
  s.customSet = false;
  if (front.Finished()) {
    front.EmitResult(true, "The firmware update is complete.");
    return kExitOk;
  }
  if (cancelled.load()) {
    front.EmitResult(false, "Update cancelled by user.");
    return kExitFailure;
  }
  front.EmitResult(false, front.FailureMessage().empty() ? "The update did not complete."
                                                         : front.FailureMessage());
  return kExitFailure;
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
  explicit IdentifyCallback(bool quiet) : quiet_(quiet) {}
  void OnInitialized(bool identified, UpdaterInitDataPtr identity) override {
    if (!identified) {
      ++attempts_;
      if (!quiet_) std::cerr << fmt::format("Contacting the modem (attempt {}) ...\n", attempts_);
      return;
    }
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
  bool quiet_;
  int attempts_ = 0;
  std::mutex mutex_;
  UpdaterInitDataPtr identity_;
  const UpdaterError* error_ = nullptr;
};

int RunIdentifySession(const UpdateOptions& o, SessionSettings& s) {
  if (!EqualsIgnoreCase(o.interfaceName, "IP"))
    throw UsageError{"identify works over the IP interface"};
  s.interfaceName = "IP";
  ApplyFirmwareSet(o, s, false);
  std::string error;
  std::unique_ptr<AirUpdater> updater = MakeAirUpdater(o, s, error);
  if (!updater) {
    std::cerr << "tovrel-cli: " << error << '\n';
    return kExitFailure;
  }
  IdentifyCallback callback(o.json);
  updater->SetCallback(&callback);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const UpdaterError* result = nullptr;
  std::atomic<bool> cancelled{false};
  std::thread worker([&] {
    const UpdaterError* r = updater->Update(-1);
    std::lock_guard<std::mutex> lock(m);
    result = r;
    done = true;
    cv.notify_all();
  });
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal) {
        cancelled.store(true);
        updater->Cancel();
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
  if (cancelled.load() && !identity) {
    std::cerr << "tovrel-cli: cancelled by user.\n";
    return kExitFailure;
  }
  if (modemError || !identity || identity->Get("HardwareID").empty()) {
    const UpdaterError* e = modemError ? modemError : result;
    std::cerr << "tovrel-cli: "
              << (IsGenericFailure(e) || e == OkResult() ? "the modem did not identify itself."
                                                         : PlainText(e->Message()))
              << '\n';
    return kExitFailure;
  }

  // The verdict of the firmware-set check, run on its own against an updater that keeps nothing.
  ManualEventQueue quietQueue;
  SilentWizard quiet;
  DetachedUpdater detached;
  CProgrammingPage page(quietQueue, quiet, quiet, s, [] { return nullptr; });
  const UpdaterError* verdict = page.CheckFirmwareSet(*identity, detached);

  std::string hw = HexBytes(identity->Get("HardwareID"));
  nlohmann::json j;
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
  if (o.json) {
    std::cout << j.dump(2) << '\n';
  } else {
    std::cout << "hardware id:   " << hw << '\n';
    std::cout << "product:       " << j["product"].get<std::string>() << '\n';
    if (j.contains("softwareRev"))
      std::cout << "software rev:  " << j["softwareRev"].get<std::string>() << '\n';
    if (j.contains("modemRev"))
      std::cout << "modem rev:     " << j["modemRev"].get<std::string>() << '\n';
    if (j.contains("codeAddr"))
      std::cout << "code address:  " << j["codeAddr"].get<std::uint32_t>() << '\n';
    std::cout << "this firmware: "
              << (verdict == OkResult() ? "fits this modem" : PlainText(verdict->Message()))
              << '\n';
  }
  return kExitOk;
}

template <typename F>
int WithApp(const GlobalOptions& global, F body) {
  AppOptions options;
  options.iniPath = global.iniPath;
  CTovrelApp app(options);
  int status = kExitFailure;
  try {
    status = app.Run([&](SessionSettings& s) { return body(s); });
  } catch (const UsageError& e) {
    std::cerr << "tovrel-cli: " << e.message << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  return status;
}

}  // namespace

void AddUpdateOptions(CLI::App& command, UpdateOptions& o, bool identifyOnly) {
  command
      .add_option("--interface", o.interfaceName,
                  identifyOnly ? "IP"
                               : "IP (over the air), SMS (over the air, triggered by SMS), Boot "
                                 "(serial boot loader) or PPP (over the air through a serial "
                                 "cable, the program's own PPP link)")
      ->required()
      ->check(CLI::IsMember(identifyOnly ? std::vector<std::string>{"IP"}
                                         : std::vector<std::string>{"IP", "SMS", "Boot", "PPP"},
                            CLI::ignore_case));
  auto* address =
      command.add_option("--address", o.address, "the modem, HOST[:PORT] (port 17336 by default)");
  command.add_option_function<std::string>(
      "--password",
      [&o](const std::string& p) {
        o.password = p;
        o.passwordGiven = true;
      },
      "the modem's password (else TOVREL_MODEM_PASSWORD, else the DefaultPassword setting)");
  command.add_option("--zepra", o.zepra, "write this ZEPRA image instead of the carried one")
      ->check(CLI::ExistingFile);
  command.add_option("--boot-image", o.bootImage, "also write this boot image (IP)")
      ->check(CLI::ExistingFile);
  command.add_flag("--json", o.json, "one JSON object per event on standard output");
  CLI::Option* port = nullptr;
  if (!identifyOnly) {
    port = command.add_option("--port", o.port,
                              "serial port of the modem: COMn or a device path (Boot, PPP)");
    command.add_option("--baud", o.baud, "line rate for the update, 1200 to 115200 (Boot)");
    command
        .add_option("--modem", o.modem, "also write this radio-module firmware, Intel HEX (Boot)")
        ->check(CLI::ExistingFile);
    command.add_option("--nvram", o.nvram,
                       "erase NVRAM first: none, all, offset:O:L or signature:S (Boot)");
    AddSmsOptions(command, o.sms);
  }
  command.callback([&o, address, port] {
    bool serial = EqualsIgnoreCase(o.interfaceName, "Boot");
    bool sms = EqualsIgnoreCase(o.interfaceName, "SMS");
    bool ppp = EqualsIgnoreCase(o.interfaceName, "PPP");
    if (sms) RequireSmsOptions(o.sms);
    if (!serial && !sms && !ppp && address->count() == 0) throw CLI::RequiredError("--address");
    if ((serial || ppp) && (port == nullptr || port->count() == 0))
      throw CLI::RequiredError("--port");
  });
}

int RunUpdate(const GlobalOptions& global, const UpdateOptions& options) {
  return WithApp(global, [&](SessionSettings& s) { return RunUpdateSession(options, s); });
}

int RunIdentify(const GlobalOptions& global, const UpdateOptions& options) {
  return WithApp(global, [&](SessionSettings& s) { return RunIdentifySession(options, s); });
}

}  // namespace tovrel::cli
