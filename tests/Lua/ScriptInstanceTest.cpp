// Loading script files into instances and the session's cache of them.
#include <mutex>
#include <thread>

#include "Lua.h"
#include "Lua/Bridge.h"
#include "ScriptWorld.h"
#include "Zem/Core/Notation.h"

namespace pelliway {
namespace {

using namespace testing_support;

// Counts how often its top level ran (a global) and how often its function ran.
const std::string counting =
    "loaded = (loaded or 0) + 1\n"
    "local runs = 0\n"
    "return function(p) runs = runs + 1; return loaded .. ':' .. runs end\n";

// Checks how run_script loads a script file, keeps the resulting instance in the session and runs
// its function. With loaded state, an instance is cached under its file and level, so globals and
// local counters live on between runs; without it, and for the whenever level, each run starts
// afresh. Failed loads are not cached. Failures inside a script come back in the outcome with
// message and traceback, while a missing file or an unknown level is raised as an exception. Runs
// of one cached instance take turns under its lock.
class ScriptInstances : public ScriptWorld {
 protected:
  // Flattens an outcome into one text: the script's single result, or \"failed: \" and the
  // message. Exceptions of run_script pass through, which the tests for a missing file and an
  // unknown level rely on.
  std::string run(const zem::RefType& r, const std::string& level, const std::string& file) {
    auto outcome = run_script(level, "scripts/" + file, r, {{"raw_input_params", "[]"}}, "page");
    if (!outcome.ok()) return "failed: " + outcome.failed().message;
    if (outcome.value().size() != 1 || !outcome.value()[0]) return "wrong results";
    return *outcome.value()[0];
  }
};

TEST_F(ScriptInstances, ACachedInstanceLoadsItsFileOnceAndKeepsItsGlobals) {
  script("printer.lua", counting);
  zem::RefType r = scriptRef();
  // The text is loads:runs. The first number is a global raised by the top level of the file, the
  // second a local kept by the returned function, so a cached instance raises just the second.
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
  // A changed file is not read again while the instance is cached.
  script("printer.lua", "return function(p) return 'changed' end");
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:2");
  // A newly made reference reaches the same instance: the cache belongs to the session, not to the
  // reference.
  EXPECT_EQ(run(scriptRef(), "printer", "printer.lua"), "1:3");
}

// A cached state collects only as it allocates: a page or a form of megabytes handed
// to a run would stay in it until its next run, beside the copies in the page's
// other script states. A run of large inputs leaves nothing of them behind.
TEST_F(ScriptInstances, ARunOfLargeInputsLeavesNothingOfThemInTheCachedState) {
  script("printer.lua", "return function(p) return #p.text + #p.raw_input_params end");
  zem::RefType r = scriptRef();
  // Gives the kilobytes the cached Lua state has allocated, or -1 when there is no such instance.
  // Entries are found by the pair of file and level.
  auto kilobytesHeld = [&] {
    auto cache = openedCache(getSessionData(r).scriptinstances->read());
    if (!cache) return -1;
    auto found = cache->entries.find({"scripts/printer.lua", "printer"});
    if (found == cache->entries.end()) return -1;
    // A Lua state may be used by one thread at a time, so the count is taken under the same lock
    // that guards the instance.
    zem::MutexLock held(found->second->lock);
    return scripting::gc(found->second->state.get(), scripting::GCCONTROL::GCCOUNT, 0);
  };
  // Hides the fixture's run, because this test has to choose the size of the form and of the page
  // itself.
  auto run = [&](const std::string& params, const std::string& page) {
    auto outcome =
        run_script("printer", "scripts/printer.lua", r, {{"raw_input_params", params}}, page);
    return outcome.ok() && outcome.value().size() == 1 && outcome.value()[0]
               ? *outcome.value()[0]
               : std::string("failed");
  };
  // The page has 4 characters and \"[]\" has 2, hence 6. This first small run also loads the
  // instance, so the count below includes the script itself.
  EXPECT_EQ(run("[]", "page"), "6");
  const int before = kilobytesHeld();
  // Rules out the -1 of a missing instance, which would make the comparisons below meaningless.
  ASSERT_GT(before, 0);
  const std::string big(4 * 1024 * 1024, 'b');
  const std::string form = zem::show(zem::FormFields{{"f", big}});
  EXPECT_EQ(run(form, "page"), std::to_string(form.size() + 4));
  // The allowance of 512 kilobytes is far below the 4096 of a single copy, so one copy left behind
  // is enough to fail, while small changes of the state are not.
  EXPECT_LT(kilobytesHeld(), before + 512);
  // The same again with the page as the large input, since form and page enter the state as
  // separate values.
  EXPECT_EQ(run("[]", big), std::to_string(big.size() + 2));
  EXPECT_LT(kilobytesHeld(), before + 512);
}

TEST_F(ScriptInstances, AnotherLevelOrAnotherSessionGetsItsOwnInstance) {
  script("printer.lua", counting);
  zem::RefType r = scriptRef();
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
  // The same file under another level is loaded anew: the two levels offer different functions, so
  // they cannot share a state.
  EXPECT_EQ(run(r, "process", "printer.lua"), "1:1");
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:2");

  zem::SessionDataType other = newSession();
  zem::RefType otherRef = refFor(other, true);
  // Instances are cached only for a session whose state is loaded, so the second session has to
  // load its own to be comparable.
  loadStateFromDatabase(otherRef);
  otherRef.logstuff.logchan = logchan;
  EXPECT_EQ(run(otherRef, "printer", "printer.lua"), "1:1");
}

TEST_F(ScriptInstances, ASessionWithCachedInstancesIsFreedOnceNothingElseHoldsIt) {
  // The cached instances' functions are bound to a context of the session; that must
  // not keep the session (and through it the instances) alive once it is dropped.
  script("printer.lua",
         "return function(p) pelliway_debug_print('x') return get_state('character', 'a') end");
  // Weak pointers watch the session's parts without keeping them alive themselves.
  std::weak_ptr<zem::ScriptInstanceCell> cache;
  std::weak_ptr<zem::StateSlot> state;
  {
    zem::SessionDataType other = newSession();
    zem::RefType otherRef = refFor(other, true);
    loadStateFromDatabase(otherRef);
    otherRef.logstuff.logchan = logchan;
    // The whenever level is left out, since its instances are not cached and it offers no
    // get_state. The script calls two functions bound to the context, so those bindings are really
    // in use.
    for (const char* level : {"printer", "process", "automate", "intercept"}) {
      EXPECT_EQ(run(otherRef, level, "printer.lua"), "") << level;
    }
    ASSERT_NE(other.scriptinstances->read(), nullptr);
    // One entry for each of the four levels, which confirms there is something cached that could
    // hold on to the session.
    EXPECT_EQ(openedCache(other.scriptinstances->read())->entries.size(), 4u);
    cache = other.scriptinstances.lock();
    state = other.statecache;
  }
  drain();
  EXPECT_TRUE(cache.expired());
  EXPECT_TRUE(state.expired());
}

TEST_F(ScriptInstances, WithoutLoadedStateEveryRunLoadsAFreshInstanceAndClosesIt) {
  script("printer.lua", counting);
  zem::RefType r = scriptRef(false);
  // Both counters start again at 1, so neither the global nor the local survived. The timing entry
  // and the empty cache below show that the instance was closed and not stored.
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
  EXPECT_TRUE(timingHas("<] close lua ("));
  EXPECT_EQ(getSessionData(r).scriptinstances->read(), nullptr);
}

// Fresh states are made ahead of need: many runs in a row, more than are kept ready,
// each find nothing a previous run left in its state.
TEST_F(ScriptInstances, AFreshInstanceKeepsNothingOfAnEarlierRun) {
  // The value of seen is taken before the script spoils its state in three places: a global, a
  // library function and the metatable of _G. Any of them carried over would change the text in a
  // later run.
  script("printer.lua",
         "local seen = (tainted and 'tainted' or 'clean') .. ':' .. tostring(string.upper ~= nil) "
         ".. ':' .. tostring(getmetatable(_G) == nil)\n"
         "tainted = true; string.upper = nil; setmetatable(_G, {})\n"
         "return function(p) return seen end\n");
  zem::RefType r = scriptRef(false);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(run(r, "printer", "printer.lua"), "clean:true:true") << i;
}

TEST_F(ScriptInstances, ChatScriptsAreFreshEvenWithLoadedState) {
  script("chat.lua", counting);
  zem::RefType r = scriptRef();
  // The state is loaded here, so it is the level alone that prevents caching.
  EXPECT_EQ(run(r, "whenever", "chat.lua"), "1:1");
  EXPECT_EQ(run(r, "whenever", "chat.lua"), "1:1");
}

TEST_F(ScriptInstances, ClearingTheCacheMakesTheNextRunReadTheFileAgain) {
  script("printer.lua", counting);
  zem::RefType r = scriptRef();
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
  // Without this call the next run would use the cached instance and give \"1:2\", whatever the
  // file holds by then.
  clear_script_cache(r);
  script("printer.lua", "return function(p) return 'reread' end");
  EXPECT_EQ(run(r, "printer", "printer.lua"), "reread");
}

TEST_F(ScriptInstances, ASyntaxErrorIsAFailurePairAndIsTriedAgainNextTime) {
  script("printer.lua", "return function(p) return end end");
  zem::RefType r = scriptRef();
  auto outcome = run_script("printer", "scripts/printer.lua", r, {{"raw_input_params", "[]"}}, "");
  ASSERT_FALSE(outcome.ok());
  // The 3 is Lua's own code for a syntax error. The engine names the chunk by its source text, so
  // the path in front is what tells a reader which file failed.
  const std::string prefix =
      "error 3 loading code (scripts/printer.lua):\n[string \"return function(p) return end "
      "end\"]:1:";
  EXPECT_EQ(outcome.failed().message.rfind(prefix, 0), 0u) << outcome.failed().message;
  // Nothing has run yet at a syntax error, so there is no call stack to show.
  EXPECT_EQ(outcome.failed().traceback, "");
  EXPECT_TRUE(printed.has("luaload error!"));
  EXPECT_TRUE(printed.has("luaload error, top = 2"));
  EXPECT_EQ(printed.countPrefix("luaload error: [string"), 1u);
  // The failed load left no entry, which is why the repaired file is picked up by the very next
  // run.
  EXPECT_EQ(getSessionData(r).scriptinstances->read(), nullptr);

  script("printer.lua", counting);
  EXPECT_EQ(run(r, "printer", "printer.lua"), "1:1");
}

TEST_F(ScriptInstances, ATopLevelErrorCarriesTheHandlersTraceback) {
  // A script that replaces debug.traceback still leaves the engine's traceback.
  script("printer.lua", "debug.traceback = function() return 'mine' end\nerror('broken')\n");
  // One pass with caching and one without: both ways of loading must report the error alike.
  for (bool loaded : {true, false}) {
    auto outcome = run_script("printer", "scripts/printer.lua", scriptRef(loaded),
                              {{"raw_input_params", "[]"}}, "");
    ASSERT_FALSE(outcome.ok());
    // The engine shortens a chunk's name to the start of its first line, and \":2:\" points at the
    // error call on the second.
    EXPECT_EQ(outcome.failed().message,
              "error running loading code (scripts/printer.lua):\n[string \"debug.traceback = "
              "function() return 'mine' ...\"]:2: broken");
    EXPECT_EQ(outcome.failed().traceback.rfind("\nstack traceback:", 0), 0u)
        << outcome.failed().traceback;
  }
  EXPECT_TRUE(printed.has("lua error!"));
  EXPECT_TRUE(printed.has("lua error, top = 2"));
  // One traceback for each pass of the loop.
  EXPECT_EQ(printed.countPrefix("traceback: \nstack traceback:"), 2u);
}

TEST_F(ScriptInstances, AnErrorValueThatIsNoTextReadsAsEmpty) {
  script("printer.lua", "error({})\n");
  auto outcome =
      run_script("printer", "scripts/printer.lua", scriptRef(), {{"raw_input_params", "[]"}}, "");
  ASSERT_FALSE(outcome.ok());
  // The error value is a table, which has no text, so the message ends after its heading.
  EXPECT_EQ(outcome.failed().message, "error running loading code (scripts/printer.lua):\n");
}

TEST_F(ScriptInstances, AMissingFileOrUnknownLevelIsRaisedAndNothingIsCached) {
  zem::RefType r = scriptRef();
  // A missing file is an exception and not a failed outcome, unlike an error within the script.
  EXPECT_THROW(run(r, "printer", "printer.lua"), zem::IoError);
  script("printer.lua", counting);
  try {
    run(r, "Process", "printer.lua");
    ADD_FAILURE() << "an unknown level was accepted";
  } catch (const zem::InternalError& e) {
    // Caught by hand because the message is compared as well as the type. The file exists by now,
    // so the level alone is at fault.
    EXPECT_EQ(e.message(), "Invalid Lua run level: Process");
  }
  EXPECT_EQ(getSessionData(r).scriptinstances->read(), nullptr);
}

TEST_F(ScriptInstances, AChunkThatReturnsNothingLoadsButEveryRunFails) {
  script("printer.lua", "x = 1\n");
  // Loading succeeds because the chunk itself is valid; it is the call of the missing function
  // that fails. The second round shows the same failure again instead of a different error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(scriptRef(), "printer", "printer.lua"),
              "failed: error running code (scripts/printer.lua):\nattempt to call a nil value");
  }
  EXPECT_FALSE(printed.any("Warning: Lua top is"));
}

