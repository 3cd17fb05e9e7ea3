// How long a page waits for a game server that stalls: the page handler against a
// server that goes mute after a page was asked for, and the real server with one
// stalled path and a page sent right behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "PelliwayServer/PipelineWorld.h"
#include "PelliwayServer/Responses.h"
#include "ServerWorld.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"

namespace pelliway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds deadline{400};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class MuteGameServer : public testing_support::PipelineWorld {
 protected:
  MuteGameServer() {
    // The game answers until the page is asked for; from then on it is mute.
    game.setHandler([muted = muted_, answer = game.gameHandler()](const fake::RecordedRequest& r) {
      if (r.path == "/main.php") *muted = true;
      if (*muted) return fake::Reply::stall(10s, answer(r));
      return answer(r);
    });
  }

  // As intercept.lua and automate.lua do it: intercept submits the page through the
  // pipeline, automate reads the character's status (as set_state does).
  void installSubmittingScripts() {
    scripts.loads = {testing_support::standInState()};
    ScriptHooks h = scripts.hooks();
    h.intercept = [](const zem::RefType& ref, const zem::Uri& uri, const zem::FormFields&,
                     const std::string&) {
      auto [page, finalUri] = zem::getPage(uri.path(), ref);
      return ScriptOutcome<std::optional<InterceptedPage>>::success(
          InterceptedPage{page, finalUri});
    };
    h.automate = [this](const zem::RefType& ref, const zem::Uri&, const zem::Uri&,
                        const std::string& page, const zem::FormFields&) {
      auto begin = Clock::now();
      try {
        zem::getStatusText(ref);
        return ScriptOutcome<std::string>::success(page);
      } catch (...) {
        statusReadTook_ = since(begin);
        return ScriptOutcome<std::string>::failure(zem::shownText(std::current_exception()), "");
      }
    };
    hooks.emplace(h);
  }

  std::shared_ptr<std::atomic<bool>> muted_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds statusReadTook_{-1};
  zem::ScopedEnvOverride limits_{&zem::Env::timeLimits,
                                 testing_support::wholeAnswerLimits(deadline)};
};

// The page, its status refresh and the script's status read all wait on the one
// answer that never comes: the page is answered once its deadline passed, with the
// fetch's error page; nothing is sent again and no second wait follows.
TEST_F(MuteGameServer, APageWaitsForItsOneDeadlineAndNoMore) {
  installSubmittingScripts();
  auto begin = Clock::now();
  zem::Response response = page("/main.php");
  std::chrono::milliseconds took = since(begin);

  EXPECT_GE(took, deadline);
  EXPECT_LT(took, 2 * deadline);
  const std::string failure =
      "Network connection error while loading /main.php (exception: read: no whole answer "
      "within 400 ms)";
  const std::string fetchFailed =
      redBlock("process-page.lua exception: " + failure, "{ Pelliway page processing. }");
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, redBlock("automate.lua error: " + failure + "\n", fetchFailed));
  EXPECT_GE(statusReadTook_.count(), 0);
  EXPECT_LT(statusReadTook_, 100ms);
  EXPECT_EQ(printed.count("Exception while processing page[/main.php]: " + failure), 1u);
  // The status refresh went out behind the page on the same connection and was never
  // sent again; nothing else went out for this page.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/api.php", "/main.php"}));
}

