/*
 * Gives typed access to the program INI and decides where that file and the default log lie. Reads
 * and writes pass through one INISettings object, with flags handled as numbers and numbers
 * written as text. ResolveProgramPaths asks IsInstalledLayout which kind of installation it has,
 * then takes a Tarvex folder or lets BesideOrFallback choose.
 */
#include "app/ProgramIni.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/Files.h"
#include "settings/TarvexFolders.h"

namespace tovrel {

std::string ProgramIni::Text(const std::string& section, const std::string& key,
                             const std::string& defaultValue) const {
  std::string text = ini_.GetString(section, key, defaultValue);
  // A text of 300 bytes comes back as its first 259, while one of 259 stays whole.
  if (text.size() >= kProgramIniTextBuffer) text.resize(kProgramIniTextBuffer - 1);
  return text;
}

std::int32_t ProgramIni::Int(const std::string& section, const std::string& key,
                             std::int32_t defaultValue) const {
  return ini_.GetInt(section, key, defaultValue);
}

bool ProgramIni::Flag(const std::string& section, const std::string& key, bool defaultValue) const {
  // The default travels as 1 or 0 so that one integer read serves both cases; a stored 2 or -1
  // also counts as true.
  return ini_.GetInt(section, key, defaultValue ? 1 : 0) != 0;
}

bool ProgramIni::WriteText(const std::string& section, const std::string& key,
                           const std::string& value) {
  return ini_.SetString(section, key, value);
}

bool ProgramIni::WriteNumber(const std::string& section, const std::string& key,
                             std::int32_t value) {
  // The cast makes the stored text unsigned: -1 is written as 4294967295.
  return ini_.SetString(section, key, fmt::format("{}", static_cast<std::uint32_t>(value)));
}

bool ProgramIni::WriteFlag(const std::string& section, const std::string& key, bool value) {
  return WriteNumber(section, key, value ? 1 : 0);
}

namespace {

// `folder/name` when that file exists or the folder is writable; otherwise `fallbackFolder/name`
// (when there is a fallback folder), with `fellBack` set.
std::string BesideOrFallback(const std::string& folder, const std::string& name,
                             const Result<std::string>& fallbackFolder, bool& fellBack) {
  std::string beside = folder + "/" + name;
  std::error_code ec;
  fellBack = false;
  // The existence test comes first, so a file already beside the program is used even from a
  // read-only folder. With ec given, a failed test counts as "does not exist" and does not throw.
  // Without a fallback folder the path beside the program is returned, writable or not.
  if (std::filesystem::exists(beside, ec) || platform::IsFolderWritable(folder) ||
      !fallbackFolder.ok()) {
    return beside;
  }
  fellBack = true;
  return *fallbackFolder + "/" + name;
}

}  // namespace

bool IsInstalledLayout(const std::string& executablePath, const std::string& programName) {
  std::filesystem::path folder = std::filesystem::path(executablePath).parent_path();
  // The name must be exactly "bin": /opt/x/bin/tovrel counts as installed when /opt/x/share/tovrel
  // is a directory. A bare "tovrel" has no parent folder and gives false.
  if (folder.filename() != "bin") return false;
  std::error_code ec;
  return std::filesystem::is_directory(folder.parent_path() / "share" / programName, ec);
}

ProgramPaths ResolveProgramPaths(const std::string& executablePath, const std::string& programName,
                                 const std::string& explicitIni) {
  ProgramPaths paths;
  paths.executablePath = executablePath;
  std::filesystem::path exe(executablePath);
  // A bare file name has no parent; without the "." the joined path would become "/tovrel.ini", at
  // the root.
  std::string folder = exe.has_parent_path() ? exe.parent_path().string() : std::string(".");
  const bool installed = IsInstalledLayout(executablePath, programName);
  const Result<std::string> configFolder = TarvexConfigFolder();
  const Result<std::string> stateFolder = TarvexStateFolder();
  if (!explicitIni.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(explicitIni, ec);
    // When no absolute path can be formed the name is used as given. programIniInConfigFolder
    // stays false here, wherever the named file lies.
    paths.programIni = ec ? explicitIni : absolute.string();
  } else if (installed && configFolder.ok()) {
    paths.programIni = *configFolder + "/" + programName + ".ini";
    paths.programIniInConfigFolder = true;
  } else {
    paths.programIni = BesideOrFallback(folder, programName + ".ini", configFolder,
                                        paths.programIniInConfigFolder);
  }
  // The log is placed independently of the INI, so an explicit INI does not move it. An installed
  // program without a state folder gets its log beside the executable.
  if (installed && stateFolder.ok()) {
    paths.defaultLogFile = *stateFolder + "/" + programName + ".log";
    paths.logFileInStateFolder = true;
  } else {
    paths.defaultLogFile =
        BesideOrFallback(folder, programName + ".log", stateFolder, paths.logFileInStateFolder);
  }
  return paths;
}

}  // namespace tovrel
