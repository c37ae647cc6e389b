#pragma once
// A lock shared by every process of the user's session, identified by a name.

#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

class NamedLock {
 public:
  virtual ~NamedLock() = default;
  // Waits without limit until this process holds the lock. Re-locking while held is not allowed.
  virtual Status Lock() = 0;
  virtual Status Unlock() = 0;
};

// Creates or opens the lock `name`: on POSIX an advisory lock (flock) on the file `name`
// in XDG_RUNTIME_DIR, else in the temporary folder; the system releases it when its holder dies.
Result<std::unique_ptr<NamedLock>> OpenNamedLock(const std::string& name);

}  // namespace tovrel::platform
