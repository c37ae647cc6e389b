// `tovrel-cli settings` and `tovrel-cli ports`.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "app/CTovrelApp.h"
#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/PortList.h"
#include "platform/SerialPort.h"
#include "serial/ComPorts.h"
#include "settings/INISettings.h"
#include "updater/UpdateLog.h"

namespace tovrel::cli {
namespace {

// Secrets are shown only as whether they are set.
std::string Hidden(const std::string& secret) { return secret.empty() ? "" : "********"; }

struct Field {
  const char* name;
  // Where the value is read: "programIni" or "commonSettings" with its section and key (the
  // value then came from there when the key is present, else it is the default); "default"
  // for values the command line's run never reads from a file; "run" for values of the run.
  const char* file;
  const char* section;
  const char* key;
  nlohmann::json value;
};

std::vector<Field> Fields(const SessionSettings& s) {
  constexpr const char* kIni = "programIni";
  constexpr const char* kCommon = "commonSettings";
  constexpr const char* kDefault = "default";
  constexpr const char* kRun = "run";
  return {
      {"portName", kIni, "Download", "Interface", s.portName},
      {"baudCode", kCommon, "Download", "Baud", s.baudCode},
      {"modemAddress", kCommon, "Download", "IP0", s.modemAddress},
      {"timeoutSeconds", kIni, "Download", "Timeout", s.timeoutSeconds},
      {"smsNumber", kCommon, "Download", "SMSNumber0", s.smsNumber},
      {"carrierName", kCommon, "Download", "Carrier", s.carrierName},
      {"smtpFrom", kCommon, "SMTP", "From", s.smtpFrom},
      {"smtpServer", kCommon, "SMTP", "Server", s.smtpServer},
      {"hostAddress", kCommon, "SMTP", "HostIP", s.hostAddress},
      {"smtpUsername", kCommon, "SMTP", "Username", s.smtpUsername},
      {"smtpPassword", kCommon, "SMTP", "Password", Hidden(s.smtpPassword)},
      {"logEnabled", kIni, "LOG", "log", s.logEnabled},
      {"logFileName", kIni, "LOG", "filename", s.logFileName},
      {"updateLog", kRun, "", "", s.logEnabled ? "appends to logFileName" : "discarded"},
      // The command line passes no "fromfiles" or "boot" switch: the firmware-set values are
      // the defaults, and its options set them for one run only.
      {"customSet", kDefault, "", "", s.customSet},
      {"nvramEraseMode", kDefault, "", "", s.nvramEraseMode},
      {"nvramOffset", kDefault, "", "", s.nvramOffset},
      {"nvramLength", kDefault, "", "", s.nvramLength},
      {"nvramSignature", kDefault, "", "", s.nvramSignature},
      {"bootInterface", kDefault, "", "", s.bootInterface},
      {"programZepra", kDefault, "", "", s.programZepra},
      {"zepraFileName", kDefault, "", "", s.zepraFileName},
      {"programModem", kDefault, "", "", s.programModem},
      {"modemFileName", kDefault, "", "", s.modemFileName},
      {"programBoot", kRun, "", "", s.programBoot},
      {"bootFileName", kRun, "", "", s.bootFileName},
      {"saveOnExit", kRun, "", "", s.saveOnExit},
      {"otaWarning", kIni, "OTA", "warning", s.otaWarning},
      {"minOutboundPort", kCommon, "Download", "MinOutboundPort", s.minOutboundPort},
      {"maxOutboundPort", kCommon, "Download", "MaxOutboundPort", s.maxOutboundPort},
      {"interfaceName", kRun, "", "", s.interfaceName},
      {"defaultPassword", kIni, "Download", "DefaultPassword", Hidden(s.defaultPassword)},
      {"moduleAccessCode", kIni, "MODEM", "AccessCode", Hidden(s.moduleAccessCode)},
      {"sendmailProgram", kIni, "SMS", "SendmailProgram", s.sendmailProgram},
      {"discoveryAddress", kIni, "Download", "DiscoveryAddress", s.discoveryAddress},
      {"simulatedModem", kIni, "Download", "SimulatedModem", s.simulatedModem},
  };
}

// "programIni" or "commonSettings" when the key is present in that file, else "default".
std::string SourceOf(const Field& f, const INISettings& programIni, const INISettings& common) {
  const std::string file = f.file;
  if (file != "programIni" && file != "commonSettings") return file;
  static const std::string kAbsent =
      "\x01"
      "absent";
  const INISettings& ini = file == "programIni" ? programIni : common;
  return ini.GetString(f.section, f.key, kAbsent) == kAbsent ? "default" : file;
}

}  // namespace

int RunSettings(const GlobalOptions& global, bool json) {
  AppOptions options;
  options.iniPath = global.iniPath;
  options.attachLog = false;
  CTovrelApp app(options);
  app.Start();
  const SessionSettings& s = app.Settings();
  nlohmann::json files = {{"programIni", app.Paths().programIni},
                          {"commonSettings", app.CommonSettingsFile()},
                          {"logFile", app.LogFile()}};
  std::vector<Field> fields = Fields(s);
  INISettings programIni(app.Paths().programIni);
  INISettings common(app.CommonSettingsFile());
  if (json) {
    nlohmann::json j, sources, values;
    for (const Field& f : fields) {
      values[f.name] = f.value;
      sources[f.name] = SourceOf(f, programIni, common);
    }
    j["settings"] = values;
    j["sources"] = sources;
    j["files"] = files;
    std::cout << JsonText(j, 2) << '\n';
  } else {
    std::cout << "program INI:      " << app.Paths().programIni << '\n'
              << "common settings:  " << app.CommonSettingsFile() << '\n'
              << "update log:       " << app.LogFile() << "\n\n";
    for (const Field& f : fields) {
      std::string value = f.value.is_string() ? f.value.get<std::string>() : JsonText(f.value);
      std::cout << fmt::format("{:<17} {:<40} ({})\n", f.name, EscapedText(value),
                               SourceOf(f, programIni, common));
    }
  }
  // Reading the settings writes nothing back.
  return kExitOk;
}

int RunPorts(const GlobalOptions& global, bool json) {
  AppOptions options;
  options.iniPath = global.iniPath;
  options.attachLog = false;
  CTovrelApp app(options);
  app.Start();
  std::vector<platform::SerialPortInfo> ports = platform::ListSerialPortInfo();
  // The configured port too, when its device exists and the list lacks it (a pseudo-terminal).
  const std::string& configured = app.Settings().portName;
  bool listed = false;
  for (const auto& p : ports) listed = listed || p.name == configured || p.device == configured;
  if (!configured.empty() && !listed && platform::SerialPortExists(configured)) {
    platform::SerialPortInfo p;
    p.name = configured;
    p.device = platform::SerialDevicePath(configured);
    ports.push_back(p);
  }
  if (json) {
    std::cout << JsonText(PortsJson(ports), 2) << '\n';
  } else if (ports.empty()) {
    std::cerr << "No serial ports found.\n";
  } else {
    std::cout << PortsText(ports);
  }
  return kExitOk;
}

}  // namespace tovrel::cli
