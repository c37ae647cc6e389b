#pragma once
// The process's environment variables.

#include <optional>
#include <string>

namespace tovrel::platform {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);
// Sets `name` to `value` for this process and the children it starts afterwards.
void SetEnvironmentVariable(const std::string& name, const std::string& value);
void UnsetEnvironmentVariable(const std::string& name);

}  // namespace tovrel::platform
