#pragma once
// The settings that this program shares with the maker's other tools: the last interface,
// port, line rate and carrier, the lists of recently used modem addresses and SMS numbers, the
// SMS transport and the SMTP account, whose user name and password are stored protected.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/INISettings.h"
#include "threads/NamedMutex.h"
#include "threads/Singleton.h"

namespace tovrel::platform {
class DataProtection;
}

namespace tovrel {

class CommonINISettings : public Singleton<CommonINISettings>, public INISettings {
 public:
  // The system-wide lock held by every write of the file: its lock file sits beside it.
  static constexpr const char* kListLockName = "TarvexCommonINISettings";
  static constexpr const char* kFileName = "Common.ini";
  // Base names of the recent lists and their length.
  static constexpr const char* kRecentIP = "IP";
  static constexpr const char* kRecentSMSNumber = "SMSNumber";
  static constexpr int kRecentCount = 25;
  // The longest protected or encoded text stored for a credential.
  static constexpr std::size_t kMaxEncodedCredential = 512;

  struct Credentials {
    std::string username;  // bytes
    std::string password;  // bytes; never logged, shown or stored in the clear
    // Why the stored user name or password could not be read (for example the protection key
    // cannot be used); empty when it was read or none is stored. Such a value reads as empty.
    std::string usernameProblem;
    std::string passwordProblem;
  };
  // Which stored credentials SetCredentials leaves as they are.
  struct KeepStored {
    bool username = false;
    bool password = false;
  };

  // The store of this user: "Common.ini" in the folder "Tarvex" of the user's configuration
  // folder (created as needed), with the protection key beside it. When that folder cannot
  // be had, "Common.ini" beside the executable, without protection. Instance() uses this.
  CommonINISettings();
  // The store in the file `filePath`, with the protection key in `keyFolder` (empty: no
  // protection is available). For tools and tests that work on another file. Either way the
  // lock that every write holds is the file kListLockName + ".lock" beside the store's file.
  CommonINISettings(const std::string& filePath, const std::string& keyFolder);
  ~CommonINISettings() override;

  // [Download]
  std::string GetInterface() const;  // "IP"
  bool SetInterface(const std::string& name);
  std::string GetPort() const;  // "COM1"
  bool SetPort(const std::string& port);
  // Line-rate code, default 7; a stored value outside the rate table (0 to 7) reads as 7.
  std::int32_t GetBaud() const;
  bool SetBaud(std::int32_t baudCode);
  std::string GetCarrier() const;  // empty
  bool SetCarrier(const std::string& carrier);
  std::int32_t GetMinOutboundPort() const;  // 17390
  std::int32_t GetMaxOutboundPort() const;  // 17400

  // [SMS]
  // 0 or 1, default 0; any other stored value reads as 0.
  std::int32_t GetSMSTransport() const;
  bool SetSMSTransport(std::int32_t transport);
  std::int32_t GetSMSTimeout() const;  // seconds, default 120
  bool SetSMSTimeout(std::int32_t seconds);

  // [SMTP]
  std::string GetSMTPServer() const;
  bool SetSMTPServer(const std::string& server);
  std::string GetSMTPFrom() const;
  bool SetSMTPFrom(const std::string& from);
  std::string GetHostIP() const;
  bool SetHostIP(const std::string& address);
  // A PEM file of trust anchors for the mail server's certificate, besides the system's
  // ("CAFile", default empty).
  std::string GetSMTPCAFile() const;
  // Whether LOGIN and PLAIN may send the password over an unencrypted connection
  // ("AllowPlainAuth" = 1; default 0).
  bool GetSMTPAllowPlainAuth() const;

  // The non-empty values of base + "0" .. base + "24", newest first.
  std::vector<std::string> GetRecentList(const std::string& base) const;
  // Puts `value` at the front of the list `base`, removing it further down and keeping at most
  // 25 entries, under the system-wide lock so that concurrent programs lose no entry. An empty
  // value changes nothing. False when it could not be written (LastWriteError() says why).
  bool AddRecent(const std::string& base, const std::string& value);

  // The SMTP user name and password. A protected value made by this user, for this key, reads
  // as the original bytes; a value stored in the clear (plain Base64, as earlier tools did)
  // reads as its decoded bytes. A protected value that cannot be opened (the key is missing or
  // cannot be used, another key made it, it is damaged or made for the other key name), or a
  // stored text that decodes to more than kMaxEncodedCredential bytes, reads as empty with the
  // reason in the Credentials' problem fields; the caller should leave it as stored (`keep`).
  Credentials GetCredentials() const;
  // Stores both values protected, except those that `keep` names, which stay as stored.
  // Without protection the user name is stored as plain Base64 and the password is not stored.
  // A value whose stored text would be longer than fits in a read (511 characters) is not stored
  // either.
  // False when they could not be written (LastWriteError() says why).
  bool SetCredentials(const std::string& username, const std::string& password, KeepStored keep);
  bool SetCredentials(const std::string& username, const std::string& password) {
    return SetCredentials(username, password, KeepStored());
  }

  // Whether values can be protected now (the key exists or can be made, and is private).
  bool ProtectionAvailable() const;
  // Why the lock that writes hold could not be opened (writes then go on without it); empty
  // when it is in use.
  const std::string& LockProblem() const { return listLock_.Problem(); }
  // The lock that every write of this store holds, for the writes of other settings files that
  // programs running at once share (the program INI).
  NamedMutex& SettingsLock() { return listLock_; }

 private:
  struct Place {
    std::string filePath, keyFolder;
  };
  explicit CommonINISettings(const Place& place);
  // The protection, made with `create` when there is no key yet; why not, when it cannot be had.
  Result<platform::DataProtection*> Protection(bool create) const;
  std::string StoredCredential(const std::string& value, const char* keyName) const;
  // The value stored under `keyName` and, when it could not be read, why.
  std::pair<std::string, std::string> ReadCredential(const char* keyName) const;

  NamedMutex listLock_;
  std::string keyFolder_;
  mutable std::mutex protectionMutex_;
  mutable std::unique_ptr<platform::DataProtection> protection_;
};

}  // namespace tovrel
