// A session whose browser falls silent lets its pool go, with the pool's threads
// and its game-server connection, and keeps its cells; its next request starts the
// pool anew behind the same handle, which every context of the session names.
#include <gtest/gtest.h>

#include "PelliwayServer/PassThrough.h"
#include "ServerWorld.h"
#include "Zem/Core/Env.h"

namespace pelliway {
namespace {

using namespace testing_support;
using IdleSession = ServerWorld;

TEST_F(IdleSession, LetsItsPoolGoAndComesBackOnTheNextRequest) {
  game.setHandler(
      [](const fake::RecordedRequest& r) { return fake::Reply::html("page " + r.path); });
  // What each request's context held.
  struct Seen {
    std::shared_ptr<zem::StateSlot> statecache;
    const void* statuscache;
    const void* pool;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  RequestHandler page = [&](const zem::Uri& uri, const zem::OptFormFields& form,
                            const zem::RefType& ref) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({ref.otherstuff.sessiondata.statecache,
                      ref.otherstuff.sessiondata.statuscache.get(),
                      ref.otherstuff.connection.poolchan.get()});
    }
    return passThroughPageHandler(uri, form, ref);
  };
  zem::ScopedEnvOverride idle(
      [](zem::Env& world) { world.timeLimits.sessionIdle = std::chrono::milliseconds(300); });
  start(page, passThroughChatHandler);

  const std::vector<std::string> cookie{"Cookie: PHPSESSID=idle1"};
  ASSERT_EQ(send(getRequest("/one.php", cookie)).body, "page /one.php");
  EXPECT_EQ(game.openConnectionCount(), 1);

  // Silent for the idle span: the session lets its pool go, and the pool's reader
  // ends (it closes the connection as it ends).
  EXPECT_TRUE(waitUntil([&] { return game.openConnectionCount() == 0; }));

  ASSERT_EQ(send(getRequest("/two.php", cookie)).body, "page /two.php");
  EXPECT_EQ(game.connectionCount(), 2);  // a new pool, a new connection
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  // The same session: its cells are the ones it had, and so is the pool's handle.
  EXPECT_EQ(seen[1].statecache, seen[0].statecache);
  EXPECT_EQ(seen[1].statuscache, seen[0].statuscache);
  EXPECT_EQ(seen[1].pool, seen[0].pool);
}

// Requests keep a session busy; only one that is silent lets its pool go.
TEST_F(IdleSession, ABusySessionKeepsItsPool) {
  game.setHandler([](const fake::RecordedRequest& r) {
    if (r.path == "/slow.php")
      return fake::Reply::stall(std::chrono::milliseconds(900), fake::Reply::html("slow"));
    return fake::Reply::html("page " + r.path);
  });
  zem::ScopedEnvOverride idle(
      [](zem::Env& world) { world.timeLimits.sessionIdle = std::chrono::milliseconds(300); });
  start(passThroughPageHandler, passThroughChatHandler);
  // A page in flight past the idle span, then pages closer together than the span.
  EXPECT_EQ(send(getRequest("/slow.php", {"Cookie: PHPSESSID=busy"})).body, "slow");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(send(getRequest("/main.php", {"Cookie: PHPSESSID=busy"})).body, "page /main.php");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(game.connectionCount(), 1);
}

}  // namespace
}  // namespace pelliway
