#pragma once
// The figures every benchmark takes of its repeated measurements.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tovrel::bench {

// The median (the mean of the two middle values for an even count); 0 for no values.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds on the monotonic clock, for timing a stretch of work.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tovrel::bench
