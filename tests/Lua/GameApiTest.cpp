// The game's API as script values, timing script work, and the version texts.
#include <algorithm>

#include "ScriptWorld.h"
#include "Zem/Util/Json.h"
#include "fixtures/FakeGameServer.h"

namespace pelliway {
namespace {

using namespace testing_support;

// Checks what script functions hand back from the program: JSON as script values, status and
// inventory, item queries, timed work and version texts. Most tests open a LevelState at one run
// level, evaluate a short script in it and compare the returned text; the JSON tests work on the
// state's stack directly. Expected errors are mostly caught by pcall inside the script, so that
// their text comes back as an ordinary value. Effects besides the result are read from the script
// log, the timing lines and the printed lines.
class GameApi : public ScriptWorld {};

TEST_F(GameApi, JsonValuesBecomeScriptValues) {
  LevelState s(scriptRef(), "printer");
  lua_State* L = s.L();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and tostring shows 14 significant
  // digits, hence 9.007199254741e+15. The accented letter arrives as the single byte E9, not as
  // two bytes of UTF-8. Of a repeated key the later value wins.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "nil"},
      {"true", "true"},
      {"5", "5"},
      {"5.0", "5"},
      {"2.5", "2.5"},
      {"9007199254740993", "9.007199254741e+15"},
      {"\"caf\\u00e9\"", "caf\xe9"},
      {"[1,null,3]", "1,nil,3"},
      {"{\"a\":1,\"b\":null,\"a\":2}", "a=2;b=nil"},
      {"{\"x\":[{\"y\":[true]}]}", "x.1.y.1=true"},
  };
  // Shows a pushed value: arrays by their first three places, objects by the keys
  // a and b, the nested case by its path.
  const std::string show =
      "local v = ... "
      "if type(v) ~= 'table' then return tostring(v) end "
      "if v.x then return 'x.1.y.1=' .. tostring(v.x[1].y[1]) end "
      "if v[1] then return tostring(v[1]) .. ',' .. tostring(v[2]) .. ',' .. tostring(v[3]) end "
      "return 'a=' .. tostring(v.a) .. ';b=' .. tostring(v.b)";
  for (const auto& [json, expected] : cases) {
    ASSERT_EQ(scripting::loadstring(L, show), 0);
    push_json_value(L, zem::readJson(json));
    // The loaded chunk is at 1 and the value at 2. Leftovers of a nested value would raise the top
    // and be taken for the argument of the call below.
    EXPECT_EQ(scripting::gettop(L), 2);
    ASSERT_EQ(scripting::pcall(L, 1, 1, 0), 0) << scripting::tostring(L, -1);
    EXPECT_EQ(scripting::tostring(L, -1), expected) << json;
    // Drops the result so that the next case again starts at an empty stack.
    scripting::settop(L, 0);
  }
}

TEST_F(GameApi, NestingIsBoundedInsteadOfOverflowingAStack) {
  LevelState s(scriptRef(), "printer");
  // Depth counts the arrays themselves: nested(1) is one empty array, nested(3) is [[[]]].
  auto nested = [](int depth) {
    zem::Json value = zem::Json::array();
    for (int i = 1; i < depth; ++i) {
      zem::Json outer = zem::Json::array();
      // Moving keeps the building linear; a copy at each step would duplicate the whole nest so
      // far.
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  // The pair 1000 and 1001 pins the limit exactly, and the refusal is an exception the caller can
  // catch.
  push_json_value(s.L(), nested(1000));
  EXPECT_EQ(scripting::gettop(s.L()), 1);
  scripting::settop(s.L(), 0);
  EXPECT_THROW(push_json_value(s.L(), nested(1001)), zem::InternalError);
  EXPECT_THROW(push_json_value(s.L(), nested(100000)), zem::InternalError);
}

TEST_F(GameApi, StatusAndInventoryComeFromTheCachedStatus) {
  status->write(
      "{\"status\":{\"name\":\"Tester\",\"turnsplayed\":\"1\",\"ascensions\":\"2\","
      "\"daysthisrun\":\"3\",\"pwd\":\"x\",\"gone\":null},\"inventory\":{\"12\":\"3\",\"7\":1}}");
  LevelState s(scriptRef(false), "printer");
  EXPECT_EQ(
      s.eval("local t = get_status_info() return t.name .. t.daysthisrun .. tostring(t.gone)"),
      "Tester3nil");
  // The item ids are text keys in the JSON but are looked up by number here, and a count may be
  // given as text or as a number.
  EXPECT_EQ(s.eval("local t = get_inventory_counts() return t[12] .. ',' .. t[7]"), "3,1");
  const auto log = luaLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "get_status_info"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "get_inventory_counts"), log.end());
}

TEST_F(GameApi, AnItemQueryWithoutANumberReturnsNothingAndAsksNothing) {
  // The context has no page operations: any request would raise.
  LevelState s(scriptRef(), "automate");
  // select('#') counts results, so it tells no result (0) from a returned nil (1).
  for (const char* call : {"get_api_itemid_info()", "get_api_itemid_info(nil)",
                           "get_api_itemid_info({})", "get_api_itemid_info('x')"}) {
    EXPECT_EQ(s.eval(std::string("return select('#', ") + call + ")"), "0") << call;
  }
  // The counterpart: a numeric id does go on to a request and raises, so the zeros above come from
  // turning the argument away early. rfind from position 0 yields 0 only if the text starts with
  // the word.
  EXPECT_EQ(
      s.eval("local ok, e = pcall(get_api_itemid_info, 12) return e").rfind("InternalError", 0),
      0u);
}

TEST_F(GameApi, TimedScriptWorkGivesBackItsResultsOrItsErrorAsAUserError) {
  LevelState s(scriptRef(), "printer");
  EXPECT_EQ(s.eval("local a, b = pelliway_log_time_interval('two', function() return 1, 'b' end) "
                   "return a .. b"),
            "1b");
  EXPECT_EQ(s.eval("return select('#', pelliway_log_time_interval('none', function() end))"), "0");
  EXPECT_EQ(
      s.eval("local ok, e = pcall(pelliway_log_time_interval, 'bad', function() error('oops', 0) "
             "end) return e"),
      "user error (oops)");
  // A table as error value has no text, so the parentheses stay empty.
  EXPECT_EQ(s.eval("local ok, e = pcall(pelliway_log_time_interval, 'tbl', function() error({}) "
                   "end) return e"),
            "user error ()");
  // Leaving out the function fails inside the timed call, so it is reported in the same form as an
  // error of the function itself.
  EXPECT_EQ(s.eval("local ok, e = pcall(pelliway_log_time_interval, 'nothing') return e"),
            "user error (attempt to call a nil value)");
  EXPECT_TRUE(timingHas(">] lua:two"));
  EXPECT_TRUE(timingHas("<] lua:two ("));
  // The closing timing entry is written even though the work raised an error.
  EXPECT_TRUE(timingHas("<] lua:bad ("));
  EXPECT_TRUE(printed.has("lua error in pelliway_log_time_interval: user error (oops)"));
}

TEST_F(GameApi, TheCurrentVersionIsTheProgramsTag) {
  LevelState s(scriptRef(), "whenever");
  EXPECT_EQ(s.eval("return get_current_pelliway_version()"), "v3.0alpha-3");
}

TEST_F(GameApi, TheLatestVersionIsAskedOfTheUpdateServerAtEveryCall) {
  fake::FakeGameServer update;
  update.setHandler([](const fake::RecordedRequest& r) {
    // The blank and the newline around the version must be gone from the result; a request to
    // another path would show up as \"?\".
    if (r.path == "/pelliway/latest-version") return fake::Reply::html(" v3.1\n");
    return fake::Reply::html("?");
  });
  fixtures::ScopedEnv server("PELLIWAY_UPDATE_SERVER", update.baseUrl());
  LevelState s(scriptRef(), "printer");
  EXPECT_EQ(s.eval("return get_latest_pelliway_version()"), "v3.1");
  EXPECT_EQ(s.eval("return get_latest_pelliway_version()"), "v3.1");
  // Two calls, two requests: the answer is not kept between calls.
  EXPECT_EQ(update.requests().size(), 2u);

  // With the server unreachable the call fails rather than giving back the v3.1 fetched before.
  // The inner parentheses cut the results of pcall down to its success flag.
  fixtures::ScopedEnv gone("PELLIWAY_UPDATE_SERVER", "http://127.0.0.1:1/");
  EXPECT_EQ(s.eval("return tostring((pcall(get_latest_pelliway_version)))"), "false");
}

}  // namespace
}  // namespace pelliway
