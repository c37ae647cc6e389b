#pragma once
// Typed access to a settings file in the INI format. No copy of the file is kept: every read
// goes to the file and every write changes it at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace tovrel {

class NamedMutex;

class INISettings {
 public:
  // The longest text that GetString returns, in characters.
  static constexpr std::size_t kMaxValueLength = 511;
  // How much of a section GetSection reads: its entries, each followed by a NUL byte.
  static constexpr std::size_t kSectionBufferBytes = 1024;
  // The largest settings file that is read. A larger one reads as if it were empty and is never
  // written, like a file that cannot be read.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  // How long a write waits for its lock (GuardWritesWith) before it gives up.
  static constexpr std::chrono::milliseconds kLockWait{10000};

  // Uses the file `fileName` (see SetFile).
  explicit INISettings(const std::string& fileName);
  virtual ~INISettings();
  INISettings(const INISettings&) = delete;
  INISettings& operator=(const INISettings&) = delete;

  // Writes "true" or "false" with SetString.
  virtual bool SetBool(const std::string& section, const std::string& key, bool value);
  // Writes the number as signed decimal text with SetString.
  virtual bool SetInt(const std::string& section, const std::string& key, std::int32_t value);
  // Writes `value` into the file now, creating the file, the section and the key as needed;
  // every other line of the file stays as it was, and the file is replaced atomically. False
  // when the write failed, when the file exists but cannot be read or is larger than
  // kMaxFileBytes (it is then left alone), when the lock was not granted within kLockWait, or
  // when the section, key or value cannot be written (a line break, a NUL byte, "=" in a key,
  // "]" in a section, an empty name). LastWriteError() then says why.
  virtual bool SetString(const std::string& section, const std::string& key,
                         const std::string& value);

  // "true" or "1" give true, "false" or "0" give false (exact, case-sensitive), anything else
  // and a missing key give `defaultValue`.
  virtual bool GetBool(const std::string& section, const std::string& key, bool defaultValue) const;
  // `defaultValue` when the key is missing; otherwise the value's leading decimal number with
  // an optional sign (0 when it does not start with one; wraps like a 32-bit register).
  virtual std::int32_t GetInt(const std::string& section, const std::string& key,
                              std::int32_t defaultValue) const;
  // The value, or `defaultValue` when the key is missing (also when the file is missing or
  // cannot be read), cut to kMaxValueLength characters.
  virtual std::string GetString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const;
  // Empties `entries` and fills it with the section's keys and values in file order, the first
  // value of a repeated key winning; an entry without "=" has an empty value. Only the first
  // kSectionBufferBytes of the section are read (a cut entry at the end is taken as it stands).
  // True when the section produced any text.
  virtual bool GetSection(const std::string& section,
                          std::map<std::string, std::string>& entries) const;
  // Whether the file has a header line of `section`, with entries or without.
  bool HasSection(const std::string& section) const;

  // A name without "/" or "\" means that file in the executable's folder; anything else is the
  // path as given.
  void SetFile(const std::string& fileName);
  const std::string& File() const { return file_; }

  // GetString(section, key, "") for each of `keys`, from one reading of the file.
  std::vector<std::string> GetStrings(const std::string& section,
                                      const std::vector<std::string>& keys) const;
  // SetString for each entry in order, in one replacement of the file: all are written or none.
  bool SetStrings(const std::string& section,
                  const std::vector<std::pair<std::string, std::string>>& entries);

  // Why the file cannot be read (it then reads as empty): no permission, not a regular file,
  // larger than kMaxFileBytes. Empty when it can be read or does not exist.
  std::string ReadProblem() const;
  // Why the last write that failed failed ("cannot read ...: Permission denied"); empty when
  // none has.
  std::string LastWriteError() const;

 protected:
  // From now on every write holds `lock` (not owned; it must outlive this object) from the
  // reading of the file to its replacement, so that writers sharing the lock lose no change of
  // one another. nullptr: writes take no lock.
  void GuardWritesWith(NamedMutex* lock) { writeLock_ = lock; }
  // Takes the lock of GuardWritesWith as a write does (true at once when there is none or it
  // cannot be used); false, with LastWriteError() saying why, when it was not granted within
  // kLockWait. Each true needs an UnlockWrites().
  bool LockWrites();
  void UnlockWrites();

 private:
  void NoteWriteError(const std::string& message);
  Status Write(const std::string& section,
               const std::vector<std::pair<std::string, std::string>>& entries);

  std::string file_;
  NamedMutex* writeLock_ = nullptr;
  mutable std::mutex errorMutex_;
  std::string lastWriteError_;
};

}  // namespace tovrel
