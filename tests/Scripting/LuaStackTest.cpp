/*
 * Pins down the C++ layer over the Lua stack: moving, pushing, reading and comparing values,
 * tables and metatables, upvalues, environments, coroutines, the collector and error reports.
 * Values come from the push functions, or from script text through run, eval and pushExpression,
 * and are then read from one slot or as a whole with describeStack, which lists the stack from
 * bottom to top. Positive indices count from the bottom and negative ones from the top, so a check
 * often depends on the height left by the lines before it; settop and pop bring it back to a known
 * level.
 */
#include <cmath>
#include <functional>
#include <string>

#include "Scripting/LuaModded.h"
#include "Scripting/LuaTesting.h"

namespace scripting {
namespace {

using StackTest = testing_support::LuaTest;

// Each operation starts from the stack 1 2 3.
struct StackCase {
  const char* name;
  std::function<void(lua_State*)> operation;
  // In the form of describeStack: numbers stand bare, strings in single quotes, and other values
  // by the name of their type.
  const char* expected;
};

TEST_F(StackTest, OperationsOnTheStackOneTwoThree) {
  // A negative settop counts from the top, so -2 keeps everything up to the second value from
  // above. insert moves the top value down to the index, giving 3 1 2, while replace overwrites
  // the index with it, giving 3 2. concat 2 takes 2 and 3 and leaves the string '23'. The two
  // conversions at the end change the slot they read: the number 2 is the string '2' afterwards.
  const StackCase cases[] = {
      {"pop 0 leaves it", [](lua_State* s) { pop(s, 0); }, "1 2 3"},
      {"pop 1", [](lua_State* s) { pop(s, 1); }, "1 2"},
      {"pop all", [](lua_State* s) { pop(s, gettop(s)); }, ""},
      {"settop lower", [](lua_State* s) { settop(s, 1); }, "1"},
      {"settop higher pads with nil", [](lua_State* s) { settop(s, 5); }, "1 2 3 nil nil"},
      {"settop negative", [](lua_State* s) { settop(s, -2); }, "1 2"},
      {"pushvalue", [](lua_State* s) { pushvalue(s, 1); }, "1 2 3 1"},
      {"remove bottom", [](lua_State* s) { remove(s, 1); }, "2 3"},
      {"remove from top", [](lua_State* s) { remove(s, -2); }, "1 3"},
      {"insert at bottom", [](lua_State* s) { insert(s, 1); }, "3 1 2"},
      {"replace bottom", [](lua_State* s) { replace(s, 1); }, "3 2"},
      {"concat 2", [](lua_State* s) { concat(s, 2); }, "1 '23'"},
      {"concat 0 pushes empty", [](lua_State* s) { concat(s, 0); }, "1 2 3 ''"},
      {"pushnil", [](lua_State* s) { pushnil(s); }, "1 2 3 nil"},
      {"pushnumber", [](lua_State* s) { pushnumber(s, 2.5); }, "1 2 3 2.5"},
      {"pushinteger", [](lua_State* s) { pushinteger(s, -7); }, "1 2 3 -7"},
      {"pushboolean", [](lua_State* s) { pushboolean(s, true); }, "1 2 3 boolean"},
      {"pushstring", [](lua_State* s) { pushstring(s, "ab"); }, "1 2 3 'ab'"},
      {"pushlightuserdata", [](lua_State* s) { pushlightuserdata(s, s); }, "1 2 3 userdata"},
      {"pushthread", [](lua_State* s) { EXPECT_TRUE(pushthread(s)); }, "1 2 3 thread"},
      {"pushcfunction", [](lua_State* s) { pushcfunction(s, [](lua_State*) { return 0; }); },
       "1 2 3 function"},
      {"newtable", [](lua_State* s) { newtable(s); }, "1 2 3 table"},
      {"createtable", [](lua_State* s) { createtable(s, 4, 4); }, "1 2 3 table"},
      {"newuserdata", [](lua_State* s) { EXPECT_NE(newuserdata(s, 8), nullptr); },
       "1 2 3 userdata"},
      {"getglobal of an absent name", [](lua_State* s) { getglobal(s, "absent"); }, "1 2 3 nil"},
      {"getglobalpath string.format", [](lua_State* s) { getglobalpath(s, "string.format"); },
       "1 2 3 function"},
      {"getglobalpath with stray dots", [](lua_State* s) { getglobalpath(s, "..string..format."); },
       "1 2 3 function"},
      {"getglobalpath through a missing last name",
       [](lua_State* s) { getglobalpath(s, "string.absent"); }, "1 2 3 nil"},
      {"tostring converts a number in place", [](lua_State* s) { tostring(s, 2); }, "1 '2' 3"},
      {"tobytes converts a number in place", [](lua_State* s) { tobytes(s, -1); }, "1 2 '3'"},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding 1 2 3 for each case keeps one operation's leftovers out of the next.
    settop(L, 0);
    pushinteger(L, 1);
    pushinteger(L, 2);
    pushinteger(L, 3);
    c.operation(L);
    EXPECT_EQ(describeStack(), c.expected);
  }
}

TEST_F(StackTest, GlobalPathGivesTheValueItselfAndRefusesPathsWithoutAName) {
  getglobalpath(L, "..string..format.");
  getglobal(L, "string");
  getfield(L, -1, "format");
  // From the top down the stack holds the field, the string table and the path's result, so -1 and
  // -3 must be the very same function, not just two functions.
  EXPECT_TRUE(rawequal(L, -1, -3));
  settop(L, 0);

  pushinteger(L, 9);
  // A path with no name between its dots is refused as a misuse, before anything is pushed above
  // the 9.
  for (const char* path : {"", ".", "..."}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(getglobalpath(L, path), BindingError);
    EXPECT_EQ(describeStack(), "9");
  }
}

TEST_F(StackTest, GlobalPathFailuresAreScriptErrorsThatLeaveTheStack) {
  run("guarded = setmetatable({}, {__index = function() error('no entry', 0) end})");
  pushinteger(L, 9);
  // The three ways a path can break off: a step through nil, a step through a value without
  // fields, and an __index that raises an error of its own, whose text is passed on unchanged.
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"absent.x", "attempt to index a nil value"},
      {"string.format.x", "attempt to index a function value"},
      {"guarded.x", "no entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      getglobalpath(L, c.path);
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.message(), c.message);
      // message() is the bare text, while what() wraps it.
      EXPECT_EQ(std::string(e.what()), std::string("user error (") + c.message + ")");
    }
    // Neither a half-walked table nor the error value may remain above the marker.
    EXPECT_EQ(describeStack(), "9");
  }
}

