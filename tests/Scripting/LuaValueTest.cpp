/*
 * Checks how host values cross the Lua stack: pushed from C++, read back by type, and matched with
 * the engine's kinds. Two table-driven helpers carry most cases, one reading the values of script
 * expressions, the other pushing host values and reading them back. Both empty the shared stack
 * before each case and leave the last case on it, so tests that go on by hand read from the top
 * with -1. A value that does not fit the type is expected as nullopt, not as an error or a
 * default.
 */
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Scripting/LuaModded.h"
#include "Scripting/LuaTesting.h"

namespace scripting {
namespace {

class ValueTest : public testing_support::LuaTest {
 protected:
  template <class T>
  struct PeekCase {
    const char* expression;
    std::optional<T> expected;
  };

  // Each expression's value read as T, from a stack with a marker below it: the result,
  // and that the stack keeps its depth.
  template <class T>
  void expectPeeks(const std::vector<PeekCase<T>>& cases) {
    for (const PeekCase<T>& c : cases) {
      SCOPED_TRACE(c.expression);
      settop(L, 0);
      // The marker takes slot 1 and the value slot 2, so a read that pops, pushes or touches the
      // wrong slot shows in the checks below.
      pushstring(L, "marker");
      pushExpression(c.expression);
      EXPECT_EQ(peek<T>(L, -1), c.expected);
      EXPECT_EQ(gettop(L), 2);
      EXPECT_EQ(tostring(L, 1), "marker");
      EXPECT_EQ(peek<T>(L, 3), std::nullopt) << "above the top";
    }
  }

