// States handed out for fresh instances are the same as states made at that moment;
// states given back are closed soon, off the thread that gave them back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Lua/Bridge.h"
#include "Lua/FreshStates.h"
#include "ScriptWorld.h"
#include "Scripting/LuaHost.h"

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

// The type of each stack slot, bottom first.
std::vector<std::string> stackTypes(lua_State* state) {
  std::vector<std::string> types;
  for (int i = 1; i <= lua_gettop(state); ++i)
    types.push_back(lua_typename(state, lua_type(state, i)));
  return types;
}

TEST(FreshStates, EveryPreparedStateTakenIsLikeOnePreparedNow) {
  for (const std::string level : {"process", "printer", "whenever"}) {
    SCOPED_TRACE(level);
    scripting::OwnedState made = scripting::newstate();
    scripting::openlibs(made.get());
    prepare_script_state(std::make_shared<ScriptContext>(), level, made.get());
    const Shape expected = shapeOf(made.get());
    const std::vector<std::string> expectedStack = stackTypes(made.get());
    ASSERT_EQ(expectedStack, std::vector<std::string>{"function"});  // the error handler
    ASSERT_TRUE(expected.globals.count("get_status_info:userdata"));
    ASSERT_TRUE(expected.globals.count("pelliway_debug_print:userdata"));

    // Twice the stock, from two threads: some made on the spot, some ahead of need.
    std::vector<std::thread> takers;
    std::vector<int> wrong(2, 0);
    for (int t = 0; t < 2; ++t) {
      takers.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          PreparedState taken = take_prepared_state(level);
          if (!(shapeOf(taken.state.get()) == expected) ||
              stackTypes(taken.state.get()) != expectedStack || !taken.context)
            ++wrong[t];
          lua_pushinteger(taken.state.get(), 1);
          lua_setglobal(taken.state.get(), "left_behind");
          close_used_state(std::move(taken.state));
        }
      });
    }
    for (auto& taker : takers) taker.join();
    EXPECT_EQ(wrong, std::vector<int>(2, 0));
  }
  EXPECT_THROW(take_prepared_state("Printer"), zem::InternalError);
  EXPECT_THROW(take_prepared_state("Printer"), zem::InternalError);  // and never stocked
}

class PreparedStates : public testing_support::ScriptWorld {
 protected:
  // The first result of `code` run in the state as text, or "error: " and the error.
  static std::string eval(lua_State* state, const std::string& code) {
    std::string result;
    if (scripting::loadstring(state, code) != 0 || scripting::pcall(state, 0, 1, 0) != 0) {
      result = "error: " + scripting::tostring(state, -1);
    } else {
      result = scripting::tostring(state, -1);
    }
    scripting::pop(state, 1);
    return result;
  }
};

// A state prepared before any run serves the context its run binds, and a function
// called before that fails as a script error instead of reaching a missing context.
TEST_F(PreparedStates, TheFunctionsServeTheContextBoundWhenTaken) {
  for (bool loaded : {true, false}) {
    PreparedState taken = take_prepared_state("printer");
    EXPECT_EQ(eval(taken.state.get(), "return can_read_state()").rfind("error: ", 0), 0u);
    taken.context->bind(scriptRef(loaded));
    EXPECT_EQ(eval(taken.state.get(), "return can_read_state()"), loaded ? "yes" : "no");
    EXPECT_EQ(eval(taken.state.get(), "pelliway_debug_print('seen') return 'ok'"), "ok");
    close_used_state(std::move(taken.state));
  }
  EXPECT_EQ(luaLog(),
            (std::vector<std::string>{"pelliway_debug_print: seen", "pelliway_debug_print: seen"}));
}

// Set when destroyed, with the thread that destroyed it.
struct Finalised {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::thread::id>> by =
      std::make_shared<std::optional<std::thread::id>>();
  struct Token {
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::optional<std::thread::id>> by;
    ~Token() {
      std::lock_guard<std::mutex> lock(*mutex);
      *by = std::this_thread::get_id();
    }
  };
  std::optional<std::thread::id> seen() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return *by;
  }
};

TEST(FreshStates, AStateGivenBackIsClosedSoonOnAnotherThread) {
  std::vector<Finalised> finalised(3);
  for (Finalised& f : finalised) {
    scripting::OwnedState state = take_fresh_state();
    // A host function holding the token: closing the state finalises it.
    std::shared_ptr<Finalised::Token> token(new Finalised::Token{f.mutex, f.by});
    scripting::registerhostfunction(state.get(), "held", [token] { return 1; });
    token.reset();
    close_used_state(std::move(state));
    EXPECT_FALSE(state);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Finalised& f : finalised) {
    while (!f.seen() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(f.seen());
    EXPECT_NE(*f.seen(), std::this_thread::get_id());
  }
  close_used_state(scripting::OwnedState());  // nothing to close: nothing happens
}

}  // namespace
}  // namespace pelliway
