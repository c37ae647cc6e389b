#pragma once
// A lock shared by every process of the user, identified by a name and kept in a folder of the
// user's own (beside the file that it guards).

#include <chrono>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

// Behaves like a system mutex: it excludes other processes and the other threads of this
// process, and the thread that holds it may take it again (each Lock needs its Unlock). Every
// NamedLock of one name and folder in a process is the same lock. The system releases it when
// its holder dies. Any thread may call Lock and Unlock.
class NamedLock {
 public:
  virtual ~NamedLock() = default;
  // Waits without limit until the calling thread holds the lock.
  virtual Status Lock() = 0;
  // Like Lock, but waits at most `limit` (zero: only tries): true when the calling thread holds
  // the lock, false when it was not granted in time.
  virtual Result<bool> LockWithin(std::chrono::milliseconds limit) = 0;
  // Releases one Lock of the calling thread; an error when that thread does not hold it.
  virtual Status Unlock() = 0;
  // The holder note: who holds the lock now ("pid 1234 (tovrel-cli)"), as the process that
  // took it wrote it into the lock file; empty when there is none (a process that writes no
  // note, such as flock(1), or the lock is free).
  virtual std::string HolderNote() const = 0;
};

// Creates or opens the lock `name` in the existing folder `folder`: on POSIX an advisory lock
// (flock) on the file "<folder>/<name>.lock", created with mode 0600. The file is opened
// without following a symbolic link; a link, or anything but a regular file of this user, in
// its place is refused. A file of this user that others may access is made private again.
// While a process of this program holds the lock, the file holds its holder note (one line),
// and it is emptied again when the lock is released.
Result<std::unique_ptr<NamedLock>> OpenNamedLock(const std::string& name,
                                                 const std::string& folder);

// The file that OpenNamedLock(name, folder) uses.
std::string NamedLockFile(const std::string& name, const std::string& folder);

}  // namespace tovrel::platform
