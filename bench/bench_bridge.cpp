// The script bridge's costs: a page run through a cached instance against one through
// a fresh instance (what chat.lua and every run without loaded state pay), and the
// page's trip into and out of the engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Lua.h"
#include "Lua/Bridge.h"
#include "Zem/Print.h"

namespace {

using namespace pelliway;

// A working directory of its own with scripts/printer.lua; a context without log
// channels, so nothing is written anywhere.
class World {
 public:
  World() : quiet_([](const std::string&) {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelliway-bench-bridge-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    std::filesystem::create_directories("scripts");
    std::ofstream("scripts/printer.lua") << "local n = 0\n"
                                            "for i = 1, 200 do n = n + i end\n"
                                            "return function(p) return (p.text:gsub('</body>', "
                                            "'<!-- ' .. n .. ' --></body>')) end\n";
    ref_.otherstuff.sessiondata = zem::newSessionData();
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  zem::RefType ref(bool loaded) const {
    zem::RefType r = ref_;
    r.stateloaded = loaded;
    return r;
  }

 private:
  std::string root_;
  std::filesystem::path old_;
  zem::ScopedPrintSink quiet_;
  zem::RefType ref_;
};

std::string page(size_t bytes) {
  std::string text = "<html><body>";
  while (text.size() + 14 < bytes) text += "<p>row</p>\n";
  return text + "</body></html>";
}

void run(benchmark::State& state, bool cached) {
  World world;
  const zem::RefType r = world.ref(cached);
  const std::string text = page(static_cast<size_t>(state.range(0)));
  const zem::Uri uri = zem::mkuri("/main.php");
  for (auto _ : state) {
    auto outcome = run_printer_script(r, uri, uri, text, {});
    if (!outcome.ok()) state.SkipWithError(outcome.failed().message.c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PrinterCachedInstance(benchmark::State& state) { run(state, true); }
void BM_PrinterFreshInstance(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_PrinterCachedInstance)->Arg(1 << 10)->Arg(30 << 10);
BENCHMARK(BM_PrinterFreshInstance)->Arg(1 << 10)->Arg(30 << 10);

}  // namespace
