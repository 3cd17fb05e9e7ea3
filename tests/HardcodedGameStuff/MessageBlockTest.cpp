/*
 * Checks where a message block lands in a page and which bytes it consists of. Each page case is
 * cut at the point where the block should go, so the expected page is built by joining the parts
 * around it, and both the red error form and the form with a free colour are compared. A page
 * without a usable place gets a simpler block in front, so the message is shown in either case.
 */
#include <gtest/gtest.h>

#include <string>

#include "HardcodedGameStuff.h"

namespace pelliway {
namespace {

// Matched as plain text and left open after "<table", so whatever follows the tag name does not
// matter.
const std::string marker = "<div style='overflow: auto'><center><table";
const std::string pageEnd = "</body></html>";

std::string splicedBlock(const std::string& colour, const std::string& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center><br>";
}

// The fallback has no table or line break around it, which lets a test tell the two placements
// apart.
std::string frontBlock(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

// The page is `before` + `after`; a spliced page gets the block between the two,
// any other page gets the block in front of it.
struct PageCase {
  // Becomes the test's name through the lambda below, so it must be unique and made of letters,
  // digits and underscores.
  const char* label;
  std::string before;
  // In a spliced case this starts with the marker that should receive the block.
  std::string after;
  bool spliced;
};

class MessageBlockPages : public testing::TestWithParam<PageCase> {};

TEST_P(MessageBlockPages, PlacesTheBlock) {
  const PageCase& c = GetParam();
  const std::string page = c.before + c.after;
  // The line feed and the tags show that the message goes in as it is, in both placements.
  const std::string message = "process-page.lua error: bad\nstack <b>here</b>";
  const std::string expected = c.spliced ? c.before + splicedBlock("red", message) + c.after
                                         : frontBlock("red", message) + page;
  EXPECT_EQ(add_error_message_to_page(message, page), expected);
  EXPECT_EQ(add_message_to_page("green", message, page),
            c.spliced ? c.before + splicedBlock("green", message) + c.after
                      : frontBlock("green", message) + page);
}

// Closes the three elements that the marker opens.
const std::string table = "<tr><td>main</td></tr></table></center></div>";

// The block goes before the last marker that has the closing tags somewhere after it. With two
// complete markers the second is chosen; if the last has no end after it, the earlier one is. Text
// must stand before the marker and between it and the closing tags, so a marker at offset 0, or
// one directly followed by the end, sends the block to the front.
INSTANTIATE_TEST_SUITE_P(
    Pages, MessageBlockPages,
    testing::Values(
        PageCase{"game_layout", "<html><body>top bar", marker + table + pageEnd, true},
        PageCase{"text_after_the_closing_tags", "<html><body>x",
                 marker + table + pageEnd + "\n<!-- trailer -->\n", true},
        PageCase{"line_feeds_everywhere", "<html>\n<body>\n",
                 marker + "\n" + table + "\n" + pageEnd, true},
        PageCase{"second_marker_gets_the_block", "<html><body>a" + marker + table + "b",
                 marker + table + pageEnd, true},
        PageCase{"last_marker_without_an_end_after_it", "<html><body>a",
                 marker + table + pageEnd + marker + "tail", true},
        PageCase{"two_closing_tags", "<html><body>a", marker + table + pageEnd + "x" + pageEnd,
                 true},
        PageCase{"high_bytes_kept", "<html><body>Caf\xE9 \xFF\x80",
                 marker + "\xE9" + table + pageEnd + "\xC3\xA9", true},
        PageCase{"marker_at_the_very_start", marker + table + pageEnd, "", false},
        PageCase{"no_end_after_the_marker", "<html><body>a" + marker + table + "</body>", "",
                 false},
        PageCase{"end_right_after_the_marker", "<html><body>a" + marker + pageEnd, "", false},
        PageCase{"end_before_the_marker_only", "<html><body>a" + pageEnd + marker + table, "",
                 false},
        PageCase{"no_marker", "<html><body><table><tr><td>x</td></tr></table></body></html>", "",
                 false},
        PageCase{"placeholder_page", "{ Pelliway page processing. }", "", false},
        PageCase{"empty_page", "", "", false}),
    [](const testing::TestParamInfo<PageCase>& test) { return std::string(test.param.label); });

// With an empty page the result is the block alone, so any escaping or re-encoding of the message
// would show.
TEST(MessageBlock, MessageIsInsertedUnescapedWithItsBytes) {
  const std::string message = "automate.lua error: <a href=\"x\">&amp;</a> \xE9\n\ttrace";
  EXPECT_EQ(add_error_message_to_page(message, ""), frontBlock("red", message));
}

}  // namespace
}  // namespace pelliway
