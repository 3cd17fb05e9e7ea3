// The per-thread last value: kept for its key only, never kept when it failed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Zem/Base/LastValue.h"

namespace zem {
namespace {

TEST(LastValue, KeepsOneValueForItsKeyAndNeverAFailure) {
  LastValue<std::string, int> last;
  int made = 0;
  auto lengthOf = [&](const std::string& key) {
    return last.get(key, [&] {
      ++made;
      if (key == "bad") throw std::runtime_error("cannot");
      return static_cast<int>(key.size());
    });
  };
  EXPECT_EQ(lengthOf("abc"), 3);
  EXPECT_EQ(lengthOf("abc"), 3);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(lengthOf("ab"), 2);
  EXPECT_EQ(made, 2);
  // A key that fails is worked out, and fails, every time; the last value stays.
  EXPECT_THROW(lengthOf("bad"), std::runtime_error);
  EXPECT_THROW(lengthOf("bad"), std::runtime_error);
  EXPECT_EQ(made, 4);
  EXPECT_EQ(lengthOf("ab"), 2);
  EXPECT_EQ(made, 4);
  // Back to a key seen before the last: worked out again, as only one is kept.
  EXPECT_EQ(lengthOf("abc"), 3);
  EXPECT_EQ(made, 5);
}

}  // namespace
}  // namespace zem
