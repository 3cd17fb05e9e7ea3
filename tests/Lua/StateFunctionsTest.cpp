// The state functions scripts call, against the real state store and chat files.
#include <filesystem>

#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

class StateFunctions : public ScriptWorld {
 protected:
  // Wraps a call so that a Lua error comes back as ordinary text starting with "error: ". tostring
  // turns a missing result into "nil", which is how a successful set_state shows up below.
  static std::string protectedCall(const std::string& call) {
    return "local ok, r = pcall(function() return " + call +
           " end) if ok then return tostring(r) end return 'error: ' .. r";
  }
};

// A fight variable is stored in the day map under the prefix "fight.": setting "round" in "fight"
// creates the day key "fight.round", readable by either name. reset_fight_state removes that key
// and leaves other day variables such as "mood" alone.
TEST_F(StateFunctions, StatesetsNameTheKindsAndFightIsInsideTheDay) {
  LevelState s(scriptRef(), "process");
  EXPECT_EQ(s.eval(protectedCall("set_state('day', 'mood', 'good')")), "nil");
  EXPECT_EQ(s.eval(protectedCall("set_state('ascension', 'path', 'none')")), "nil");
  EXPECT_EQ(s.eval(protectedCall("set_state('session', 'seen', 'yes')")), "nil");
  EXPECT_EQ(s.eval(protectedCall("set_state('fight', 'round', '3')")), "nil");
  EXPECT_EQ(memory().day.at("mood"), "good");
  EXPECT_EQ(memory().ascension.at("path"), "none");
  EXPECT_EQ(memory().session.at("seen"), "yes");
  EXPECT_EQ(memory().day.at("fight.round"), "3");

  EXPECT_EQ(s.eval("return get_state('fight', 'round')"), "3");
  EXPECT_EQ(s.eval("return get_state('day', 'fight.round')"), "3");
  // A variable that was never set reads as an empty text, not as nil or an error.
  EXPECT_EQ(s.eval("return get_state('character', 'never set')"), "");

  EXPECT_EQ(s.eval(protectedCall("reset_fight_state()")), "nil");
  EXPECT_EQ(memory().day.count("fight.round"), 0u);
  EXPECT_EQ(memory().day.at("mood"), "good");
}

// Storing an empty text deletes the variable. Because a missing variable also reads as "", the
// script cannot tell the two apart, so the map and the database table are checked directly.
TEST_F(StateFunctions, AnEmptyValueRemovesTheVariableFromMemoryAndItsTable) {
  LevelState s(scriptRef(), "automate");
  const std::string table = zem::stateTableName(scriptRef(), "day");
  const zem::DbRow row = {std::string("mood"), std::string("good")};
  s.eval("set_state('day', 'mood', 'good')");
  ASSERT_EQ(s.eval("return get_state('day', 'mood')"), "good");
  EXPECT_EQ(stateRows(table), std::vector<zem::DbRow>{row});
  s.eval("set_state('day', 'mood', '')");
  EXPECT_EQ(s.eval("return get_state('day', 'mood')"), "");
  EXPECT_EQ(memory().day.count("mood"), 0u);
  EXPECT_TRUE(stateRows(table).empty());
}

// "character" can be read but not written, and "request" can be neither read nor written. Set
// names are case-sensitive, so "Day" is unknown. The refused name is shown with its quotes
// escaped.
TEST_F(StateFunctions, RefusedStatesetsChangeNothing) {
  LevelState s(scriptRef(), "process");
  const zem::StateMaps before = memory();
  const std::pair<const char*, const char*> cases[] = {
      {"set_state('character', 'a', 'b')",
       "error: user error (cannot write to stateset \"character\")"},
      {"set_state('request', 'a', 'b')",
       "error: user error (cannot write to stateset \"request\")"},
      {"get_state('request', 'a')", "error: user error (cannot read stateset \"request\")"},
      {"get_state('Day', 'a')", "error: user error (cannot read stateset \"Day\")"},
      {"get_state('a\"b', 'a')", "error: user error (cannot read stateset \"a\\\"b\")"},
  };
  for (const auto& [call, expected] : cases)
    EXPECT_EQ(s.eval(protectedCall(call)), expected) << call;
  // Compares the whole state with the copy taken before the calls, so a write into any of the maps
  // would be noticed.
  EXPECT_EQ(memory(), before);
}

// Availability is checked before the set's name: reading from "no such set" complains about the
// missing state and not about the set. reset_fight_state fails too, but with an internal error of
// a different form.
TEST_F(StateFunctions, BeforeTheStateIsAvailableOnlyCanReadStateAnswers) {
  LevelState s(scriptRef(false), "process");
  EXPECT_EQ(s.eval("return can_read_state()"), "no");
  EXPECT_EQ(s.eval(protectedCall("get_state('no such set', 'hp')")),
            "error: user error (Error: Trying to get state \"hp\" before state is available.)");
  EXPECT_EQ(s.eval(protectedCall("set_state('day', 'hp', '1')")),
            "error: user error (Error: Trying to set state \"hp\" before state is available.)");
  EXPECT_EQ(s.eval(protectedCall("reset_fight_state()")),
            "error: InternalError \"Invalid state while trying to read\"");
  LevelState loaded(scriptRef(), "printer");
  EXPECT_EQ(loaded.eval("return can_read_state()"), "yes");
}

// Chat state needs no loaded game state, hence scriptRef(false). Reading an unset key gives "" and
// must not create the file.
TEST_F(StateFunctions, ChatStateIsKeptPerCharacterInItsFile) {
  const std::string file = zem::getFilePath("state", "chat-Tester.state");
  LevelState s(scriptRef(false), "whenever");
  EXPECT_EQ(s.eval("return get_chat_state('greeting')"), "");
  EXPECT_FALSE(std::filesystem::exists(file));

  s.eval("set_chat_state('greeting', 'hi')");
  // Unlike set_state, an empty value is kept here: the file read back below holds the key "empty"
  // with an empty text.
  s.eval("set_chat_state('empty', '')");
  EXPECT_EQ(s.eval("return get_chat_state('greeting')"), "hi");
  EXPECT_EQ(s.eval("return get_chat_state('empty')"), "");
  EXPECT_EQ(readMapFromFile("chat-Tester.state"),
            (zem::StateMap{{"empty", ""}, {"greeting", "hi"}}));

  // The status now names another character while the Lua state stays the same. The next read finds
  // nothing and the next write goes to chat-Other.state, so the file must be chosen on each call
  // and not once when the functions are registered.
  status->write(testing_support::statusText("Other", 2, 1));
  EXPECT_EQ(s.eval("return get_chat_state('greeting')"), "");
  s.eval("set_chat_state('greeting', 'hello')");
  // The first character's value must survive the other character's write to the same key.
  EXPECT_EQ(readMapFromFile("chat-Tester.state").at("greeting"), "hi");
  EXPECT_EQ(readMapFromFile("chat-Other.state").at("greeting"), "hello");
}

// Works on a context whose state was never loaded; the fixed status text of this world is the only
// source of the name.
TEST_F(StateFunctions, TheCharacterNameComesFromTheStatus) {
  LevelState s(scriptRef(false), "whenever");
  EXPECT_EQ(s.eval("return get_character_name()"), "Tester");
}

}  // namespace
}  // namespace pelliway
