#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "net/AdaptiveWait.h"

namespace tovrel {
namespace {

struct AdaptCase {
  const char* name;
  std::vector<std::pair<int, int>> acks;  // new base, old base
  std::vector<std::uint32_t> waits;       // T after each acknowledgement
};

class AdaptiveWaitTest : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(AdaptiveWaitTest, FollowsTheAcknowledgedProgress) {
  const AdaptCase& c = GetParam();
  AdaptiveWait wait;
  wait.Reset(20);
  std::vector<std::uint32_t> waits;
  for (auto [newBase, oldBase] : c.acks) {
    wait.OnAcknowledged(newBase, oldBase);
    waits.push_back(wait.Ms());
  }
  EXPECT_EQ(waits, c.waits);
}

// Acknowledgements that move the base by `step` each, from 0.
std::vector<std::pair<int, int>> Steps(int step, int count, int from = 0) {
  std::vector<std::pair<int, int>> acks;
  for (int i = 0; i < count; ++i) acks.emplace_back(from + (i + 1) * step, from + i * step);
  return acks;
}

std::vector<std::pair<int, int>> Then(std::vector<std::pair<int, int>> a,
                                      const std::vector<std::pair<int, int>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AdaptiveWaitTest,
    ::testing::Values(
        // Doubles every second slow acknowledgement after the first two, up to 640 ms; at 640
        // the counter climbs and the fourth slow acknowledgement halves it.
        AdaptCase{"SlowProgressGrowsToTheLimit",
                  Steps(1, 15),
                  {20, 20, 40, 40, 80, 80, 160, 160, 320, 320, 640, 640, 640, 640, 320}},
        // Three blocks is still slow; four counts as progress.
        AdaptCase{
            "ThreeIsSlowFourIsProgress", Then(Steps(3, 3), Steps(4, 2, 9)), {20, 20, 40, 40, 40}},
        AdaptCase{"SteadyProgressAtTheFloorChangesNothing", Steps(8, 6), {20, 20, 20, 20, 20, 20}},
        // From 80 ms (counter 1): three steps up to 4, then halving to 40 and to the floor.
        AdaptCase{"SteadyProgressHalvesAfterGrowth",
                  Then(Steps(1, 5), Steps(8, 6, 5)),
                  {20, 20, 40, 40, 80, 80, 80, 80, 40, 40, 20}},
        // A base that went back by more than eight is ignored once T is at its limit.
        AdaptCase{"BackwardsAtTheLimitIsIgnored",
                  Then(Steps(1, 11), {{0, 20}, {0, 20}, {0, 20}, {0, 20}}),
                  {20, 20, 40, 40, 80, 80, 160, 160, 320, 320, 640, 640, 640, 640, 640}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AdaptiveWaitResetTest, ResetRestoresTheFloorAndCounter) {
  AdaptiveWait wait;
  wait.Reset(20);
  for (auto [n, o] : Steps(1, 9)) wait.OnAcknowledged(n, o);
  ASSERT_EQ(wait.Ms(), 320u);
  wait.Reset(20);
  EXPECT_EQ(wait.Ms(), 20u);
  EXPECT_EQ(wait.Counter(), 2);
}

}  // namespace
}  // namespace tovrel
