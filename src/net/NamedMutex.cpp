/*
 * Wraps the platform's named lock and reduces its results to booleans; a failed opening leaves
 * lock_ null for good.
 */
#include "net/NamedMutex.h"

namespace tovrel {

NamedMutex::NamedMutex(const std::string& name) {
  auto lock = platform::OpenNamedLock(name);
  if (lock.ok()) lock_ = std::move(lock.value());
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::Lock() { return lock_ && lock_->Lock().ok(); }
bool NamedMutex::Unlock() { return lock_ && lock_->Unlock().ok(); }

}  // namespace tovrel
