/*
 * Wraps the C library's environment calls in string types, keeping an unset variable apart from an
 * empty one.
 */
#include <stdlib.h>

#include "platform/Environment.h"

namespace tovrel::platform {

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied because later environment changes may invalidate getenv's pointer.
  return std::string(value);
}

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironmentVariable(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace tovrel::platform
