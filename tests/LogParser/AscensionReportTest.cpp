/*
 * Checks the list of HTML texts that parse_log_file builds from a page log. A test describes its
 * page loads as Load values; these become rows of two statuses, addresses and a page, are written
 * to a SQLite file and read back through the parser. The frame around the report is then cut off
 * and the remaining day texts are compared with strings put together by the small HTML helpers.
 * Lines the parser prints collect in the fixture's shared list, which shows how far a run came
 * before it failed.
 */
#include "LogParser.h"
#include "LogParser/LogWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using testing_support::Row;
using testing_support::Status;

// One page load as the report sees it.
struct Load {
  // Equal turn counts mean a load that used no turn. Otherwise the line carries the count after
  // the load, so 0 to 1 is shown as (1).
  int day;
  std::string container, zone;
  int turnsBefore, turnsAfter;
  std::string path = "/fight.php";
  std::string page = "<html></html>";
  int musBefore = 10, musAfter = 10;
};

// Zone and container are set in the status after the load alone; the one before keeps their
// defaults.
Row row(const Load& l) {
  Status before{.turns = l.turnsBefore, .day = l.day, .mus = l.musBefore};
  Status after{.turns = l.turnsAfter,
               .day = l.day,
               .zone = l.zone,
               .container = l.container,
               .mus = l.musAfter};
  return Row{before.text(), after.text(), l.path, "http://game.invalid" + l.path, l.page};
}

// The part of a fight page that names the opponent. A turn whose page lacks it is shown with
// question marks and its path instead.
std::string monster(const std::string& name) {
  return ">You're fighting <span id='monname'>" + name + "</span><";
}

// A single turn such as (1) has the additional class pageload; a range such as [1-2] does not.
std::string span(const std::string& content, bool line = false) {
  return std::string("<span class=\"turnrange inside") + (line ? " pageload" : "") + "\">" +
         content + "</span>";
}

// The id's number is reused for the inner block: z1 with letter z gives zd1, both as the toggle's
// argument and as the id of the details, and these two must agree for the link to open the block.
std::string folding(const std::string& id, const std::string& letter, const std::string& title,
                    const std::string& stats, const std::string& children) {
  return "<div id=\"" + id + "\" class=\"" + letter + "\">\n" + title + " " + stats +
         " <a href=\"#\" onclick=\"return toggle(this, " + letter + "d" + id.substr(1) +
         ");\" class=\"expander\">[+]</a><br>\n  <div id=\"" + letter + "d" + id.substr(1) +
         "\" class=\"details\">\n" + children + "  </div>\n</div>\n";
}

const char* const noChange = "(+0 mus, +0 mys, +0 mox)";

class AscensionReport : public testing_support::LogWorld {
 protected:
  std::vector<std::string> report(const std::vector<Load>& loads) {
    std::vector<Row> rows;
    for (const Load& l : loads) rows.push_back(row(l));
    testing_support::writeLog("log.sqlite3", rows);
    return parse_log_file("log.sqlite3");
  }
  // The day texts only, between the page head and the two closing texts.
  std::vector<std::string> days(const std::vector<std::string>& texts) {
    // The frame has 27 texts: 25 for the head, at positions 0 to 24 with the body tag last, and 2
    // for the closing. What lies between them is one text per day.
    EXPECT_GE(texts.size(), 27u);
    EXPECT_EQ(texts[0], "<html>");
    EXPECT_EQ(texts[24], "<body>");
    EXPECT_EQ(texts[texts.size() - 2], "</body>");
    EXPECT_EQ(texts.back(), "</html>");
    return std::vector<std::string>(texts.begin() + 25, texts.end() - 2);
  }
};

TEST_F(AscensionReport, EmptyLogGivesHeadAndClosingOnly) {
  auto texts = report({});
  EXPECT_EQ(texts.size(), 27u);
  EXPECT_TRUE(days(texts).empty());
  EXPECT_EQ(printed, std::vector<std::string>{"log.sqlite3 length rsgood: 0"});
  for (const auto& t : texts) EXPECT_EQ(t.find('\n'), std::string::npos) << t;
}

// The row with freedralph set is dropped before the count is printed, hence the 0 although the log
// holds one row.
TEST_F(AscensionReport, SkippedLoadsAreNeitherCountedNorShown) {
  Status freed;
  freed.extra = {{"freedralph", 1}};
  testing_support::writeLog("log.sqlite3", {{freed.text(), Status{}.text()}});
  EXPECT_TRUE(days(parse_log_file("log.sqlite3")).empty());
  EXPECT_EQ(printed, std::vector<std::string>{"log.sqlite3 length rsgood: 0"});
}

// A level with a single child is replaced by that child. One day with one container and one zone
// therefore shows as the bare zone, without a day or container block around it.
TEST_F(AscensionReport, OneZoneWithTwoTurnLinesIsTheWholeDay) {
  auto d = days(report({{1, "Woods", "Forest", 0, 1, "/fight.php", monster("bat")},
                        {1, "Woods", "Forest", 1, 2, "/fight.php", monster("rat")}}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], folding("z1", "z", span("[1-2]") + " Forest", noChange,
                          span("(1)", true) + " bat<br>\n" + span("(2)", true) + " rat<br>\n"));
}

// With nothing to unfold, the zone gets [#] for its range and has neither a toggle link nor a
// details block.
TEST_F(AscensionReport, ZoneWithoutTurnsIsThePlainForm) {
  auto d = days(report({{1, "Town", "Market", 3, 3, "/town_market.php"}}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], "<div id=\"z1\" class=\"z\">\n" + span("[#]") + " Market " + noChange +
                      "<br>\n</div>\n");
}

