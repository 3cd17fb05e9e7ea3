// A fresh script state with the standard libraries for each test, and ways to run
// script text in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Scripting/LuaModded.h"

namespace scripting::testing_support {

class LuaTest : public ::testing::Test {
 protected:
  LuaTest() : owned_(newstate()), L(owned_.get()) { openlibs(L); }

  // Runs the chunk and leaves all its results on the stack; the test fails with the
  // engine's message when it does not compile or raises.
  void run(std::string_view code) {
    ASSERT_EQ(loadstring(L, code), 0) << tostring(L, -1);
    ASSERT_EQ(pcall(L, 0, multret, 0), 0) << tostring(L, -1);
  }

  // Runs the chunk and gives its first result as text (the error text when it raised);
  // the stack is left as it was.
  std::string eval(std::string_view code) {
    int top = gettop(L);
    std::string result;
    if (loadstring(L, code) != 0 || pcall(L, 0, 1, 0) != 0) {
      result = "error: " + tostring(L, -1);
    } else {
      result = tostring(L, -1);
    }
    settop(L, top);
    return result;
  }

  // Pushes the value of one script expression.
  void pushExpression(std::string_view expression) {
    ASSERT_EQ(loadstring(L, "return " + std::string(expression)), 0) << tostring(L, -1);
    ASSERT_EQ(pcall(L, 0, 1, 0), 0) << tostring(L, -1);
  }

  // The stack from bottom to top: numbers as the engine writes them, strings quoted,
  // other values by their kind.
  std::string describeStack() {
    std::string text;
    for (int i = 1; i <= gettop(L); ++i) {
      if (!text.empty()) text += ' ';
      switch (kindat(L, i)) {
        case STACKKIND::TNUMBER:
          pushvalue(L, i);  // a copy, so the slot itself stays a number
          text += tostring(L, -1);
          pop(L, 1);
          break;
        case STACKKIND::TSTRING:
          text += "'" + tostring(L, i) + "'";
          break;
        default:
          text += typename_(L, kindat(L, i));
      }
    }
    return text;
  }

  OwnedState owned_;
  lua_State* L;
};

}  // namespace scripting::testing_support
