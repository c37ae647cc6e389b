#pragma once
// A lock shared by every process of the user, identified by a name: a system mutex.

#include <memory>
#include <string>

#include "platform/NamedLock.h"

namespace tovrel {

class NamedMutex {
 public:
  // Creates or opens the lock `name` in `folder`, the user's own folder that holds what the
  // lock guards. When that fails, Lock and Unlock do nothing and return false, callers carry on
  // unlocked, and Problem() says why.
  NamedMutex(const std::string& name, const std::string& folder);
  virtual ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without limit until the calling thread owns the lock. It excludes other processes and
  // other threads of this process; the owner may lock again, and each Lock needs its Unlock.
  virtual bool Lock();
  // Releases one Lock of the calling thread.
  virtual bool Unlock();
  bool IsValid() const { return lock_ != nullptr; }
  // Why the lock could not be opened; empty when it is valid.
  const std::string& Problem() const { return problem_; }

 private:
  std::unique_ptr<platform::NamedLock> lock_;
  std::string problem_;
};

}  // namespace tovrel
