/*
 * Gives typed access, with defaults, to the Download, SMS and SMTP sections that the INISettings
 * base reads and writes. The constructors settle the file and key folder, then hand the base a
 * lock for its writes; AddRecent holds the same lock across its read and rewrite. Credentials pass
 * from SetCredentials through StoredCredential, which protects and Base64-encodes them, and come
 * back through ReadCredential. Both directions share one DataProtection object, opened by
 * Protection when first needed.
 */
#include "settings/CommonINISettings.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/DataProtection.h"
#include "platform/Files.h"
#include "settings/Base64.h"
#include "settings/TarvexFolders.h"
#include "updater/RateTable.h"

namespace tovrel {
namespace {

constexpr const char* kDownload = "Download";
constexpr const char* kSMS = "SMS";
constexpr const char* kSMTP = "SMTP";
// This name and the next also go into protected values as their description, which ReadCredential
// compares. Renaming one would make the values already stored under it unreadable.
constexpr const char* kUsernameKey = "Username";
constexpr const char* kPasswordKey = "Password";

std::string RecentKey(const std::string& base, int index) {
  return fmt::format("{}{}", base, index);
}

std::vector<std::string> RecentKeys(const std::string& base) {
  std::vector<std::string> keys;
  for (int i = 0; i < CommonINISettings::kRecentCount; ++i) keys.push_back(RecentKey(base, i));
  return keys;
}

// A bare file name gives an empty string.
std::string FolderOf(const std::string& file) {
  return std::filesystem::path(file).parent_path().string();
}

}  // namespace

CommonINISettings::CommonINISettings()
    : CommonINISettings([] {
        auto folder = TarvexConfigFolder();
        if (folder.ok() && platform::CreateFolders(*folder).ok())
          return Place{*folder + "/" + kFileName, *folder};
        // The empty key folder makes Protection fail, with the effects on credentials that
        // StoredCredential shows.
        return Place{kFileName, ""};  // beside the executable
      }()) {}

CommonINISettings::CommonINISettings(const Place& place)
    : CommonINISettings(place.filePath, place.keyFolder) {}

CommonINISettings::CommonINISettings(const std::string& filePath, const std::string& keyFolder)
    : INISettings(filePath), listLock_(kListLockName, FolderOf(File())), keyFolder_(keyFolder) {
  // The base receives the address of a member, so this has to wait until the initialisers have
  // built the lock.
  GuardWritesWith(&listLock_);
}

CommonINISettings::~CommonINISettings() = default;

std::string CommonINISettings::GetInterface() const {
  return GetString(kDownload, "Interface", "IP");
}
bool CommonINISettings::SetInterface(const std::string& name) {
  return SetString(kDownload, "Interface", name);
}
std::string CommonINISettings::GetPort() const { return GetString(kDownload, "Port", "COM1"); }
bool CommonINISettings::SetPort(const std::string& port) {
  return SetString(kDownload, "Port", port);
}

std::int32_t CommonINISettings::GetBaud() const {
  constexpr std::int32_t kDefault = 7;
  std::int32_t code = GetInt(kDownload, "Baud", kDefault);
  // The code is an index into kRateTable, so a negative one, or one equal to the table's size, is
  // replaced by the default.
  return code >= 0 && code < static_cast<std::int32_t>(kRateTable.size()) ? code : kDefault;
}
bool CommonINISettings::SetBaud(std::int32_t baudCode) {
  return SetInt(kDownload, "Baud", baudCode);
}

std::string CommonINISettings::GetCarrier() const { return GetString(kDownload, "Carrier", ""); }
bool CommonINISettings::SetCarrier(const std::string& carrier) {
  return SetString(kDownload, "Carrier", carrier);
}
std::int32_t CommonINISettings::GetMinOutboundPort() const {
  return GetInt(kDownload, "MinOutboundPort", 17390);
}
std::int32_t CommonINISettings::GetMaxOutboundPort() const {
  return GetInt(kDownload, "MaxOutboundPort", 17400);
}

std::int32_t CommonINISettings::GetSMSTransport() const {
  std::int32_t transport = GetInt(kSMS, "Transport", 0);
  // Values other than 0 and 1 read as 0.
  return transport == 0 || transport == 1 ? transport : 0;
}
bool CommonINISettings::SetSMSTransport(std::int32_t transport) {
  return SetInt(kSMS, "Transport", transport);
}
std::int32_t CommonINISettings::GetSMSTimeout() const { return GetInt(kSMS, "Timeout", 120); }
bool CommonINISettings::SetSMSTimeout(std::int32_t seconds) {
  return SetInt(kSMS, "Timeout", seconds);
}

std::string CommonINISettings::GetSMTPServer() const { return GetString(kSMTP, "Server", ""); }
bool CommonINISettings::SetSMTPServer(const std::string& server) {
  return SetString(kSMTP, "Server", server);
}
std::string CommonINISettings::GetSMTPFrom() const { return GetString(kSMTP, "From", ""); }
bool CommonINISettings::SetSMTPFrom(const std::string& from) {
  return SetString(kSMTP, "From", from);
}
std::string CommonINISettings::GetHostIP() const { return GetString(kSMTP, "HostIP", ""); }
bool CommonINISettings::SetHostIP(const std::string& address) {
  return SetString(kSMTP, "HostIP", address);
}
std::string CommonINISettings::GetSMTPCAFile() const { return GetString(kSMTP, "CAFile", ""); }
bool CommonINISettings::GetSMTPAllowPlainAuth() const {
  // Only the value 1 turns this on; a missing entry or another number leaves it off.
  return GetInt(kSMTP, "AllowPlainAuth", 0) == 1;
}

std::vector<std::string> CommonINISettings::GetRecentList(const std::string& base) const {
  std::vector<std::string> list;
  for (auto& value : GetStrings(kDownload, RecentKeys(base))) {
    // Empty slots are skipped, so a position in the result need not match the number in the key.
    if (!value.empty()) list.push_back(std::move(value));
  }
  return list;
}

// Puts `value` at the front and moves the rest down: adding B to A, B, C gives B, A, C. An empty
// value counts as success and changes nothing.
bool CommonINISettings::AddRecent(const std::string& base, const std::string& value) {
  if (value.empty()) return true;
  // Held from the reading of the list to its rewrite (the write takes it once more).
  if (!LockWrites()) return false;
  // Releases the lock on each way out of the function, an exception included.
  struct Release {
    CommonINISettings& settings;
    ~Release() { settings.UnlockWrites(); }
  } release{*this};
  const std::vector<std::string> keys = RecentKeys(base);
  const std::vector<std::string> stored = GetStrings(kDownload, keys);
  std::vector<std::string> list{value};
  for (const auto& old : stored) {
    // The comparison is exact, so entries that differ in case are kept side by side.
    if (!old.empty() && old != value) list.push_back(old);
  }
  // When the list is full, the entry at its end drops out.
  if (list.size() > keys.size()) list.resize(keys.size());

  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < list.size(); ++i) entries.emplace_back(keys[i], list[i]);
  // A list that had gaps is now shorter: clear what is left behind, or it would come back.
  for (std::size_t i = list.size(); i < keys.size(); ++i) {
    // Adding C to the slots A, empty, C gives the list C, A; the third slot still holds C and is
    // cleared here.
    if (!stored[i].empty()) entries.emplace_back(keys[i], std::string());
  }
  return SetStrings(kDownload, entries);
}

