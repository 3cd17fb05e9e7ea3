#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"

namespace zem {
namespace {

TEST(Concurrent, ChannelKeepsOrderAcrossThreads) {
  Channel<int> ch;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) ch.write(i);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.read(), i);
  writer.join();
  EXPECT_FALSE(ch.readFor(std::chrono::milliseconds(1)).has_value());
}

// A spinning reader takes what comes during its spin and, once the spin is over,
// still waits for the next item instead of giving up; items taken in every other
// way keep it from seeing a channel that is empty as full.
TEST(Concurrent, ASpinningReaderTakesItemsInOrderWhetherTheyComeInItsSpinOrAfter) {
  Channel<int> ch;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      ch.write(i);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ch.readSpinning(std::chrono::microseconds(200)), i);
  writer.join();

  for (int i = 0; i < 6; ++i) ch.write(i);
  EXPECT_EQ(ch.read(), 0);
  EXPECT_EQ(ch.tryRead(), std::optional<int>(1));
  EXPECT_EQ(ch.readFor(std::chrono::milliseconds(1)), std::optional<int>(2));
  EXPECT_EQ(ch.readAll().size(), 3u);
  auto late = async([&] { return ch.readSpinning(std::chrono::microseconds(100)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(late->ready());
  ch.write(7);
  EXPECT_EQ(late->get(), 7);
}

TEST(Concurrent, AGatheringReaderTakesABurstAtOnceInOrder) {
  Channel<int> ch;
  auto taken = async([&] { return ch.readAllGathered(std::chrono::milliseconds(200)); });
  ch.write(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 2; i <= 50; ++i) ch.write(i);
  std::deque<int> all = taken->get();
  ASSERT_EQ(all.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(all[i], i + 1);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Concurrent, OneShotValueOrErrorSeenByEveryWaiter) {
  auto ok = makePending<int>();
  std::thread t([&] { ok->put(7); });
  EXPECT_EQ(ok->get(), 7);
  EXPECT_EQ(ok->get(), 7);
  EXPECT_FALSE(ok->put(8));
  t.join();

  auto bad = async([]() -> int { throw InternalError("x"); });
  EXPECT_THROW(bad->get(), InternalError);
  EXPECT_THROW(bad->get(), InternalError);
}

TEST(Concurrent, WaitersOfOneFailureReadItsTextAtTheSameTime) {
  // Every waiter is handed the same error object; reading its text must not write.
  auto bad = makePending<int>();
  std::vector<std::thread> waiters;
  std::atomic<int> matched{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        try {
          bad->get();
        } catch (const std::exception& e) {
          if (std::string(e.what()) == "InternalError \"shared\"") ++matched;
        }
      }
    });
  }
  bad->fail(std::make_exception_ptr(InternalError("shared")));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(matched, 8 * 50);
}

TEST(Concurrent, SpawnedBodyThatThrowsIsReportedNotFatal) {
  std::vector<std::string> lines;
  std::mutex m;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  });
  auto done = makePending<Unit>();
  spawn([] { throw std::runtime_error("boom"); }, "worker");
  spawn([done] { done->put(Unit{}); });
  done->get();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> g(m);
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "worker error: boom");
}

// Waits at most five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Where a task runs is its call site's choice: runHere on the caller's thread,
// start on a thread of its own; either way it runs once, and a started task's
// waiters all see its one outcome, a failure as much as a value.
TEST(Task, RunsWhereItsCallSiteSaysAndOnceOnly) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  const auto work = [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    return 7;
  };
  EXPECT_EQ(Task<int>(work).runHere(), 7);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_THROW(Task<int>([]() -> int { throw InternalError("x"); }).runHere(), InternalError);

  Pending<int> started = Task<int>(work).start("test");
  EXPECT_EQ(started->get(), 7);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  std::thread other([started] { EXPECT_EQ(started->get(), 7); });
  other.join();
  EXPECT_EQ(started->get(), 7);
  EXPECT_EQ(runs.load(), 2);

  Pending<int> failing = Task<int>([]() -> int { throw InternalError("x"); }).start("test");
  EXPECT_THROW(failing->get(), InternalError);
  EXPECT_THROW(failing->get(), InternalError);
}

// A started task is under way without anybody waiting for it: its work (a row
// written, say) does not depend on someone asking for its outcome.
TEST(Task, AStartedTaskRunsWithoutAWaiter) {
  auto ran = makePending<std::thread::id>();
  (void)Task<int>([ran] {
    ran->put(std::this_thread::get_id());
    return 1;
  }).start("test");
  ASSERT_TRUE(ran->waitFor(std::chrono::seconds(5)));
  EXPECT_NE(ran->get(), std::this_thread::get_id());
}

