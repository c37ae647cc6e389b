/*
 * Wraps a platform named lock so that failing to open it is not fatal: the constructor stores the
 * reason, lock_ stays null, and the locking calls return false.
 */
#include "threads/NamedMutex.h"

namespace tovrel {

NamedMutex::NamedMutex(const std::string& name, const std::string& folder)
    : file_(platform::NamedLockFile(name, folder)) {
  auto lock = platform::OpenNamedLock(name, folder);
  if (lock.ok()) {
    lock_ = std::move(lock.value());
  } else {
    problem_ = lock.message();
  }
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::Lock() { return lock_ && lock_->Lock().ok(); }
bool NamedMutex::LockWithin(std::chrono::milliseconds limit) {
  if (!lock_) return false;
  auto held = lock_->LockWithin(limit);
  // A failed wait and a wait that ran out both give false; the value is read only after ok().
  return held.ok() && *held;
}

std::string NamedMutex::Holder() const {
  std::string note = lock_ ? lock_->HolderNote() : std::string();
  return note.empty() ? "another process" : note;
}

bool NamedMutex::Unlock() { return lock_ && lock_->Unlock().ok(); }

}  // namespace tovrel
