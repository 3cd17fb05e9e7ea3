// The state store's costs: page-load rows through the log writer, what setState
// costs its caller, and a full load of a session's state.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "PelliwayServer/Databases.h"
#include "State.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/TemporaryDirectory.h"

namespace {

using namespace pelliway;

constexpr std::chrono::seconds drainLimit{120};

// A data directory of its own, the real writers and one session; no network.
class World {
 public:
  World() : quiet_(&zem::Env::output, [](const std::string&) {}) {
    setenv("PELLIWAY_DIRECTORY", root_.path().c_str(), 1);
    session_ = zem::newSessionData();
    session_.withlogdb = makeWithLogDb(logs_->opener());
    session_.withstatedb = makeWithStateDb(states_->opener());
    const std::string status =
        "{\"status\":{\"name\":\"Bencher\",\"turnsplayed\":\"1250\",\"ascensions\":\"11\","
        "\"daysthisrun\":\"3\",\"pwd\":\"tok\"}}";
    ref_.otherstuff.sessiondata = session_;
    ref_.otherstuff.connection.cookie = "PHPSESSID=abc123";
    ref_.otherstuff.nestingcounter = std::make_shared<zem::MutableCell<int64_t>>(0);
    ref_.logstuff.logchan = ref_.logstuff.textlogchan = std::make_shared<zem::LogChannel>();
    ref_.processingstuff.cachedstatus = [status](const zem::RefType&) -> zem::StatusAction {
      return [status] { return zem::StatusReader([status] { return status; }); };
    };
  }
  ~World() {
    drain();
    session_ = {};
    ref_ = {};
    logs_.reset();
    states_.reset();
  }

  zem::RefType loaded() {
    zem::RefType r = ref_;
    loadStateFromDatabase(r);
    r.stateloaded = true;
    return r;
  }
  void forgetLoadedState() { session_.statecache->write(nullptr); }
  void drain() {
    if (logs_ && !drainAll({logs_.get(), states_.get()}, drainLimit)) {
      zem::printLine("bench: writers did not drain");
    }
  }

 private:
  fixtures::TemporaryDirectory root_{"bench"};
  zem::ScopedEnvOverride quiet_;
  std::shared_ptr<DatabaseMap> logs_ = DatabaseMap::create(DatabaseKind::PageLog);
  std::shared_ptr<DatabaseMap> states_ = DatabaseMap::create(DatabaseKind::State);
  zem::SessionDataType session_;
  zem::RefType ref_;
};

void fillTables(const zem::RefType& r, int perTable) {
  for (const char* kind : {"character", "ascension", "day", "session"}) {
    for (int i = 0; i < perTable; ++i) {
      setState(r, kind, "variable." + std::to_string(i), "value number " + std::to_string(i));
    }
  }
}

// Rows per second that the page-log writer stores, from queueing to the last row
// on disk, with 30 KB pages and a state of 50 variables per table, in a new log
// file (rollback journal, SQLite's default synchronous=FULL, as shipped). One
// thread queues here, where in the proxy each page's own recording thread does.
void BM_PageLoadRows(benchmark::State& state) {
  World world;
  auto r = world.loaded();
  fillTables(r, 50);
  world.drain();
  std::string page(30 * 1024, 'x');
  for (size_t i = 0; i < page.size(); i += 97) page[i] = static_cast<char>(128 + i % 128);
  // Optional, as the page pipeline's snapshots are.
  const std::optional<zem::StateMaps> maps = zem::getStateRef(r)->loaded()->maps;
  const auto uri = zem::mkuri("/fight.php?action=attack");
  const auto time = zem::nowLocal();
  constexpr int rows = 200;
  for (auto _ : state) {
    for (int i = 0; i < rows; ++i) {
      log_pageload(r, "{\"status\":1}", time, maps, uri, zem::FormFields{{"action", "attack"}}, uri,
                   page, "{\"status\":2}", maps);
    }
    world.drain();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * rows * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_PageLoadRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one setState costs the thread that calls it (the write itself is queued),
// with the given number of variables in each table.
void BM_SetStateCallerCost(benchmark::State& state) {
  World world;
  auto r = world.loaded();
  fillTables(r, static_cast<int>(state.range(0)));
  world.drain();
  int64_t i = 0;
  for (auto _ : state) {
    setState(r, "day", "counter." + std::to_string(i % 100), std::to_string(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetStateCallerCost)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A full load (the first request of a new day or session) of four tables of
// 1,000 variables each.
void BM_FullStateLoad(benchmark::State& state) {
  World world;
  fillTables(world.loaded(), 1000);
  world.drain();
  for (auto _ : state) {
    world.forgetLoadedState();
    benchmark::DoNotOptimize(world.loaded());
  }
}
BENCHMARK(BM_FullStateLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
