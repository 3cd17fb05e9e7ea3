// The script bridge's costs: a page run through a cached instance against one through
// a fresh instance (what chat.lua and every run without loaded state pay), and the
// page's trip into and out of the engine. printer.lua is the one a player who changes
// nothing runs (it hands the page back as it came), so the figures are the bridge's
// own; the Editing variant adds a script that rewrites the page with gsub, whose cost
// is the engine's pattern matching over the whole page, not the bridge's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Lua.h"
#include "Lua/Bridge.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "fixtures/TemporaryDirectory.h"

namespace {

using namespace pelliway;

// A working directory of its own with scripts/printer.lua, and a context whose log
// lines are queued and dropped.
const char* const passThrough = "return function(p) return p.text end\n";
const char* const editing =
    "local n = 0\n"
    "for i = 1, 200 do n = n + i end\n"
    "return function(p) return (p.text:gsub('</body>', '<!-- ' .. n .. ' --></body>')) end\n";

class World {
 public:
  explicit World(const char* script) : quiet_(&zem::Env::output, [](const std::string&) {}) {
    std::filesystem::create_directories("scripts");
    std::ofstream("scripts/printer.lua") << script;
    ref_.otherstuff.sessiondata = zem::newSessionData();
    // The run queues its log lines as a page's run does; a reader takes them off the
    // channel (without running them: writing them is the log writer's work, not the
    // page's).
    ref_.logstuff.logchan = logchan_;
    ref_.logstuff.textlogchan = logchan_;
    reader_ = std::thread([chan = logchan_] {
      while (chan->read()) {
      }
    });
  }
  ~World() {
    logchan_->write(zem::LogAction{});
    reader_.join();
  }
  zem::RefType ref(bool loaded) const {
    zem::RefType r = ref_;
    r.stateloaded = loaded;
    return r;
  }

 private:
  fixtures::ScopedWorkingDirectory dir_{"bench-bridge"};
  zem::ScopedEnvOverride quiet_;
  zem::LogChannelPtr logchan_ = std::make_shared<zem::LogChannel>();
  std::thread reader_;
  zem::RefType ref_;
};

std::string page(size_t bytes) {
  std::string text = "<html><body>";
  while (text.size() + 14 < bytes) text += "<p>row</p>\n";
  return text + "</body></html>";
}

void run(benchmark::State& state, bool cached, const char* script = passThrough) {
  World world(script);
  const zem::RefType r = world.ref(cached);
  const std::string text = page(static_cast<size_t>(state.range(0)));
  const zem::Uri uri = zem::mkuri("/main.php");
  const zem::FormFields params = {{"pwd", "0123456789abcdef"}};
  for (auto _ : state) {
    auto outcome = run_printer_script(r, uri, uri, text, params);
    if (!outcome.ok()) state.SkipWithError(outcome.failed().message.c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PrinterCachedInstance(benchmark::State& state) { run(state, true); }
void BM_PrinterFreshInstance(benchmark::State& state) { run(state, false); }
void BM_PrinterCachedInstanceEditing(benchmark::State& state) { run(state, true, editing); }

BENCHMARK(BM_PrinterCachedInstance)->Arg(1 << 10)->Arg(30 << 10);
BENCHMARK(BM_PrinterFreshInstance)->Arg(1 << 10)->Arg(30 << 10);
BENCHMARK(BM_PrinterCachedInstanceEditing)->Arg(30 << 10);

}  // namespace
