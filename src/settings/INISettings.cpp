#include "settings/INISettings.h"

#include <optional>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "settings/IniDocument.h"
#include "threads/Mutex.h"
#include "threads/NamedMutex.h"

namespace tovrel {
namespace {

// The file's lines; an empty document when the file is missing or cannot be read.
IniDocument Load(const std::string& path) {
  auto contents = platform::ReadWholeFile(path);
  if (!contents.ok() || !contents->has_value()) return IniDocument();
  return IniDocument(**contents);
}

std::string Cut(std::string text) {
  if (text.size() > INISettings::kMaxValueLength) text.resize(INISettings::kMaxValueLength);
  return text;
}

}  // namespace

INISettings::INISettings(const std::string& fileName) { SetFile(fileName); }

INISettings::~INISettings() = default;

void INISettings::SetFile(const std::string& fileName) {
  if (fileName.find_first_of("\\/") != std::string::npos) {
    file_ = fileName;
    return;
  }
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) {
    file_ = fileName;
    return;
  }
  file_ = exe->substr(0, exe->find_last_of('/') + 1) + fileName;
}

bool INISettings::SetBool(const std::string& section, const std::string& key, bool value) {
  return SetString(section, key, value ? "true" : "false");
}

bool INISettings::SetInt(const std::string& section, const std::string& key, std::int32_t value) {
  return SetString(section, key, std::to_string(value));
}

bool INISettings::SetString(const std::string& section, const std::string& key,
                            const std::string& value) {
  return SetStrings(section, {{key, value}});
}

bool INISettings::SetStrings(const std::string& section,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!IsWritableSectionName(section)) return false;
  for (const auto& [key, value] : entries) {
    if (!IsWritableKeyName(key) || !IsWritableValue(value)) return false;
  }
  std::optional<ScopedLock<NamedMutex>> lock;
  if (writeLock_) lock.emplace(*writeLock_);
  auto contents = platform::ReadWholeFile(file_);
  if (!contents.ok()) return false;  // never replace a file that could not be read
  IniDocument doc(contents->value_or(std::string()));
  bool changed = false;
  for (const auto& [key, value] : entries) changed = doc.Set(section, key, value) || changed;
  if (!changed && contents->has_value()) return true;
  return platform::ReplaceFileAtomically(file_, doc.Text()).ok();
}

bool INISettings::GetBool(const std::string& section, const std::string& key,
                          bool defaultValue) const {
  std::string text = GetString(section, key, "");
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return defaultValue;
}

std::int32_t INISettings::GetInt(const std::string& section, const std::string& key,
                                 std::int32_t defaultValue) const {
  auto value = Load(file_).Find(section, key);
  if (!value) return defaultValue;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10u + static_cast<std::uint32_t>(c - '0');
  }
  if (negative) number = 0u - number;
  return static_cast<std::int32_t>(number);
}

std::string INISettings::GetString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) const {
  return Cut(Load(file_).Find(section, key).value_or(defaultValue));
}

std::vector<std::string> INISettings::GetStrings(const std::string& section,
                                                 const std::vector<std::string>& keys) const {
  IniDocument doc = Load(file_);
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (const auto& key : keys)
    values.push_back(Cut(doc.Find(section, key).value_or(std::string())));
  return values;
}

bool INISettings::GetSection(const std::string& section,
                             std::map<std::string, std::string>& entries) const {
  // The section as one buffer of NUL-terminated entries, as much of it as fits.
  std::string buffer;
  if (auto lines = Load(file_).SectionEntries(section)) {
    for (const auto& entry : *lines) {
      buffer += entry;
      buffer += '\0';
    }
  }
  if (buffer.size() > kSectionBufferBytes) buffer.resize(kSectionBufferBytes);

  entries.clear();
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t nul = buffer.find('\0', pos);
    std::string entry =
        buffer.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
    pos = nul == std::string::npos ? buffer.size() : nul + 1;
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      entries.emplace(entry, std::string());
    else
      entries.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return !buffer.empty();
}

bool INISettings::HasSection(const std::string& section) const {
  return Load(file_).SectionEntries(section).has_value();
}

}  // namespace tovrel
