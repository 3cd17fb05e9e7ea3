/*
 * Checks the text of report lines, from number ranges and titles up to finished lines. The
 * ReportLines tests need no database: they pass hand-made records and page texts straight to the
 * formatting functions. The Descriptions tests store page texts under chosen idx values, which
 * page_description and turn_line look up through each record's logidx. The order of records
 * matters: turn_line takes them oldest first, page_description newest first.
 */
#include "LogParser.h"
#include "LogParser/LogWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

// Fills in just the fields that lines are made from; the stats keep their defaults unless a test
// sets them.
LogPageload load(int64_t idx, const std::string& path, int64_t before, int64_t after) {
  LogPageload r;
  r.logidx = idx;
  r.uri = zem::mkuri(path);
  r.effuri = zem::mkuri("http://game.invalid" + path);
  r.turn_before = before;
  r.turn_after = after;
  return r;
}

std::string fightingPage(const std::string& name) {
  return "<p>>You're fighting <span id='monname'>" + name + "</span><b>";
}
// The page carries the blue Adventure Results heading too, so it also exercises the rule that this
// heading is no title.
std::string resultsPage(const std::string& bold) {
  return "<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr>"
         "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center>"
         "<b>" +
         bold + "</b>";
}
std::string blueBoxPage(const std::string& heading) {
  return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + heading +
         "</b></td></tr>";
}

// The end is exclusive: 12 to 15 prints 12-14, and 12 to 13 prints a lone 12. Equal bounds print a
// hash sign, and reversed ones are not rejected: 15 to 12 prints 15-11.
TEST(ReportLines, NumberRanges) {
  struct {
    int64_t first, end;
    const char* text;
  } cases[] = {{12, 12, "#"}, {12, 13, "12"}, {12, 15, "12-14"}, {1, 2, "1"}, {15, 12, "15-11"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_number_range(c.first, c.end), c.text) << c.first << " " << c.end;
  }
}

// The range runs from the first record's turn_before to the last one's turn_after. The pageload
// class depends on the format being exactly the bare parenthesized one; a trailing blank is enough
// to lose it.
TEST(ReportLines, SpansCarryThePageloadClassOnlyForTurnLines) {
  const std::vector<LogPageload> none = {load(1, "/a.php", 12, 12)};
  const std::vector<LogPageload> one = {load(1, "/a.php", 12, 12), load(2, "/a.php", 12, 13)};
  EXPECT_EQ(turnrange_span("[%s]", none), "<span class=\"turnrange inside\">[#]</span>");
  EXPECT_EQ(turnrange_span("(%s)", one), "<span class=\"turnrange inside pageload\">(12)</span>");
  EXPECT_EQ(turnrange_span("[%s]", one), "<span class=\"turnrange inside\">[12]</span>");
  EXPECT_EQ(turnrange_span("(%s) ", one), "<span class=\"turnrange inside\">(12) </span>");
}

TEST(ReportLines, StatChangeRunsFromTheFirstBeforeToTheLastAfter) {
  std::vector<LogPageload> run = {load(1, "/a.php", 1, 1), load(2, "/a.php", 1, 1),
                                  load(3, "/a.php", 1, 1)};
  run[0].stats_before = {10, 20, 30};
  run[1].stats_after = {100, 100, 100};  // the middle does not count
  run[2].stats_after = {13, 20, 28};
  // 13-10, 20-20 and 28-30 give +3, +0 and -2; zero keeps its plus sign.
  EXPECT_EQ(stats_change_text(run), "(+3 mus, +0 mys, -2 mox)");
  // A single record is both first and last. Its stats_after was not set and reads as zeros, hence
  // 0-10 for muscle.
  EXPECT_EQ(stats_change_text(std::span(run).first(1)), "(-10 mus, -20 mys, -30 mox)");
}

