#pragma once
// The name of this computer.

#include <string>

#include "platform/Status.h"

namespace tovrel::platform {

// The host name as the system reports it (not looked up in DNS).
Result<std::string> HostName();

}  // namespace tovrel::platform
