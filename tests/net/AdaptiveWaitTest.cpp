#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "net/AdaptiveWait.h"

namespace tovrel {
namespace {

// One acknowledgement: the window base it moved to and from, and how many blocks (from block 0)
// had had time to reach the modem when it was sent.
struct Acked {
  int newBase;
  int oldBase;
  int arrived;
};

struct AdaptCase {
  const char* name;
  std::vector<Acked> acks;
  std::vector<std::uint32_t> waits;  // T after each acknowledgement
};

class AdaptiveWaitTest : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(AdaptiveWaitTest, FollowsTheAcknowledgedProgress) {
  const AdaptCase& c = GetParam();
  AdaptiveWait wait;
  wait.Reset(20);
  std::vector<std::uint32_t> waits;
  for (const Acked& a : c.acks) {
    wait.OnAcknowledged(a.newBase, a.oldBase, a.arrived);
    waits.push_back(wait.Ms());
  }
  EXPECT_EQ(waits, c.waits);
}

// `count` acknowledgements that move the base by `step` each, from `from`, while `ahead` blocks
// beyond each new base had already reached the modem: 8 for a modem that falls behind, 0 for
// one that acknowledges everything that reached it.
std::vector<Acked> Steps(int step, int count, int from, int ahead) {
  std::vector<Acked> acks;
  for (int i = 0; i < count; ++i) {
    const int newBase = from + (i + 1) * step;
    acks.push_back({newBase, from + i * step, newBase + ahead});
  }
  return acks;
}
std::vector<Acked> Behind(int step, int count, int from = 0) { return Steps(step, count, from, 8); }
std::vector<Acked> AllArrived(int step, int count, int from = 0) {
  return Steps(step, count, from, 0);
}

std::vector<Acked> Then(std::vector<Acked> a, const std::vector<Acked>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AdaptiveWaitTest,
    ::testing::Values(
        // Doubles every second slow acknowledgement after the first two, up to 640 ms; at 640
        // the counter climbs and the fourth slow acknowledgement halves it.
        AdaptCase{"FallingBehindGrowsToTheLimit",
                  Behind(1, 15),
                  {20, 20, 40, 40, 80, 80, 160, 160, 320, 320, 640, 640, 640, 640, 320}},
        // Three blocks is still slow; four counts as progress.
        AdaptCase{
            "ThreeIsSlowFourIsProgress", Then(Behind(3, 3), Behind(4, 2, 9)), {20, 20, 40, 40, 40}},
        AdaptCase{"SteadyProgressAtTheFloorChangesNothing", Behind(8, 6), {20, 20, 20, 20, 20, 20}},
        // From 80 ms (counter 1): three steps up to 4, then halving to 40 and to the floor.
        AdaptCase{"SteadyProgressHalvesAfterGrowth",
                  Then(Behind(1, 5), Behind(8, 6, 5)),
                  {20, 20, 40, 40, 80, 80, 80, 80, 40, 40, 20}},
        // A modem that acknowledges each block alone but has every block that reached it is
        // keeping up: T returns to the floor as after steady progress.
        AdaptCase{"AllThatArrivedAcknowledgedHalvesBackToTheFloor",
                  Then(Behind(1, 5), AllArrived(1, 6, 5)),
                  {20, 20, 40, 40, 80, 80, 80, 80, 40, 40, 20}},
        // ... and at the floor it costs the counter nothing: only the three acknowledgements of
        // a modem that falls behind bring the first doubling.
        AdaptCase{"AllThatArrivedAcknowledgedAtTheFloorKeepsTheCounter",
                  Then(AllArrived(1, 4), Behind(1, 3, 4)),
                  {20, 20, 20, 20, 20, 20, 40}},
        // A base that went back by more than eight is ignored once T is at its limit.
        AdaptCase{"BackwardsAtTheLimitIsIgnored",
                  Then(Behind(1, 11), {{0, 20, 28}, {0, 20, 28}, {0, 20, 28}, {0, 20, 28}}),
                  {20, 20, 40, 40, 80, 80, 160, 160, 320, 320, 640, 640, 640, 640, 640}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AdaptiveWaitResetTest, ResetRestoresTheFloorAndCounter) {
  AdaptiveWait wait;
  wait.Reset(20);
  for (const Acked& a : Behind(1, 9)) wait.OnAcknowledged(a.newBase, a.oldBase, a.arrived);
  ASSERT_EQ(wait.Ms(), 320u);
  wait.Reset(20);
  EXPECT_EQ(wait.Ms(), 20u);
  EXPECT_EQ(wait.Counter(), 2);
}

// ---------------------------------------------------------------- which blocks had arrived

struct ArrivalAck {
  std::uint32_t base;
  std::uint8_t map;
  std::uint64_t atMs;
  int arrived;  // expected
};

struct ArrivalCase {
  const char* name;
  std::optional<std::uint64_t> identifyRoundTripMs;
  std::vector<std::uint64_t> firstSentMs;  // of blocks 0, 1, …
  std::vector<ArrivalAck> acks;
  std::optional<std::uint64_t> roundTripMs;  // expected at the end
};

class BlockArrivalTest : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(BlockArrivalTest, CountsTheBlocksSentARoundTripBeforeTheAcknowledgement) {
  const ArrivalCase& c = GetParam();
  BlockArrival arrival;
  if (c.identifyRoundTripMs) arrival.OnRoundTrip(*c.identifyRoundTripMs);
  for (std::size_t b = 0; b < c.firstSentMs.size(); ++b) {
    arrival.OnFirstSent(static_cast<std::uint32_t>(b), c.firstSentMs[b]);
  }
  for (const ArrivalAck& a : c.acks) {
    SCOPED_TRACE(a.atMs);
    EXPECT_EQ(arrival.OnAcknowledgement(a.base, a.map, a.atMs), a.arrived);
  }
  EXPECT_EQ(arrival.RoundTripMs(), c.roundTripMs);
}

// Blocks 0 … 7 twenty milliseconds apart.
const std::vector<std::uint64_t> kWindow = {0, 20, 40, 60, 80, 100, 120, 140};

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockArrivalTest,
    ::testing::Values(
        // The window's last block measured 350 ms; the blocks sent up to 20 ms before it count.
        ArrivalCase{"WholeWindowMeasuresTheRoundTrip", 350, kWindow, {{8, 0x00, 490, 7}}, 350},
        // A hole below received blocks: every block but the last had arrived, the hole too.
        ArrivalCase{"HoleBelowReceivedBlocks", 350, kWindow, {{3, 0x1E, 490, 7}}, 350},
        // Acknowledged 30 ms after block 0 while 1 and 2 were on their way.
        ArrivalCase{"BlocksOnTheirWayHadNotArrived", 350, {0, 40, 80}, {{1, 0x00, 380, 1}}, 350},
        // Without an identification, the first acknowledgement measures its own round trip.
        ArrivalCase{"FirstAcknowledgementMeasures",
                    std::nullopt,
                    kWindow,
                    {{8, 0x00, 500, 7}, {8, 0x00, 700, 8}},
                    360},
        // A late acknowledgement measures more; the shortest round trip stays.
        ArrivalCase{"ShortestRoundTripCounts", 350, {0, 20}, {{1, 0x00, 2000, 2}}, 350},
        // Nothing reported received, nothing measured, nothing known.
        ArrivalCase{"NothingKnown", std::nullopt, {0, 20}, {{0, 0x00, 1000, 0}}, std::nullopt},
        // Reported blocks never sent measure nothing.
        ArrivalCase{"UnsentBlocksMeasureNothing", 100, {0}, {{0, 0x80, 150, 1}}, 100}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BlockArrivalResetTest, BlocksStartAgainPerImageTheRoundTripPerUpdate) {
  BlockArrival arrival;
  arrival.OnRoundTrip(100);
  for (std::uint32_t b = 0; b < 8; ++b) arrival.OnFirstSent(b, b * 20);
  arrival.ResetBlocks();
  for (std::uint32_t b = 0; b < 2; ++b) arrival.OnFirstSent(b, 1000 + b * 20);
  arrival.OnFirstSent(5, 1040);  // out of order: not a first sending in order, ignored
  EXPECT_EQ(arrival.OnAcknowledgement(1, 0x00, 2000), 2);
  EXPECT_EQ(arrival.RoundTripMs(), 100u);
  arrival.ResetRoundTrip();
  EXPECT_EQ(arrival.RoundTripMs(), std::nullopt);
}

}  // namespace
}  // namespace tovrel
