// Every fixed expression that the proxy hands to getMatches, each on the kind of
// text it meets in use, so a change to the matcher that breaks one shows here.
#include <gtest/gtest.h>

#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

using Matches = std::vector<std::vector<std::string>>;

// One row of expected stands for one match and holds the captured groups without the whole match.
// A pattern with no groups therefore gives an empty row per match: {{}} means it matched once, and
// {} means it did not match. A group that matched nothing appears as an empty string, as in the
// third field of TabbedFields.
struct PatternCase {
  std::string name;
  std::string pattern;
  std::string subject;
  Matches expected;
};

// Each case runs as a test of its own, so one broken expression is reported by name and does not
// hide the others. The name becomes part of the test name and must be unique, made of letters and
// digits.
class FixedPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(FixedPattern, CompilesAndMatches) {
  std::vector<std::string> printed;
  // Has to be in place before getMatches runs, because the printed lines are the sign that a
  // pattern did not compile.
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { printed.push_back(line); });
  // Compares all matches in order, so an additional match, a missing one or a shifted group fails
  // the case.
  EXPECT_EQ(getMatches(GetParam().pattern, GetParam().subject), GetParam().expected);
  // Without this check, a pattern that no longer compiles could pass for one of the cases that
  // expect no match. The call to front() is evaluated just when the expectation fails, and then
  // printed has at least one line.
  EXPECT_TRUE(printed.empty()) << printed.front();  // a pattern that does not compile prints
}

// The five groups cover the whole page: the text before the div, the div, the main part, the
// closing tags and the tail. "." has to match a newline too, as the first group of PageMarker ends
// with one. The first and third groups are greedy, so with two divs the split is at the last one,
// and with two closing pairs at the last pair. Both need at least one character, while the tail
// may be empty.
const std::string marker =
    "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
// The same text as the second group of marker. It has no characters that are special in an
// expression, so it can be used as page text; a change in one has to be made in the other.
const std::string contentDiv = "<div style='overflow: auto'><center><table";
// Allows one word of letters, or none, before " Results:", and captures the first bold text in the
// box up to the next tag. The ResultsBox case builds its subject from the part before "[a-zA-Z]*",
// which works as long as that part stays plain text without special characters.
const std::string resultsBox =
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* "
    "Results:</b></td></tr><tr><td "
    "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";
// The heading must be non-empty and free of tags, because the group stops at the first "<" and the
// closing </b> has to follow directly.
const std::string blueBox =
    "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";
// The first group is greedy, so the number is taken after the last hyphen: "Mr-X-12" splits into
// "Mr-X" and "12". The closing "$" makes the choice of ending work: for a name in .bz2 the shorter
// ending matches first but is not at the end of the text, so the matcher goes on to the longer
// one.
const std::string logName = "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";

