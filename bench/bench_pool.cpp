// Page fetches through one session pool (one after another, and 16 in flight on
// the pipelined connection) beside the same number of direct fetches, each on a
// connection of its own, against the fake game server on the loopback address.
// The counters give the time per fetch of each road and the ratios between them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "Zem/Client/Http.h"
#include "Zem/Client/HttpRequest.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"
#include "fixtures/FakeGameServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first benchmark sends the same page request down three roads in turn and times each with its
// own stopwatch, because the library's figure covers all three together. The second writes items
// straight to the pool's channel and waits for each reply. Both check the size of what comes back
// and throw on a stall or a short page, so a broken run cannot pass for a fast one. The fetch
// count is both the loop length and the divisor of the per-fetch counters.
constexpr int fetches = 1000;
constexpr size_t inFlightLimit = 16;
constexpr size_t pageBytes = 30 * 1024;
const std::string agent = "pelliway/bench";

// The pool is handed in, not made here, so that the caller decides which connection the fetches
// share.
zem::RefType benchRef(const std::string& base, zem::PoolChannel pool) {
  zem::RefType ref;
  ref.logstuff.logchan = std::make_shared<zem::LogChannel>();
  ref.logstuff.textlogchan = std::make_shared<zem::LogChannel>();
  ref.otherstuff.connection = zem::ConnectionType{"PHPSESSID=bench", agent, zem::mkuri(base), pool};
  ref.otherstuff.sessiondata = zem::newSessionData();
  ref.otherstuff.nestingcounter = std::make_shared<zem::MutableCell<int64_t>>(0);
  return ref;
}

void check(const zem::FetchResult& result) {
  if (result.page.size() != pageBytes) throw std::runtime_error("short page");
}

// The limit turns a lost answer into an error after 30 seconds where a bare get could hang the
// benchmark.
zem::FetchResult waitFor(const zem::Pending<zem::FetchResult>& pending) {
  if (!pending->waitFor(std::chrono::seconds(30))) throw std::runtime_error("fetch stalled");
  return pending->get();
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PoolVersusDirect(benchmark::State& state) {
  fake::FakeGameServer server;
  const std::string page(pageBytes, 'x');
  server.setHandler([&](const fake::RecordedRequest&) { return fake::Reply::html(page); });
  const std::string base = server.baseUrl();
  zem::RefType ref = benchRef(base, zem::mkConnectionPool(base));
  const zem::Uri target = zem::mkuri("/main.php");
  const zem::Uri baseUri = zem::mkuri(base);

  double sequentialMs = 0, pipelinedMs = 0, directMs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Each answer is awaited before the next fetch starts, so there is never more than one in
    // flight and pipelining gains nothing.
    for (int i = 0; i < fetches; ++i)
      check(waitFor(zem::fetchPooled(ref, target, std::nullopt, false)));
    sequentialMs += millisSince(start);

    start = Clock::now();
    std::deque<zem::Pending<zem::FetchResult>> inFlight;
    for (int i = 0; i < fetches; ++i) {
      // The window is full at 16, so the 17th fetch first waits for the oldest one. Answers on a
      // pipelined HTTP connection come in the order of the requests, so the front is the one due
      // next.
      if (inFlight.size() == inFlightLimit) {
        check(waitFor(inFlight.front()));
        inFlight.pop_front();
      }
      inFlight.push_back(zem::fetchPooled(ref, target, std::nullopt, false));
    }
    // Up to 16 fetches are still open after the loop; they are awaited before the clock is read,
    // or the pipelined road would look too fast.
    for (const auto& pending : inFlight) check(waitFor(pending));
    pipelinedMs += millisSince(start);

    start = Clock::now();
    for (int i = 0; i < fetches; ++i) {
      check(zem::fetchDirect(target, std::nullopt, std::nullopt, agent, baseUri, true));
    }
    directMs += millisSince(start);
    // Drops the requests the server recorded, so that they do not pile up over the iterations. It
    // runs after the last stopwatch reading and touches none of the three sums.
    server.clearRequests();
  }
  double runs = static_cast<double>(state.iterations());
  // Milliseconds times 1000 are microseconds: 600 ms over 3 runs of 1000 fetches is 200 per fetch.
  state.counters["pool_seq_us_per_fetch"] = 1000 * sequentialMs / runs / fetches;
  state.counters["pool_pipe16_us_per_fetch"] = 1000 * pipelinedMs / runs / fetches;
  state.counters["direct_us_per_fetch"] = 1000 * directMs / runs / fetches;
  // The number of runs cancels out in the ratios. A value above 1 means that the road named first
  // is the slower one.
  state.counters["direct_over_pool_seq"] = directMs / sequentialMs;
  state.counters["direct_over_pool_pipe16"] = directMs / pipelinedMs;
  state.counters["pool_seq_over_pipe16"] = sequentialMs / pipelinedMs;
}
BENCHMARK(BM_PoolVersusDirect)->Unit(benchmark::kMillisecond)->Iterations(3);

// The pool alone, without the fetch layer's worker thread: items put on the
// channel one after another.
void BM_PoolItemsSequential(benchmark::State& state) {
  fake::FakeGameServer server;
  const std::string page(pageBytes, 'x');
  server.setHandler([&](const fake::RecordedRequest&) { return fake::Reply::html(page); });
  const std::string base = server.baseUrl();
  zem::PoolChannel pool = zem::mkConnectionPool(base);
  zem::RefType ref = benchRef(base, pool);
  // The request is built once outside the loop, so the timing leaves out its construction.
  zem::BuiltRequest built =
      zem::mkRequest(agent, std::nullopt, zem::mkuri(base + "main.php"), std::nullopt);
  for (auto _ : state) {
    for (int i = 0; i < fetches; ++i) {
      // Each item gets a reply of its own, so an answer can be matched to the item that asked for
      // it.
      auto reply = zem::makePending<zem::PoolReply>();
      pool->write(zem::PoolItem{built.uri, built.request, reply, ref});
      if (!reply->waitFor(std::chrono::seconds(30))) throw std::runtime_error("pool stalled");
      if (reply->get().body.size() != pageBytes) throw std::runtime_error("short page");
    }
    server.clearRequests();
  }
  state.counters["us_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * fetches,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The waiting thread uses little processor time while the pool works, so wall-clock time is the
// meaningful measure.
BENCHMARK(BM_PoolItemsSequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
