#include "VirtualClock.h"

namespace tovrel::fuzz {
namespace {

// Never 0, so that code that takes 0 for "not started" sees a clock that runs.
std::uint64_t now = 1000;

}  // namespace

std::uint64_t VirtualNow() { return now; }

void AdvanceClock(std::uint64_t ms) { now += ms; }

// The wrapped function, under the name that the linker's --wrap gives it.
std::uint64_t VirtualTickMs() __asm__("__wrap__ZN6tovrel8platform6TickMsEv");
std::uint64_t VirtualTickMs() { return now; }

}  // namespace tovrel::fuzz