// The next page tries the game server afresh and, the server still mute, waits for
// its own one deadline only.
TEST_F(MuteGameServer, TheNextPageTriesAgainAndWaitsItsOwnDeadlineOnly) {
  installSubmittingScripts();
  page("/main.php");
  const size_t sent = game.requestCount();

  auto begin = Clock::now();
  zem::Response next = page("/main.php");
  std::chrono::milliseconds took = since(begin);
  EXPECT_GE(took, deadline);
  EXPECT_LT(took, 2 * deadline);
  const std::string failure =
      "Network connection error while loading /api.php (exception: read: no whole answer "
      "within 400 ms)";
  EXPECT_EQ(printed.count("loadstate exception: " + failure), 1u);
  EXPECT_EQ(next.body,
            redBlock("process-page.lua exception: " + failure, "{ Pelliway page processing. }"));
  ASSERT_TRUE(game.waitForRequests(sent + 1, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(game.requestCount(), sent + 1);
}

class StalledPath : public testing_support::ServerWorld {
 protected:
  StalledPath() {
    game.enableGameMode();
    cookie = "Cookie: PHPSESSID=" + game.openSession("TestChar");
    game.setHandler([answer = game.gameHandler(), mute = mute_](const fake::RecordedRequest& r) {
      if (*mute || r.path == "/stall.php") return fake::Reply::stall(10s, answer(r));
      return answer(r);
    });
    scripts.loads = {std::nullopt};
    hooks.emplace(scripts.hooks());
  }

  struct Timed {
    testing_support::ParsedAnswer answer;
    std::chrono::milliseconds took;
  };
  std::future<Timed> sendTimed(const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      auto begin = Clock::now();
      testing_support::ParsedAnswer answer = send(testing_support::getRequest(path, {cookie}));
      return Timed{answer, since(begin)};
    });
  }

  std::shared_ptr<std::atomic<bool>> mute_ = std::make_shared<std::atomic<bool>>(false);
  zem::ScopedEnvOverride limits_{&zem::Env::timeLimits, testing_support::wholeAnswerLimits(500ms)};
  std::string cookie;
  testing_support::Scripts scripts;
  std::optional<ScopedScriptHooks> hooks;
};

// A page sent while another waits for a stalled path is answered within about one
// deadline of its own send: the stalled page's second fetch (its status refresh)
// does not hold the worker for a second wait.
TEST_F(StalledPath, ThePageBehindAStalledOneIsNotHeldForASecondWait) {
  start(proxyHandler, chatHandler);
  std::future<Timed> stalled = sendTimed("/stall.php");
  ASSERT_TRUE(game.waitForRequests(2, 2s));  // its status read and the page itself
  std::future<Timed> next = sendTimed("/main.php");

  Timed first = stalled.get();
  EXPECT_EQ(first.answer.status, 200);
  EXPECT_THAT(first.answer.body, HasSubstr("{ Pelliway page processing. }"));
  EXPECT_THAT(first.answer.body, HasSubstr("read: no whole answer within 500 ms"));
  EXPECT_GE(first.took, 500ms);
  EXPECT_LT(first.took, 1000ms);

  Timed second = next.get();
  EXPECT_EQ(second.answer.status, 200);
  EXPECT_THAT(second.answer.body, HasSubstr("[process][printer]"));
  EXPECT_LT(second.took, 1000ms);
}

// With the whole server mute, pages sent together each wait about one deadline
// from their own send, not the pages' waits one after another: the page worker
// takes them one at a time, and a page's game-server time counts from its arrival.
TEST_F(StalledPath, PagesSentTogetherToAMuteServerEachWaitAboutOneDeadline) {
  *mute_ = true;
  start(proxyHandler, chatHandler);
  std::future<Timed> first = sendTimed("/main.php");
  ASSERT_TRUE(game.waitForRequests(1, 2s));
  std::vector<std::future<Timed>> behind;
  for (int i = 0; i < 3; ++i) behind.push_back(sendTimed("/main.php"));

  // Waits one after another would hold the last page behind for four deadlines
  // (2000 ms); one deadline each leaves it far below three, on a busy machine too.
  for (std::future<Timed>* f : {&first, &behind[0], &behind[1], &behind[2]}) {
    Timed t = f->get();
    EXPECT_EQ(t.answer.status, 200);
    EXPECT_THAT(t.answer.body, HasSubstr("read: no whole answer within 500 ms"));
    EXPECT_LT(t.took, 1500ms);
  }
}

}  // namespace
}  // namespace pelliway
