#pragma once
// Shared by the POSIX implementation files only: system calls retried on EINTR in one place.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

namespace tovrel::platform {

// Calls `call` again for as long as it fails with EINTR; returns its last result.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// open(2), retried on EINTR.
inline int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  return RetryOnInterrupt([&] { return ::open(path, flags, mode); });
}

}  // namespace tovrel::platform
