#include <gtest/gtest.h>

#include "sim/SerialLinePace.h"

namespace tovrel::sim {
namespace {

TEST(SerialLinePaceTest, EachByteIsHandedOverAtTheEndOfItsSlot) {
  SerialLinePace line;
  const std::uint64_t byte = SerialLinePace::ByteNs(115200);
  EXPECT_EQ(byte, 86'805u);
  // Three bytes put on an idle line together: one slot after another.
  EXPECT_EQ(line.Put(1'000'000, 115200), 1'000'000 + byte);
  // 86,805.56 ns a byte: the fractions of two make one more nanosecond.
  EXPECT_EQ(line.Put(1'000'000, 115200), 1'000'000 + 2 * byte + 1);
  EXPECT_EQ(line.Put(1'000'010, 115200), 1'000'000 + 3 * byte + 1);
  // A byte that comes after the line fell idle starts its own slot.
  EXPECT_EQ(line.Put(5'000'000, 115200), 5'000'000 + byte);
  EXPECT_EQ(line.FreeNs(), 5'000'000 + byte);
  line.Clear(6'000'000);
  EXPECT_EQ(line.Put(6'000'000, 19200), 6'000'000 + SerialLinePace::ByteNs(19200));
}

TEST(SerialLinePaceTest, ALongRunTakesItsExactLineTime) {
  // 115200 bytes at 115200 bit/s are ten seconds on the line, to the nanosecond, although
  // one byte time is not a whole number of nanoseconds.
  SerialLinePace line;
  std::uint64_t end = 0;
  for (int i = 0; i < 115200; ++i) end = line.Put(0, 115200);
  EXPECT_EQ(end, 10'000'000'000u);
}

}  // namespace
}  // namespace tovrel::sim
