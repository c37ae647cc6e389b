#pragma once
// Start-up and end of the program: fills the run's SessionSettings from the program INI, the
// common settings and the command line, runs the wizard, and writes the settings back.

#include <functional>
#include <string>
#include <vector>

#include "app/ProgramIni.h"
#include "app/SessionSettings.h"
#include "settings/CommonINISettings.h"

namespace tovrel {

struct AppOptions {
  // Names the program INI and the default log ("tovrel" for every front-end: tovrel.ini,
  // tovrel.log), and the share/ folder of an installed program.
  std::string programName = "tovrel";
  // An explicit program INI; empty: the one that ResolveProgramPaths finds.
  std::string iniPath;
  // The command-line arguments, the program name not included.
  std::vector<std::string> arguments;
  // The executable's full path; empty: the running program's.
  std::string executablePath;
  // Whether Start attaches the update log (a front-end that only shows the settings does not,
  // so that looking creates no file).
  bool attachLog = true;
  // Where Finish says that it waits for the settings lock and why settings were not saved;
  // empty: the update log. (Finish writes to the update log either way.)
  std::function<void(const std::string&)> saveWarning;
};

class CTovrelApp {
 public:
  // `common` is the common settings store to use (not owned, must outlive this object);
  // nullptr: CommonINISettings::Instance().
  explicit CTovrelApp(AppOptions options, CommonINISettings* common = nullptr);
  CTovrelApp(const CTovrelApp&) = delete;
  CTovrelApp& operator=(const CTovrelApp&) = delete;

  // Start-up: initialises the sockets layer, locates the files, parses the command line, reads
  // every setting into Settings() and attaches the update log when logging is on. Missing files
  // and keys give the defaults; what the user must know about the settings read (a stored
  // credential that could not be read) goes to Settings().warnings.
  void Start();
  // When Settings().saveOnExit is set, writes back to the program INI and the common settings
  // the values that the run changed from what Start read, each under the settings lock, so that
  // what other programs saved meanwhile stays; otherwise touches neither file. A stored
  // credential that could not be read and that the run did not replace is left as stored.
  // The settings lock is waited for at most INISettings::kLockWait, saying who holds it; then
  // nothing is written. What was not saved, and why, goes to the update log and
  // AppOptions::saveWarning (see SaveWarnings).
  void Finish();
  // What the last Finish could not save, one text per file, naming it and the reason.
  const std::vector<std::string>& SaveWarnings() const { return saveWarnings_; }
  // Start(), then `runWizard` with the settings (on this thread), then Finish(); returns what
  // `runWizard` returned.
  int Run(const std::function<int(SessionSettings&)>& runWizard);

  SessionSettings& Settings() { return settings_; }
  const SessionSettings& Settings() const { return settings_; }
  // Valid after Start(): where the program INI and the default log are.
  const ProgramPaths& Paths() const { return paths_; }
  // The common settings file in use.
  const std::string& CommonSettingsFile() const;
  // The update log file in use (Settings().logFileName), valid after Start().
  const std::string& LogFile() const { return settings_.logFileName; }

 private:
  // The values that Finish may write back, as Start read them.
  struct ReadValues {
    std::string portName;
    std::uint8_t baudCode = 0;
    std::string modemAddress, smsNumber, carrierName, smtpFrom, smtpServer, hostAddress;
    bool logEnabled = false;
    std::string logFileName;
    bool otaWarning = true;
    bool programZepra = true;
    std::string zepraFileName;
    bool programModem = true;
    std::string modemFileName;
    std::int32_t nvramEraseMode = 0, nvramOffset = 0, nvramLength = 0;
    std::string nvramSignature;
  };
  static ReadValues ValuesOf(const SessionSettings& s);

  void ReadSettings();
  // To the update log and to AppOptions::saveWarning.
  void Tell(const std::string& text);

  AppOptions options_;
  CommonINISettings* common_;
  ProgramPaths paths_;
  SessionSettings settings_;
  ReadValues read_;
  // The credentials as Start read them, with why they could not be read.
  CommonINISettings::Credentials credentialsRead_;
  std::vector<std::string> saveWarnings_;
};

}  // namespace tovrel