  // Values are compared with ==, so a NaN cannot go in these lists: it is unequal even to itself.
  template <class T>
  void expectRoundTrips(const std::vector<T>& values) {
    for (const T& value : values) {
      settop(L, 0);
      push<T>(L, value);
      EXPECT_EQ(gettop(L), 1);
      EXPECT_EQ(peek<T>(L, 1), value);
    }
  }
};

TEST_F(ValueTest, IntReadsNumbersAndNumericTextTruncatingTowardZero) {
  // 2^31 is 2147483648, one above INT_MAX, and must give nullopt rather than wrap round to
  // INT_MIN; -2^31 is INT_MIN itself and still reads.
  expectPeeks<int>({
      {"10", 10},
      {"'10'", 10},
      {"' 0x1A '", 26},
      {"2.7", 2},
      {"-2.7", -2},
      {"2^31 - 1", INT_MAX},
      {"-2^31", INT_MIN},
      {"2^31", std::nullopt},
      {"-2^31 - 1", std::nullopt},
      {"0/0", std::nullopt},
      {"1/0", std::nullopt},
      {"'letters'", std::nullopt},
      {"true", std::nullopt},
      {"nil", std::nullopt},
      {"{}", std::nullopt},
  });
  expectRoundTrips<int>({0, 1, -1, INT_MAX, INT_MIN});
}

TEST_F(ValueTest, EngineIntegerReadsWithinItsRangeOnly) {
  // No double equals INT64_MAX: the nearest is 2^63, already out of range, so the upper limit must
  // exclude 2^63 while the lower one includes -2^63.
  expectPeeks<lua_Integer>({
      {"2^53", lua_Integer{1} << 53},
      {"-2^63", INT64_MIN},
      {"2^63", std::nullopt},
      {"-2.5", -2},
      {"-0/0", std::nullopt},
      {"'7'", 7},
      {"'x'", std::nullopt},
  });
  expectRoundTrips<lua_Integer>({0, -5, lua_Integer{1} << 40});
}

TEST_F(ValueTest, DoubleReadsNumbersAndNumericText) {
  expectPeeks<double>({
      {"2.5", 2.5},
      {"'2.5'", 2.5},
      {"-1e300", -1e300},
      {"true", std::nullopt},
      {"'2.5x'", std::nullopt},
  });
  expectRoundTrips<double>({0.0, -0.5, 1e-300, 123456789.125});
  pushExpression("0/0");
  ASSERT_TRUE(peek<double>(L, -1));
  EXPECT_TRUE(std::isnan(*peek<double>(L, -1)));
}

TEST_F(ValueTest, TextReadsStringsAndNumbersByteForByte) {
  // The doubled backslashes leave the escapes to the script, where they are decimal: 195 and 169
  // are the bytes c3 and a9. The text with a zero byte needs an explicit length, as a plain
  // literal would end at the zero.
  expectPeeks<std::string>({
      {"'plain'", "plain"},
      {"''", ""},
      {"'a\\0b'", std::string("a\0b", 3)},
      {"'\\195\\169'", "\xc3\xa9"},
      {"'\\255\\128'", "\xff\x80"},
      {"3", "3"},
      {"2.5", "2.5"},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"nil", std::nullopt},
  });
  expectRoundTrips<std::string>(
      {"", std::string("\0", 1), "caf\xc3\xa9", "\xe2\x82\xac \xf0\x9f\x8e\xb2", "\xff\xfe"});
}

TEST_F(ValueTest, TextCrossesUnchangedInBothDirections) {
  const std::string stored = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac";
  push<std::string>(L, stored);
  setglobal(L, "value");
  // The size is nine: two bytes for each accented e, one each for t and the space, three for the
  // euro sign.
  EXPECT_EQ(eval("return #value"), std::to_string(stored.size()))
      << "one engine byte per host byte";
  run("copy = value .. ''");
  getglobal(L, "copy");
  EXPECT_EQ(peek<std::string>(L, -1), stored);
  settop(L, 0);

  // What a script stores and the host hands back is the script's own value again.
  run("original = 'caf\\195\\169 \\226\\130\\172 \\255'");
  getglobal(L, "original");
  std::optional<std::string> read = peek<std::string>(L, -1);
  ASSERT_TRUE(read);
  push<std::string>(L, *read);
  setglobal(L, "back");
  EXPECT_EQ(eval("return tostring(original == back)"), "true");
}

// The conversion happens in place. Reading a numeric key as text while walking a table with next
// would therefore change the key and confuse the walk.
TEST_F(ValueTest, TextReadOfANumberTurnsTheSlotIntoItsString) {
  pushinteger(L, 3);
  EXPECT_EQ(peek<std::string>(L, 1), "3");
  EXPECT_EQ(kindat(L, 1), STACKKIND::TSTRING);
}

TEST_F(ValueTest, BooleanUnitAndThreadCompareKindsWithoutConversion) {
  expectPeeks<bool>({
      {"true", true},
      {"false", false},
      {"0", std::nullopt},
      {"nil", std::nullopt},
      {"'true'", std::nullopt},
  });
  expectRoundTrips<bool>({true, false});
  // Nil is the one value here that reads as Unit, yet the helper's read above the top must still
  // give nullopt: an absent slot is not a nil.
  expectPeeks<Unit>({
      {"nil", Unit{}},
      {"false", std::nullopt},
      {"0", std::nullopt},
  });
  expectRoundTrips<Unit>({Unit{}});
  expectPeeks<lua_State*>({
      {"1", std::nullopt},
      {"print", std::nullopt},
  });
}

TEST_F(ValueTest, ThreadsPushTheirOwnStateWhateverTheValue) {
  lua_State* co = newthread(L);
  // The value passed is ignored: co pushes co though given L, and below L pushes L though given
  // null.
  push<lua_State*>(co, L);
  EXPECT_EQ(peek<lua_State*>(co, -1), co);
  push<lua_State*>(L, nullptr);
  EXPECT_EQ(peek<lua_State*>(L, -1), L);
  pushExpression("coroutine.create(function() end)");
  std::optional<lua_State*> created = peek<lua_State*>(L, -1);
  ASSERT_TRUE(created);
  EXPECT_NE(*created, L);
}

TEST_F(ValueTest, PointersAndNativeFunctions) {
  void* block = newuserdata(L, 16);
  EXPECT_EQ(peek<void*>(L, -1), block);
  int marker = 0;
  push<void*>(L, &marker);
  EXPECT_EQ(peek<void*>(L, -1), &marker);
  EXPECT_EQ(kindat(L, -1), STACKKIND::TLIGHTUSERDATA);
  pushstring(L, "not a pointer");
  EXPECT_EQ(peek<void*>(L, -1), std::nullopt);

  lua_CFunction native = [](lua_State*) { return 0; };
  push<lua_CFunction>(L, native);
  EXPECT_EQ(peek<lua_CFunction>(L, -1), native);
  pushExpression("function() end");
  EXPECT_EQ(peek<lua_CFunction>(L, -1), std::nullopt);
}

TEST_F(ValueTest, PeekAcceptsPseudoIndices) {
  EXPECT_EQ(peek<std::string>(L, globalsindex), std::nullopt);
  // The closure takes 41 off the stack as its upvalue and returns 41 + 1 = 42; a failed read would
  // give -1 + 1 = 0.
  pushinteger(L, 41);
  pushcclosure(
      L,
      [](lua_State* s) {
        pushinteger(s, peek<int>(s, upvalueindex(1)).value_or(-1) + 1);
        return 1;
      },
      1);
  ASSERT_EQ(pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(tointeger(L, -1), 42);
}

TEST_F(ValueTest, EachKindNamesItsEngineKind) {
  EXPECT_EQ(valuekind<lua_Integer>(), STACKKIND::TNUMBER);
  EXPECT_EQ(valuekind<int>(), STACKKIND::TNUMBER);
  EXPECT_EQ(valuekind<double>(), STACKKIND::TNUMBER);
  EXPECT_EQ(valuekind<std::string>(), STACKKIND::TSTRING);
  EXPECT_EQ(valuekind<bool>(), STACKKIND::TBOOLEAN);
  EXPECT_EQ(valuekind<lua_CFunction>(), STACKKIND::TFUNCTION);
  // Pushing a pointer makes a light userdata, so this kind does not match every slot that reads as
  // void*.
  EXPECT_EQ(valuekind<void*>(), STACKKIND::TUSERDATA);
  EXPECT_EQ(valuekind<lua_State*>(), STACKKIND::TTHREAD);
  EXPECT_EQ(valuekind<Unit>(), STACKKIND::TNIL);
}

}  // namespace
}  // namespace scripting
