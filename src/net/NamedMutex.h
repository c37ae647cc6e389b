#pragma once
// A lock shared by every process of the user's session, identified by a name.

#include <memory>
#include <string>

#include "platform/NamedLock.h"

namespace tovrel {

class NamedMutex {
 public:
  // Creates or opens the system-wide lock `name`. When that fails, Lock and Unlock do nothing
  // and return false, and callers carry on unlocked.
  explicit NamedMutex(const std::string& name);
  virtual ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without limit until owned.
  virtual bool Lock();
  virtual bool Unlock();
  bool IsValid() const { return lock_ != nullptr; }

 private:
  std::unique_ptr<platform::NamedLock> lock_;
};

}  // namespace tovrel
