// The parsers of the semirare, choice-spoiler, pulverize-group and monster sources.
#include <gtest/gtest.h>

#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

using Names = std::vector<std::string>;

// Every row pairs a source text with the exact names expected from it. The mark is case-sensitive
// and the blanks around the brace, name and mark are optional. Names come out in source order with
// repeats kept, and backslashes are not undone. A name runs from the first quote of a line to the
// last quote that still has the mark behind it, so two entries on one line yield a single name,
// A", SEMIRARE }, { "B.
TEST(ParseSemirares, TakesTheNamesOfEntriesMarkedSemirare) {
  struct Case {
    const char* name;
    std::string source;
    Names names;
  } cases[] = {
      {"sample", fake::sampleDataFile("EncounterDatabase.java"), {"All The Rave", "Another Place"}},
      {"empty", "", {}},
      {"blanks", "{   \"X\",SEMIRARE}", {"X"}},
      {"lower case mark", "{ \"X\", semirare }", {}},
      {"escaped quote", "{ \"say \\\"hi\\\"\", SEMIRARE },", {"say \\\"hi\\\""}},
      {"carriage return", "{ \"X\", SEMIRARE },\r\n", {"X"}},
      {"two entries on a line",
       "{ \"A\", SEMIRARE }, { \"B\", SEMIRARE }",
       {"A\", SEMIRARE }, { \"B"}},
      {"twice", "{ \"A\", SEMIRARE }\n{ \"A\", SEMIRARE }\n", {"A", "A"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semirares(c.source), c.names) << c.name;
  // The shown form escapes once more: the name still holds a backslash before each inner quote,
  // and show puts another backslash before both characters, which makes three before each of them.
  EXPECT_EQ(zem::show(parse_semirares("{ \"say \\\"hi\\\"\", SEMIRARE }")),
            "[\"say \\\\\\\"hi\\\\\\\"\"]");
}

using Records = std::vector<DataRecord>;
// Both values are texts. The number keeps its leading zeros, as in 007, and the spoilers are the
// written-out list without the entry's first text: 5:["T","x"] becomes 5 and ["x"].
DataRecord spoiler(const std::string& number, const std::string& spoilers) {
  return {{"choice number", number}, {"spoilers", spoilers}};
}

// Entries count from the line that opens advOptions up to the first line holding "};", or to the
// end of the source if there is none. The closing line ends the window even when "};" stands
// inside a quoted text, and that line gives no record itself. An entry needs its trailing comma
// and a line without a second entry. Repeated numbers stay separate records.
TEST(ParseChoiceSpoilers, ReadsTheEntriesOfTheAdvOptionsWindow) {
  struct Case {
    const char* name;
    std::string source;
    Records records;
  } cases[] = {
      {"sample",
       fake::sampleDataFile("68727.user.js"),
       {spoiler("12", "[\"Gain meat\",\"Gain stats\"]"), spoiler("14", "[]")}},
      {"no window", "12:[\"a\",\"b\"],\n", {}},
      {"entry on the start line",
       "var advOptions = { 5:[\"T\",\"x\"],\n};",
       {spoiler("5", "[\"x\"]")}},
      {"start line ends the window", "var advOptions = { 5:[\"T\",\"x\"] };\n6:[\"T\",\"y\"],", {}},
      {"end inside a text", "var advOptions = {\n5:[\"T\",\"};\"],\n6:[\"T\",\"y\"],", {}},
      {"no end line",
       "var advOptions = {\n5:[\"T\",\"x\"],\n6:[\"T\",\"y\"],",
       {spoiler("5", "[\"x\"]"), spoiler("6", "[\"y\"]")}},
      {"leading zeros", "var advOptions = {\n007:[\"T\",\"x\"],\n", {spoiler("007", "[\"x\"]")}},
      {"no trailing comma", "var advOptions = {\n5:[\"T\",\"x\"]\n", {}},
      {"carriage return", "var advOptions = {\r\n5:[\"T\",\"x\"],\r\n", {spoiler("5", "[\"x\"]")}},
      {"two entries on a line", "var advOptions = {\n5:[\"T\",\"x\"], 6:[\"T\",\"y\"],\n", {}},
      {"twice",
       "var advOptions = {\n5:[\"T\",\"x\"],\n5:[\"T\",\"y\"],\n",
       {spoiler("5", "[\"x\"]"), spoiler("5", "[\"y\"]")}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_choice_spoilers(c.source), c.records) << c.name;
}

using Groups = std::vector<PulverizeGroup>;

// The first number in an entry's brackets is a zero-based position in groupNames: with the three
// names here, 007:[2] puts 7 into Worthless, while 12:[9] points past the end and is dropped. Ids
// from the worthless list go to the group Worthless whatever number follows them, so 44:12 adds
// 44. Groups are told apart by position, which keeps two groups named A separate. An empty name
// list gives no groups, and a malformed entry then raises no failure.
TEST(ParsePulverizeGroups, PutsEachEntryIntoTheGroupOfItsFirstNumber) {
  const std::string names = "var groupNames = [\"Group A\", \"B\", \"Worthless\"];\n";
  struct Case {
    const char* name;
    std::string source;
    Groups groups;
  } cases[] = {
      {"sample",
       fake::sampleDataFile("67792.user.js"),
       {{"Group A", {1451, 1452}}, {"Worthless", {43, 44, 45}}}},
      {"no names", "var groupNames = [];\nvar groupList = ({\n5:[,1]\n});", {}},
      {"no group list",
       names + "var worthless = ({\n44:12, 45:1\n});",
       {{"Group A", {}}, {"B", {}}, {"Worthless", {44, 45}}}},
      {"no worthless",
       names + "var groupList = ({\n1:[2],\n});",
       {{"Group A", {}}, {"B", {}}, {"Worthless", {1}}}},
      {"no end line",
       names + "var groupList = ({\n1:[0],\n2:[1]",
       {{"Group A", {1}}, {"B", {2}}, {"Worthless", {}}}},
      {"leading zeros, unknown group",
       names + "var groupList = ({\n007:[2], 12:[9]\n});",
       {{"Group A", {}}, {"B", {}}, {"Worthless", {7}}}},
      {"entry over two lines",
       names + "var groupList = ({\n1451:[\n0]\n});",
       {{"Group A", {1451}}, {"B", {}}, {"Worthless", {}}}},
      {"entry over two lines with CR",
       names + "var groupList = ({\r\n1451:[\r\n0]\r\n});",
       {{"Group A", {}}, {"B", {}}, {"Worthless", {}}}},
      {"equal names",
       "var groupNames = [\"A\", \"A\"];\nvar groupList = ({\n1:[0], 2:[1]\n});",
       {{"A", {1}}, {"A", {2}}}},
      {"start line ends the window",
       names + "var groupList = ({ 1:[0] });\n2:[0]\n",
       {{"Group A", {}}, {"B", {}}, {"Worthless", {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pulverize_groups(c.source), c.groups) << c.name;
  // The shown form is pinned as well: each group is a pair of quoted name and id list, without
  // blanks after the commas.
  EXPECT_EQ(zem::show(parse_pulverize_groups(fake::sampleDataFile("67792.user.js"))),
            "[(\"Group A\",[1451,1452]),(\"Worthless\",[43,44,45])]");
}

// Exactly one groupNames line is required, so none and two fail alike. An entry must have a number
// before its first comma. The same 5:[,1] passes in the test above because no group exists there,
// whereas a single name is enough to make it fail here.
TEST(ParsePulverizeGroups, FailsOnANamesLineNotUniqueAndOnAMalformedEntry) {
  struct Case {
    const char* name;
    std::string source;
    const char* part;
  } cases[] = {
      {"no names line", "var groupList = ({\n});", "groupnamesline"},
      {"two names lines", "var groupNames = [\"A\"];\nvar groupNames = [\"A\"];", "groupnamesline"},
      {"entry starting with a comma", "var groupNames = [\"A\"];\nvar groupList = ({\n5:[,1]\n});",
       "Error parsing pulverize data"},
      {"entry of commas", "var groupNames = [\"A\"];\nvar groupList = ({\n5:[,]\n});",
       "Error parsing pulverize data"},
  };
  for (const Case& c : cases) {
    try {
      parse_pulverize_groups(c.source);
      // Reached when the parser returns normally. Without it a source that no longer fails would
      // pass this test unnoticed.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const zem::InternalError& e) {
      EXPECT_NE(e.message().find(c.part), std::string::npos) << c.name << ": " << e.message();
    }
  }
}

// The result's name is taken from the actual_name tag and its description from the name tag, so
// the arguments here follow the result and not the tags.
DataRecord monster(const std::string& name, const std::string& command, const std::string& category,
                   const std::string& description) {
  return {
      {"name", name}, {"command", command}, {"category", category}, {"description", description}};
}

// A tag counts when it is the whole line, so an indented tag or one with a carriage return is
// ordinary text. Lines are joined without a separator. An opening tag throws away what was
// gathered so far, and a closing tag emits it and starts gathering afresh. That is why "b" and a
// closing tag after a finished block still form a block, and why text with no closing tag is lost.
TEST(SplitMonsterdata, CutsBlocksBetweenTheTagLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> blocks;
  } cases[] = {
      {"one", {"x", "<monsterdata>", "a", "</monsterdata>", "y"}, {"<monsterdata>a</monsterdata>"}},
      {"restart",
       {"<monsterdata>", "a", "<monsterdata>", "b", "</monsterdata>"},
       {"<monsterdata>b</monsterdata>"}},
      {"unclosed", {"<monsterdata>", "a"}, {}},
      {"two closings",
       {"<monsterdata>", "a", "</monsterdata>", "b", "</monsterdata>", "</monsterdata>"},
       {"<monsterdata>a</monsterdata>", "b</monsterdata>", "</monsterdata>"}},
      {"indented or CR", {" <monsterdata>", "a", "</monsterdata>\r"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_monsterdata(c.lines, {}), c.blocks) << c.name;
}

TEST(ParseMonsterList, GivesTheFourFieldsInTheirOrder) {
  EXPECT_EQ(parse_monster_list(fake::sampleDataFile("copybot.xml")),
            (Records{monster("Monster A", "monster a", "Group B", "a monster"),
                     monster("Fish &amp; Chips", "fish", "Food", "a fish with chips")}));
  // A page without any monster block is an empty list, not an error.
  EXPECT_EQ(parse_monster_list("<html>Not Found</html>"), Records{});
  // The tags may stand in another order than the result's fields, and a lone byte E9, which is not
  // valid UTF-8, passes through unchanged.
  EXPECT_EQ(parse_monster_record("<name>d\xE9</name><category>c</category><command>x</command>"
                                 "<actual_name>n</actual_name>"),
            monster("n", "x", "c", "d\xE9"));
}

TEST(ParseMonsterList, FailsOnAFieldThatIsNotThereExactlyOnce) {
  struct Case {
    std::string block;
    const char* field;
  } cases[] = {
      {"<actual_name>n</actual_name><command>a</command><command>b</command>"
       "<category>c</category><name>d</name>",
       "command"},
      {"<actual_name>n</actual_name><command>a</command><name>d</name>", "category"},
      {"<command>a</command>", "name"},
  };
  for (const Case& c : cases) {
    try {
      parse_monster_record(c.block);
      ADD_FAILURE() << c.block;
    } catch (const zem::InternalError& e) {
      // The blank after the field name keeps a longer name with the same beginning from matching.
      EXPECT_NE(e.message().find(std::string("field ") + c.field + " "), std::string::npos)
          << e.message();
    }
  }
}

}  // namespace
}  // namespace pelliway
