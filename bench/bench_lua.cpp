// Costs of the script-engine binding: a typed host call against a plain native function,
// a protected call against an unprotected one, and setting up a script instance.
#include <benchmark/benchmark.h>

#include <string>

#include "Scripting/LuaModded.h"

namespace {

using namespace scripting;

// Each call benchmark registers or defines one function under a global name, has a script loop
// built around it, and then times that loop, so the variants differ only in the function called.
// The stack carries the state between the helpers: the loader leaves the loop function on top, and
// the runner expects it there. The remaining benchmarks time a single empty call, and the creation
// of a whole instance.
constexpr int callsPerRun = 1000;

// Compiles a chunk that calls `name` with two text arguments callsPerRun times.
void loadCallLoop(lua_State* state, const char* name) {
  // The function and both texts are fetched into locals once, so the timed loop does not pay for a
  // global lookup on each call. The global must therefore exist before this chunk runs.
  std::string chunk = "local f, a, b = " + std::string(name) +
                      ", 'first argument', 'second' "
                      "return function() for i = 1, " +
                      std::to_string(callsPerRun) + " do f(a, b) end end";
  // Loading leaves the compiled chunk on the stack, and running it replaces that with the one
  // function it returns. On failure the top of the stack is the error message instead.
  if (loadstring(state, chunk) != 0 || pcall(state, 0, 1, 0) != 0) {
    throw std::runtime_error(tostring(state, -1));
  }
}

void runCallLoop(benchmark::State& bench, lua_State* state) {
  for (auto _ : bench) {
    // pcall takes the function off the stack, so a copy is called and the original stays on top
    // for the next iteration.
    pushvalue(state, -1);
    if (pcall(state, 0, 0, 0) != 0) {
      bench.SkipWithError(tostring(state, -1).c_str());
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
  }
  // The count is multiplied by the iterations, divided by the time and inverted, giving time per
  // call: an iteration of 100 microseconds shows as 100 nanoseconds. The script's own loop
  // overhead is included.
  bench.counters["per_call"] = benchmark::Counter(
      callsPerRun, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TypedHostCallTwoTexts(benchmark::State& bench) {
  OwnedState owned = newstate();
  size_t total = 0;
  // Both arguments arrive as std::string values, so making these strings is part of what is
  // measured.
  registerhostfunction(owned.get(), "typed",
                       [&total](std::string a, std::string b) { total += a.size() + b.size(); });
  loadCallLoop(owned.get(), "typed");
  runCallLoop(bench, owned.get());
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_TypedHostCallTwoTexts);

// The same call through the host-function value, reading its own arguments: what the
// value's dispatch costs without the typed marshalling.
void BM_RawHostCallTwoTexts(benchmark::State& bench) {
  OwnedState owned = newstate();
  size_t total = 0;
  // The return value is the number of results left on the stack, here none.
  pushrawhostfunction(owned.get(), [&total](lua_State* state) {
    size_t a = 0, b = 0;
    lua_tolstring(state, 1, &a);
    lua_tolstring(state, 2, &b);
    total += a + b;
    return 0;
  });
  setglobal(owned.get(), "raw");
  loadCallLoop(owned.get(), "raw");
  runCallLoop(bench, owned.get());
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_RawHostCallTwoTexts);

// At namespace scope because a plain native function is a bare function pointer and cannot capture
// a local total.
size_t plainTotal = 0;

int plainTwoTexts(lua_State* state) {
  size_t a = 0, b = 0;
  if (lua_tolstring(state, 1, &a) == nullptr || lua_tolstring(state, 2, &b) == nullptr) {
    // luaL_error does not return; the return statement only satisfies the function's result type.
    return luaL_error(state, "two texts expected");
  }
  plainTotal += a + b;
  return 0;
}

void BM_PlainNativeCallTwoTexts(benchmark::State& bench) {
  OwnedState owned = newstate();
  register_(owned.get(), "plain", plainTwoTexts);
  loadCallLoop(owned.get(), "plain");
  runCallLoop(bench, owned.get());
  benchmark::DoNotOptimize(plainTotal);
}
BENCHMARK(BM_PlainNativeCallTwoTexts);

void BM_ScriptFunctionCallTwoTexts(benchmark::State& bench) {
  OwnedState owned = newstate();
  // Running the chunk is what defines the global. No host code is entered in the loop, which makes
  // this the baseline for a call that stays within the engine.
  if (loadstring(owned.get(), "function script(a, b) return #a + #b end") != 0 ||
      pcall(owned.get(), 0, 0, 0) != 0) {
    bench.SkipWithError("setup failed");
    return;
  }
  loadCallLoop(owned.get(), "script");
  runCallLoop(bench, owned.get());
}
BENCHMARK(BM_ScriptFunctionCallTwoTexts);

// One host call into an empty script function, protected or not.
void BM_ProtectedCallOfEmptyFunction(benchmark::State& bench) {
  OwnedState owned = newstate();
  lua_State* state = owned.get();
  // An empty text compiles to a function that does nothing, and it stays on the stack to be copied
  // for each call.
  loadstring(state, "");
  for (auto _ : bench) {
    pushvalue(state, -1);
    benchmark::DoNotOptimize(pcall(state, 0, 0, 0));
  }
}
BENCHMARK(BM_ProtectedCallOfEmptyFunction);

void BM_UnprotectedCallOfEmptyFunction(benchmark::State& bench) {
  OwnedState owned = newstate();
  lua_State* state = owned.get();
  loadstring(state, "");
  for (auto _ : bench) {
    pushvalue(state, -1);
    // An error here would have no protected call to catch it, which is acceptable only because the
    // empty function raises none.
    lua_call(state, 0, 0);
  }
}
BENCHMARK(BM_UnprotectedCallOfEmptyFunction);

// A script of about 50 KB: many small functions and a table, the shape of a player's
// page script.
std::string fiftyKilobyteChunk() {
  std::string chunk = "local handlers = {}\n";
  for (int i = 0; chunk.size() < 50 * 1024; ++i) {
    std::string n = std::to_string(i);
    chunk += "handlers['page" + n + "'] = function(text, params)\n" +
             "  local found = text:match('<td>(%d+) adventures</td>')\n" +
             "  if found and tonumber(found) > " + n + " then\n" +
             "    return text:gsub('</body>', '<p>note " + n + "</p></body>')\n" +
             "  end\n  return text\nend\n";
  }
  chunk += "return function(params) return handlers.page1(params.text, params) end\n";
  return chunk;
}

void BM_NewInstanceWithLibrariesAnd50KChunk(benchmark::State& bench) {
  const std::string chunk = fiftyKilobyteChunk();
  for (auto _ : bench) {
    // The instance is also destroyed within the iteration, so closing it counts towards the time.
    OwnedState owned = newstate();
    openlibs(owned.get());
    // Running the chunk creates the handlers and leaves the function it returns on the stack; that
    // function is not called, so no page is processed.
    if (loadstring(owned.get(), chunk) != 0 || pcall(owned.get(), 0, multret, 0) != 0) {
      bench.SkipWithError(tostring(owned.get(), -1).c_str());
      break;
    }
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * chunk.size()));
}
BENCHMARK(BM_NewInstanceWithLibrariesAnd50KChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
