#pragma once
// The program's own INI file: where it is and the rules by which its values are read.

#include <cstdint>
#include <string>

#include "settings/INISettings.h"

namespace tovrel {

// Texts of the program INI are read into a buffer of this many characters, terminator included.
inline constexpr std::size_t kProgramIniTextBuffer = 260;

// Reads and writes the program INI: integers are a leading decimal number, a flag is any
// non-zero integer, texts are cut to kProgramIniTextBuffer - 1 characters, and numbers and
// flags are written as unsigned decimal text (a flag as "0" or "1").
class ProgramIni {
 public:
  // Each write holds `writeLock` (not owned, must outlive this object; nullptr: none) from the
  // reading of the file to its replacement, so that programs sharing the file and the lock
  // lose none of each other's changes.
  explicit ProgramIni(const std::string& path, NamedMutex* writeLock = nullptr) : ini_(path) {
    ini_.GuardWritesWith(writeLock);
  }
  std::string Text(const std::string& section, const std::string& key,
                   const std::string& defaultValue) const;
  std::int32_t Int(const std::string& section, const std::string& key,
                   std::int32_t defaultValue) const;
  bool Flag(const std::string& section, const std::string& key, bool defaultValue) const;
  bool WriteText(const std::string& section, const std::string& key, const std::string& value);
  bool WriteNumber(const std::string& section, const std::string& key, std::int32_t value);
  bool WriteFlag(const std::string& section, const std::string& key, bool value);
  const std::string& File() const { return ini_.File(); }
  // See INISettings.
  std::string ReadProblem() const { return ini_.ReadProblem(); }
  std::string LastWriteError() const { return ini_.LastWriteError(); }

 private:
  class GuardedIni : public INISettings {
   public:
    using INISettings::GuardWritesWith;
    using INISettings::INISettings;
  };
  GuardedIni ini_;
};

// Where the program's files are.
struct ProgramPaths {
  std::string executablePath;
  // The program INI: the program name with ".ini". An installed program keeps it in the Tarvex
  // configuration folder; one in a build tree beside the executable, or, when that file does
  // not exist and the folder is not writable, in the Tarvex configuration folder.
  std::string programIni;
  // The update log when [LOG] "filename" names none: the program name with ".log", in the
  // Tarvex state folder for an installed program; beside the executable in a build tree, or,
  // when that file does not exist and the folder is not writable, in the Tarvex state folder.
  std::string defaultLogFile;
  // Whether each of them is in a Tarvex folder (which may have to be created).
  bool programIniInConfigFolder = false;
  bool logFileInStateFolder = false;
};

// Whether `executablePath` is an installed program `programName`: its folder is named "bin" and
// has "share/" + programName beside it, as an installation into a prefix makes.
bool IsInstalledLayout(const std::string& executablePath, const std::string& programName);

// The paths for the program `programName` ("tovrel") whose executable is `executablePath`.
// A non-empty `explicitIni` is the program INI as given (made absolute), without fallback.
ProgramPaths ResolveProgramPaths(const std::string& executablePath, const std::string& programName,
                                 const std::string& explicitIni = std::string());

}  // namespace tovrel
