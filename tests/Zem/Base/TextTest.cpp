/*
 * Runs shortList over a table of names, a limit and the expected text. When the names fit, "and"
 * joins the last one; otherwise a count follows, as five names with three shown leave "2 more".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zem/Base/Text.h"

namespace zem {
namespace {

TEST(ShortList, NamesTheFirstAndCountsTheRest) {
  const struct {
    std::vector<std::string> names;
    size_t shown;
    std::string text;
  } cases[] = {
      {{}, 3, ""},
      {{"a"}, 3, "a"},
      {{"a", "b"}, 3, "a and b"},
      {{"a", "b", "c"}, 3, "a, b and c"},
      {{"a", "b", "c", "d", "e"}, 3, "a, b, c and 2 more"},
      {{"a"}, 1, "a"},
      {{"a", "b", "c"}, 1, "a and 2 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortList(c.names, c.shown), c.text) << c.text;
}

}  // namespace
}  // namespace zem