// Opens the protection on first use and returns a pointer that this object owns, so callers must
// not delete it or keep it longer than the settings. A failed opening is not remembered, and the
// next call tries again. Once the object is open, `create` no longer matters.
Result<platform::DataProtection*> CommonINISettings::Protection(bool create) const {
  // Const readers fill protection_ too, so the test and the assignment need the lock to stay one
  // step.
  std::lock_guard<std::mutex> lock(protectionMutex_);
  if (!protection_) {
    if (keyFolder_.empty())
      return Result<platform::DataProtection*>::Error("there is no protection key for " + File());
    auto opened = platform::OpenDataProtection(keyFolder_, create);
    if (!opened.ok()) return opened.status();
    protection_ = std::move(opened.value());
  }
  return protection_.get();
}

// Passes true as StoredCredential does, so the answer reflects what saving would meet; asking may
// therefore create the key.
bool CommonINISettings::ProtectionAvailable() const { return Protection(true).ok(); }

std::string CommonINISettings::StoredCredential(const std::string& value,
                                                const char* keyName) const {
  // An empty value stays empty, so clearing a credential needs no key.
  if (value.empty()) return std::string();
  std::string text;
  auto protection = Protection(true);
  auto blob = protection.ok() ? (*protection)->Protect(value, keyName)
                              : Result<std::string>(protection.status());
  if (blob.ok()) {
    // The protected blob is binary, and Base64 makes it fit for a line of an INI file.
    text = Base64Encode(*blob);
  } else if (std::string(keyName) == kUsernameKey) {
    // Without protection only the user name is kept, merely encoded; a password leaves `text`
    // empty and is not written in readable form.
    text = Base64Encode(value);
  }
  // A text that is too long is dropped whole, because a shortened one could not be opened again.
  return text.size() <= kMaxValueLength ? text : std::string();
}

