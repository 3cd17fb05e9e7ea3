// Completing a context, the processed page fetch with its page-load row, and the
// session's status cache, against the fake game server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PelliwayServer/PipelineWorld.h"
#include "Zem/Client/Api.h"
#include "Zem/Core/Notation.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using zem::mkuri;

class PipelineFetchTest : public PipelineWorld {
 protected:
  // The scripts must be installed before makeRef, because makeRef is what loads the state. The
  // check on the flag makes a failed load show here rather than as a missing row later.
  zem::RefType loadedRef() {
    scripts.loads = {standInState()};
    installScripts();
    zem::RefType ref = makeRef(incoming());
    EXPECT_TRUE(ref.stateloaded);
    return ref;
  }

  // A context whose game server refuses connections.
  zem::RefType unreachableRef() {
    uint16_t port;
    {
      // The fake server is started only to be given a free port. It is destroyed at the end of
      // this scope, so nothing listens there when the test connects.
      fake::FakeGameServer gone;
      port = gone.port();
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    zem::RefType ref = incoming();
    // The server address and the pool both have to be replaced: a pool left on the running fake
    // would still reach it.
    ref.otherstuff.connection.serveruri = mkuri(base);
    ref.otherstuff.connection.poolchan = zem::mkConnectionPool(base);
    // This context does not go through makeRef, so the page operations are put in by hand and no
    // state is loaded.
    ref.processingstuff = pageOperations();
    return ref;
  }

  // Answers "/api.php" with a page that is no JSON for the next `n` requests.
  void breakApi(int n) {
    // The counter is shared because the handler may be copied, and atomic because requests may
    // arrive on several threads. fetch_sub gives the value before the subtraction: with n = 1 the
    // first status query sees 1 and gets the bad page, the next sees 0 and gets the real one.
    // Other paths do not use up the count.
    auto left = std::make_shared<std::atomic<int>>(n);
    game.setHandler([left, real = game.gameHandler()](const fake::RecordedRequest& r) {
      if (r.path == "/api.php" && left->fetch_sub(1) > 0) return fake::Reply::html("oops");
      return real(r);
    });
  }
};

TEST_F(PipelineFetchTest, ProcessedPageIsAnsweredAndItsRowHoldsTheFetchedPage) {
  zem::RefType ref = loadedRef();
  zem::PageOutcome outcome = processPage(ref, mkuri("/main.php"), std::nullopt).runHere();

  EXPECT_FALSE(outcome.isError);
  EXPECT_EQ(outcome.uri.str(), game.baseUrl() + "main.php");
  EXPECT_THAT(outcome.page, EndsWith("</html>[process]"));
  // The row is written apart from the page's answer, so it has to be waited for before it is read.
  ASSERT_TRUE(rows.waitFor(1));
  zem::DbRow row = rows.rows()[0];
  // The row keeps the page as the game sent it. Adding the script's mark to it must give exactly
  // the answered page.
  EXPECT_EQ(*row[pageText] + "[process]", outcome.page);
  EXPECT_EQ(*row[requestedUrl], "/main.php");
  EXPECT_EQ(*row[retrievedUrl], game.baseUrl() + "main.php");
  EXPECT_FALSE(row[parameters].has_value());
  // The log holds a digest of the session id, never the id that would open the session.
  EXPECT_EQ(*row[sessionIdColumn], zem::md5String(sessionId));
  EXPECT_THAT(*row[statusBefore], HasSubstr("\"TestChar\""));
  EXPECT_THAT(*row[statusAfter], HasSubstr("\"TestChar\""));
  EXPECT_TRUE(row[stateBefore].has_value());
  EXPECT_TRUE(row[stateAfter].has_value());
}

TEST_F(PipelineFetchTest, ScriptParametersAreRequestQueryThenPageQueryThenBody) {
  zem::RefType ref = loadedRef();
  zem::FormFields body = {{"y", "2"}};
  processPage(ref, mkuri("/a.php?x=1"), body).runHere();

  auto run = scripts.lastRunOf("process");
  ASSERT_TRUE(run);
  // x=1 appears twice because the request's URI and the fetched page's URI both carry the query,
  // and neither copy is dropped. The body's y=2 comes last.
  EXPECT_EQ(run->params, (zem::FormFields{{"x", "1"}, {"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(run->requestUri, "/a.php?x=1");
  EXPECT_EQ(run->pageUri, game.baseUrl() + "a.php?x=1");
  ASSERT_TRUE(rows.waitFor(1));
  // The row keeps the form fields alone, not the script's list.
  EXPECT_EQ(rows.rows()[0][parameters], zem::show(body));
}

TEST_F(PipelineFetchTest, UnreachableGameServerGivesThePlaceholderErrorPage) {
  installScripts();
  zem::PageOutcome outcome =
      processPage(unreachableRef(), mkuri("/main.php"), std::nullopt).runHere();

  const std::string prefix = "Exception while processing page[/main.php]: ";
  ASSERT_EQ(printed.countPrefix(prefix), 1u);
  std::string error;
  // The exception's text is taken from the printed line, so the page below can be compared in full
  // with the very same message.
  for (const auto& line : printed.lines())
    if (line.rfind(prefix, 0) == 0) error = line.substr(prefix.size());
  EXPECT_THAT(error, HasSubstr("Network connection error while loading /main.php"));
  EXPECT_TRUE(outcome.isError);
  EXPECT_EQ(outcome.uri.str(), "/error");
  EXPECT_EQ(outcome.page,
            redBlock("process-page.lua exception: " + error, "{ Pelliway page processing. }"));
  EXPECT_TRUE(scripts.runs().empty());
}

TEST_F(PipelineFetchTest, FailingProcessScriptShowsItsErrorOnTheFetchedPage) {
  scripts.process = [](const std::string&) { return Scripts::fails("boom", "stack here"); };
  zem::RefType ref = loadedRef();
  zem::PageOutcome outcome = processPage(ref, mkuri("/main.php"), std::nullopt).runHere();

  auto run = scripts.lastRunOf("process");
  ASSERT_TRUE(run);
  EXPECT_TRUE(outcome.isError);
  EXPECT_EQ(outcome.uri.str(), game.baseUrl() + "main.php");
  // The text under the block is the script's input, so the player still sees the page the game
  // sent.
  EXPECT_EQ(outcome.page, redBlock("process-page.lua error: boom\nstack here", run->page));
  EXPECT_EQ(printed.count("Error processing page[/main.php]: boom\nstack here"), 1u);
  // The row is still written for a page the script failed on.
  EXPECT_TRUE(rows.waitFor(1));
}

TEST_F(PipelineFetchTest, WaitersGiveTheSameResultEachTime) {
  zem::RefType ref = loadedRef();
  auto outcome = processPage(ref, mkuri("/main.php"), std::nullopt).start("test");
  zem::PageOutcome first = outcome->get();
  zem::PageOutcome second = outcome->get();
  EXPECT_EQ(first.page, second.page);
  EXPECT_EQ(first.uri, second.uri);

  // A failure has to be kept just like a result: each get must raise it again, not only the first
  // one.
  auto failed = startPageFetch(unreachableRef(), mkuri("/main.php"), std::nullopt);
  std::string shown[2];
  for (auto& text : shown) {
    try {
      failed->get();
      ADD_FAILURE() << "the fetch should fail";
    } catch (const zem::HttpRequestException& e) {
      text = e.shown();
    }
  }
  // Without this check, two empty texts would pass as equal.
  EXPECT_FALSE(shown[0].empty());
  EXPECT_EQ(shown[0], shown[1]);
}

TEST_F(PipelineFetchTest, RowsAreQueuedInTheOrderThePagesWereAskedFor) {
  // The first page's row is slow to queue: the rows of the pages after it, whose
  // loggers are done sooner, wait their turn.
  auto capture = rows.withlogdb();
  auto first = std::make_shared<std::atomic<bool>>(true);
  session.withlogdb = [capture, first](const zem::RefType& ref, zem::DbAction action) {
    // exchange returns true to the first caller alone, so one row is held for 200 ms and the
    // others go straight through. If rows were queued as soon as their loggers were ready, n=2
    // would be recorded ahead of n=1.
    if (first->exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    capture(ref, std::move(action));
  };
  zem::RefType ref = loadedRef();
  const std::vector<std::string> asked = {"/main.php?n=1", "/main.php?n=2", "/main.php?n=3"};
  for (const std::string& path : asked) processPage(ref, mkuri(path), std::nullopt).runHere();

  ASSERT_TRUE(rows.waitFor(asked.size()));
  std::vector<std::string> logged;
  for (const zem::DbRow& row : rows.rows()) logged.push_back(*row[requestedUrl]);
  EXPECT_EQ(logged, asked);
}

TEST_F(PipelineFetchTest, APageWithoutARowDoesNotHoldUpTheRowsAfterIt) {
  zem::RefType ref = loadedRef();
  // The first page is never answered: it is shown as an error and writes no row.
  game.setHandler([real = game.gameHandler()](const fake::RecordedRequest& r) {
    if (r.pathQuery == "/main.php?n=1") return fake::Reply::closeWithoutAnswer();
    return real(r);
  });
  EXPECT_TRUE(processPage(ref, mkuri("/main.php?n=1"), std::nullopt).runHere().isError);
  EXPECT_FALSE(processPage(ref, mkuri("/main.php?n=2"), std::nullopt).runHere().isError);
  // If the failed page kept its place in the queue, the second page's row would wait behind it and
  // this wait would run out.
  ASSERT_TRUE(rows.waitFor(1));
  EXPECT_EQ(*rows.rows()[0][requestedUrl], "/main.php?n=2");
}

TEST_F(PipelineFetchTest, WithoutStateThePageIsProcessedButNoRowIsWritten) {
  scripts.loads = {std::nullopt};
  installScripts();
  zem::RefType ref = makeRef(incoming());
  EXPECT_FALSE(ref.stateloaded);
  // A failed load is printed and leaves the flag unset; makeRef itself does not raise, so a
  // context is still there to fetch with.
  EXPECT_EQ(printed.count("loadstate exception: InternalError \"no state in this test\""), 1u);
  EXPECT_FALSE(stateSnapshot(ref).has_value());

  zem::PageOutcome outcome = processPage(ref, mkuri("/main.php"), std::nullopt).runHere();
  EXPECT_FALSE(outcome.isError);
  EXPECT_THAT(outcome.page, EndsWith("[process]"));
  // Once no page-load logger runs, every row this page would have had is queued.
  ASSERT_TRUE(waitForPageLoadLoggers(std::chrono::steady_clock::now() + waitLimit));
  EXPECT_TRUE(rows.rows().empty());
}

TEST_F(PipelineFetchTest, SessionNotLoggedInStillGetsPageOperationsAndPages) {
  installScripts();
  // The cookie has to go before incoming() builds the context, since that context is what makes
  // the load see no login.
  cookie.reset();
  zem::RefType ref = makeRef(incoming());

  EXPECT_FALSE(ref.stateloaded);
  EXPECT_EQ(printed.count("loadstate exception: Not logged in"), 1u);
  ASSERT_TRUE(ref.processingstuff.fetchprocessed);
  zem::PageOutcome outcome = processPage(ref, mkuri("/main.php"), std::nullopt).runHere();
  EXPECT_FALSE(outcome.isError);
  // /main.php was asked for, but the outcome carries the address where the fetch ended, which is
  // the login page. That counts as an ordinary page, not an error.
  EXPECT_EQ(outcome.uri.path(), "/login.php");
}

TEST_F(PipelineFetchTest, StatusAfterOnePageIsStatusBeforeTheNext) {
  // Every main page costs a turn, so each status tells which page it followed.
  game.setHandler([this, real = game.gameHandler()](const fake::RecordedRequest& r) {
    if (r.path == "/main.php")
      game.updateAccount("TestChar", [](fake::Account& a) { ++a.turnsPlayed; });
    return real(r);
  });
  zem::RefType ref = loadedRef();
  processPage(ref, mkuri("/main.php"), std::nullopt).runHere();
  // The first page's closing status must be read before the second page adds its turn. Without
  // this wait it could already show 1002 instead of 1001.
  ASSERT_TRUE(rows.waitFor(1));
  processPage(ref, mkuri("/main.php"), std::nullopt).runHere();
  ASSERT_TRUE(rows.waitFor(2));

  auto all = rows.rows();
  auto turns = [](const std::optional<std::string>& status) {
    return zem::parseApiInfo(*status).turnsplayed;
  };
  // The account starts at 1000 turns. The first page goes from 1000 to 1001 and the second from
  // 1001 to 1002, so the middle value appears in both rows.
  EXPECT_EQ(turns(all[0][statusBefore]), 1000);
  EXPECT_EQ(turns(all[0][statusAfter]), 1001);
  EXPECT_EQ(turns(all[1][statusBefore]), 1001);
  EXPECT_EQ(turns(all[1][statusAfter]), 1002);
}

TEST_F(PipelineFetchTest, StatusReaderKeepsTheCellItWasMadeWith) {
  zem::RefType ref = incoming();
  ref.processingstuff = pageOperations();
  // The reader is tied to the cell that is current now. Swapping the session's cell afterwards
  // must not let this older reader fill the new one with a status from before the swap.
  zem::StatusAction reader = getCachedStatus(ref);
  auto later = std::make_shared<zem::StatusCell>(std::nullopt);
  session.statuscache->write(later);

  EXPECT_THAT(reader()(), HasSubstr("\"TestChar\""));
  EXPECT_FALSE(later->read().has_value());
}

TEST_F(PipelineFetchTest, ReadersOfOneCellShareOneStatusFetch) {
  zem::RefType ref = incoming();
  ref.processingstuff = pageOperations();
  zem::StatusAction a = getCachedStatus(ref);
  zem::StatusAction b = getCachedStatus(ref);
  // Clears whatever the setup requested, so the counts below cover the two readers alone.
  game.clearRequests();

  std::string first, second;
  // Either reader may come first: one fetches and the other must wait for that result. The join
  // comes before the comparison because the thread writes `first`.
  std::thread other([&] { first = a()(); });
  second = b()();
  other.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(requestsFor("/api.php"), 1u);
  // Reading the status never asks for another status refresh.
  EXPECT_EQ(game.requestCount(), 1u);
}

TEST_F(PipelineFetchTest, FailedStatusFetchLeavesTheCellEmptyForTheNextReader) {
  breakApi(1);
  zem::RefType ref = incoming();
  ref.processingstuff = pageOperations();
  zem::StatusAction reader = getCachedStatus(ref);

  EXPECT_THROW(reader()(), zem::ApiPageException);
  // The session holds a cell that itself holds the optional status, hence the two reads. An error
  // must not be stored there, or the next reader would get it instead of a new fetch.
  EXPECT_FALSE(session.statuscache->read()->read().has_value());
  EXPECT_THAT(reader()(), HasSubstr("\"TestChar\""));
  EXPECT_TRUE(session.statuscache->read()->read().has_value());
}

TEST_F(PipelineFetchTest, SnapshotOfAnEmptySlotWithTheFlagSetFails) {
  zem::RefType ref = incoming();
  // The flag claims a loaded state while the slot was never filled. That contradiction raises an
  // error, whereas an unset flag simply gives an empty snapshot.
  ref.stateloaded = true;
  EXPECT_THROW(stateSnapshot(ref), zem::InternalError);
}

}  // namespace
}  // namespace pelliway
