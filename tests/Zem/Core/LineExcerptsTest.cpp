// The rule for long values in printed and logged lines: at most 4096 bytes of any
// one value, the count of what was left out included.
#include <gtest/gtest.h>

#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Notation.h"

namespace zem {
namespace {

struct ExcerptCase {
  const char* name;
  size_t size;
  std::string shownEnd;  // what the excerpt ends with; the rest is the value's start
};

TEST(LineExcerpts, AValueShowsAtMost4096BytesWithTheCountLeftOut) {
  const ExcerptCase cases[] = {
      {"empty", 0, ""},
      {"short", 10, ""},
      {"exactly_4096", 4096, ""},
      // 4074 bytes kept and a mark of 22 bytes: 4096 in all.
      {"one_over", 4097, "...[23 bytes left out]"},
      {"a_body_at_the_limit", 8 * 1024 * 1024, "...[8384539 bytes left out]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value(c.size, 'v');
    if (c.size > 0) value.back() = 'z';  // the last byte shows only when nothing is left out
    const std::string shown = excerptForLines(value);
    if (c.shownEnd.empty()) {
      EXPECT_EQ(shown, value);
      continue;
    }
    ASSERT_EQ(shown.size(), lineExcerptBytes);
    const size_t kept = shown.size() - c.shownEnd.size();
    EXPECT_EQ(shown.substr(kept), c.shownEnd);
    EXPECT_EQ(shown.substr(0, kept), std::string(kept, 'v'));
    EXPECT_EQ(c.shownEnd, "...[" + std::to_string(c.size - kept) + " bytes left out]");
  }
}

// A form is shown for several lines (the request's download line and its timing
// label, each from the same shortened form): a second pass changes nothing.
TEST(LineExcerpts, AnExcerptPassesUnchanged) {
  for (size_t size : {size_t(4097), size_t(10'000), size_t(9'999'999), size_t(100'000'000)}) {
    const std::string once = excerptForLines(std::string(size, 'x'));
    EXPECT_EQ(once.size(), lineExcerptBytes) << size;
    EXPECT_EQ(excerptForLines(once), once) << size;
  }
}

TEST(LineExcerpts, EachFieldOfAFormIsCutAndSecretsStayHidden) {
  const std::string big(5000, 'b');
  const OptFormFields form = FormFields{{"short", "1"},
                                        {"long", big},
                                        {"newpassword", big},
                                        {std::string(4100, 'n'), "named"},
                                        {"short", "2"}};
  const OptFormFields shown = formFieldsForLines(form);
  ASSERT_TRUE(shown);
  const FormFields expected{{"short", "1"},
                            {"long", excerptForLines(big)},
                            {"newpassword", "..."},
                            {excerptForLines(std::string(4100, 'n')), "named"},
                            {"short", "2"}};
  EXPECT_EQ(*shown, expected);
  EXPECT_EQ(formFieldsForLines(std::nullopt), std::nullopt);
  EXPECT_EQ(formFieldsForLines(FormFields{}), OptFormFields(FormFields{}));
  // Shown in a line, the long value takes no more than its 4096 bytes.
  EXPECT_LT(show(shown).size(), 3 * lineExcerptBytes);
}

}  // namespace
}  // namespace zem
