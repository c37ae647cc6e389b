#pragma once
// A virtual millisecond clock for the targets whose code under test waits on the platform's
// clock. Targets linked with tovrel_fuzz_clock have platform::TickMs wrapped (see
// CMakeLists.txt): it reads this clock, which only the target's fakes move on, so a wait of
// 10 s costs nothing and every run is the same.

#include <cstdint>

namespace tovrel::fuzz {

// What platform::TickMs returns now.
std::uint64_t VirtualNow();
// Moves the clock on by `ms`.
void AdvanceClock(std::uint64_t ms);

}  // namespace tovrel::fuzz
