#include "app/CTovrelApp.h"

#include <fmt/format.h>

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

void CTovrelApp::Finish() {
  const SessionSettings& s = settings_;
  if (!s.saveOnExit || !common_) return;
  // Only what this run changed is written, each value in a write of its own under the settings
  // lock: a value that the run left as read may have been changed by another program since.
  const ReadValues& r = read_;
  ProgramIni ini(paths_.programIni, &common_->SettingsLock());
  if (s.portName != r.portName) ini.WriteText("Download", "Interface", s.portName);
  if (s.baudCode != r.baudCode) common_->SetBaud(s.baudCode);
  if (s.modemAddress != r.modemAddress)
    common_->AddRecent(CommonINISettings::kRecentIP, s.modemAddress);
  if (s.smsNumber != r.smsNumber)
    common_->AddRecent(CommonINISettings::kRecentSMSNumber, s.smsNumber);
  if (s.carrierName != r.carrierName) common_->SetCarrier(s.carrierName);
  if (s.smtpFrom != r.smtpFrom) common_->SetSMTPFrom(s.smtpFrom);
  if (s.smtpServer != r.smtpServer) common_->SetSMTPServer(s.smtpServer);
  if (s.hostAddress != r.hostAddress) common_->SetHostIP(s.hostAddress);
  // A credential that could not be read is empty here; unless the run entered a new one, the
  // stored one stays, to be read again once the reason is gone.
  CommonINISettings::KeepStored keep;
  keep.username = s.smtpUsername == credentialsRead_.username;
  keep.password = s.smtpPassword == credentialsRead_.password;
  common_->SetCredentials(s.smtpUsername, s.smtpPassword, keep);
  if (s.logEnabled != r.logEnabled) ini.WriteFlag("LOG", "log", s.logEnabled);
  if (s.logFileName != r.logFileName) ini.WriteText("LOG", "filename", s.logFileName);
  if (s.otaWarning != r.otaWarning) ini.WriteFlag("OTA", "warning", s.otaWarning);
  if (s.customSet) {
    if (s.programZepra != r.programZepra) ini.WriteFlag("ZEPRA", "program", s.programZepra);
    if (s.zepraFileName != r.zepraFileName) ini.WriteText("ZEPRA", "filename", s.zepraFileName);
    if (s.programModem != r.programModem) ini.WriteFlag("MODEM", "program", s.programModem);
    if (s.modemFileName != r.modemFileName) ini.WriteText("MODEM", "filename", s.modemFileName);
    if (s.nvramEraseMode != r.nvramEraseMode) ini.WriteNumber("NVRAM", "erase", s.nvramEraseMode);
    if (s.nvramOffset != r.nvramOffset) ini.WriteNumber("NVRAM", "offset", s.nvramOffset);
    if (s.nvramLength != r.nvramLength) ini.WriteNumber("NVRAM", "length", s.nvramLength);
    if (s.nvramSignature != r.nvramSignature) ini.WriteText("NVRAM", "signature", s.nvramSignature);
  }
}

int CTovrelApp::Run(const std::function<int(SessionSettings&)>& runWizard) {
  Start();
  int result = runWizard ? runWizard(settings_) : 0;
  Finish();
  return result;
}

}  // namespace tovrel
