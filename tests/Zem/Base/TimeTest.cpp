#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Zem/Base/Time.h"

namespace zem {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The differences that the idle limit, the data-file ages and the timing logs take.
TEST(TimeArithmetic, DifferencesAreExactWhateverTheInstants) {
  EXPECT_TRUE(picosBetween(UtcTime{10, 900'000'000'000}, UtcTime{11, 100'000'000'000}) ==
              200'000'000'000);
  EXPECT_TRUE(picosBetween(UtcTime{11, 100'000'000'000}, UtcTime{10, 900'000'000'000}) ==
              -200'000'000'000);
  // Instants as far apart as they may be: no overflow, no wrap to the other sign.
  const Picos wide = picosBetween(UtcTime{kMin, 0}, UtcTime{kMax, 999'999'999'999});
  EXPECT_TRUE(wide > 0);
  EXPECT_TRUE(wide / kPicosPerSecond == static_cast<Picos>(kMax) - kMin);
  EXPECT_TRUE(picosBetween(UtcTime{kMax, 0}, UtcTime{kMin, 0}) < 0);

  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{0, 0}, UtcTime{86400, 500'000'000}), 86400000.5);
  EXPECT_DOUBLE_EQ(millisBetween(UtcTime{1, 0}, UtcTime{0, 999'500'000'000}), -0.5);
}

TEST(TimeArithmetic, DurationsShowTheirSecondsAndFraction) {
  struct Case {
    Duration duration;
    std::string shown;
  } cases[] = {
      {Duration{0}, "0s"},
      {Duration{1}, "0.000000000001s"},
      {Duration{-1}, "-0.000000000001s"},
      {Duration{90061 * kPicosPerSecond + 250'000'000'000}, "90061.25s"},
      {Duration{-60 * kPicosPerSecond}, "-60s"},
      {durationBetween(UtcTime{kMin, 0}, UtcTime{kMax, 0}), "18446744073709551615s"},
      {durationBetween(UtcTime{kMax, 0}, UtcTime{kMin, 0}), "-18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.duration), c.shown);
}

}  // namespace
}  // namespace zem
