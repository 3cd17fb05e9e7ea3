/*
 * Runs channels, one-shot results, spawned bodies and a locked cell across real threads and checks
 * what the other side observes. Threads the tests create themselves are joined before the locals
 * they capture go away. Spawned bodies offer no handle to join, so their effects are awaited
 * through a pending result or by polling.
 */
#include "Zem/Concurrent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Zem/Errors.h"
#include "Zem/Print.h"

namespace zem {
namespace {

TEST(Concurrent, ChannelKeepsOrderAcrossThreads) {
  Channel<int> ch;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) ch.write(i);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.read(), i);
  writer.join();
  // All 1000 items are taken, so a timed read must come back empty.
  EXPECT_FALSE(ch.readFor(std::chrono::milliseconds(1)).has_value());
}

TEST(Concurrent, OneShotValueOrErrorSeenByEveryWaiter) {
  auto ok = makePending<int>();
  std::thread t([&] { ok->put(7); });
  EXPECT_EQ(ok->get(), 7);
  EXPECT_EQ(ok->get(), 7);
  // The first outcome stands: after 7, a second put is refused and returns false.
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
  // Waiters may already be blocked in their first get; later rounds rethrow the stored failure at
  // once.
  bad->fail(std::make_exception_ptr(InternalError("shared")));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(matched, 8 * 50);
}

TEST(Concurrent, SpawnedBodyThatThrowsIsReportedNotFatal) {
  std::vector<std::string> lines;
  std::mutex m;
  ScopedPrintSink sink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  });
  auto done = makePending<Unit>();
  spawn([] { throw std::runtime_error("boom"); }, "worker");
  // This body finishing does not prove that the throwing one has reported yet, hence the polling
  // below.
  spawn([done] { done->put(Unit{}); });
  done->get();
  // Polls for about one second at most (200 × 5 ms), releasing the lock before each sleep so the
  // sink can append.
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

TEST(Concurrent, LockedCellSerialisesTakers) {
  LockedCell<int> cell(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // An increment reads, then writes; overlapping takers would lose updates and end below 8 ×
      // 1000.
      for (int j = 0; j < 1000; ++j) cell.with([](int& v) { ++v; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cell.read(), 8000);
}

}  // namespace
}  // namespace zem
