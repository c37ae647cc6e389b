#pragma once
// Per-user protection of small secrets stored in settings files: a blob made here can be opened
// only with the user's own key, and it carries a description that opening gives back.

#include <memory>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace tovrel::platform {

// The key file's name inside the key folder.
inline constexpr const char* kDataProtectionKeyFile = "DataProtection.key";

struct UnprotectedData {
  std::string data;
  std::string description;
};

class DataProtection {
 public:
  // Wipes the key from memory.
  virtual ~DataProtection() = default;
  // Seals `data` together with `description` (at most 65535 bytes) under the user's key, with
  // a fresh random nonce. Error messages never contain `data`.
  virtual Result<std::string> Protect(std::string_view data, std::string_view description) = 0;
  // Opens a blob made by Protect with the same key. Fails for a blob made with another key,
  // a damaged one, or bytes that are no blob at all.
  virtual Result<UnprotectedData> Unprotect(std::string_view blob) = 0;
};

// Whether `bytes` have the form of a blob that Protect makes (with any key): such bytes are a
// protected value, not a value stored in the clear.
bool LooksProtected(std::string_view bytes);

// The protection keyed by the file kDataProtectionKeyFile in the existing folder `keyFolder`.
// With `create`, a missing key is made: 32 random bytes, mode 0600, created exclusively so that
// processes racing to make it all end up with the one key. A key file that is not a regular file
// of this user holding exactly 32 bytes, or that grants any access to group or others, is
// refused: the protection is then unavailable.
Result<std::unique_ptr<DataProtection>> OpenDataProtection(const std::string& keyFolder,
                                                           bool create);

}  // namespace tovrel::platform
