#include "app/CTovrelApp.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "app/CommandLineParser.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/UdpSocket.h"
#include "settings/CommonINISettings.h"

namespace tovrel {
namespace {

constexpr const char* kDefaultPortName = "COM1";
constexpr std::int32_t kDefaultTimeoutSeconds = 60;
// Factory values, kept in the program INI so that an installation can change them.
constexpr const char* kFactoryModemPassword = "80617";
constexpr const char* kFactoryModuleAccessCode = "5AA53CC3";
// The limited broadcast: every modem on the networks the machine is on.
constexpr const char* kDefaultDiscoveryAddress = "255.255.255.255";
// The sendmail interface that every local mail transport installs.
constexpr const char* kDefaultSendmailProgram = "/usr/sbin/sendmail";

std::string Newest(const std::vector<std::string>& list) {
  return list.empty() ? std::string() : list.front();
}

}  // namespace

CTovrelApp::CTovrelApp(AppOptions options, CommonINISettings* common)
    : options_(std::move(options)), common_(common) {}

const std::string& CTovrelApp::CommonSettingsFile() const {
  return (common_ ? common_ : CommonINISettings::Instance())->File();
}

void CTovrelApp::Start() {
  // What went wrong before the settings were read; it joins their warnings.
  std::vector<std::string> problems;

  // 1. The sockets layer, before any socket is opened.
  if (Status sockets = platform::InitSocketLayer(); !sockets) {
    problems.push_back(sockets.message() + "; a connection that the far end closes may end " +
                       "the program.");
  }

  // 2. The program's own files: beside the executable in a build tree, in the user's folders
  // for an installed program.
  std::string exe = options_.executablePath;
  if (exe.empty()) {
    auto running = platform::ExecutablePath();
    if (running.ok()) exe = *running;
  }
  paths_ = ResolveProgramPaths(exe, options_.programName, options_.iniPath);

  // 3. The common settings, created on first use.
  if (!common_) common_ = CommonINISettings::Instance();
  if (paths_.programIniInConfigFolder) {
    Status made =
        platform::CreateFolders(std::filesystem::path(paths_.programIni).parent_path().string());
    if (!made) {
      problems.push_back(fmt::format("The settings cannot be saved to {}: {}.", paths_.programIni,
                                     made.message()));
    }
  }

  // 4. The command line.
  CommandLineParser(paths_.programIni).Parse(options_.arguments, settings_);

  // 5. The settings.
  ReadSettings();
  read_ = ValuesOf(settings_);
  settings_.warnings.insert(settings_.warnings.begin(), problems.begin(), problems.end());

  // 6. The update log; when it cannot be opened everything written to it is discarded.
  if (settings_.logEnabled && options_.attachLog) {
    // A folder that cannot be made shows as a log that does not open. That is no warning
    // here: each front-end checks updateLog.IsOpen() when an update starts and says why.
    if (paths_.logFileInStateFolder && settings_.logFileName == paths_.defaultLogFile) {
      (void)platform::CreateFolders(
          std::filesystem::path(paths_.defaultLogFile).parent_path().string());
    }
    (void)settings_.updateLog.Open(settings_.logFileName);
  }
}

void CTovrelApp::ReadSettings() {
  ProgramIni ini(paths_.programIni);
  SessionSettings& s = settings_;
  s.warnings.clear();
  s.portName = ini.Text("Download", "Interface", kDefaultPortName);
  s.baudCode = static_cast<std::uint8_t>(common_->GetBaud());
  s.timeoutSeconds = ini.Int("Download", "Timeout", kDefaultTimeoutSeconds);
  // No time-out at all would fire the stall timer after every step.
  if (s.timeoutSeconds <= 0) s.timeoutSeconds = kDefaultTimeoutSeconds;
  s.modemAddress = Newest(common_->GetRecentList(CommonINISettings::kRecentIP));
  s.smsNumber = Newest(common_->GetRecentList(CommonINISettings::kRecentSMSNumber));
  s.carrierName = common_->GetCarrier();
  s.smtpFrom = common_->GetSMTPFrom();
  s.smtpServer = common_->GetSMTPServer();
  s.hostAddress = common_->GetHostIP();
  credentialsRead_ = common_->GetCredentials();
  s.smtpUsername = credentialsRead_.username;
  s.smtpPassword = credentialsRead_.password;
  for (const auto& [what, problem] : {std::pair{"user name", &credentialsRead_.usernameProblem},
                                      std::pair{"password", &credentialsRead_.passwordProblem}}) {
    if (problem->empty()) continue;
    s.warnings.push_back(
        fmt::format("The stored SMTP {} could not be read: {}. It is kept as stored until a "
                    "new one is entered.",
                    what, *problem));
  }
  if (!common_->LockProblem().empty()) {
    s.warnings.push_back(fmt::format(
        "Changes to {} are written without the lock that keeps other programs from undoing "
        "them: {}.",
        common_->File(), common_->LockProblem()));
  }
  for (const auto& [file, problem] : {std::pair{common_->File(), common_->ReadProblem()},
                                      std::pair{ini.File(), ini.ReadProblem()}}) {
    if (problem.empty()) continue;
    s.warnings.push_back(fmt::format(
        "The defaults are used instead of the settings in {}, and nothing is saved to it: {}.",
        file, problem));
  }
  s.logEnabled = ini.Flag("LOG", "log", true);
  s.logFileName = ini.Text("LOG", "filename", paths_.defaultLogFile);
  s.otaWarning = ini.Flag("OTA", "warning", true);
  s.minOutboundPort = static_cast<std::uint16_t>(common_->GetMinOutboundPort());
  s.maxOutboundPort = static_cast<std::uint16_t>(common_->GetMaxOutboundPort());
  s.defaultPassword = ini.Text("Download", "DefaultPassword", kFactoryModemPassword);
  s.moduleAccessCode = ini.Text("MODEM", "AccessCode", kFactoryModuleAccessCode);
  s.discoveryAddress = ini.Text("Download", "DiscoveryAddress", kDefaultDiscoveryAddress);
  s.sendmailProgram = ini.Text("SMS", "SendmailProgram", kDefaultSendmailProgram);
  s.simulatedModem = ini.Flag("Download", "SimulatedModem", false);
}

CTovrelApp::ReadValues CTovrelApp::ValuesOf(const SessionSettings& s) {
  ReadValues v;
  v.portName = s.portName;
  v.baudCode = s.baudCode;
  v.modemAddress = s.modemAddress;
  v.smsNumber = s.smsNumber;
  v.carrierName = s.carrierName;
  v.smtpFrom = s.smtpFrom;
  v.smtpServer = s.smtpServer;
  v.hostAddress = s.hostAddress;
  v.logEnabled = s.logEnabled;
  v.logFileName = s.logFileName;
  v.otaWarning = s.otaWarning;
  v.programZepra = s.programZepra;
  v.zepraFileName = s.zepraFileName;
  v.programModem = s.programModem;
  v.modemFileName = s.modemFileName;
  v.nvramEraseMode = s.nvramEraseMode;
  v.nvramOffset = s.nvramOffset;
  v.nvramLength = s.nvramLength;
  v.nvramSignature = s.nvramSignature;
  return v;
}

void CTovrelApp::Tell(const std::string& text) {
  settings_.updateLog.Line(text);
  if (options_.saveWarning) options_.saveWarning(text);
}

void CTovrelApp::Finish() {
  saveWarnings_.clear();
  const SessionSettings& s = settings_;
  if (!s.saveOnExit || !common_) return;
  // Only what this run changed is written, each value in a write of its own under the settings
  // lock: a value that the run left as read may have been changed by another program since.
  const ReadValues& r = read_;
  NamedMutex& lock = common_->SettingsLock();
  ProgramIni ini(paths_.programIni, &lock);

  // The lock is taken once, when the first value is to be written, and held for all of them
  // (each write takes it once more, at once): a holder that does not let go costs one bounded
  // wait, not one for each value.
  enum class Held { kNotYet, kYes, kNo };
  Held held = Held::kNotYet;
  auto locked = [&] {
    if (held != Held::kNotYet) return held == Held::kYes;
    held = Held::kYes;
    if (lock.IsValid() && !lock.LockWithin(std::chrono::milliseconds(0))) {
      Tell(fmt::format("Waiting up to {} s for the settings lock {}, held by {}.",
                       INISettings::kLockWait.count() / 1000, lock.File(), lock.Holder()));
      if (!lock.LockWithin(INISettings::kLockWait)) held = Held::kNo;
    }
    if (held == Held::kNo) {
      saveWarnings_.push_back(
          fmt::format("The settings were not saved: the settings lock {} is still held by {}.",
                      lock.File(), lock.Holder()));
    }
    return held == Held::kYes;
  };
  // The first reason for each file that a write failed.
  std::vector<std::pair<std::string, std::string>> failed;
  auto failedAt = [&](const std::string& file, const std::string& reason) {
    for (const auto& f : failed) {
      if (f.first == file) return;
    }
    failed.emplace_back(file, reason);
  };
  auto common = [&](bool changed, const std::function<bool()>& write) {
    if (changed && locked() && !write()) failedAt(common_->File(), common_->LastWriteError());
  };
  auto program = [&](bool changed, const std::function<bool()>& write) {
    if (changed && locked() && !write()) failedAt(ini.File(), ini.LastWriteError());
  };

  program(s.portName != r.portName,
          [&] { return ini.WriteText("Download", "Interface", s.portName); });
  common(s.baudCode != r.baudCode, [&] { return common_->SetBaud(s.baudCode); });
  common(s.modemAddress != r.modemAddress,
         [&] { return common_->AddRecent(CommonINISettings::kRecentIP, s.modemAddress); });
  common(s.smsNumber != r.smsNumber,
         [&] { return common_->AddRecent(CommonINISettings::kRecentSMSNumber, s.smsNumber); });
  common(s.carrierName != r.carrierName, [&] { return common_->SetCarrier(s.carrierName); });
  common(s.smtpFrom != r.smtpFrom, [&] { return common_->SetSMTPFrom(s.smtpFrom); });
  common(s.smtpServer != r.smtpServer, [&] { return common_->SetSMTPServer(s.smtpServer); });
  common(s.hostAddress != r.hostAddress, [&] { return common_->SetHostIP(s.hostAddress); });
  // A credential that could not be read is empty here; unless the run entered a new one, the
  // stored one stays, to be read again once the reason is gone.
  CommonINISettings::KeepStored keep;
  keep.username = s.smtpUsername == credentialsRead_.username;
  keep.password = s.smtpPassword == credentialsRead_.password;
  common(!keep.username || !keep.password,
         [&] { return common_->SetCredentials(s.smtpUsername, s.smtpPassword, keep); });
  program(s.logEnabled != r.logEnabled, [&] { return ini.WriteFlag("LOG", "log", s.logEnabled); });
  program(s.logFileName != r.logFileName,
          [&] { return ini.WriteText("LOG", "filename", s.logFileName); });
  program(s.otaWarning != r.otaWarning,
          [&] { return ini.WriteFlag("OTA", "warning", s.otaWarning); });
  if (s.customSet) {
    program(s.programZepra != r.programZepra,
            [&] { return ini.WriteFlag("ZEPRA", "program", s.programZepra); });
    program(s.zepraFileName != r.zepraFileName,
            [&] { return ini.WriteText("ZEPRA", "filename", s.zepraFileName); });
    program(s.programModem != r.programModem,
            [&] { return ini.WriteFlag("MODEM", "program", s.programModem); });
    program(s.modemFileName != r.modemFileName,
            [&] { return ini.WriteText("MODEM", "filename", s.modemFileName); });
    program(s.nvramEraseMode != r.nvramEraseMode,
            [&] { return ini.WriteNumber("NVRAM", "erase", s.nvramEraseMode); });
    program(s.nvramOffset != r.nvramOffset,
            [&] { return ini.WriteNumber("NVRAM", "offset", s.nvramOffset); });
    program(s.nvramLength != r.nvramLength,
            [&] { return ini.WriteNumber("NVRAM", "length", s.nvramLength); });
    program(s.nvramSignature != r.nvramSignature,
            [&] { return ini.WriteText("NVRAM", "signature", s.nvramSignature); });
  }
  if (held == Held::kYes && lock.IsValid()) lock.Unlock();
  for (const auto& [file, reason] : failed)
    saveWarnings_.push_back(fmt::format("The settings were not saved to {}: {}.", file, reason));
  for (const std::string& warning : saveWarnings_) Tell(warning);
}

int CTovrelApp::Run(const std::function<int(SessionSettings&)>& runWizard) {
  Start();
  int result = runWizard ? runWizard(settings_) : 0;
  Finish();
  return result;
}

}  // namespace tovrel
