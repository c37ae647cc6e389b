/*
 * Logs when each block first went out and turns an acknowledgement's arrival time into a count of
 * leading blocks that could have arrived.
 */
#include "net/AdaptiveWait.h"

#include <limits>

namespace tovrel {

void BlockArrival::OnFirstSent(std::uint32_t block, std::uint64_t nowMs) {
  if (block == firstSentMs_.size()) firstSentMs_.push_back(nowMs);
}

int BlockArrival::OnAcknowledgement(std::uint32_t base, std::uint8_t map, std::uint64_t nowMs) {
  std::optional<std::uint32_t> highest;  // the highest block the modem reports received
  for (int k = 7; k >= 0 && !highest; --k) {
    if (map & (1u << k)) highest = base + static_cast<std::uint32_t>(k);
  }
  // With an empty map, base 5 still reports block 4 received; base 0 reports nothing, so no round
  // trip is taken.
  if (!highest && base > 0) highest = base - 1;
  if (highest && *highest < firstSentMs_.size() && firstSentMs_[*highest] <= nowMs) {
    OnRoundTrip(nowMs - firstSentMs_[*highest]);
  }
  if (!roundTripMs_) return 0;
  const std::uint64_t lag = *roundTripMs_ + kAllowanceMs;
  if (nowMs < lag) return 0;
  // With a 30 ms round trip, an acknowledgement at 100 counts blocks sent up to and including 50.
  const std::uint64_t latest = nowMs - lag;  // blocks first sent until then had arrived
  auto end = std::upper_bound(firstSentMs_.begin(), firstSentMs_.end(), latest);
  return static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(end - firstSentMs_.begin()), std::numeric_limits<int>::max()));
}

}  // namespace tovrel