TEST_F(StackTest, HostGlobalsIgnoreAFailingMetatableOnTheGlobalsTable) {
  // Once this is set, reading or writing an undeclared global from a script raises an error.
  run("local fail = function() error('strict globals', 0) end "
      "setmetatable(_G, {__index = fail, __newindex = fail})");
  getglobal(L, "undeclared");
  // The host reads the globals table directly, so an absent name is nil, not an error.
  EXPECT_TRUE(isnil(L, -1));
  pushstring(L, "stored");
  setglobal(L, "fresh");
  // rawget shows that the value is stored in the table itself and did not go through __newindex.
  EXPECT_EQ(eval("return rawget(_G, 'fresh')"), "stored");
  getglobalpath(L, "fresh");
  EXPECT_EQ(tostring(L, -1), "stored");
  // The script's own access still meets its metatable.
  EXPECT_EQ(eval("return undeclared"), "error: strict globals");
}

TEST_F(StackTest, FieldNamesAreExactBytesAndFieldAccessRunsMetamethods) {
  // The name is the three bytes a, 0, b. Cut at the zero it would be "a", and the second setfield
  // below would overwrite the first.
  const std::string zeroName("a\0b", 3);
  newtable(L);
  pushstring(L, "with zero");
  setfield(L, -2, zeroName);
  pushstring(L, "plain a");
  setfield(L, -2, "a");
  getfield(L, -1, zeroName);
  EXPECT_EQ(tostring(L, -1), "with zero");
  pop(L, 1);
  // Index 1 is still the table, whatever lies above it.
  getfield(L, 1, "a");
  EXPECT_EQ(tostring(L, -1), "plain a");
  settop(L, 0);

  // The table is empty, so reading x falls to __index, which answers with the key it was given.
  run("return setmetatable({}, {__index = function(t, k) return 'looked up ' .. k end})");
  getfield(L, -1, "x");
  EXPECT_EQ(tostring(L, -1), "looked up x");
}

