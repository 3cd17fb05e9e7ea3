/*
 * Checks C++ callables offered to Lua as host functions: how arguments and results are converted,
 * how exceptions and Lua errors cross between the two sides, and when captured objects are
 * destroyed. Typed functions have their arguments checked before the body runs, while raw ones
 * work on the stack themselves and return a result count, or -1 for a failure. Scripts run mostly
 * through eval, which gives the result as text, or "error: " and the message when the chunk fails.
 * Counters and shared_ptr use counts, held in locals that outlive the calls, show when a callable
 * or its locals are gone.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "Scripting/LuaModded.h"
#include "Scripting/LuaTesting.h"

namespace scripting {
namespace {

using HostTest = testing_support::LuaTest;

// Counts its destructions, to show which host objects are gone and when.
struct Tracked {
  explicit Tracked(int& counter) : counter_(counter) {}
  ~Tracked() { ++counter_; }
  // A reference, so the counter must outlive each Tracked built on it.
  int& counter_;
};

TEST_F(HostTest, ATypedFunctionGetsItsArgumentsAndReturnsItsResult) {
  // Parameters may be taken by value or by const reference; both are filled from converted copies
  // of the script's strings.
  registerhostfunction(L, "join", [](std::string a, const std::string& b) { return a + "|" + b; });
  registerhostfunction(L, "add", [](int a, double b) { return a + b; });
  registerhostfunction(L, "flag", [](bool b) { return !b; });
  registerhostfunction(L, "constant", []() -> std::string { return "fixed"; });
  EXPECT_EQ(eval("return join('a', 'b')"), "a|b");
  EXPECT_EQ(eval("return join(1, 2.5)"), "1|2.5") << "numbers are accepted as text";
  EXPECT_EQ(eval("return join('x', 'y', 'extra', {})"), "x|y") << "extra arguments ignored";
  // Text that reads as a number is accepted for one: 2 + 0.5 gives 2.5.
  EXPECT_EQ(eval("return add(2, '0.5')"), "2.5");
  EXPECT_EQ(eval("return tostring(flag(false))"), "true");
  EXPECT_EQ(eval("return constant()"), "fixed");
  // The length of 3 is needed because the first byte is zero, which would end a plain C string.
  EXPECT_EQ(eval("return join('\\0', '\\255')"), std::string("\0|\xff", 3));
}

TEST_F(HostTest, AFunctionWithAnEmptyResultGivesNil) {
  std::string seen;
  registerhostfunction(L, "note", [&seen](std::string text) { seen = text; });
  registerhostfunction(L, "unit", []() { return Unit{}; });
  // select('#') counts the results: a void function gives one nil, not an empty list, so n is 1
  // and the text "1nil".
  EXPECT_EQ(eval("local n = select('#', note('hello')) return n .. tostring(note('x'))"), "1nil");
  EXPECT_EQ(seen, "x");
  EXPECT_EQ(eval("return tostring(unit())"), "nil");
}

TEST_F(HostTest, WrongArgumentsGiveTheBadArgumentTextAndTheFunctionDoesNotRun) {
  int runs = 0;
  registerhostfunction(L, "f", [&runs](std::string, int) {
    ++runs;
    return Unit{};
  });
  // Arguments are checked from the left, so two wrong ones report #1. A missing argument is "no
  // value", a nil one "nil". The last two are numbers that no int can hold, NaN and 2^40 (far
  // above 2^31 - 1), which is why the text reads "number expected, got number".
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
      {"", "bad argument #1 to '?' (string expected, got no value)"},
      {"'a'", "bad argument #2 to '?' (number expected, got no value)"},
      {"{}, {}", "bad argument #1 to '?' (string expected, got table)"},
      {"'a', {}", "bad argument #2 to '?' (number expected, got table)"},
      {"true, 1", "bad argument #1 to '?' (string expected, got boolean)"},
      {"'a', 'x'", "bad argument #2 to '?' (number expected, got string)"},
      {"nil, 1", "bad argument #1 to '?' (string expected, got nil)"},
      {"'a', 0/0", "bad argument #2 to '?' (number expected, got number)"},
      {"'a', 2^40", "bad argument #2 to '?' (number expected, got number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The comma is needed only when something follows f inside pcall(f, ...).
    std::string arguments = *c.arguments ? std::string(", ") + c.arguments : "";
    EXPECT_EQ(eval("local ok, e = pcall(f" + arguments + ") return e"), c.message);
    EXPECT_EQ(eval(std::string("f(") + c.arguments + ")"), std::string("error: ") + c.message)
        << "no position is added";
  }
  // None of the eighteen failed calls got as far as the body.
  EXPECT_EQ(runs, 0);
  // Conversion works both ways: 5 passes as the string and '6' as the int.
  EXPECT_EQ(eval("return tostring(f(5, '6'))"), "nil");
  EXPECT_EQ(runs, 1);
}

TEST_F(HostTest, AFailingFunctionIsAnOrdinaryScriptErrorAndTheNextCallWorks) {
  int calls = 0;
  registerhostfunction(L, "flaky", [&calls](std::string what) -> std::string {
    ++calls;
    if (what == "fail") throw std::runtime_error("it failed");
    // A ScriptError reaches the script with its "user error (...)" wrapping, while the other
    // exception arrives as its bare text.
    if (what == "user") throw ScriptError("told so");
    return "fine " + what;
  });
  EXPECT_EQ(eval("local ok, e = pcall(flaky, 'fail') return tostring(ok) .. ': ' .. e"),
            "false: it failed");
  EXPECT_EQ(eval("return flaky('again')"), "fine again");
  EXPECT_EQ(eval("local ok, e = pcall(flaky, 'user') return e"), "user error (told so)");
  EXPECT_EQ(eval("flaky('fail')"), "error: it failed");
  EXPECT_EQ(eval("return flaky('after')"), "fine after");
  // The body ran for fail, again, user, fail and after: failures do not disable the function.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(gettop(L), 0);
}

TEST_F(HostTest, DestructorsOfAFailingFunctionRunBeforeTheScriptSeesTheError) {
  int destroyed = 0;
  registerhostfunction(L, "throwing", [&destroyed]() -> std::string {
    Tracked guard(destroyed);
    throw std::runtime_error("thrown");
  });
  registerhostfunction(L, "badArgument", [&destroyed](std::string) { Tracked guard(destroyed); });
  // Raw functions may also let the engine raise through them.
  pushrawhostfunction(L, [&destroyed](lua_State* s) -> int {
    Tracked guard(destroyed);
    pushstring(s, "raised by the engine");
    // The error leaves the function from here, past its end. An exit that skipped destructors
    // would leave the count one short.
    return lua_error(s);
  });
  setglobal(L, "raising");
  pushrawhostfunction(L, [&destroyed](lua_State* s) -> int {
    Tracked guard(destroyed);
    pushnil(s);
    gettable(s, -1);  // indexing nil
    return 0;
  });
  setglobal(L, "indexing");
  // Lets the script read the counter right after its pcall, which proves the order: the
  // destructors are done before the script goes on, not merely by the time eval returns.
  registerhostfunction(L, "destroyed", [&destroyed]() { return destroyed; });

  const struct {
    const char* call;
    const char* message;
  } cases[] = {
      {"throwing()", "thrown"},
      {"raising()", "raised by the engine"},
      {"indexing()", "attempt to index a nil value"},
  };
  // Each case destroys one guard, so the texts run "thrown after 1", "raised by the engine after
  // 2" and so on.
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ++expected;
    EXPECT_EQ(eval(std::string("local ok, e = pcall(function() return ") + c.call +
                   " end) return e .. ' after ' .. destroyed()"),
              std::string(c.message) + " after " + std::to_string(expected));
  }
  // An argument error is raised before the function body runs: nothing to destroy.
  EXPECT_EQ(eval("local ok = pcall(badArgument) return destroyed()"), std::to_string(expected));
}

TEST_F(HostTest, ARawFunctionReportsFailureByMinusOneWithTheTextOnTop) {
  pushrawhostfunction(L, [](lua_State* s) {
    pushstring(s, "reported");
    return -1;
  });
  setglobal(L, "reporting");
  pushrawhostfunction(L, [](lua_State* s) {
    // Lua hands a called object to __call as the first argument. It must be gone by now: echo(1,
    // 'two', 3) has to see 3 values here, and echo() none.
    int n = gettop(s);
    for (int i = 1; i <= n; ++i) pushvalue(s, i);
    return n;
  });
  setglobal(L, "echo");
  EXPECT_EQ(eval("local ok, e = pcall(reporting) return e"), "reported");
  EXPECT_EQ(eval("local a, b, c = echo(1, 'two', 3) return a .. b .. c"), "1two3")
      << "the value itself is not among the arguments";
  EXPECT_EQ(eval("return select('#', echo())"), "0");
}

TEST_F(HostTest, CapturedObjectsAreReleasedWithTheValueOrWithTheState) {
  auto kept = std::make_shared<int>(1);
  auto collected = std::make_shared<int>(2);
  registerhostfunction(L, "keeps", [kept]() { return *kept; });
  registerhostfunction(L, "dropped", [collected]() { return *collected; });
  // One reference here and one in the registered callable; no copy made on the way may survive.
  EXPECT_EQ(kept.use_count(), 2);
  EXPECT_EQ(eval("return keeps() + dropped()"), "3");
  // Clearing the global removes the script's last reference, and the full collection then
  // finalises the value, which frees its capture.
  run("dropped = nil collectgarbage('collect')");
  EXPECT_EQ(collected.use_count(), 1);
  EXPECT_EQ(kept.use_count(), 2);
  // Closing the state finalises what is still reachable too, so keeps lets go of its capture. L
  // must not be used after this.
  close(owned_);
  EXPECT_EQ(kept.use_count(), 1);
}

TEST_F(HostTest, AValueReleasedDuringItsOwnCallStaysAliveUntilTheCallEnds) {
  // The host function calls back into the script, which releases the very value that
  // is running, and then goes on to use what it captured.
  auto payload = std::make_shared<std::string>("still here");
  // The first releases the value by calling __gc by hand while it is still referenced; the second
  // drops both names and lets the collector find it.
  const char* releases[] = {
      "reentrant(function() getmetatable(f).__gc(f) end)",
      "reentrant(function() f = nil reentrant = nil collectgarbage('collect') end)",
  };
  for (const char* release : releases) {
    SCOPED_TRACE(release);
    pushrawhostfunction(L, [payload](lua_State* s) {
      pushvalue(s, 1);
      // The script's callback releases the running value during this call.
      lua_call(s, 0, 0);
      // Reads the capture after the release. If the callable had been destroyed at once, payload
      // would be a dangling member here.
      pushstring(s, *payload);
      return 1;
    });
    // The copy lets one value be stored under two names, since each setglobal takes one off the
    // stack.
    pushvalue(L, -1);
    setglobal(L, "reentrant");
    setglobal(L, "f");
    EXPECT_EQ(eval(std::string("return ") + release), "still here");
    // After the release by hand both names still refer to the value, so they are cleared before
    // the next round and the final count.
    run("f = nil reentrant = nil collectgarbage('collect')");
  }
  EXPECT_EQ(payload.use_count(), 1);
}

TEST_F(HostTest, TheMetatableEntriesRefuseWhatIsNotALiveHostFunction) {
  registerhostfunction(L, "f", []() { return 1; });
  registerhostfunction(L, "g", []() { return 2; });
  EXPECT_EQ(eval("return tostring(getmetatable(f) == getmetatable(g))"), "true");
  // The two entries are __call and __gc, both used below. With no __metatable field, scripts get
  // the real table from getmetatable, which is what makes the misuse below possible.
  EXPECT_EQ(eval("local n = 0 for k in pairs(getmetatable(f)) do n = n + 1 end return n"), "2");
  const std::string refused =
      "host function entry called with a value that is not a live host function";
  // In turn: a plain number, a userdata with a metatable of its own, a table wearing the shared
  // metatable, and for __gc a number and no argument at all.
  const char* misuses[] = {
      "getmetatable(f).__call(5)",
      "getmetatable(f).__call(newproxy(true))",
      "getmetatable(f).__call(setmetatable({}, getmetatable(f)))",
      "getmetatable(f).__gc(5)",
      "getmetatable(f).__gc()",
  };
  for (const char* misuse : misuses) {
    SCOPED_TRACE(misuse);
    EXPECT_EQ(
        eval(std::string("local ok, e = pcall(function() return ") + misuse + " end) return e"),
        refused);
  }
  // Another userdata of pointer size made to look like a host function (a file handle
  // given the shared metatable, even entered into the binding's registry table) is
  // refused by every entry, and its collection is a script error, not a call into it.
  const char* disguises[] = {
      "local ok, e = pcall(h) return e",
      "local ok, e = pcall(getmetatable(f).__call, h) return e",
      "local ok, e = pcall(getmetatable(f).__gc, h) return e",
      "debug.getregistry()['pelliway.hostfunction.values'][h] = true "
      "local ok, e = pcall(h) return e",
  };
  for (const char* disguise : disguises) {
    SCOPED_TRACE(disguise);
    // The inner function keeps the "return e" of the disguise from ending the whole chunk, so the
    // handle always gets its own metatable m back. Without it h:close() would not be found.
    EXPECT_EQ(eval(std::string("local h = io.tmpfile() local m = debug.getmetatable(h) "
                               "debug.setmetatable(h, getmetatable(f)) "
                               "local e = (function() ") +
                   disguise + " end)() debug.setmetatable(h, m) h:close() return e"),
              refused);
  }
  // The collector runs the shared __gc on the disguised handle, and the refusal comes out of
  // collectgarbage. The file is closed first because its own finaliser will not run under the
  // swapped metatable.
  EXPECT_EQ(eval("local h = io.tmpfile() h:close() debug.setmetatable(h, getmetatable(f)) h = nil "
                 "local ok, e = pcall(collectgarbage, 'collect') return e"),
            refused);
  EXPECT_EQ(eval("return f()"), "1");

  // Released by hand, the value refuses calls; the collector later finds it released.
  run("getmetatable(g).__gc(g) getmetatable(g).__gc(g)");
  // The script can still name g after its release, so calling it has to be refused; f shares the
  // metatable but not the release.
  EXPECT_EQ(eval("local ok, e = pcall(g) return e"), refused);
  EXPECT_EQ(eval("return f()"), "1");
  run("g = nil collectgarbage('collect')");
}

TEST_F(HostTest, EachStateHasItsOwnMetatable) {
  OwnedState other = newstate();
  pushhostfunction(L, []() { return 1; });
  pushhostfunction(other.get(), []() { return 2; });
  ASSERT_TRUE(getmetatable(L, -1));
  ASSERT_TRUE(getmetatable(other.get(), -1));
  // Both tables are alive at the same time, so different addresses mean different tables.
  EXPECT_NE(topointer(L, -1), topointer(other.get(), -1));
}

TEST_F(HostTest, HostFunctionsWorkInsideCoroutines) {
  registerhostfunction(L, "twice", [](int n) { return 2 * n; });
  // The first co(3) yields twice(3), which is 6; the second resumes after the yield and returns
  // twice(4), which is 8.
  EXPECT_EQ(eval("local co = coroutine.wrap(function(n) coroutine.yield(twice(n)) "
                 "return twice(n + 1) end) return co(3) .. ',' .. co()"),
            "6,8");
  // The argument error ends only the coroutine; resume hands its text back as the second result.
  EXPECT_EQ(eval("local co = coroutine.create(function() return twice('x') end) "
                 "local ok, e = coroutine.resume(co) return e"),
            "bad argument #1 to '?' (number expected, got string)");
}

TEST_F(HostTest, AHostFunctionMayRunScriptCodeThatFailsInside) {
  // A nested protected call inside the host function catches the script's error; an
  // unprotected one lets it unwind to the script's pcall.
  pushrawhostfunction(L, [](lua_State* s) {
    pushvalue(s, 1);
    // The error stops at this call, so the host function goes on and reports it as an ordinary
    // result.
    int status = pcall(s, 0, 0, 0);
    pushstring(s, status == 0 ? "ok" : "caught: " + tostring(s, -1));
    return 1;
  });
  setglobal(L, "protect");
  pushrawhostfunction(L, [](lua_State* s) {
    pushvalue(s, 1);
    // Nothing is caught here: a failing callback leaves this function at once, and the return
    // below is reached only on success.
    lua_call(s, 0, 0);
    return 0;
  });
  setglobal(L, "unprotected");
  EXPECT_EQ(eval("return protect(function() error('inner', 0) end)"), "caught: inner");
  EXPECT_EQ(eval("local ok, e = pcall(unprotected, function() error('inner', 0) end) "
                 "return e"),
            "inner");
}

TEST_F(HostTest, AnErrorWithNoProtectedCallAroundReachesTheHostAsThePanicItself) {
  pushrawhostfunction(L, [](lua_State* s) {
    pushnil(s);
    gettable(s, -1);
    return 0;
  });
  setglobal(L, "indexing");
  ASSERT_EQ(loadstring(L, "indexing()"), 0);
  try {
    // There is no pcall on the script side nor on the host side, so the error passes through the
    // host function and arrives as LuaPanic, not as some other exception wrapped around it.
    lua_call(L, 0, 0);
    ADD_FAILURE() << "no panic";
  } catch (const LuaPanic& e) {
    EXPECT_EQ(e.message(), "attempt to index a nil value");
  }
  // The panic also clears the stack.
  EXPECT_EQ(gettop(L), 0);
  // The state stays usable, and under a pcall the same function raises an ordinary error.
  EXPECT_EQ(eval("local ok, e = pcall(indexing) return e"), "attempt to index a nil value");
}

}  // namespace
}  // namespace scripting
