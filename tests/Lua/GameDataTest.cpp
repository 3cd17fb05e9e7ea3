// The game data files as script values, and the session's item index.
#include <algorithm>

#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

// Checks how data files in the program's list-and-pair notation reach scripts: as tables, as Lua
// source text or as raw text, and how items are looked up by id and by name. A test writes its
// files with dataFile, then evaluates scripts in a LevelState and compares the text they return.
// The order matters for items, since the session keeps the first records it reads successfully,
// while a failed read leaves nothing behind. Calls that may fail are wrapped by guarded, which
// turns a script error into comparable text.
class GameData : public ScriptWorld {
 protected:
  // Every call goes through a protected call, so an error shows as "error: " + value.
  static std::string guarded(const std::string& body) {
    // The body gets a function of its own, so its return ends only that function. Just the first
    // result is kept, and tostring makes numbers and nil comparable: a count of 0 reads as \"0\".
    return "local ok, r = pcall(function() " + body +
           " end) if ok then return tostring(r) end return 'error: ' .. tostring(r)";
  }
};

// Two records share the name pail under different ids, only the first has a fullness, and Spoon
// has a capital letter; the lookups below depend on each of these.
const char* items =
    "[[(\"name\",\"pail\"),(\"id\",\"12\"),(\"fullness\",\"1\")],"
    "[(\"name\",\"Spoon\"),(\"id\",\"7\")],"
    "[(\"name\",\"pail\"),(\"id\",\"13\")]]";

TEST_F(GameData, ParseTableStringWritesScriptSource) {
  EXPECT_EQ(parse_table_string("[]"), "return {  }");
  // Pairs become numbered entries with key and value fields instead of direct table keys, so their
  // order is kept and a repeated key would not be lost.
  EXPECT_EQ(parse_table_string("[(\"a\",\"b\"),(\"c\",\"d\\\"e\\\\\")]"),
            "return { [1] = { key = \"a\", value = \"b\" }, [2] = { key = \"c\", value = "
            "\"d\\\"e\\\\\" } }");
  // Unreadable input gives empty text and a printed message, not an exception, so a caller has to
  // check for the empty result.
  EXPECT_EQ(parse_table_string("nonsense"), "");
  EXPECT_TRUE(printed.has("parse_table_string error: \"nonsense\""));
}

TEST_F(GameData, ParseTableStringGivesBackEveryByteUnchanged) {
  // Each byte alone as a key, and followed by a digit as a value, so that no escape
  // can swallow what comes after it; the last pair holds all 256 bytes at once.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // For example, byte 1 written as \\1 before the digit 4 would be read back as \\14, a single
    // other byte.
    pairs.emplace_back(byte, byte + "4");
    all += byte;
  }
  pairs.emplace_back(all, all + all);
  const std::string raw = zem::show(pairs);
  const std::string source = parse_table_string(raw);
  ASSERT_FALSE(source.empty());
  // The source must be printable ASCII throughout. The unsigned type matters: with a signed char,
  // bytes from 128 up would appear as negative numbers in the failure message.
  for (unsigned char c : source) EXPECT_TRUE(c >= 32 && c < 127) << "byte " << int(c);

  // Read back as the usual intercept script does.
  LevelState s(scriptRef(), "intercept");
  // The raw text goes in as a global, so it needs no quoting inside the script's own source.
  scripting::pushstring(s.L(), raw);
  scripting::setglobal(s.L(), "raw");
  // Byte b sits at index b + 1, and the pair of all bytes at 257. On a mismatch the script returns
  // the byte concerned, or 'all', instead of the count.
  EXPECT_EQ(s.eval("local t = assert(loadstring(parse_table_string(raw)))() "
                   "local all = '' "
                   "for b = 0, 255 do "
                   "  local c = string.char(b) all = all .. c "
                   "  if t[b + 1].key ~= c or t[b + 1].value ~= c .. '4' then return b end "
                   "end "
                   "if t[257].key ~= all or t[257].value ~= all .. all then return 'all' end "
                   "return #t"),
            "257");
}

TEST_F(GameData, ItemsAreFoundByIdAndByExactNameTheLaterRecordWinning) {
  dataFile("items", items);
  LevelState s(scriptRef(), "printer");
  // The text is the name pail, the id 12 and the fullness 1 run together.
  EXPECT_EQ(s.eval("local t = get_item_data_by_id(12) return t.name .. t.id .. t.fullness"),
            "pail121");
  // Ids 12 and 13 both carry this name; the by-name index keeps the later one, while id 12 still
  // finds its own record above.
  EXPECT_EQ(s.eval("return get_item_data_by_name('pail').id"), "13");
  EXPECT_EQ(s.eval("return select('#', get_item_data_by_name('spoon'))"), "0");
  EXPECT_EQ(s.eval("return select('#', get_item_data_by_id(99))"), "0");
  EXPECT_EQ(s.eval("return select('#', get_item_data_by_id())"), "0");
  EXPECT_EQ(s.eval("return select('#', get_item_data_by_id({}))"), "0");

  // The session keeps the records it read first.
  dataFile("items", "[[(\"name\",\"new\"),(\"id\",\"12\")]]");
  EXPECT_EQ(s.eval("return get_item_data_by_id(12).name"), "pail");
}

