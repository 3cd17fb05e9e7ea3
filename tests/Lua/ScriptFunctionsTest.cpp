// What each run level offers, the wrapper of raw functions, and the request-URL
// rules that make_href shows.
#include <algorithm>
#include <map>
#include <set>

#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

// Checks which functions a script finds at each run level, how errors of raw functions reach the
// script, and how make_href and read_param_table treat their arguments. The two name lists drive
// the level test: the common names must exist at every level, the others just where the test's own
// table grants them. The remaining tests evaluate calls in a LevelState, or run a printer script
// from a file, and compare the returned text, the printed lines and the script log.
const std::vector<std::string> common = {"make_href",
                                         "get_semirare_encounters",
                                         "get_inventory_counts",
                                         "get_status_info",
                                         "get_item_data_by_id",
                                         "get_item_data_by_name",
                                         "get_fallback_choicespoilers",
                                         "get_pulverize_groups",
                                         "get_copybot_monsterlist",
                                         "get_current_pelliway_version",
                                         "get_latest_pelliway_version",
                                         "pelliway_log_time_interval",
                                         "can_read_state",
                                         "parse_table_string",
                                         "get_recipes"};
// Names that some levels have and others lack. The level test walks this list, so a name added to
// a level's own set there but not here would go unchecked.
const std::vector<std::string> levelOnly = {
    "set_state",         "get_state",           "reset_fight_state",  "submit_page",
    "async_submit_page", "get_api_itemid_info", "get_character_name", "get_player_id",
    "set_chat_state",    "get_chat_state"};

class ScriptFunctions : public ScriptWorld {};

TEST_F(ScriptFunctions, EachLevelOffersTheCommonFunctionsAndItsOwn) {
  const std::map<std::string, std::set<std::string>> own = {
      {"automate",
       {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"intercept",
       {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"printer", {"get_state", "reset_fight_state"}},
      {"process", {"set_state", "get_state", "reset_fight_state"}},
      {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
  };
  for (const auto& [level, functions] : own) {
    LevelState s(scriptRef(), level);
    // Offered functions are callable userdata rather than plain Lua functions, so a script testing
    // type(f) == 'function' would miss them.
    for (const auto& name : common)
      EXPECT_EQ(s.eval("return type(" + name + ")"), "userdata") << level << " " << name;
    for (const auto& name : levelOnly) {
      // Both directions are checked: a granted name must be there and any other name of the list
      // must be nil, so that submit_page, for instance, cannot slip into the printer level.
      EXPECT_EQ(s.eval("return type(" + name + ")"), functions.count(name) ? "userdata" : "nil")
          << level << " " << name;
    }
  }
}

TEST_F(ScriptFunctions, AnUnknownLevelIsRefusedAfterTheCommonFunctions) {
  scripting::OwnedState state = scripting::newstate();
  // Level names are case-sensitive. The exception comes after the common functions are registered,
  // so the state that was refused is not an empty one.
  EXPECT_THROW(register_script_functions(scriptRef(), "Process", state.get()), zem::InternalError);
  scripting::getglobal(state.get(), "make_href");
  EXPECT_FALSE(scripting::isnil(state.get(), -1));
}

TEST_F(ScriptFunctions, AFailingRawFunctionGivesItsShownTextAsTheErrorAndPrintsIt) {
  LevelState s(scriptRef(), "process");
  EXPECT_EQ(s.eval("local ok, e = pcall(make_href) return e"),
            "user error (Not enough parameters to make_href)");
  // The printed line carries the same text that the script caught, with the function's name in
  // front, even though pcall handled the error.
  EXPECT_TRUE(
      printed.has("lua error in make_href: user error (Not enough parameters to make_href)"));
  // The instance goes on working after the error.
  EXPECT_EQ(s.eval("return make_href('/a.php')"), "/a.php");
}

TEST_F(ScriptFunctions, ACalledFunctionThatIsNotOfferedIsTheEnginesNilCall) {
  LevelState s(scriptRef(), "process");
  // At this level the name is just an undefined global, so the message is the engine's own and not
  // a \"user error\" of the wrapper.
  EXPECT_NE(
      s.eval("return submit_page('GET', '/main.php')").find("attempt to call global 'submit_page'"),
      std::string::npos);
}

TEST_F(ScriptFunctions, DebugPrintWritesTheScriptLog) {
  // A number is logged as its text, while a table raises an error; pcall turns that into the false
  // which the script returns.
  script("printer.lua",
         "return function(p) pelliway_debug_print('hello'); pelliway_debug_print(5); "
         "local ok = pcall(pelliway_debug_print, {}); return tostring(ok) end");
  auto outcome =
      run_printer_script(scriptRef(), zem::mkuri("/a.php"), zem::mkuri("/a.php"), "", {});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), "false");
  auto log = luaLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "pelliway_debug_print: hello"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "pelliway_debug_print: 5"), log.end());
}