bool CommonINISettings::SetCredentials(const std::string& username, const std::string& password,
                                       KeepStored keep) {
  std::vector<std::pair<std::string, std::string>> entries;
  // An entry marked as kept is left out of the write, so its stored text stays untouched. With
  // both kept there is nothing to write, and the call succeeds.
  if (!keep.username) entries.emplace_back(kUsernameKey, StoredCredential(username, kUsernameKey));
  if (!keep.password) entries.emplace_back(kPasswordKey, StoredCredential(password, kPasswordKey));
  return entries.empty() || SetStrings(kSMTP, entries);
}

// Returns the value and a problem text, at most one of them filled; both are empty when nothing is
// stored.
std::pair<std::string, std::string> CommonINISettings::ReadCredential(const char* keyName) const {
  std::string text = GetString(kSMTP, keyName, "");
  if (text.empty()) return {};
  std::string bytes = Base64Decode(text);
  // The limit applies to the decoded bytes, not to the longer Base64 text.
  if (bytes.size() > kMaxEncodedCredential) {
    return {std::string(),
            fmt::format("the stored value is longer than {} bytes", kMaxEncodedCredential)};
  }
  // Stored in the clear by an earlier tool, or without protection.
  if (!platform::LooksProtected(bytes)) return {std::move(bytes), std::string()};
  // Reading does not ask for a key to be created: a new key could not open a value protected with
  // an earlier one.
  auto protection = Protection(false);
  if (!protection.ok()) return {std::string(), protection.message()};
  auto opened = (*protection)->Unprotect(bytes);
  if (!opened.ok()) return {std::string(), opened.message()};
  // A blob copied from the Password entry to Username opens correctly but carries the wrong
  // description, and is refused here.
  if (opened->description != keyName)
    return {std::string(), "the stored value was protected for another setting"};
  return {std::move(opened->data), std::string()};
}

// Each credential has its own problem text, so a password that cannot be opened does not hide a
// readable user name.
CommonINISettings::Credentials CommonINISettings::GetCredentials() const {
  auto [username, usernameProblem] = ReadCredential(kUsernameKey);
  auto [password, passwordProblem] = ReadCredential(kPasswordKey);
  return Credentials{std::move(username), std::move(password), std::move(usernameProblem),
                     std::move(passwordProblem)};
}

}  // namespace tovrel
