#pragma once
// The millisecond clock and sleeping.

#include <cstdint>
#include <string>

namespace tovrel::platform {

// Milliseconds on a monotonic clock with an arbitrary origin; never goes back.
std::uint64_t TickMs();

// Sleeps for at least `ms` milliseconds (the protocols' fixed pauses).
void SleepMs(unsigned ms);

// The current local time formatted with strftime-style `format` in the user's locale.
std::string FormatLocalTime(const char* format);

// The local time of `unixSeconds` (seconds since 1970-01-01 UTC) formatted like
// FormatLocalTime; empty when the time cannot be converted.
std::string FormatLocalTimeAt(std::int64_t unixSeconds, const char* format);

}  // namespace tovrel::platform