TEST_F(ScriptInstances, OfTwoReturnedFunctionsTheSecondRunsAndTheFirstIsDroppedOnce) {
  script("printer.lua", "return function() return 'first' end, function() return 'second' end\n");
  zem::RefType r = scriptRef();
  // Of several results the last is on top of the stack and becomes the instance's function; the
  // one below it is removed with a warning.
  EXPECT_EQ(run(r, "printer", "printer.lua"), "second");
  EXPECT_EQ(run(r, "printer", "printer.lua"), "second");
  // The second run finds the stack already cleaned, so the warning is not repeated.
  EXPECT_EQ(printed.count("Warning: Lua top is 2"), 1u);
}

TEST_F(ScriptInstances, AFailedRunLeavesTheInstanceUsable) {
  script("printer.lua",
         "return function(p) if p.path == 'bad' then error('no') end return 'ok' end\n");
  zem::RefType r = scriptRef();
  // Sets path to 'bad' to take the error branch. The fixture's run passes no path, so later runs
  // find p.path nil and return 'ok'.
  auto failed = run_script("printer", "scripts/printer.lua", r,
                           {{"path", "bad"}, {"raw_input_params", "[]"}}, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failed().message,
            "error running code (scripts/printer.lua):\n[string \"return "
            "function(p) if p.path == 'bad' then ...\"]:1: no");
  EXPECT_EQ(failed.failed().traceback.rfind("\nstack traceback:", 0), 0u);
  EXPECT_TRUE(printed.has("lua-call error!"));
  EXPECT_TRUE(printed.has("lua-call error, top = 2"));
  EXPECT_EQ(run(r, "printer", "printer.lua"), "ok");
  // An error value or handler left on the stack by the failed run would have shown up in the good
  // run as this warning.
  EXPECT_FALSE(printed.any("Warning: Lua top is"));
}

TEST_F(ScriptInstances, ConcurrentRunsOfOneInstanceTakeTurns) {
  // Each run leaves the shared global as it found it only if no other run interleaves.
  script("printer.lua",
         "busy = false\n"
         "return function(p)\n"
         "  if busy then return 'overlap' end\n"
         "  busy = true\n"
         "  local t = os.clock() + 0.002; while os.clock() < t do end\n"
         "  busy = false\n"
         "  return 'ok'\n"
         "end\n");
  zem::RefType r = scriptRef();
  // Loads and caches the instance before the threads start, so that they compete for one existing
  // instance and not over loading it.
  ASSERT_EQ(run(r, "printer", "printer.lua"), "ok");
  // Sized in advance so that each thread writes its own element and the vector does not grow
  // meanwhile; the results need no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, as the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] { results[i] = run(r, "printer", "printer.lua"); });
  }
  // Joining comes before the results are read, and a thread still joinable when destroyed would
  // end the program.
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace pelliway
