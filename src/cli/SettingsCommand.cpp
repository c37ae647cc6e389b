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
#include "settings/CommonINISettings.h"
#include "settings/INISettings.h"
#include "updater/UpdateLog.h"
#include "wizard/CAdvSMSSettings.h"

namespace tovrel::cli {
namespace {

// Secrets are shown only as whether they are set.
std::string Hidden(const std::string& secret) { return secret.empty() ? "" : "********"; }

struct Field {
  const char* name;  // the name in --json
  // Where the value is read: "programIni" or "commonSettings" with its section and key (the
  // value then came from there when the key is present, else it is the default); "default"
  // for values the command line's run never reads from a file; "run" for values of the run.
  const char* file;
  const char* section;
  const char* key;
  nlohmann::json value;
  // The row's name for a value that no file holds ("interface").
  const char* label = "";
  // The value as the row shows it, when not as in --json ("7 (115200)").
  std::string text = {};
};

bool InFile(const Field& f) {
  const std::string file = f.file;
  return file == "programIni" || file == "commonSettings";
}

// "[SMTP] CAFile", as the settings file has it; the label for a value that no file holds.
std::string RowName(const Field& f) {
  return InFile(f) ? fmt::format("[{}] {}", f.section, f.key) : std::string(f.label);
}

std::string TransportText(std::int32_t transport) {
  for (const auto& [name, value] : CAdvSMSSettings::Transports()) {
    if (value == transport) return fmt::format("{} ({})", transport, name);
  }
  return std::to_string(transport);
}

std::vector<Field> Fields(const SessionSettings& s, const CommonINISettings& c) {
  constexpr const char* kIni = "programIni";
  constexpr const char* kCommon = "commonSettings";
  constexpr const char* kDefault = "default";
  constexpr const char* kRun = "run";
  const std::string baud = BaudText(s.baudCode);
  const std::int32_t transport = c.GetSMSTransport();
  return {
      // The program INI.
      {"portName", kIni, "Download", "Interface", s.portName},
      {"timeoutSeconds", kIni, "Download", "Timeout", s.timeoutSeconds},
      {"defaultPassword", kIni, "Download", "DefaultPassword", Hidden(s.defaultPassword)},
      {"discoveryAddress", kIni, "Download", "DiscoveryAddress", s.discoveryAddress},
      {"simulatedModem", kIni, "Download", "SimulatedModem", s.simulatedModem},
      {"logEnabled", kIni, "LOG", "log", s.logEnabled},
      {"logFileName", kIni, "LOG", "filename", s.logFileName},
      {"otaWarning", kIni, "OTA", "warning", s.otaWarning},
      {"moduleAccessCode", kIni, "MODEM", "AccessCode", Hidden(s.moduleAccessCode)},
      {"sendmailProgram", kIni, "SMS", "SendmailProgram", s.sendmailProgram},
      // The common settings.
      {"baudCode", kCommon, "Download", "Baud", s.baudCode, "",
       baud.empty() ? "" : fmt::format("{} ({})", s.baudCode, baud)},
      {"modemAddress", kCommon, "Download", "IP0", s.modemAddress},
      {"smsNumber", kCommon, "Download", "SMSNumber0", s.smsNumber},
      {"carrierName", kCommon, "Download", "Carrier", s.carrierName},
      {"minOutboundPort", kCommon, "Download", "MinOutboundPort", s.minOutboundPort},
      {"maxOutboundPort", kCommon, "Download", "MaxOutboundPort", s.maxOutboundPort},
      {"smsTransport", kCommon, "SMS", "Transport", transport, "", TransportText(transport)},
      {"smsTimeoutSeconds", kCommon, "SMS", "Timeout", c.GetSMSTimeout()},
      {"smtpServer", kCommon, "SMTP", "Server", s.smtpServer},
      {"smtpFrom", kCommon, "SMTP", "From", s.smtpFrom},
      {"hostAddress", kCommon, "SMTP", "HostIP", s.hostAddress},
      {"smtpUsername", kCommon, "SMTP", "Username", s.smtpUsername},
      {"smtpPassword", kCommon, "SMTP", "Password", Hidden(s.smtpPassword)},
      {"smtpCAFile", kCommon, "SMTP", "CAFile", c.GetSMTPCAFile()},
      {"smtpAllowPlainAuth", kCommon, "SMTP", "AllowPlainAuth", c.GetSMTPAllowPlainAuth()},
      // Values that no file holds for the command line.
      {"updateLog", kRun, "", "", s.logEnabled ? "appends to logFileName" : "discarded",
       "update log", s.logEnabled ? "appends to [LOG] filename" : "discarded"},
      {"interfaceName", kRun, "", "", s.interfaceName, "interface"},
      // The command line passes no "fromfiles" or "boot" switch: the firmware-set values are
      // the defaults, and its options set them for one run only.
      {"customSet", kDefault, "", "", s.customSet, "custom set (fromfiles)"},
      {"bootInterface", kDefault, "", "", s.bootInterface, "boot interface (boot)"},
      {"programZepra", kDefault, "", "", s.programZepra, "write the ZEPRA image"},
      {"zepraFileName", kDefault, "", "", s.zepraFileName, "ZEPRA image file"},
      {"programModem", kDefault, "", "", s.programModem, "write the modem firmware"},
      {"modemFileName", kDefault, "", "", s.modemFileName, "modem firmware file"},
      {"nvramEraseMode", kDefault, "", "", s.nvramEraseMode, "NVRAM erase"},
      {"nvramOffset", kDefault, "", "", s.nvramOffset, "NVRAM offset"},
      {"nvramLength", kDefault, "", "", s.nvramLength, "NVRAM length"},
      {"nvramSignature", kDefault, "", "", s.nvramSignature, "NVRAM signature"},
      {"programBoot", kRun, "", "", s.programBoot, "write a boot image"},
      {"bootFileName", kRun, "", "", s.bootFileName, "boot image file"},
      {"saveOnExit", kRun, "", "", s.saveOnExit, "save on exit"},
  };
}

// "programIni" or "commonSettings" when the key is present in that file, else "default".
std::string SourceOf(const Field& f, const INISettings& programIni, const INISettings& common) {
  const std::string file = f.file;
  if (!InFile(f)) return file;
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
  std::vector<Field> fields = Fields(s, *CommonINISettings::Instance());
  INISettings programIni(app.Paths().programIni);
  INISettings common(app.CommonSettingsFile());
  if (json) {
    nlohmann::json j, sources, values, keys;
    for (const Field& f : fields) {
      values[f.name] = f.value;
      sources[f.name] = SourceOf(f, programIni, common);
      if (InFile(f)) keys[f.name] = RowName(f);
    }
    j["settings"] = values;
    j["sources"] = sources;
    j["keys"] = keys;
    j["files"] = files;
    std::cout << JsonText(j, 2) << '\n';
  } else {
    std::cout << "program INI:      " << app.Paths().programIni << '\n'
              << "common settings:  " << app.CommonSettingsFile() << '\n'
              << "update log:       " << app.LogFile() << "\n\n";
    // The values of each file under their section and key, then those that no file holds.
    std::string group;
    for (const Field& f : fields) {
      const std::string file = f.file;
      const std::string heading = file == "programIni"       ? "In the program INI:"
                                  : file == "commonSettings" ? "In the common settings:"
                                                             : "Not read from a file:";
      if (group != heading) std::cout << (group.empty() ? "" : "\n") << heading << '\n';
      group = heading;
      std::string value = !f.text.empty()       ? f.text
                          : f.value.is_string() ? f.value.get<std::string>()
                                                : JsonText(f.value);
      std::cout << fmt::format("  {:<28} {:<40} ({})\n", RowName(f), EscapedText(value),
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