// A task that was never run does nothing when it goes: only its owner starts it.
TEST(Task, ADroppedTaskRunsNothing) {
  bool ran = false;
  {
    Task<int> dropped([&] { return ran = true, 1; });
  }
  EXPECT_FALSE(ran);
}

TEST(Spawn, AnIdleThreadRunsTheNextBodyAndDropsItsCapturesWhenItReturns) {
  auto first = makePending<Unit>();
  spawn([first] { first->put(Unit{}); });
  first->get();
  ASSERT_TRUE(eventually([] { return spawnCounts().idleThreads > 0; }));

  const SpawnCounts before = spawnCounts();
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  auto second = makePending<Unit>();
  spawn([second, captured = std::move(captured)] { second->put(Unit{}); });
  second->get();
  const SpawnCounts after = spawnCounts();
  EXPECT_EQ(after.threadsStarted, before.threadsStarted);
  EXPECT_EQ(after.bodiesStarted, before.bodiesStarted + 1);
  // The thread waits for more work, but what the body held is released.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// Each body waits until all have started: one queued behind another would never run.
TEST(Spawn, BodiesStartedTogetherAllRunAtOnce) {
  constexpr int bodies = 8;
  struct Latch {
    std::mutex mutex;
    std::condition_variable all;
    int arrived = 0;
  };
  auto latch = std::make_shared<Latch>();
  auto released = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < bodies; ++i) {
    spawn([latch, released] {
      std::unique_lock<std::mutex> lock(latch->mutex);
      ++latch->arrived;
      latch->all.notify_all();
      if (latch->all.wait_for(lock, std::chrono::seconds(5),
                              [&] { return latch->arrived == bodies; })) {
        ++*released;
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return released->load() == bodies; }));
}

TEST(Concurrent, LockedCellSerialisesTakers) {
  LockedCell<int> cell(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) cell.with([](int& v) { ++v; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cell.read(), 8000);
}

// With the address space capped just above what is used no thread stack can be
// had: async fails its result, printed, instead of raising. 0 when it does.
int asyncWithoutAThread() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  rlimit capped{used + 2 * 1024 * 1024, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &capped);
  std::vector<std::string> lines;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { lines.push_back(line); });
  Pending<int> result = async([] { return 1; });
  bool failed = false;
  try {
    result->get();
  } catch (const std::exception&) {
    failed = true;
  }
  const bool printed =
      lines.size() == 1 && lines[0].rfind("Cannot start a thread (async): ", 0) == 0;
  return failed && printed ? 0 : 1;
}

// A kind of wait spins while seven of its last eight waits ended within the spin
// time, and sleeps at once while fewer did.
TEST(AdaptiveSpin, SpinsOnlyWhileRecentWaitsEndedWithinTheSpin) {
  using std::chrono::microseconds;
  const microseconds limit(1000);
  const int far = 9000;
  struct Case {
    const char* name;
    std::vector<int> waitsUs;  // recorded in order
    microseconds spins;
  } cases[] = {
      {"nothing recorded yet", {}, limit},
      {"quick waits", {50, 80, 1000}, limit},
      {"a game far away", {50'000, 50'000, 50'000, 50'000, 50'000}, microseconds(0)},
      {"one of the last eight slow", {10, 10, 10, far, 10, 10, 10, 10}, limit},
      {"half of the last eight quick", {far, 10, far, 10, far, 10, far, 10}, microseconds(0)},
      {"far, then near again",
       {far, far, far, far, far, far, far, far, 10, 10, 10, 10, 10, 10, 10},
       limit},
      {"far, then not near long enough",
       {far, far, far, far, far, far, far, far, 10, 10, 10, 10},
       microseconds(0)},
      {"near, then far twice", {10, 10, 10, 10, 10, 10, 10, 10, far, far}, microseconds(0)},
  };
  for (const Case& c : cases) {
    AdaptiveSpin spin(limit);
    for (int us : c.waitsUs) spin.record(microseconds(us));
    EXPECT_EQ(spin.next(), c.spins) << c.name;
  }
  AdaptiveSpin timed(limit);
  for (int i = 0; i < 8; ++i) {
    AdaptiveSpin::Timed wait(timed);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(timed.next(), microseconds(0));
}

// In a process of its own, which has no stacks of ended threads to reuse.
TEST(Concurrent, AsyncWithoutAThreadFailsItsResult) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need address space of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(asyncWithoutAThread()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zem
