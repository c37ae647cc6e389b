#include "threads/NamedMutex.h"

namespace tovrel {

NamedMutex::NamedMutex(const std::string& name, const std::string& folder) {
  auto lock = platform::OpenNamedLock(name, folder);
  if (lock.ok()) {
    lock_ = std::move(lock.value());
  } else {
    problem_ = lock.message();
  }
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::Lock() { return lock_ && lock_->Lock().ok(); }
bool NamedMutex::Unlock() { return lock_ && lock_->Unlock().ok(); }

}  // namespace tovrel
