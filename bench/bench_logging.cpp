// The text logs: lines per second through the log writer (the files kept open, one
// write per file per wake-up) beside the same lines opened and closed one by one,
// and what a timed interval costs the thread that runs it.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "Logging.h"
#include "Logging/LogWriter.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "fixtures/TemporaryDirectory.h"

namespace {

// A working directory of its own for the log files, removed afterwards.
class LogDirectory {
 public:
  LogDirectory() : quiet_(&zem::Env::output, [](const std::string&) {}) {
    ref.logstuff.logchan = ref.logstuff.textlogchan = chan;
    ref.otherstuff.nestingcounter = std::make_shared<zem::MutableCell<int64_t>>(0);
  }

  zem::LogChannelPtr chan = std::make_shared<zem::LogChannel>();
  zem::RefType ref;

 private:
  zem::ScopedEnvOverride quiet_;
  fixtures::ScopedWorkingDirectory dir_{"bench-logs"};
};

// About what one page through the proxy logs: 58 lines over the four files.
constexpr int linesPerPage = 58;
void queuePage(const zem::RefType& ref, int n) {
  const zem::Uri uri = zem::mkuri("/fight.php?action=attack&n=" + std::to_string(n));
  const zem::OptFormFields form = zem::FormFields{{"action", "attack"}, {"whichskill", "1"}};
  pelliway::logging::log_file_download(ref, "proxy:" + uri.str(), form);
  pelliway::logging::log_file_download(ref, uri, form);
  pelliway::logging::log_time_url(ref, "request", uri);
  pelliway::logging::log_time_interval(ref, "creating response for: " + uri.str(), [&] {
    for (int i = 0; i < 20; ++i)
      pelliway::logging::log_time_interval(ref, "run lua code: printer.lua", [] {});
    for (int i = 0; i < 12; ++i) pelliway::logging::lua_log_line(ref, "submit_page", [] {});
    zem::http_log_line(ref, uri.str(), zem::UtcTime{0, 0}, zem::UtcTime{0, 500'000'000});
  });
}

std::deque<zem::LogAction> takeAll(zem::LogChannel& chan) {
  std::deque<zem::LogAction> actions;
  while (std::optional<zem::LogAction> action = chan.tryRead())
    actions.push_back(std::move(*action));
  return actions;
}

// The text-log actions of page `n`, as its writer's wake-up would take them.
std::deque<zem::LogAction> pageActions(LogDirectory& dir, int n) {
  queuePage(dir.ref, n);
  return takeAll(*dir.chan);
}

// Lines per second written by the writer, one wake-up per page (the fewest lines a
// wake-up gathers while pages come one at a time), and the files it opened per page
// once running.
void BM_TextLogLines(benchmark::State& state) {
  LogDirectory dir;
  pelliway::logging::LogWriter writer;
  auto first = pageActions(dir, 0);
  if (first.size() != linesPerPage) state.SkipWithError("a page does not log the lines counted");
  writer.run(first, false);
  const size_t opensBefore = writer.opens();
  int pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto actions = pageActions(dir, ++pages);
    state.ResumeTiming();
    writer.run(actions, false);
  }
  state.SetItemsProcessed(state.iterations() * linesPerPage);
  state.counters["opens_per_page"] =
      static_cast<double>(writer.opens() - opensBefore) / static_cast<double>(pages);
}
BENCHMARK(BM_TextLogLines)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same lines, each opening, appending to and closing its file, as every line
// did before the writer kept its files open.
void BM_TextLogLinesOpenedOneByOne(benchmark::State& state) {
  LogDirectory dir;
  int pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto actions = pageActions(dir, ++pages);
    state.ResumeTiming();
    for (const zem::LogAction& action : actions) pelliway::logging::runLogAction(action);
  }
  state.SetItemsProcessed(state.iterations() * linesPerPage);
}
BENCHMARK(BM_TextLogLinesOpenedOneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one timed interval (its start and end lines) costs the thread that runs it.
void BM_TimedIntervalCallerCost(benchmark::State& state) {
  LogDirectory dir;
  int64_t n = 0;
  for (auto _ : state) {
    pelliway::logging::log_time_interval(dir.ref, "run lua code: printer.lua", [] {});
    if (++n % 1000 == 0) {
      state.PauseTiming();
      (void)takeAll(*dir.chan);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedIntervalCallerCost)->Unit(benchmark::kNanosecond);

}  // namespace
