// Pages on the player's own road, where every page goes through the session's
// cached intercept.lua instance: each run waits for the game with its own request's
// bounds, the status recorded after each page is the one that page left, the
// instances with their globals outlive an idle session's pool, and the data-file
// check sees stamps removed by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RealScriptsWorld.h"
#include "Zem/Client/Api.h"
#include "Zem/Util/Json.h"

namespace pelliway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::getRequest;
using testing_support::ParsedAnswer;
using testing_support::waitUntil;

// The turns played that a status text gives.
std::string turnsIn(const std::string& status) {
  std::optional<zem::Json> parsed = zem::parseJson(status);
  if (!parsed) return "unreadable: " + status;
  return (*parsed)["status"]["turnsplayed"].get<std::string>();
}

class PlayerRoad : public testing_support::RealScriptsWorld {
 protected:
  void SetUp() override {
    RealScriptsWorld::SetUp();
    // The game, with a page that answers late and one that spends a turn.
    game.setHandler([this, play = game.gameHandler()](const fake::RecordedRequest& r) {
      if (r.path == "/slow.php") return fake::Reply::stall(slowFor, fake::Reply::html("slow page"));
      if (r.path == "/act.php") return fake::Reply::html("acted " + r.body);
      if (r.path == "/cut.php") {
        fake::Reply cut;
        cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(1000, 'x');
        cut.closeAfter = true;
        return cut;
      }
      if (r.path == "/adv.php") {
        game.updateAccount("TestChar", [](fake::Account& a) { a.turnsPlayed += 1; });
        return fake::Reply::html("adventure " + r.query);
      }
      return play(r);
    });
  }

  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : game.requests()) n += r.path == path;
    return n;
  }

  std::chrono::milliseconds slowFor{0};
};

constexpr std::chrono::milliseconds whole{800};

// The instance keeps the context of the request that made it; a page asked for
// more than one bound later may still take longer than the after-queue time.
TEST_F(PlayerRoad, AnOldInstanceStillWaitsItsRequestsWholeBound) {
  zem::ScopedEnvOverride limits(&zem::Env::timeLimits, testing_support::wholeAnswerLimits(whole));
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  std::this_thread::sleep_for(whole + 200ms);
  slowFor = whole / 2;  // past the after-queue time, within the whole bound
  ParsedAnswer slow = page("/slow.php");
  EXPECT_EQ(slow.status, 200);
  EXPECT_THAT(slow.body, HasSubstr("slow page"));
  EXPECT_THAT(slow.body, Not(HasSubstr("within")));
}

// A page that ran out of time fails its own request only, also when it is the very
// first page of the session (which makes the instance).
TEST_F(PlayerRoad, AfterATimedOutPageTheNextPageReachesTheGame) {
  zem::ScopedEnvOverride limits(&zem::Env::timeLimits, testing_support::wholeAnswerLimits(whole));
  startProxy();
  slowFor = 10s;
  ParsedAnswer stalled = page("/slow.php");
  EXPECT_THAT(stalled.body, HasSubstr("no whole answer within"));
  slowFor = 0ms;
  for (int i = 1; i <= 2; ++i) {
    const std::string target = "/adv.php?n=" + std::to_string(i);
    ParsedAnswer next = page(target);
    EXPECT_EQ(next.status, 200) << target;
    EXPECT_THAT(next.body, HasSubstr("adventure n=" + std::to_string(i))) << next.body;
  }
  EXPECT_EQ(requestsFor("/adv.php"), 2u);
}

// async_submit_page starts pages one after the other without waiting, so they are
// pipelined on the game connection; the status behind each is written right behind
// it, so each row's status after is the one the game had right after that page.
TEST_F(PlayerRoad, PipelinedPagesEachRecordTheStatusTheirOwnPageLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // "slow" answers late, "adv" spends a turn
  } cases[] = {
      {"slow first", {"slow", "adv", "adv", "adv"}},
      {"slow between", {"adv", "slow", "adv"}},
      {"all quick", {"adv", "adv"}},
  };
  writeScript("intercept.lua", R"lua(
return function(p)
  if p.requestpath == "/start.php" then
    local waits = {}
    for page in string.gmatch(string.match(p.requestquery, "pages=([%a,]*)"), "[^,]+") do
      table.insert(waits, async_submit_page("GET", "/" .. page .. ".php"))
    end
    for _, wait in ipairs(waits) do wait() end
    return "started", "/start.php"
  end
  local params = loadstring(parse_table_string(p.raw_input_params))()
  if #params == 0 then return submit_page("GET", p.requestpath) end
  return submit_page("GET", p.requestpath, params)
end)lua");
  slowFor = 300ms;
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  size_t rowsSoFar = 1;
  int64_t turns = game.account("TestChar")->turnsPlayed;
  for (const Case& c : cases) {
    std::string list;
    std::vector<std::string> expected;
    for (const std::string& p : c.pages) {
      list += (list.empty() ? "" : ",") + p;
      if (p == "adv") ++turns;
      expected.push_back("/" + p + ".php " + std::to_string(turns));
    }
    ASSERT_THAT(page("/start.php?pages=" + list).body, HasSubstr("started")) << c.name;
    std::vector<Row> written = rows(rowsSoFar + c.pages.size());
    ASSERT_EQ(written.size(), rowsSoFar + c.pages.size()) << c.name;
    std::vector<std::string> seen;
    for (size_t i = rowsSoFar; i < written.size(); ++i)
      seen.push_back(written[i].requestedurl + " " + turnsIn(written[i].statusafter));
    EXPECT_EQ(seen, expected) << c.name;
    rowsSoFar = written.size();
  }
}

