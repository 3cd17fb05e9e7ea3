// States handed out for fresh instances are the same as states made at that moment.
#include "Lua/FreshStates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelliway {
namespace {

// The names in the table at the top of the stack (popped), each as "name:type".
std::set<std::string> namesOfTable(lua_State* state) {
  std::set<std::string> names;
  lua_pushnil(state);
  while (lua_next(state, -2) != 0) {
    std::string key = lua_type(state, -2) == LUA_TSTRING ? lua_tostring(state, -2) : "?";
    names.insert(key + ":" + lua_typename(state, lua_type(state, -1)));
    lua_pop(state, 1);
  }
  lua_pop(state, 1);
  return names;
}

struct Shape {
  int top;
  lua_CFunction panic;
  std::set<std::string> globals, loaded, strings;
  bool operator==(const Shape&) const = default;
};

Shape shapeOf(lua_State* state) {
  Shape shape;
  shape.top = lua_gettop(state);
  shape.panic = lua_atpanic(state, nullptr);
  lua_atpanic(state, shape.panic);
  lua_pushvalue(state, LUA_GLOBALSINDEX);
  shape.globals = namesOfTable(state);
  lua_getglobal(state, "package");
  lua_getfield(state, -1, "loaded");
  shape.loaded = namesOfTable(state);
  lua_pop(state, 1);
  lua_getglobal(state, "string");
  shape.strings = namesOfTable(state);
  return shape;
}

TEST(FreshStates, EveryStateTakenIsLikeOneMadeNow) {
  scripting::OwnedState made = scripting::newstate();
  scripting::openlibs(made.get());
  const Shape expected = shapeOf(made.get());
  ASSERT_EQ(expected.top, 0);
  ASSERT_TRUE(expected.globals.count("string:table"));

  // More than the stock holds, from several threads, so some are made on the spot
  // and some ahead of need.
  std::vector<std::thread> takers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        scripting::OwnedState state = take_fresh_state();
        if (!(shapeOf(state.get()) == expected)) ++wrong[t];
        // What a run leaves behind stays in its own state.
        lua_pushinteger(state.get(), 1);
        lua_setglobal(state.get(), "left_behind");
      }
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace pelliway
