#pragma once
// A lock shared by every process of the user, identified by a name: a system mutex.

#include <chrono>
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
  // Like Lock, waiting at most `limit`: true when the calling thread owns the lock; false when
  // it was not granted in time, or there is no lock (see IsValid).
  virtual bool LockWithin(std::chrono::milliseconds limit);
  // Releases one Lock of the calling thread.
  virtual bool Unlock();
  bool IsValid() const { return lock_ != nullptr; }
  // Why the lock could not be opened; empty when it is valid.
  const std::string& Problem() const { return problem_; }
  // Its file, for messages.
  const std::string& File() const { return file_; }
  // Who holds the lock, as its holder note says ("pid 1234 (tovrel-cli)"), else "another
  // process".
  std::string Holder() const;

 private:
  std::unique_ptr<platform::NamedLock> lock_;
  std::string problem_;
  std::string file_;
};

}  // namespace tovrel
