#pragma once
// The one place that turns an operating-system error number into our error text.

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace tovrel::platform {

// Plain words for an error number: "permission denied", "no such file or directory".
std::string ErrorText(int error_number);

// The calling thread's last error number (errno on POSIX).
int LastErrorNumber();

// Status::Error("<what>: <plain words for the last error>").
Status LastError(std::string_view what);

}  // namespace tovrel::platform