// The second load raises mus from 10 to 12, and this +2 shows up in the zone and again in the day,
// while Town starts at 12 and stays at +0. Square has one turn line and shrinks to it inside Town,
// and day 2 shrinks the same way down to its single line.
TEST_F(AscensionReport, SectionsNestAndNumberInDocumentOrder) {
  auto d = days(report({
      {1, "Woods", "Forest", 0, 1, "/fight.php", monster("bat")},
      {1, "Woods", "Forest", 1, 2, "/fight.php", monster("rat"), 10, 12},
      {1, "Town", "Market", 2, 2, "/town_market.php", "", 12, 12},
      {1, "Town", "Square", 2, 3, "/town_square.php", "", 12, 12},
      {2, "Woods", "Forest", 3, 4, "/fight.php", monster("owl")},
  }));
  ASSERT_EQ(d.size(), 2u);
  // Container 1 has one zone and shows as that zone; its number is used up all
  // the same, so the next container is c2.
  const std::string forest =
      folding("z1", "z", span("[1-2]") + " Forest", "(+2 mus, +0 mys, +0 mox)",
              span("(1)", true) + " bat<br>\n" + span("(2)", true) + " rat<br>\n");
  const std::string market =
      "<div id=\"z2\" class=\"z\">\n" + span("[#]") + " Market " + noChange + "<br>\n</div>\n";
  const std::string square = span("(3)", true) +
                             " ??? ? <- /town_square.php ???"
                             "<br>\n";
  const std::string town = folding("c2", "c", span("[3]") + " Town", noChange, market + square);
  EXPECT_EQ(d[0], folding("d1", "d", span("[1-3]") + " Day 1", "(+2 mus, +0 mys, +0 mox)",
                          forest + town));
  EXPECT_EQ(d[1], span("(4)", true) + " owl<br>\n");
}

// Only neighbouring loads are grouped. Days 1, 2, 1 give three texts, and Woods, Town, Woods
// inside the first one stay three containers although two share a name.
TEST_F(AscensionReport, RunsAreNeverMergedByKey) {
  auto d = days(report({
      {1, "Woods", "Forest", 0, 1},
      {1, "Town", "Market", 1, 2},
      {1, "Woods", "Forest", 2, 3},
      {2, "Woods", "Forest", 3, 4},
      {1, "Woods", "Forest", 4, 5},
  }));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_NE(d[0].find(" Day 1 "), std::string::npos);  // three containers, so titled
  // The title must not occur a second time in the first text.
  EXPECT_EQ(d[0].find(" Day 1 ", d[0].find(" Day 1 ") + 1), std::string::npos);
  EXPECT_EQ(d[2], span("(5)", true) +
                      " ??? /fight.php ???"
                      "<br>\n");
}

TEST_F(AscensionReport, NamesFromTheLogAreEscapedAndEmptyNamesAreKeys) {
  auto d = days(report({{1, "Woods", "<b>Bad</b>", 0, 0}, {1, "Woods", "", 0, 0}}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].find(span("[#]") + " &lt;b&gt;Bad&lt;/b&gt; "), std::string::npos) << d[0];
  // The empty zone name still forms a zone of its own beside the other one; the two blanks are
  // those on either side of the missing name.
  EXPECT_NE(d[0].find(span("[#]") + "  " + noChange), std::string::npos) << d[0];
  EXPECT_EQ(d[0].find("<b>"), std::string::npos);
}

// The duplicates carry other values on purpose: turns 4 then 9 before the load, 5 then 7 after it.
// The first ones give the line (5); taking the last ones could not.
TEST_F(AscensionReport, OfAMemberThatStandsTwiceInAStatusTheFirstCounts) {
  auto twice = [](std::string text, const std::string& first, const std::string& second) {
    // The first text must occur in the status, otherwise replace throws std::out_of_range and the
    // test stops.
    text.replace(text.find(first), first.size(), first + "," + second);
    return text;
  };
  Status before{.turns = 4};
  Status after{.turns = 5, .zone = "Forest"};
  Row r{twice(before.text(), "\"turnsthisrun\":4", "\"turnsthisrun\":9"),
        twice(twice(after.text(), "\"turnsthisrun\":5", "\"turnsthisrun\":7"),
              "\"lastadv\":{\"name\":\"Forest\",\"container\":\"Woods\"}",
              "\"lastadv\":{\"name\":\"Other\",\"container\":\"Elsewhere\"}"),
        "/fight.php", "http://game.invalid/fight.php", monster("bat")};
  ASSERT_NE(r.statusafter->find("Other"), std::string::npos);
  testing_support::writeLog("log.sqlite3", {r});
  auto d = days(parse_log_file("log.sqlite3"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], span("(5)", true) + " bat<br>\n");
}

TEST_F(AscensionReport, FailuresGiveNoReport) {
  {
    // The inner scope closes the database before the parser opens the same file.
    zem::Database other("other.sqlite3");
    zem::dbQuery(other, "CREATE TABLE other(x);");
  }
  EXPECT_THROW(parse_log_file("other.sqlite3"), zem::SqliteError);
  EXPECT_THROW(parse_log_file("missing.sqlite3"), zem::SqliteError);
  // Neither a file without the expected table nor an absent one gets as far as the printed count.
  EXPECT_TRUE(printed.empty());

  // A page text that a turn line needs is missing: the count was printed already.
  Row broken = row({1, "Woods", "Forest", 0, 1});
  broken.pagetext = std::nullopt;
  testing_support::writeLog("broken.sqlite3", {broken});
  EXPECT_THROW(parse_log_file("broken.sqlite3"), zem::IoError);
  EXPECT_EQ(printed, std::vector<std::string>{"broken.sqlite3 length rsgood: 1"});
}

}  // namespace
}  // namespace pelliway