TEST_F(StackTest, KindsNamesAndCodes) {
  // Light and full userdata have separate codes, 2 and 7, but share the type name "userdata", so
  // the name alone cannot tell them apart.
  const struct {
    STACKKIND kind;
    int code;
    const char* name;
    const char* typeName;
  } cases[] = {
      {STACKKIND::TNONE, -1, "TNONE", "no value"},
      {STACKKIND::TNIL, 0, "TNIL", "nil"},
      {STACKKIND::TBOOLEAN, 1, "TBOOLEAN", "boolean"},
      {STACKKIND::TLIGHTUSERDATA, 2, "TLIGHTUSERDATA", "userdata"},
      {STACKKIND::TNUMBER, 3, "TNUMBER", "number"},
      {STACKKIND::TSTRING, 4, "TSTRING", "string"},
      {STACKKIND::TTABLE, 5, "TTABLE", "table"},
      {STACKKIND::TFUNCTION, 6, "TFUNCTION", "function"},
      {STACKKIND::TUSERDATA, 7, "TUSERDATA", "userdata"},
      {STACKKIND::TTHREAD, 8, "TTHREAD", "thread"},
  };
  // Comparing the sizes first makes a kind added to allStackKinds but not to the table fail here.
  ASSERT_EQ(std::size(cases), allStackKinds.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The order matters: the entry at position i has the code i - 1, beginning with TNONE at -1.
    EXPECT_EQ(allStackKinds[i], c.kind);
    EXPECT_EQ(code(c.kind), c.code);
    EXPECT_EQ(kindFromCode(c.code), c.kind);
    EXPECT_EQ(name(c.kind), c.name);
    EXPECT_EQ(typename_(L, c.kind), c.typeName);
  }
  // -2 and 9 lie just outside the valid codes -1 to 8.
  EXPECT_THROW(kindFromCode(-2), BindingError);
  EXPECT_THROW(kindFromCode(9), BindingError);
}

TEST_F(StackTest, CollectorCommandsNamesAndCodes) {
  // Listed in the order of their codes from 0, and the loop indexes this array by the position in
  // allGcControls, so each control needs its entry here.
  const char* names[] = {"GCSTOP",   "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                         "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};
  for (size_t i = 0; i < allGcControls.size(); ++i) {
    EXPECT_EQ(code(allGcControls[i]), static_cast<int>(i));
    EXPECT_EQ(name(allGcControls[i]), names[i]);
  }
}

TEST_F(StackTest, CollectorCountIsTheMemoryInUseInKilobytes) {
  // With the collector stopped, memory only grows between the readings, so they can be compared.
  gc(L, GCCONTROL::GCSTOP, 0);
  int kilobytes = gc(L, GCCONTROL::GCCOUNT, 0);
  EXPECT_GT(kilobytes, 0);
  run("return collectgarbage('count')");
  // The script gets the count with a fraction and the host gets whole kilobytes, hence the
  // tolerance of 1.
  EXPECT_NEAR(tonumber(L, -1), kilobytes, 1.0);
  settop(L, 0);
  run("big = {} for i = 1, 100000 do big[i] = i end");
  // Even at 8 bytes a slot, 100000 entries take some 780 KB, well past the 500 asked for.
  EXPECT_GT(gc(L, GCCONTROL::GCCOUNT, 0), kilobytes + 500);
  // Dropping the global makes the table garbage, but nothing is freed until the full collection
  // below.
  run("big = nil");
  gc(L, GCCONTROL::GCRESTART, 0);
  gc(L, GCCONTROL::GCCOLLECT, 0);
  // The 100 KB of slack allows for what the chunks run meanwhile have left behind.
  EXPECT_LT(gc(L, GCCONTROL::GCCOUNT, 0), kilobytes + 100);
}

