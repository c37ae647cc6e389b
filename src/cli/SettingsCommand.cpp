// `tovrel-cli settings` and `tovrel-cli ports`.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "app/CTovrelApp.h"
#include "cli/Commands.h"
#include "cli/Json.h"
#include "serial/ComPorts.h"

namespace tovrel::cli {
namespace {

// Secrets are shown only as whether they are set.
std::string Hidden(const std::string& secret) { return secret.empty() ? "" : "********"; }

struct Field {
  const char* name;
  const char* source;  // "programIni", "commonSettings", "commandLine" or "run"
  nlohmann::json value;
};

std::vector<Field> Fields(const SessionSettings& s) {
  return {
      {"portName", "programIni", s.portName},
      {"baudCode", "commonSettings", s.baudCode},
      {"modemAddress", "commonSettings", s.modemAddress},
      {"timeoutSeconds", "programIni", s.timeoutSeconds},
      {"smsNumber", "commonSettings", s.smsNumber},
      {"carrierName", "commonSettings", s.carrierName},
      {"smtpFrom", "commonSettings", s.smtpFrom},
      {"smtpServer", "commonSettings", s.smtpServer},
      {"hostAddress", "commonSettings", s.hostAddress},
      {"smtpUsername", "commonSettings", s.smtpUsername},
      {"smtpPassword", "commonSettings", Hidden(s.smtpPassword)},
      {"logEnabled", "programIni", s.logEnabled},
      {"logFileName", "programIni", s.logFileName},
      {"updateLog", "run", s.logEnabled ? "appends to logFileName" : "discarded"},
      {"customSet", "commandLine", s.customSet},
      {"nvramEraseMode", "programIni", s.nvramEraseMode},
      {"nvramOffset", "programIni", s.nvramOffset},
      {"nvramLength", "programIni", s.nvramLength},
      {"nvramSignature", "programIni", s.nvramSignature},
      {"bootInterface", "commandLine", s.bootInterface},
      {"programZepra", "programIni", s.programZepra},
      {"zepraFileName", "programIni", s.zepraFileName},
      {"programModem", "programIni", s.programModem},
      {"modemFileName", "programIni", s.modemFileName},
      {"programBoot", "run", s.programBoot},
      {"bootFileName", "run", s.bootFileName},
      {"saveOnExit", "run", s.saveOnExit},
      {"otaWarning", "programIni", s.otaWarning},
      {"minOutboundPort", "commonSettings", s.minOutboundPort},
      {"maxOutboundPort", "commonSettings", s.maxOutboundPort},
      {"interfaceName", "run", s.interfaceName},
      {"defaultPassword", "programIni", Hidden(s.defaultPassword)},
      {"moduleAccessCode", "programIni", Hidden(s.moduleAccessCode)},
  };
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
  if (json) {
    nlohmann::json j, sources, values;
    for (const Field& f : fields) {
      values[f.name] = f.value;
      sources[f.name] = f.source;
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
      std::cout << fmt::format("{:<17} {:<40} ({})\n", f.name, value, f.source);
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
  std::vector<std::string> ports = ListComPorts(app.Settings().portName);
  if (json) {
    std::cout << JsonText({{"ports", ports}}, 2) << '\n';
  } else if (ports.empty()) {
    std::cerr << "No serial ports found.\n";
  } else {
    for (const std::string& p : ports) std::cout << p << '\n';
  }
  return kExitOk;
}

}  // namespace tovrel::cli