TEST_F(GameData, ABadIdBreaksOnlyTheLookupById) {
  dataFile("items", "[[(\"name\",\"odd\"),(\"id\",\"12a\")],[(\"name\",\"fine\"),(\"id\",\"3\")]]");
  LevelState s(scriptRef(), "printer");
  // Id 3 is valid, yet the lookup fails because \"12a\" in another record spoils the index by id.
  // The second round shows that the failure repeats and no partial index is used afterwards.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.eval(guarded("return get_item_data_by_id(3)")).rfind("error: InternalError", 0),
              0u);
  }
  EXPECT_EQ(s.eval("return get_item_data_by_name('odd').id"), "12a");
}

TEST_F(GameData, AMissingItemsFileIsTriedAgainAtTheNextLookup) {
  LevelState s(scriptRef(), "printer");
  EXPECT_EQ(s.eval(guarded("return get_item_data_by_name('pail')")).rfind("error: ", 0), 0u);
  EXPECT_TRUE(printed.any("lua error in get_item_data_by_name: "));
  dataFile("items", items);
  // The failed read was not remembered as an empty index, so the same session finds the item once
  // the file exists.
  EXPECT_EQ(s.eval("return get_item_data_by_name('Spoon').id"), "7");
}

TEST_F(GameData, FilesBecomeTables) {
  dataFile("semirares", "[\"A Tight Squeeze\",\"Bad Medicine\"]");
  dataFile(
      "copybot-monsterlist",
      "[[(\"name\",\"bat\"),(\"command\",\"c\"),(\"category\",\"x\"),(\"description\",\"d\")]]");
  // The item list becomes a set keyed by number: [1,2,2] gives two keys, each with the value true,
  // and [] gives an empty table.
  dataFile("pulverize-groups", "[(\"twinkly\",[1,2,2]),(\"none\",[])]");
  // The spoilers field is text that itself holds a list in the same notation, so it is parsed a
  // second time, and the choice number turns into a numeric key.
  dataFile("choice-spoilers",
           "[[(\"choice number\",\"4\"),(\"spoilers\",\"[\\\"left\\\",\\\"right\\\"]\")],"
           "[(\"choice number\",\"5\"),(\"spoilers\",\"[]\")]]");
  // The recipes are handed over as plain text, so content that is no notation at all must pass
  // unchanged.
  dataFile("recipes", "not even {notation");
  LevelState s(scriptRef(), "whenever");
  const std::pair<const char*, const char*> cases[] = {
      {"local t = get_semirare_encounters() return #t .. t[1] .. t[2]",
       "2A Tight SqueezeBad Medicine"},
      {"local m = get_copybot_monsterlist()[1] return m.name .. m.command .. m.category .. "
       "m.description",
       "batcxd"},
      {"local g = get_pulverize_groups() local n = 0 for _ in pairs(g[1].items) do n = n + 1 end "
       "return g[1].label .. n .. tostring(g[1].items[2]) .. g[2].label .. "
       "tostring(next(g[2].items))",
       "twinkly2truenonenil"},
      {"local c = get_fallback_choicespoilers() return c[4][1] .. c[4][2] .. #c[5]", "leftright0"},
      {"return get_recipes()", "not even {notation"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(s.eval(guarded(body)), expected) << body;
  const auto log = luaLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "get_recipes"), log.end());
}

TEST_F(GameData, FilesOfTheWrongShapeAreScriptErrors) {
  dataFile("semirares", "[]");
  dataFile("pulverize-groups", "[(\"g\",[\"1\"])]");
  dataFile("choice-spoilers", "[[(\"choice number\",\"4x\"),(\"spoilers\",\"[]\")]]");
  LevelState s(scriptRef(), "printer");
  // An empty list has the right shape and is no error, unlike the files below.
  EXPECT_EQ(s.eval(guarded("return #get_semirare_encounters()")), "0");
  // The group lists \"1\" as text where a number is needed.
  EXPECT_EQ(s.eval(guarded("return get_pulverize_groups()")).rfind("error: InternalError", 0), 0u);
  EXPECT_EQ(s.eval(guarded("return get_fallback_choicespoilers()")),
            "error: InternalError \"Invalid choice spoiler, id: "
            "[(\\\"choice number\\\",\\\"4x\\\"),(\\\"spoilers\\\",\\\"[]\\\")]\"");
  // This test writes no monster list, so here it is the absent file that raises the error.
  EXPECT_EQ(s.eval(guarded("return get_copybot_monsterlist()")).rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace pelliway
