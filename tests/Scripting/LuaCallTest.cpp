/*
 * Covers loading Lua code and calling it from the host: protected calls that report a status,
 * typed calls that turn Lua errors into C++ exceptions, and chunks read from text, files or dumped
 * bytes. A typical test defines script functions with run, calls them by name or from the stack of
 * L, and then compares the stack as well as the result, since what a call leaves behind is part of
 * its contract. Cases that share a state are kept apart by cutting the stack back with settop.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "Scripting/LuaModded.h"
#include "Scripting/LuaTesting.h"

namespace scripting {
namespace {

using CallTest = testing_support::LuaTest;

TEST_F(CallTest, ProtectedCallsWithAndWithoutAHandler) {
  const struct {
    const char* chunk;
    int status;
    const char* top;        // without a handler, above the marker 7
    const char* errorKind;  // what the handler was given
  } cases[] = {
      {"return 'done'", 0, "'done'", ""},
      {"error('plain', 0)", LUA_ERRRUN, "'plain'", "string"},
      {"error('located')", LUA_ERRRUN, "'[string \"error('located')\"]:1: located'", "string"},
      {"error({})", LUA_ERRRUN, "table", "table"},
      {"local x = nil; return x.y", LUA_ERRRUN,
       "'[string \"local x = nil; return x.y\"]:1: attempt to index local 'x' (a nil value)'",
       "string"},
  };
  // call is pcall without a handler.
  const std::function<int(lua_State*)> withoutHandler[] = {
      [](lua_State* s) { return pcall(s, 0, 1, 0); },
      [](lua_State* s) { return call(s, 0, 1); },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    for (const auto& protectedCall : withoutHandler) {
      settop(L, 0);
      // The marker shows that the call removes the chunk and leaves exactly one value, result or
      // error, above what was there before.
      pushinteger(L, 7);
      ASSERT_EQ(loadstring(L, c.chunk), 0);
      EXPECT_EQ(protectedCall(L), c.status);
      EXPECT_EQ(describeStack(), std::string("7 ") + c.top);
    }
    // A chunk that succeeds gives a handler nothing to do.
    if (c.status == 0) continue;
    // With a handler, the handler's result takes the error's place.
    settop(L, 0);
    // The handler lands at index 1, below the chunk, and that index is the last argument of pcall.
    // It is still there after the call, so the expected stack begins with "function".
    run("return function(e) return 'handled ' .. type(e) end");
    ASSERT_EQ(loadstring(L, c.chunk), 0);
    EXPECT_EQ(pcall(L, 0, 1, 1), c.status);
    EXPECT_EQ(describeStack(), std::string("function 'handled ") + c.errorKind + "'");
  }
}

TEST_F(CallTest, AHandlerSeesAHostFunctionsFailureWithItsTraceback) {
  registerhostfunction(L, "failing", []() -> std::string { throw std::runtime_error("no luck"); });
  // The handler runs before the failed calls are unwound, which is why inner can still be found in
  // the trace. Level 2 starts the trace above the handler itself. The text is kept in a global so
  // that the host can read it afterwards.
  run("local tb = debug.traceback return function(e) trace = tb('', 2) return e end");
  // Appending '' makes this an ordinary call instead of a tail call, so inner has a frame of its
  // own for the traceback to name.
  ASSERT_EQ(loadstring(L, "local function inner() return failing() .. '' end inner()"), 0);
  EXPECT_EQ(pcall(L, 0, multret, 1), LUA_ERRRUN);
  EXPECT_EQ(tostring(L, -1), "no luck");
  getglobal(L, "trace");
  EXPECT_NE(tostring(L, -1).find("in function 'inner'"), std::string::npos) << tostring(L, -1);
}

TEST_F(CallTest, ProtectedNativeCalls) {
  int seen = 0;
  // The pointer given last reaches the function as a light userdata at index 1, its only argument.
  EXPECT_EQ(cpcall(
                L,
                [](lua_State* s) {
                  ++*static_cast<int*>(touserdata(s, 1));
                  pushstring(s, "dropped");
                  return 1;
                },
                &seen),
            0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(gettop(L), 0) << "results of a protected native call are dropped";
  // A failure, unlike a success, does leave something: the error value.
  EXPECT_EQ(cpcall(
                L,
                [](lua_State* s) {
                  pushstring(s, "native failure");
                  return lua_error(s);
                },
                nullptr),
            LUA_ERRRUN);
  EXPECT_EQ(describeStack(), "'native failure'");
}

TEST_F(CallTest, TypedCallsGiveTheResultOfTheRequestedKind) {
  run("function echo(...) return ... end "
      "function letters() return 'abc' end "
      "function nothing() end "
      "function five() return 5 end "
      "t = {inner = {f = function(a) return a .. '!' end}}");
  EXPECT_EQ(callfunction<int>(L, "five"), 5);
  // Lua converts numbers to text, so 5 can be asked for as a string.
  EXPECT_EQ(callfunction<std::string>(L, "five"), "5");
  EXPECT_EQ(callfunction<double>(L, "echo", 2.5), 2.5);
  EXPECT_EQ(callfunction<std::string>(L, "t.inner.f", "x"), "x!");
  // Names are dotted paths, and the empty parts made by stray dots are skipped: this reaches the
  // same t.inner.f as the line above.
  EXPECT_EQ(callfunction<std::string>(L, "..t..inner.f.", std::string("y")), "y!");
  EXPECT_EQ(callfunction<bool>(L, "echo", false), false);
  EXPECT_EQ(callfunction<Unit>(L, "nothing"), Unit{});
  // The explicit length of 3 keeps the zero byte and the b behind it.
  EXPECT_EQ(callfunction<std::string>(L, "echo", std::string("a\0b", 3)), std::string("a\0b", 3));

  // Three stages can fail: finding the function, running it and converting its result. The
  // function "nothing" returns no value, yet the text says nil, because Lua fills a requested but
  // absent result with nil.
  const struct {
    std::function<void()> call;
    const char* message;
  } failures[] = {
      {[&] { callfunction<int>(L, "letters"); },
       "Incorrect result type (number expected, got string)"},
      {[&] { callfunction<int>(L, "nothing"); },
       "Incorrect result type (number expected, got nil)"},
      {[&] { callfunction<std::string>(L, "echo", true); },
       "Incorrect result type (string expected, got boolean)"},
      {[&] { callfunction<void*>(L, "echo"); },
       "Incorrect result type (userdata expected, got nil)"},
      {[&] { callfunction<int>(L, "absent"); }, "attempt to call a nil value"},
      {[&] { callfunction<int>(L, "absent.f"); }, "attempt to index a nil value"},
      {[&] { callfunction<int>(L, "t.missing.f"); }, "attempt to index a nil value"},
      {[&] { callfunction<int>(L, "error", "raised", 0); }, "raised"},
  };
  // Whichever stage fails, the stack must return to this marker with no function, argument or
  // result left above it.
  pushstring(L, "below");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    try {
      f.call();
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.message(), f.message);
    }
    EXPECT_EQ(describeStack(), "'below'");
  }
}

TEST_F(CallTest, AProcedureGetsItsArgumentsInOrder) {
  // a and b are concatenated directly and so must be strings or numbers; c goes through tostring
  // and may also be a boolean or nil.
  run("function record(a, b, c) got = a .. ',' .. b .. ',' .. tostring(c) end");
  callprocedure(L, "record", "first", 2, true);
  EXPECT_EQ(eval("return got"), "first,2,true");
  callprocedure(L, "record", 1.5, std::string("two"), Unit{});
  EXPECT_EQ(eval("return got"), "1.5,two,nil");
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(CallTest, AnErrorValueThatIsNotTextStaysOnTheStack) {
  run("function raise(v) error(v, 0) end");
  pushstring(L, "below");
  // A nil error has no text for an exception to carry, so the value is left on top for the caller
  // to inspect and remove, as settop(L, 1) does below.
  EXPECT_THROW(callprocedure(L, "raise", Unit{}), BindingError);
  EXPECT_EQ(describeStack(), "'below' nil");
  settop(L, 1);
  run("function raiseTable() error({}) end");
  EXPECT_THROW(callfunction<int>(L, "raiseTable"), BindingError);
  EXPECT_EQ(describeStack(), "'below' table");
  settop(L, 1);
  // A number is text enough.
  try {
    callprocedure(L, "raise", 42);
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.message(), "42");
  }
  // Here the error became the exception's text, so it was also taken off the stack.
  EXPECT_EQ(describeStack(), "'below'");
}

TEST_F(CallTest, PathsThroughFailingMetatablesAreScriptErrorsNotPanics) {
  // Both __index functions raise, but only that of guarded takes part in lookups: the globals
  // table is read past its metatable, while later parts of a path run metamethods.
  run("function ok() return 'reached' end "
      "guarded = setmetatable({}, {__index = function() error('guarded', 0) end}) "
      "setmetatable(_G, {__index = function() error('strict', 0) end})");
  EXPECT_EQ(callfunction<std::string>(L, "ok"), "reached");
  EXPECT_THROW(callfunction<std::string>(L, "guarded.f"), ScriptError);
  try {
    callprocedure(L, "undeclared");
    ADD_FAILURE() << "no error";
  } catch (const ScriptError& e) {
    // Had the lookup run the metatable of _G, the message would be "strict".
    EXPECT_EQ(e.message(), "attempt to call a nil value");
  }
  // A path of dots alone holds no name to look up.
  EXPECT_THROW(callprocedure(L, "."), BindingError);
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(CallTest, LoadingChunks) {
  // The empty chunk compiles to a function without results, so the one result asked for is nil and
  // reads as empty text. The chunk with a zero byte measures a two-byte string, \0 and \xff, hence
  // 2.
  const struct {
    std::string chunk;
    int status;
    const char* result;  // of running the function, or the message
  } cases[] = {
      {"return 1 + 1", 0, "2"},
      {"", 0, ""},
      {"return 'a' ..", LUA_ERRSYNTAX, "[string \"name\"]:1: unexpected symbol near '<eof>'"},
      {"x = = 1", LUA_ERRSYNTAX, "[string \"name\"]:1: unexpected symbol near '='"},
      {std::string("return #'") + '\0' + "\xff'", 0, "2"},
      {std::string(60000, ' ') + "return 'long'", 0, "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.substr(0, 20));
    settop(L, 0);
    ASSERT_EQ(load(L, c.chunk, "name"), c.status);
    // Success leaves the function and failure the message, one value either way.
    EXPECT_EQ(gettop(L), 1);
    if (c.status == 0) {
      ASSERT_TRUE(isfunction(L, -1));
      ASSERT_EQ(pcall(L, 0, 1, 0), 0);
    }
    EXPECT_EQ(tostring(L, -1), c.result);
  }
  settop(L, 0);
  // A leading = makes Lua show the chunk name as it is, without the [string "..."] around it.
  ASSERT_EQ(load(L, "error('where')", "=custom"), 0);
  ASSERT_NE(pcall(L, 0, 0, 0), 0);
  EXPECT_EQ(tostring(L, -1), "custom:1: where");
}

TEST_F(CallTest, LoadingFiles) {
  char path[] = "/tmp/pelliway-lua-XXXXXX";
  // mkstemp fills in the X's and creates the file; the descriptor is closed because the content is
  // written through a stream by path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    // At the top level of a chunk, ... stands for the arguments of the call, so one argument and
    // two results give both texts.
    file << "return 'from file', ...";
  }
  ASSERT_EQ(loadfile(L, path), 0);
  pushstring(L, "argument");
  ASSERT_EQ(pcall(L, 1, 2, 0), 0);
  EXPECT_EQ(describeStack(), "'from file' 'argument'");
  std::remove(path);
  settop(L, 0);
  // A file that cannot be opened is an exception, not a status, and pushes nothing.
  EXPECT_THROW(loadfile(L, path), std::system_error);
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(CallTest, DumpGivesBytesThatLoadBack) {
  // The constant is stored as a raw double and the string holds bytes above 127, so the
  // dump is no valid text: only a byte-exact dump loads back.
  run("return function(a) return a * 3.14159 .. '\\200\\255' end");
  std::string bytes = dump(L);
  ASSERT_GT(bytes.size(), 4u);
  // These four bytes are Lua's mark for a precompiled chunk, by which load tells it from source
  // text.
  EXPECT_EQ(bytes.substr(0, 4), "\x1bLua");
  EXPECT_EQ(gettop(L), 1) << "the function stays";
  settop(L, 0);
  ASSERT_EQ(load(L, bytes, "=dumped"), 0);
  pushinteger(L, 2);
  ASSERT_EQ(pcall(L, 1, 1, 0), 0);
  // 2 * 3.14159 is 6.28318, and the decimal escapes \200 and \255 are the bytes c8 and ff.
  EXPECT_EQ(tobytes(L, -1), "6.28318\xc8\xff");

  settop(L, 0);
  pushcfunction(L, [](lua_State*) { return 0; });
  // A native function has no Lua code to dump.
  EXPECT_EQ(dump(L), "");
}

TEST_F(CallTest, RegisteringANativeFunctionKeepsTheNameWhole) {
  // Unlike the paths of callfunction, this name is not split at the dot: it becomes the single
  // global key "a.b".
  register_(L, "a.b", [](lua_State* s) {
    pushstring(s, "native");
    return 1;
  });
  EXPECT_EQ(eval("return tostring(a)"), "nil");
  EXPECT_EQ(eval("return _G['a.b']()"), "native");
}

TEST_F(CallTest, ThePanicFunctionCanBeReplacedAndRestored) {
  // atpanic returns the function it replaces, so this call fetches the one in use and the next
  // puts it back.
  lua_CFunction ours = atpanic(L, [](lua_State*) { return 0; });
  EXPECT_NE(ours, nullptr);
  lua_CFunction replaced = atpanic(L, ours);
  EXPECT_NE(replaced, ours);
  pushnil(L);
  // Only the restored function turns an unprotected error into this exception.
  EXPECT_THROW(gettable(L, -1), LuaPanic);
}

}  // namespace
}  // namespace scripting