TEST_F(ScriptFunctions, MakeHrefBuildsLinks) {
  LevelState s(scriptRef(), "printer");
  // Without a table the URL passes unchanged, fragment included. With a table just the path is
  // kept, so host and fragment go, and even an empty table adds \"?\". Names and values are
  // encoded by byte: a space becomes +, & becomes %26, '\\233' becomes %E9, while / and : stay. A
  // nil hole ends the list, so of a, nil, c only a=1 is left. A URL that already has a query is
  // refused.
  const std::pair<const char*, const char*> cases[] = {
      {"make_href('/inventory.php')", "/inventory.php"},
      {"make_href('/inventory.php#top')", "/inventory.php#top"},
      {"make_href('/inventory.php', nil)", "/inventory.php"},
      {"make_href('/x.php', {})", "/x.php?"},
      {"make_href('/inv.php', {{key='which', value='2'}, {key='a b', value='x&y'}})",
       "/inv.php?which=2&a+b=x%26y"},
      {"make_href('/inv.php', {{key='whichitem[]', value='1'}})", "/inv.php?whichitem%5B%5D=1"},
      {"make_href('/a.php', {{key='v', value='50%'}, {key='w', value='1+1=2'}, {key='z', "
       "value='a/b:c'}})",
       "/a.php?v=50%25&w=1%2B1%3D2&z=a/b:c"},
      {"make_href('/a.php', {{key='v', value='\\233\\n\"<>'}})", "/a.php?v=%E9%0A%22%3C%3E"},
      {"make_href('/a.php', {{key='v', value='x#y'}})", "/a.php?v=x%23y"},
      {"make_href('/a.php', {{key='a', value='1'}, nil, {key='c', value='3'}})", "/a.php?a=1"},
      {"make_href('http://h.invalid/p.php')", "http://h.invalid/p.php"},
      {"make_href('http://h.invalid/p.php#f', {{key='a', value='1'}})", "/p.php?a=1"},
      {"make_href('/x.php?a=1')", "error: user error (make_href error: unknown url /x.php?a=1)"},
      {"make_href('x.php')", "error: user error (make_href error: unknown url x.php)"},
      {"make_href('a b')", "error: user error (make_href error: unknown url \"a b\")"},
      {"make_href()", "error: user error (Not enough parameters to make_href)"},
      {"make_href(nil)", "error: user error (Wrong parameters to make_href)"},
      {"make_href('/a.php', 5)", "error: user error (make_href parameter 2 is not a table)"},
      {"make_href('/a.php', {{key='a', value=2}})",
       "error: user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {"make_href('/a.php', {{'x'}})",
       "error: user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {"make_href('/a.php', {{key='a'}})",
       "error: user error (key or value missing from param table)"},
      {"make_href('/a.php', {'a'})", "error: user error (Wrong types for params table)"},
  };
  // In the type errors the key comes first: {'x'} has the key 1 and a text value, hence
  // (TNUMBER,TSTRING), and value=2 is refused rather than turned into text. An unknown URL is put
  // in quotes when it holds a blank, as in \"a b\".
  for (const auto& [call, expected] : cases) {
    // The call runs inside a function so that its error can be caught and marked with a prefix,
    // which keeps it apart from a returned link.
    EXPECT_EQ(s.eval("local ok, r = pcall(function() return " + std::string(call) +
                     " end) if ok then return r end return 'error: ' .. r"),
              expected)
        << call;
  }
}

TEST_F(ScriptFunctions, TheParameterTableIsLeftWhereItWas) {
  LevelState s(scriptRef(), "printer");
  lua_State* L = s.L();
  ASSERT_EQ(
      scripting::loadstring(L, "return {{key='b', value='2'}, {key='a', value='1', extra='x'}}"),
      0);
  // No arguments and one result: the table is now alone on the stack, at index 1.
  ASSERT_EQ(scripting::pcall(L, 0, 1, 0), 0);
  // The fields keep the order of the table, b before a, and keys other than key and value, such as
  // extra, are ignored.
  EXPECT_EQ(read_param_table(L, 1), (zem::FormFields{{"b", "2"}, {"a", "1"}}));
  // Reading walks nested tables through the stack, so whatever it pushes must be popped again; a
  // leftover would shift the positions that a raw function relies on for its arguments and
  // results.
  EXPECT_EQ(scripting::gettop(L), 1);
  EXPECT_TRUE(scripting::istable(L, 1));
}

}  // namespace
}  // namespace pelliway
