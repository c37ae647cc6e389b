#include "app/ProgramIni.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/Files.h"
#include "settings/TarvexFolders.h"

namespace tovrel {

std::string ProgramIni::Text(const std::string& section, const std::string& key,
                             const std::string& defaultValue) const {
  std::string text = ini_.GetString(section, key, defaultValue);
  if (text.size() >= kProgramIniTextBuffer) text.resize(kProgramIniTextBuffer - 1);
  return text;
}

std::int32_t ProgramIni::Int(const std::string& section, const std::string& key,
                             std::int32_t defaultValue) const {
  return ini_.GetInt(section, key, defaultValue);
}

bool ProgramIni::Flag(const std::string& section, const std::string& key, bool defaultValue) const {
  return ini_.GetInt(section, key, defaultValue ? 1 : 0) != 0;
}

bool ProgramIni::WriteText(const std::string& section, const std::string& key,
                           const std::string& value) {
  return ini_.SetString(section, key, value);
}

bool ProgramIni::WriteNumber(const std::string& section, const std::string& key,
                             std::int32_t value) {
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
  if (std::filesystem::exists(beside, ec) || platform::IsFolderWritable(folder) ||
      !fallbackFolder.ok()) {
    return beside;
  }
  fellBack = true;
  return *fallbackFolder + "/" + name;
}

}  // namespace

ProgramPaths ResolveProgramPaths(const std::string& executablePath, const std::string& programName,
                                 const std::string& explicitIni) {
  ProgramPaths paths;
  paths.executablePath = executablePath;
  std::filesystem::path exe(executablePath);
  std::string folder = exe.has_parent_path() ? exe.parent_path().string() : std::string(".");
  if (explicitIni.empty()) {
    paths.programIni = BesideOrFallback(folder, programName + ".ini", TarvexConfigFolder(),
                                        paths.programIniInConfigFolder);
  } else {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(explicitIni, ec);
    paths.programIni = ec ? explicitIni : absolute.string();
  }
  paths.defaultLogFile = BesideOrFallback(folder, programName + ".log", TarvexStateFolder(),
                                          paths.logFileInStateFolder);
  return paths;
}

}  // namespace tovrel
