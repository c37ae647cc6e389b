/*
 * Reads the monotonic clock in two units, sleeps, tightens the calling thread's timer slack and
 * formats local times.
 */
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

#include "platform/Clock.h"

namespace tovrel::platform {

std::uint64_t TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions are cut off, not rounded: 2 s and 999999 ns give 2000.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t TickUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepMs(unsigned ms) {
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms become
  // 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void UsePreciseTimers() {
  // 1 ns, the least the system takes (0 would restore the default). A refusal changes nothing.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

std::string FormatLocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  // strftime gives 0 when the text and its terminator exceed the buffer, and the result is then
  // empty.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

std::string FormatLocalTimeAt(std::int64_t unixSeconds, const char* format) {
  std::time_t at = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) return {};
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace tovrel::platform