// The settings go to the game's store before a logout; that page's row is written
// although the logout right behind it ends the session.
TEST_F(PlayerRoad, TheSettingsStoredBeforeALogoutKeepTheirRow) {
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  ASSERT_EQ(page("/logout.php").status, 200);
  std::vector<Row> written = rows(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].requestedurl, "/actionbar.php");
}

// A status query that fails is printed with the request that asked for it, not
// when a later request first reads its cell: here the one behind the settings
// store that the settings page fetches, whose status nothing reads.
TEST_F(PlayerRoad, AFailedStatusQueryIsPrintedWithItsOwnRequest) {
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  game.setHandler([play = game.gameHandler()](const fake::RecordedRequest& r) {
    if (r.path == "/api.php") return fake::Reply::html("down for maintenance");
    return play(r);
  });
  ASSERT_EQ(page("/custom-load-settings?pwd=" + game.pwdOf(sessionId)).status, 200);
  EXPECT_TRUE(
      waitUntil([&] { return printed.countPrefix("status retrieval connection error: ") > 0; }));
}

// An idle session lets its pool go; its cached instances stay with their globals,
// and their next fetch goes out on the session's new pool.
TEST_F(PlayerRoad, AnIdleReleaseKeepsTheScriptsGlobals) {
  writeScript("printer.lua", R"lua(
runs = 0
return function(p) runs = runs + 1; return p.text .. "<!-- printer run " .. runs .. " -->" end)lua");
  zem::ScopedEnvOverride idle([](zem::Env& world) { world.timeLimits.sessionIdle = 300ms; });
  startProxy();
  EXPECT_THAT(page("/main.php").body, HasSubstr("printer run 1 "));
  EXPECT_TRUE(waitUntil([&] { return game.openConnectionCount() == 0; }));
  ParsedAnswer after = page("/adv.php?n=1");
  EXPECT_THAT(after.body, HasSubstr("adventure n=1"));
  EXPECT_THAT(after.body, HasSubstr("printer run 2 "));
  EXPECT_EQ(game.connectionCount(), 2);
}

// Web servers close an idle keep-alive connection after a few seconds; a form
// posted after such a pause goes out on a new connection and reaches the game once.
TEST_F(PlayerRoad, AFormAfterTheGameClosedAnIdleConnectionReachesItOnce) {
  game.setIdleClose(200ms);
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  ASSERT_TRUE(waitUntil([&] { return game.idleCloseCount() > 0; }));
  std::this_thread::sleep_for(20ms);  // the end of stream crosses loopback
  ParsedAnswer posted = send(testing_support::postRequest("/act.php", "what=1", {cookie}));
  EXPECT_EQ(posted.status, 200);
  EXPECT_THAT(posted.body, HasSubstr("acted what=1"));
  EXPECT_EQ(requestsFor("/act.php"), 1u);
}

// A page cut short is shown as it came, with one line that says so.
TEST_F(PlayerRoad, APageCutShortIsShownAsItCameWithALine) {
  startProxy();
  ParsedAnswer cut = page("/cut.php");
  EXPECT_EQ(cut.status, 200);
  EXPECT_THAT(cut.body, HasSubstr(std::string(1000, 'x')));
  EXPECT_EQ(printed.countPrefix("Page cut short: "), 1u);
  EXPECT_TRUE(
      printed.has("Page cut short: " + game.baseUrl() + "cut.php: 1000 of 5000 bytes came"));
}

// The page's data-file check sees both stamps removed while the proxy runs, and
// the next check downloads at once.
TEST_F(PlayerRoad, StampsRemovedByHandStartADownloadAtTheNextPage) {
  startProxy();
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  std::filesystem::remove(dataFilesDirectory() + "last_update");
  std::filesystem::remove(dataFilesDirectory() + "last_attempt");
  ASSERT_THAT(page("/main.php").body, HasSubstr("main map"));
  EXPECT_TRUE(waitUntil([&] { return printed.has("Downloading data files..."); }));
  // The outside hosts point at a closed port: the update fails, and ends.
  EXPECT_TRUE(waitUntil([&] { return printed.countPrefix("Failed to update data files: ") > 0; }));
}

}  // namespace
}  // namespace pelliway
