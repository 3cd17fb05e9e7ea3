// How many threads one page costs: a processed page (state loaded, automation off)
// from the browser's socket through the server, the pipeline and back. Every
// hand-off of a page's work is a body given to spawn; with threads waiting in
// spawn's cache, a page starts no thread at all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/PipelineWorld.h"
#include "PelliwayServer/ServerWorld.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using namespace testing_support;

// The bodies one processed page hands to spawn: the browser connection and the
// writing of its page-load row. The fetched page is processed on the page worker,
// which waits for it, and the status query behind it waits for its first reader.
// A new hand-off on the page's path shows here first.
constexpr uint64_t bodiesPerProcessedPage = 2;

class PageThreads : public ServerWorld {
 protected:
  void SetUp() override {
    game.enableGameMode();
    cookie = "Cookie: PHPSESSID=" + game.openSession("TestChar");
    scripts.loads = {testing_support::automationSetTo("no")};
    // The schedule holds no check due: data-file checks are counted by their own tests.
    scripts.dataFilesDue = false;
    hooks.emplace(scripts.hooks());
    start(proxyHandler, chatHandler);
  }

  // One page from a browser connection of its own; true when it came back processed.
  // Every body the page hands to spawn has been handed over once its answer is sent.
  bool onePage() {
    ParsedAnswer answer = send(getRequest("/main.php", {cookie}));
    return answer.status == 200 && answer.body.find("main map") != std::string::npos &&
           answer.body.find("[process][printer]") != std::string::npos;
  }

  // Waits until `count` page-load rows are written: every body of those pages has
  // been handed to spawn then, the first page's opening of the log database too.
  static bool rowsWritten(size_t count) {
    const std::string path = zem::getFilePath("sqlite3 log", "TestChar-42.ascension-log.sqlite3");
    return waitUntil([&] {
      if (!std::filesystem::exists(path)) return false;
      try {
        zem::ScopedEnvOverride quiet(&zem::Env::output, [](const std::string&) {});
        zem::Database db(path);
        auto rows = zem::dbQuery(db, "SELECT count(*) FROM pageloads;");
        return rows.size() == 1 && rows[0][0] && std::stoul(*rows[0][0]) >= count;
      } catch (...) {
        return false;
      }
    });
  }

  // Leaves at least `count` threads waiting in spawn's cache: as many bodies run at
  // once and end.
  static bool warmThreads(uint64_t count) {
    struct Latch {
      std::mutex mutex;
      std::condition_variable all;
      uint64_t arrived = 0;
    };
    auto latch = std::make_shared<Latch>();
    for (uint64_t i = 0; i < count; ++i) {
      zem::spawn([latch, count] {
        std::unique_lock<std::mutex> lock(latch->mutex);
        ++latch->arrived;
        latch->all.notify_all();
        latch->all.wait_for(lock, std::chrono::seconds(5), [&] { return latch->arrived == count; });
      });
    }
    return waitUntil([&] { return zem::spawnCounts().idleThreads >= count; });
  }

  testing_support::Scripts scripts;
  std::optional<ScopedScriptHooks> hooks;
  std::string cookie;
};

TEST_F(PageThreads, AProcessedPageStartsNoThreadWhileThreadsWait) {
  // The first page opens the game connection and the log database, whose threads
  // stay for later pages.
  ASSERT_TRUE(onePage());
  ASSERT_TRUE(rowsWritten(1));
  ASSERT_TRUE(warmThreads(bodiesPerProcessedPage));

  const zem::SpawnCounts before = zem::spawnCounts();
  ASSERT_TRUE(onePage());
  // The row's logger is started after the answer: counted once the row is written.
  ASSERT_TRUE(rowsWritten(2));
  const zem::SpawnCounts after = zem::spawnCounts();
  EXPECT_EQ(after.threadsStarted - before.threadsStarted, 0u);
  EXPECT_LE(after.bodiesStarted - before.bodiesStarted, bodiesPerProcessedPage);
  EXPECT_EQ(scripts.order(),
            (std::vector<std::string>{"process", "printer", "process", "printer"}));
}

}  // namespace
}  // namespace pelliway
