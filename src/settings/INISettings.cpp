/*
 * Lookups parse the file afresh into an IniDocument, so a change by another program shows at the
 * next read. The setters turn their value into text and meet in Write, which checks names and
 * values, takes the optional lock, rereads the file, edits it in memory and replaces it
 * atomically. Lookups treat a file that cannot be read as empty, whereas Write refuses it so that
 * its contents survive. A failed write leaves its message, guarded by a mutex, for LastWriteError.
 */
#include "settings/INISettings.h"

#include <fmt/format.h>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "settings/IniDocument.h"
#include "threads/NamedMutex.h"

namespace tovrel {
namespace {

auto ReadSettingsFile(const std::string& path) {
  return platform::ReadWholeFile(path, INISettings::kMaxFileBytes);
}

// The file's lines; an empty document when the file is missing, cannot be read or is too large.
IniDocument Load(const std::string& path) {
  // A failed read and a missing file, which is a successful read without a value, are merged here.
  // Write and ReadProblem must tell them apart and so call ReadSettingsFile themselves.
  auto contents = ReadSettingsFile(path);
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
  // Keeps the folder with its slash: "/opt/app/tool" and "a.ini" give "/opt/app/a.ini". Without a
  // slash, npos + 1 is 0 and the bare file name remains.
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
  Status written = Write(section, entries);
  if (!written.ok()) NoteWriteError(written.message());
  return written.ok();
}

// The tests run left to right, so true means either that the lock was obtained or that there is
// none to wait for. UnlockWrites repeats the first two tests and so releases nothing in the second
// case.
bool INISettings::LockWrites() {
  // A lock that could not be opened is no lock: the write goes on without it.
  if (!writeLock_ || !writeLock_->IsValid() || writeLock_->LockWithin(kLockWait)) return true;
  NoteWriteError(
      fmt::format("the settings lock {} is held by {}", writeLock_->File(), writeLock_->Holder()));
  return false;
}

void INISettings::UnlockWrites() {
  if (writeLock_ && writeLock_->IsValid()) writeLock_->Unlock();
}

void INISettings::NoteWriteError(const std::string& message) {
  std::lock_guard<std::mutex> guard(errorMutex_);
  lastWriteError_ = message;
}

Status INISettings::Write(const std::string& section,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!IsWritableSectionName(section))
    return Status::Error(fmt::format("cannot write the section name \"{}\"", section));
  for (const auto& [key, value] : entries) {
    if (!IsWritableKeyName(key) || !IsWritableValue(value))
      return Status::Error(fmt::format("cannot write the value of {} in [{}]", key, section));
  }
  if (!LockWrites()) return Status::Error(LastWriteError());
  // Declared once the lock is held, so that every return below releases it, also after a failed
  // read.
  struct Release {
    INISettings& settings;
    ~Release() { settings.UnlockWrites(); }
  } release{*this};
  // Read only under the lock: text read earlier could miss another writer's change, and the
  // replacement would then undo it.
  auto contents = ReadSettingsFile(file_);
  if (!contents.ok()) return contents.status();  // never replace a file that could not be read
  IniDocument doc(contents->value_or(std::string()));
  bool changed = false;
  // Set stands left of || so that it runs for every entry; with `changed` first, entries after the
  // first change would be skipped.
  for (const auto& [key, value] : entries) changed = doc.Set(section, key, value) || changed;
  if (!changed && contents->has_value()) return Status::Ok();
  return platform::ReplaceFileAtomically(file_, doc.Text());
}

std::string INISettings::ReadProblem() const {
  auto contents = ReadSettingsFile(file_);
  return contents.ok() ? std::string() : contents.message();
}

std::string INISettings::LastWriteError() const {
  std::lock_guard<std::mutex> guard(errorMutex_);
  return lastWriteError_;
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
  // Unsigned arithmetic wraps where signed overflow would be undefined. For "-12ms" the loop stops
  // at "m" with 12, and 0 - 12 gives 4294967284, which the cast turns into -12; "4294967297" wraps
  // to 1.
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
  // The cut can fall inside an entry: with 1020 bytes already used, "key=value" keeps only "key=",
  // so the key arrives with an empty value.
  if (buffer.size() > kSectionBufferBytes) buffer.resize(kSectionBufferBytes);

  entries.clear();
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t nul = buffer.find('\0', pos);
    std::string entry =
        buffer.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
    pos = nul == std::string::npos ? buffer.size() : nul + 1;
    // Splitting at the first "=" leaves later ones in the value: "a=b=c" gives "a" and "b=c".
    // emplace does not overwrite, so the first of repeated keys stays.
    auto eq = entry.find('=');
    if (eq == std::string::npos)
      entries.emplace(entry, std::string());
    else
      entries.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // A section with a header but no entries gives false here, while HasSection gives true.
  return !buffer.empty();
}

bool INISettings::HasSection(const std::string& section) const {
  return Load(file_).SectionEntries(section).has_value();
}

}  // namespace tovrel
