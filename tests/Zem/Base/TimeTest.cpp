/*
 * Checks differences between instants, held as whole seconds plus picoseconds within the second,
 * and the text that durations are shown as. Both are taken to the ends of the 64-bit range of
 * seconds, where the difference no longer fits in 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Zem/Base/Time.h"

namespace zem {
namespace {

constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max();
constexpr int64_t minSeconds = std::numeric_limits<int64_t>::min();

// The differences that the idle limit, the data-file ages and the timing logs take.
TEST(TimeArithmetic, DifferencesAreExactWhateverTheInstants) {
  // One second forward less 0.8 s of fraction leaves 0.2 s; a borrow across the second must keep
  // the sign right both ways.
  EXPECT_TRUE(picosBetween(UtcTime{10, 900'000'000'000}, UtcTime{11, 100'000'000'000}) ==
              200'000'000'000);
  EXPECT_TRUE(picosBetween(UtcTime{11, 100'000'000'000}, UtcTime{10, 900'000'000'000}) ==
              -200'000'000'000);
  // Instants as far apart as they may be: no overflow, no wrap to the other sign.
  const Picos wide = picosBetween(UtcTime{minSeconds, 0}, UtcTime{maxSeconds, 999'999'999'999});
  EXPECT_TRUE(wide > 0);
  // The cast comes before the subtraction, which would overflow in int64_t. The division drops the
  // fraction of the later instant.
  EXPECT_TRUE(wide / picosPerSecond == static_cast<Picos>(maxSeconds) - minSeconds);
  EXPECT_TRUE(picosBetween(UtcTime{maxSeconds, 0}, UtcTime{minSeconds, 0}) < 0);

  // A day is 86,400,000 ms, and 500,000,000 ps add half of one.
  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{0, 0}, UtcTime{86400, 500'000'000}), 86400000.5);
  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{1, 0}, UtcTime{0, 999'500'000'000}), -0.5);
}

// Trailing zeros of the fraction go, and the point with them when nothing is left. The sign must
// show even when the whole seconds are zero, as for -1 ps.
TEST(TimeArithmetic, DurationsShowTheirSecondsAndFraction) {
  struct Case {
    Duration duration;
    std::string shown;
  } cases[] = {
      {Duration{0}, "0s"},
      {Duration{1}, "0.000000000001s"},
      {Duration{-1}, "-0.000000000001s"},
      {Duration{90061 * picosPerSecond + 250'000'000'000}, "90061.25s"},
      {Duration{-60 * picosPerSecond}, "-60s"},
      {durationBetween(UtcTime{minSeconds, 0}, UtcTime{maxSeconds, 0}), "18446744073709551615s"},
      {durationBetween(UtcTime{maxSeconds, 0}, UtcTime{minSeconds, 0}), "-18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.duration), c.shown);
}

}  // namespace
}  // namespace zem