// A monster name wins over a results box, but two monster matches cancel each other and the
// results box is used. A blue box counts when it is alone and is not a Results heading. An empty
// title is still a title, distinct from none.
TEST(ReportLines, PageTitles) {
  struct {
    const char* label;
    std::string page;
    std::optional<std::string> title;
  } cases[] = {
      {"monster", fightingPage("a fluffy bunny"), "a fluffy bunny"},
      {"monster over results", fightingPage("bat") + resultsPage("You win"), "bat"},
      {"monster twice falls to results",
       fightingPage("bat") + fightingPage("bat") + resultsPage("Meat"), "Meat"},
      {"results box", resultsPage("A Stick"), "A Stick"},
      {"results box empty bold", resultsPage(""), ""},
      {"monster empty name", fightingPage(""), ""},
      {"name across lines", fightingPage("two\nlines"), "two\nlines"},
      {"blue box", blueBoxPage("The Hermitage"), "The Hermitage"},
      {"blue box Results", blueBoxPage("Results:"), std::nullopt},
      {"blue box Adventure Results", blueBoxPage("Adventure Results:"), std::nullopt},
      {"two blue boxes", blueBoxPage("One") + blueBoxPage("Two"), std::nullopt},
      {"nothing", "<html>plain</html>", std::nullopt},
      {"entities stay", blueBoxPage("Tom &amp; Jerry"), "Tom &amp; Jerry"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_title(c.page), c.title) << c.label;
}

TEST(ReportLines, EscapingCoversMarkupAndQuotes) {
  EXPECT_EQ(htmlEscape("<b>\"Tom\" & 'Jerry'</b>"),
            "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;");
}

// A log database whose rows hold only the page texts, at the given idx values.
class Descriptions : public testing_support::LogWorld {
 protected:
  // The base class has already switched to the private working directory when db opens its
  // relative path, and db exists before this body runs.
  Descriptions() { zem::dbQuery(db, pageloadsCreateSql); }
  // Sets idx explicitly so a test can tie a row to a record; an absent text is stored as NULL.
  void page(int64_t idx, const std::optional<std::string>& text) {
    zem::dbQuery(
        db,
        "INSERT INTO pageloads(idx, time, statusbefore, sessionid, requestedurl, pagetext) "
        "VALUES(?, 't', '{}', 'k', '/', ?);",
        {std::to_string(idx), text});
  }
  std::string describe(const std::vector<LogPageload>& newestFirst) {
    return page_description(db, newestFirst, std::nullopt);
  }
  zem::Database db{"pages.sqlite3"};
};

// Records are tried from the newest back until one gives a title. A non-adventure page counts if
// it spent the turn itself: the campsite (12 to 13) does, the inventory view (12 to 12) does not.
// With no title, the paths are shown between question marks.
TEST_F(Descriptions, NewestDecidingRecordGivesTheText) {
  struct Load {
    const char* path;
    int64_t before, after;
    std::optional<std::string> page;
  };
  struct {
    const char* label;
    std::vector<Load> newestFirst;
    const char* text;
  } cases[] = {
      {"monster", {{"/fight.php", 12, 13, fightingPage("bat")}}, "bat"},
      {"no adventure, no title", {{"/inventory.php", 12, 13, "x"}}, "??? ? <- /inventory.php ???"},
      {"no adventure but a title that spent the turn",
       {{"/campground.php", 12, 13, blueBoxPage("Your Campsite")}},
       "Your Campsite"},
      {"older page view's title is not used",
       {{"/fight.php", 12, 13, "x"}, {"/inventory.php", 12, 12, blueBoxPage("Your Inventory")}},
       "??? /fight.php <- /inventory.php ???"},
      {"all adventures without title",
       {{"/adventure.php", 12, 13, "x"}, {"/adventure.php", 12, 12, "y"}},
       "??? /adventure.php ???"},
      {"two adventure paths",
       {{"/fight.php", 12, 13, "x"}, {"/choice.php", 12, 12, "y"}},
       "??? /fight.php <- /choice.php ???"},
      {"older fight names the monster",
       {{"/fight.php", 12, 13, "x"}, {"/fight.php", 12, 12, fightingPage("rat")}},
       "rat"},
      {"Results heading is passed over",
       {{"/choice.php", 12, 13, blueBoxPage("Results:")},
        {"/choice.php", 12, 12, blueBoxPage("Fork")}},
       "Fork"},
      {"record older than the decider is never read",
       {{"/fight.php", 12, 13, fightingPage("bat")}, {"/fight.php", 12, 12, std::nullopt}},
       "bat"},
      {"paths are escaped", {{"/a&b.php", 12, 13, "x"}}, "??? ? <- /a&amp;b.php ???"},
  };
  for (const auto& c : cases) {
    // Numbering restarts at 100 for each case, so the previous rows must go first.
    zem::dbQuery(db, "DELETE FROM pageloads;");
    std::vector<LogPageload> records;
    int64_t idx = 100;
    for (const Load& l : c.newestFirst) {
      page(idx, l.page);
      // The decrement follows the page call, so row and record share an idx, and older records get
      // lower ones.
      records.push_back(load(idx--, l.path, l.before, l.after));
    }
    EXPECT_EQ(describe(records), c.text) << c.label;
  }
}

TEST_F(Descriptions, UnreadablePageTextsStopTheDescription) {
  page(1, std::nullopt);
  EXPECT_THROW(describe({load(1, "/fight.php", 1, 2)}), zem::IoError);  // NULL text
  // Row 2 was not inserted; a missing row fails the same way as a NULL text.
  EXPECT_THROW(describe({load(2, "/fight.php", 1, 2)}), zem::IoError);  // no such row
}

TEST_F(Descriptions, TurnLines) {
  page(1, std::nullopt);  // never read: no line needs it
  page(2, fightingPage("bat"));
  page(3, resultsPage(""));
  // Turn 5 to 5 spends nothing, so no line is made and the NULL page of row 1 is not reached.
  const std::vector<LogPageload> noTurn = {load(1, "/fight.php", 5, 5)};
  EXPECT_TRUE(turn_line(db, noTurn).empty());

  // Row 2, the newest, names the bat, so the description is settled before row 1's NULL text could
  // throw.
  const std::vector<LogPageload> fight = {load(1, "/fight.php", 12, 12),
                                          load(2, "/fight.php", 12, 13)};
  EXPECT_EQ(
      turn_line(db, fight),
      std::vector<std::string>{"<span class=\"turnrange inside pageload\">(12)</span> bat<br>\n"});

  // Turns 12 to 15 print as 12-14. The empty title is used as it stands, leaving a blank after the
  // span instead of question marks.
  const std::vector<LogPageload> emptyTitle = {load(3, "/adventure.php", 12, 15)};
  EXPECT_EQ(
      turn_line(db, emptyTitle),
      std::vector<std::string>{"<span class=\"turnrange inside pageload\">(12-14)</span> <br>\n"});
}

}  // namespace
}  // namespace pelliway