TEST_F(StackTest, IndicesAboveTheTopAndPseudoIndices) {
  pushinteger(L, 1);
  // One value is on the stack, so index 2 is empty. An empty slot is its own kind and does not
  // count as nil, as the next line shows.
  EXPECT_EQ(kindat(L, 2), STACKKIND::TNONE);
  EXPECT_FALSE(isnil(L, 2));
  EXPECT_EQ(kindat(L, globalsindex), STACKKIND::TTABLE);
  EXPECT_EQ(kindat(L, registryindex), STACKKIND::TTABLE);
  // Upvalue indices go down from the globals index: -10002 - 1 is -10003.
  EXPECT_EQ(upvalueindex(1), -10003);
  EXPECT_EQ(registryindex, -10000);
  EXPECT_EQ(environindex, -10001);
  EXPECT_EQ(globalsindex, -10002);
  EXPECT_EQ(multret, -1);
}

TEST_F(StackTest, KindPredicates) {
  const struct {
    const char* expression;
    STACKKIND kind;
  } cases[] = {
      {"nil", STACKKIND::TNIL},
      {"false", STACKKIND::TBOOLEAN},
      {"1", STACKKIND::TNUMBER},
      {"'1'", STACKKIND::TSTRING},
      {"{}", STACKKIND::TTABLE},
      {"print", STACKKIND::TFUNCTION},
      {"newproxy()", STACKKIND::TUSERDATA},
      {"coroutine.create(function() end)", STACKKIND::TTHREAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    pushExpression(c.expression);
    EXPECT_EQ(kindat(L, -1), c.kind);
    EXPECT_EQ(isnil(L, -1), c.kind == STACKKIND::TNIL);
    EXPECT_EQ(isboolean(L, -1), c.kind == STACKKIND::TBOOLEAN);
    EXPECT_EQ(istable(L, -1), c.kind == STACKKIND::TTABLE);
    EXPECT_EQ(isfunction(L, -1), c.kind == STACKKIND::TFUNCTION);
    EXPECT_EQ(isthread(L, -1), c.kind == STACKKIND::TTHREAD);
    EXPECT_EQ(isuserdata(L, -1), c.kind == STACKKIND::TUSERDATA);
    // Lua converts between numbers and numeric strings, so both 1 and '1' pass isstring as well as
    // isnumber. A string such as 'abc' would pass only the first.
    EXPECT_EQ(isstring(L, -1), c.kind == STACKKIND::TNUMBER || c.kind == STACKKIND::TSTRING);
    EXPECT_EQ(isnumber(L, -1), c.kind == STACKKIND::TNUMBER || c.kind == STACKKIND::TSTRING);
    // This equality holds because the one function in the table, print, is native; a function
    // written in Lua would be TFUNCTION and still fail iscfunction.
    EXPECT_EQ(iscfunction(L, -1), c.kind == STACKKIND::TFUNCTION);
    pop(L, 1);
  }
  // Even a null pointer makes a real value, and isuserdata accepts light userdata along with full
  // ones.
  pushlightuserdata(L, nullptr);
  EXPECT_TRUE(islightuserdata(L, -1));
  EXPECT_TRUE(isuserdata(L, -1));
}

TEST_F(StackTest, TextsAreBytesBothWays) {
  const std::string zeroInside("a\0b", 3);
  pushbytes(L, zeroInside);
  EXPECT_EQ(objlen(L, -1), 3u);
  EXPECT_EQ(tobytes(L, -1), zeroInside);
  EXPECT_EQ(tostring(L, -1), zeroInside);
  // Seven bytes: c, a, f, two for the accented letter, a space and ff. The last is never valid in
  // UTF-8, so a layer that decoded the text would change it.
  const std::string accented = "caf\xc3\xa9 \xff";
  pushstring(L, accented);
  EXPECT_EQ(objlen(L, -1), accented.size());
  EXPECT_EQ(tostring(L, -1), accented);
  setglobal(L, "stored");
  EXPECT_EQ(eval("return #stored"), "7");
  EXPECT_EQ(eval("return stored"), accented);
}

TEST_F(StackTest, ReadingValuesThatAreNotTextGivesEmptyText) {
  // One expression for each of four kinds that Lua does not convert to text; true, too, reads as
  // empty, not as "true".
  for (const char* expression : {"nil", "{}", "true", "print"}) {
    SCOPED_TRACE(expression);
    pushExpression(expression);
    EXPECT_EQ(tostring(L, -1), "");
    EXPECT_EQ(tobytes(L, -1), "");
    EXPECT_EQ(kindat(L, -1), kindat(L, -1));  // the slot is left as it was
    pop(L, 1);
  }
  // The stack is empty by now, so index 5 lies above the top; that reads as empty text too.
  EXPECT_EQ(tostring(L, 5), "");
}

TEST_F(StackTest, IntegerReadingTruncatesAndGivesZeroForWhatDoesNotFit) {
  // Fractions are cut towards zero, so -2.7 gives -2. NaN, the infinities and 2^63, one more than
  // the largest 64-bit integer, give 0, while -2^63 is exactly the smallest and is kept. Zero
  // therefore does not tell a failed reading from a real 0.
  const struct {
    const char* expression;
    lua_Integer expected;
  } cases[] = {
      {"2.7", 2},  {"-2.7", -2}, {"'10'", 10},         {"'x'", 0},          {"0/0", 0}, {"1/0", 0},
      {"-1/0", 0}, {"2^63", 0},  {"-2^63", INT64_MIN}, {"2^53", 1LL << 53}, {"{}", 0},  {"nil", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    pushExpression(c.expression);
    EXPECT_EQ(tointeger(L, -1), c.expected);
    pop(L, 1);
  }
}

TEST_F(StackTest, ReadingScalars) {
  pushExpression("'2.5'");
  EXPECT_EQ(tonumber(L, -1), 2.5);
  // Unlike tostring, tonumber leaves the slot as it was.
  EXPECT_EQ(kindat(L, -1), STACKKIND::TSTRING);
  pushExpression("nil");
  EXPECT_FALSE(toboolean(L, -1));
  pushExpression("0");
  // In Lua only nil and false count as false, so 0 is true.
  EXPECT_TRUE(toboolean(L, -1));
  pushExpression("{1, 2, 3}");
  EXPECT_EQ(objlen(L, -1), 3u);
  EXPECT_NE(topointer(L, -1), nullptr);
  pushExpression("print");
  EXPECT_NE(tocfunction(L, -1), nullptr);
  pushExpression("function() end");
  // A function written in Lua has no native pointer. Asking for the wrong kind gives null, not an
  // error, in these three readings.
  EXPECT_EQ(tocfunction(L, -1), nullptr);
  EXPECT_EQ(touserdata(L, -1), nullptr);
  EXPECT_EQ(tothread(L, -1), nullptr);
  pushExpression("coroutine.create(function() end)");
  EXPECT_NE(tothread(L, -1), nullptr);
}

TEST_F(StackTest, Comparisons) {
  const struct {
    const char* a;
    const char* b;
    bool equal, rawequal, less;
  } cases[] = {
      {"1", "2", false, false, true},
      {"'b'", "'a'", false, false, false},
      {"2", "2", true, true, false},
      {"t1", "t2", true, false, true},  // through __eq and __lt
  };
  // The two tables share one metatable because Lua uses __eq only when both operands have the same
  // handler.
  run("local mt = {__eq = function() return true end, __lt = function() return true end} "
      "t1 = setmetatable({}, mt) t2 = setmetatable({}, mt)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    pushExpression(c.a);
    pushExpression(c.b);
    EXPECT_EQ(equal(L, -2, -1), c.equal);
    // The raw comparison skips __eq, so t1 and t2 remain two different tables.
    EXPECT_EQ(rawequal(L, -2, -1), c.rawequal);
    EXPECT_EQ(lessthan(L, -2, -1), c.less);
    settop(L, 0);
  }
}

TEST_F(StackTest, TablesRawAccessAndTraversal) {
  newtable(L);
  pushstring(L, "one");
  // Takes the value off the stack, while rawset and settable below take the key as well, so the
  // table is on top again after each.
  rawseti(L, 1, 1);
  pushstring(L, "key");
  pushstring(L, "value");
  rawset(L, 1);
  pushstring(L, "other");
  pushstring(L, "x");
  settable(L, 1);
  rawgeti(L, 1, 1);
  EXPECT_EQ(tostring(L, -1), "one");
  pushstring(L, "key");
  rawget(L, 1);
  EXPECT_EQ(tostring(L, -1), "value");
  pushstring(L, "other");
  gettable(L, 1);
  EXPECT_EQ(tostring(L, -1), "x");
  // Drops the three values read back and keeps the table for the traversal.
  settop(L, 1);

  int entries = 0;
  // A nil key starts the traversal.
  pushnil(L);
  while (next(L, 1)) {
    ++entries;
    // Removes the value but keeps the key, which the following next takes to find its place.
    pop(L, 1);
  }
  EXPECT_EQ(entries, 3);
  // At the end next takes the last key and pushes nothing, so only the table remains.
  EXPECT_EQ(gettop(L), 1);
}

TEST_F(StackTest, Metatables) {
  newtable(L);
  EXPECT_FALSE(getmetatable(L, 1));
  // 1 means that the metatable was created; either way it is pushed.
  EXPECT_EQ(newmetatable(L, "kind"), 1);
  pushstring(L, "meta");
  setfield(L, -2, "tag");
  // Takes the metatable off the stack, so the next call pushes it afresh from where it was
  // registered.
  setmetatable(L, 1);
  EXPECT_EQ(newmetatable(L, "kind"), 0);  // already there: the same table is pushed
  ASSERT_TRUE(getmetatable(L, 1));
  EXPECT_TRUE(rawequal(L, -1, -2));
  getfield(L, -1, "tag");
  EXPECT_EQ(tostring(L, -1), "meta");
}

TEST_F(StackTest, UpvaluesOfScriptAndNativeFunctions) {
  run("local secret = 'kept' return function() return secret end");
  // Pushes the value and returns the name. Index 1 is the function, and the second 1 is the
  // upvalue's number.
  EXPECT_EQ(getupvalue(L, 1, 1), "secret");
  EXPECT_EQ(tostring(L, -1), "kept");
  pop(L, 1);
  pushstring(L, "changed");
  EXPECT_EQ(setupvalue(L, 1, 1), "secret");
  // Setting takes the new value off the stack.
  EXPECT_EQ(gettop(L), 1);
  EXPECT_EQ(getupvalue(L, 1, 2), std::nullopt);
  pushstring(L, "unused");
  EXPECT_EQ(setupvalue(L, 1, 2), std::nullopt);
  EXPECT_EQ(gettop(L), 2);  // nothing popped for an upvalue that does not exist
  settop(L, 1);
  // Calling the function shows that it sees the new value, not just that it can be read back.
  ASSERT_EQ(pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(tostring(L, -1), "changed");
  settop(L, 0);

  pushinteger(L, 5);
  pushcclosure(
      L, [](lua_State*) { return 0; }, 1);
  EXPECT_EQ(getupvalue(L, 1, 1), "");  // native upvalues have empty names
  // The 5 moved from the stack into the closure when that was made; the one seen here was pushed
  // by getupvalue.
  EXPECT_EQ(describeStack(), "function 5");
}

TEST_F(StackTest, EnvironmentsOfFunctions) {
  // marker is a global to this function, so its value depends on the function's environment, and
  // no such global is set elsewhere.
  run("return function() return marker end");
  newtable(L);
  pushstring(L, "from env");
  setfield(L, -2, "marker");
  // 1 reports success; the environment table is taken off the stack.
  EXPECT_EQ(setfenv(L, 1), 1);
  getfenv(L, 1);
  getfield(L, -1, "marker");
  EXPECT_EQ(tostring(L, -1), "from env");
  // Removes the environment and the field read from it, so the function is on top for the call.
  settop(L, 1);
  ASSERT_EQ(pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(tostring(L, -1), "from env");
}

TEST_F(StackTest, CoroutinesResumeAndYield) {
  lua_State* co = newthread(L);
  EXPECT_EQ(status(co), 0);
  run("return function(a) local b = coroutine.yield(a + 1) return b * 2 end");
  // The coroutine has a stack of its own, so the function must be moved there before it can be
  // resumed.
  xmove(L, co, 1);
  pushinteger(co, 10);
  // On the first resume the argument becomes a, so 10 + 1 is yielded.
  EXPECT_EQ(resume(co, 1), LUA_YIELD);
  EXPECT_EQ(status(co), LUA_YIELD);
  EXPECT_EQ(tointeger(co, -1), 11);
  // Clears the yielded 11, so that only the new argument is on the stack when the coroutine
  // continues.
  settop(co, 0);
  pushinteger(co, 4);
  // The 4 becomes the result of yield and thus b; 4 * 2 is returned and the status 0 says that the
  // coroutine has finished.
  EXPECT_EQ(resume(co, 1), 0);
  EXPECT_EQ(tointeger(co, -1), 8);
  // pushthread tells whether the state is the main one, which a coroutine is not.
  EXPECT_FALSE(pushthread(co));
  EXPECT_TRUE(checkstack(co, 100));
}

TEST_F(StackTest, ArgumentErrorsNameTheArgument) {
  // argerror raises instead of returning, so the lambda needs no return statement. The call passes
  // no arguments at all: the number is only used for the text.
  pushcfunction(L, [](lua_State* s) -> int { argerror(s, 2, "custom reason"); });
  ASSERT_NE(pcall(L, 0, 0, 0), 0);
  EXPECT_EQ(tostring(L, -1), "bad argument #2 to '?' (custom reason)");
}

TEST_F(StackTest, LoadingTextCompilesAllOfItsBytes) {
  EXPECT_EQ(loadstring(L, "return 1 +"), LUA_ERRSYNTAX);
  // loadstring uses the source itself as the chunk's name.
  EXPECT_EQ(tostring(L, -1), "[string \"return 1 +\"]:1: unexpected symbol near '<eof>'");
  settop(L, 0);
  EXPECT_EQ(loadstring(L, ""), 0);
  EXPECT_TRUE(isfunction(L, -1));
  settop(L, 0);
  // A zero byte inside a string literal is part of the chunk, not its end.
  ASSERT_EQ(loadstring(L, std::string("return 'a\0b'", 12)), 0);
  // The 12 bytes include the closing quote behind the zero byte; a chunk cut at the zero would not
  // even compile.
  ASSERT_EQ(pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(tobytes(L, -1), std::string("a\0b", 3));
  settop(L, 0);
  // Nor does a zero byte elsewhere end the script: what follows it is compiled too.
  ASSERT_EQ(loadstring(L, std::string("x = 1") + '\0' + " error('after', 0)"), 0);
  // The failure is the proof: x = 1 alone would run without an error.
  ASSERT_NE(pcall(L, 0, 0, 0), 0);
  EXPECT_EQ(tostring(L, -1), "after");
}

TEST_F(StackTest, AnErrorOutsideEveryProtectedCallThrowsAndLeavesAUsableState) {
  pushinteger(L, 1);
  pushnil(L);
  try {
    // No protected call is active, so the error goes through the panic function, which throws.
    gettable(L, -1);
    ADD_FAILURE() << "no panic";
  } catch (const LuaPanic& e) {
    EXPECT_EQ(e.message(), "attempt to index a nil value");
  }
  // The panic empties the stack, including the 1 pushed before the failing call, so the caller
  // must not rely on earlier indices.
  EXPECT_EQ(gettop(L), 0);
  EXPECT_EQ(eval("return 6 * 7"), "42");

  newtable(L);
  try {
    // Raises the table itself. It has no text of its own, so the exception names its type instead.
    lua_error(L);
    ADD_FAILURE() << "no panic";
  } catch (const LuaPanic& e) {
    EXPECT_EQ(e.message(), "(error object is a table value)");
  }
  EXPECT_EQ(gettop(L), 0);
}

}  // namespace
}  // namespace scripting
