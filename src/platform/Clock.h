#pragma once
// The millisecond clock and sleeping.

#include <cstdint>
#include <string>

namespace tovrel::platform {

// Milliseconds on a monotonic clock with an arbitrary origin; never goes back.
std::uint64_t TickMs();
// Microseconds on the same clock as TickMs.
std::uint64_t TickUs();

// Sleeps for at least `ms` milliseconds (the protocols' fixed pauses).
void SleepMs(unsigned ms);

// Asks that the calling thread's timed waits and sleeps end as close to their time as the system
// allows, for a thread that paces a protocol with them. Linux otherwise lets each wake-up come up
// to 50 µs late (the thread's timer slack), to group wake-ups. Best effort; the calling thread
// only, for the rest of its life.
void UsePreciseTimers();

// The current local time formatted with strftime-style `format` in the user's locale.
std::string FormatLocalTime(const char* format);

// The local time of `unixSeconds` (seconds since 1970-01-01 UTC) formatted like
// FormatLocalTime; empty when the time cannot be converted.
std::string FormatLocalTimeAt(std::int64_t unixSeconds, const char* format);

}  // namespace tovrel::platform
