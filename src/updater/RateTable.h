#pragma once
// The line-rate table shared by the serial drivers, the boot loader's rate command and the
// settings, which store the index.

#include <array>
#include <cstdint>

namespace tovrel {

inline constexpr std::array<unsigned, 8> kRateTable = {1200,  2400,  4800,  9600,
                                                       19200, 38400, 57600, 115200};

// The index at which both loaders start (19200 bit/s).
inline constexpr unsigned kInitialRateIndex = 4;

// Bits per second of rate `index`, 0 for an index outside the table.
constexpr unsigned RateOfIndex(unsigned index) {
  return index < kRateTable.size() ? kRateTable[index] : 0;
}

}  // namespace tovrel