// Several cases record how far a match runs. "[^.]+" stops at a dot and not at "&", so
// "Mr-X-12&x=1.5" gives "Mr-X-12&x=1". The greedy ".*" joins two entries on one line into a single
// match, for semirares as for choices. "([0-9]+):1" asks nothing of what follows the 1, so 44:12
// yields 44 just as 43:1 yields 43. PulverizeEntries needs something between the brackets and
// passes over "9:[]". TabbedFields needs a TAB after each field, which is why its subject ends
// with one.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FixedPattern,
    testing::Values(
        // The session key from the Cookie header.
        PatternCase{
            "SessionCookie", "PHPSESSID=([0-9a-z]+)", "a=1; PHPSESSID=abc123; b=2", {{"abc123"}}},
        // The player link in a /whois reply.
        PatternCase{"PlayerLink",
                    "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
                    "<font color=green><a target=mainpane "
                    "href=\"showplayer.php?who=1234567\"><b>Someone</b>"
                    "</a> (#1234567)</font>",
                    {{"1234567"}}},
        PatternCase{"PlayerLinkQuestionMarkIsLiteral",
                    "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
                    "<a target=mainpane href=\"showplayer.phpwho=1\">",
                    {}},
        // The log name in the /custom-logs query.
        PatternCase{"LogQuery", "which=([^.]+)", "?which=Mr-X-12", {{"Mr-X-12"}}},
        PatternCase{"LogQueryRunsOverAmpersand",
                    "which=([^.]+)",
                    "?which=Mr-X-12&x=1.5",
                    {{"Mr-X-12&x=1"}}},
        PatternCase{"LogQueryTwice", "which=([^.]+)", "?which=a.which=b", {{"a"}, {"b"}}},
        // The upstream User-Agent workaround.
        PatternCase{"Safari",
                    "Safari",
                    "pelliway/3.0alpha-3 (Linux) Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 "
                    "Version/17.0 Safari/605.1.15",
                    {{}}},
        PatternCase{"Chrome",
                    "Chrome",
                    "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
                    {{}}},
        // The latest-version tag.
        PatternCase{"VersionTag", "^v[0-9A-Za-z.-]+$", "v3.0alpha-4", {{}}},
        PatternCase{"VersionTagWithBlank", "^v[0-9A-Za-z.-]+$", "v3.0 alpha", {}},
        PatternCase{"VersionTagUpperV", "^v[0-9A-Za-z.-]+$", "V3.0", {}},
        // Where the red message block goes into a game page.
        PatternCase{
            "PageMarker",
            marker,
            "<html><body>top\n" + contentDiv + ">main</table></center></div></body></html>\n",
            {{"<html><body>top\n", contentDiv, ">main</table></center></div>", "</body></html>",
              "\n"}}},
        PatternCase{
            "PageMarkerTakesLastDiv",
            marker,
            "<html>a" + contentDiv + ">one" + contentDiv + ">two</body></html></body></html>x",
            {{"<html>a" + contentDiv + ">one", contentDiv, ">two</body></html>", "</body></html>",
              "x"}}},
        PatternCase{"PageMarkerMissing", marker, "{ No page loaded. }", {}},
        // Fields of a tabbed data file line (with one TAB appended).
        PatternCase{"TabbedFields",
                    "([^\t]*)\t",
                    "1\tseal-clubbing club\t\tclub\r\t",
                    {{"1"}, {"seal-clubbing club"}, {""}, {"club\r"}}},
        // Semirare entries of the companion tool's source.
        PatternCase{"Semirare",
                    "{ *\"(.*)\", *SEMIRARE *}",
                    "\t\t{ \"All The Rave\", SEMIRARE },",
                    {{"All The Rave"}}},
        PatternCase{"SemirareTwoEntriesSpan",
                    "{ *\"(.*)\", *SEMIRARE *}",
                    "{ \"A\", SEMIRARE }, { \"B\", SEMIRARE }",
                    {{"A\", SEMIRARE }, { \"B"}}},
        PatternCase{
            "SemirareOtherKind", "{ *\"(.*)\", *SEMIRARE *}", "{ \"Some Place\", ITEM },", {}},
        // The choice-spoiler window and its entries.
        PatternCase{"ChoiceWindowStart", "var advOptions", "  var advOptions = {", {{}}},
        PatternCase{"ChoiceWindowEnd", "};", "  };", {{}}},
        PatternCase{"ChoiceEntry",
                    "([0-9]+):(\\[.*\\]),",
                    "12:[\"The Choice\",\"Gain meat\",\"Gain stats\"],",
                    {{"12", "[\"The Choice\",\"Gain meat\",\"Gain stats\"]"}}},
        PatternCase{"ChoiceEntryTwoOnALine",
                    "([0-9]+):(\\[.*\\]),",
                    "\t13:[\"a\"], 14:[\"b\"], // x",
                    {{"13", "[\"a\"], 14:[\"b\"]"}}},
        // The pulverize groups.
        PatternCase{"PulverizeNamesLine",
                    "var groupNames",
                    "var groupNames = [\"Group A\",\"Worthless\"];",
                    {{}}},
        PatternCase{"PulverizeNames",
                    "\"([^\"]+)\"",
                    "var groupNames = [\"Group A\",\"Worthless\"];",
                    {{"Group A"}, {"Worthless"}}},
        PatternCase{"PulverizeListStart", "var groupList", "var groupList = $H({", {{}}},
        PatternCase{"PulverizeWindowEnd", "}\\);", "});", {{}}},
        PatternCase{"PulverizeWindowEndNeedsParen", "}\\);", "};", {}},
        PatternCase{"PulverizeEntries",
                    "([0-9]+:\\[[0-9,]+\\])",
                    "1451:[0,3],1452:[0], 9:[]",
                    {{"1451:[0,3]"}, {"1452:[0]"}}},
        PatternCase{"PulverizeEntry", "([0-9]+):\\[([0-9]+)", "1451:[0,3]", {{"1451", "0"}}},
        PatternCase{"PulverizeWorthlessStart", "var worthless", "var worthless = $H({", {{}}},
        PatternCase{
            "PulverizeWorthless", "([0-9]+):1", "43:1,44:12,45:1,46:0", {{"43"}, {"44"}, {"45"}}},
        // The monster list records.
        PatternCase{"MonsterName",
                    "<actual_name>([^<]*)</actual_name>",
                    "<monsterdata><actual_name>Monster &amp; A</actual_name><name>a monster</name>",
                    {{"Monster &amp; A"}}},
        PatternCase{"MonsterCommand",
                    "<command>([^<]*)</command>",
                    "<command>monster a</command>",
                    {{"monster a"}}},
        PatternCase{"MonsterCategory",
                    "<category>([^<]*)</category>",
                    "<category>Group B</category>",
                    {{"Group B"}}},
        PatternCase{"MonsterDescription",
                    "<name>([^<]*)</name>",
                    "<actual_name>Monster A</actual_name>\n<name>a monster</name>",
                    {{"a monster"}}},
        // Titles of logged pages in an ascension report.
        PatternCase{"FightingMonster",
                    ">You're fighting <span id='monname'>([^<]*)</span><",
                    "<td>You're fighting <span id='monname'>a fluffy bunny</span></td>",
                    {{"a fluffy bunny"}}},
        PatternCase{"FightingMonsterNeedsTagBefore",
                    ">You're fighting <span id='monname'>([^<]*)</span><",
                    "<p>So You're fighting <span id='monname'>a fluffy bunny</span><br>",
                    {}},
        PatternCase{"FightingMonsterInPage",
                    ">You're fighting <span id='monname'>([^<]*)</span><",
                    "<td><b>You're fighting <span id='monname'>a fluffy\nbunny</span><br>",
                    {{"a fluffy\nbunny"}}},
        PatternCase{"ResultsBox",
                    resultsBox,
                    "<table><tr>" + resultsBox.substr(0, resultsBox.find("[a-zA-Z]*")) +
                        "Adventure Results:</b></td>"
                        "</tr><tr><td style=\"padding: 5px; border: 1px solid "
                        "blue;\"><center><table><tr><td><center>"
                        "<b>A Tiny Room</b></center>",
                    {{"A Tiny Room"}}},
        PatternCase{"BlueBoxHeading",
                    blueBox,
                    "<table><tr><td style=\"color: white;\" align=center "
                    "bgcolor=blue><b>Combat!</b></td></tr>",
                    {{"Combat!"}}},
        // Names in the log directory.
        PatternCase{"LogFileName",
                    logName,
                    "Mr-X-12.ascension-log.sqlite3",
                    {{"Mr-X", "12", ".ascension-log.sqlite3"}}},
        PatternCase{"LogFileNameCompressed",
                    logName,
                    "Someone-3.ascension-log.sqlite3.bz2",
                    {{"Someone", "3", ".ascension-log.sqlite3.bz2"}}},
        PatternCase{"LogFileNameOtherEnding", logName, "Someone-3.ascension-log.txt", {}}),
    [](const testing::TestParamInfo<PatternCase>& test) { return test.param.name; });

}  // namespace
}  // namespace zem
