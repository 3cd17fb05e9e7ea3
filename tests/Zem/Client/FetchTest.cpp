/*
 * Checks how pooled and direct fetches follow redirects, pass cookies on, collect headers and
 * report failures, and how the page helpers built on them judge the final path. A test scripts the
 * fake server with a handler, runs a fetch, and compares the result with the requests the server
 * recorded. A pooled fetch works on a context and gives a pending result, which await bounds by
 * waitLimit, while fetchDirect takes agent, cookie and base address as arguments and returns its
 * result itself. The connection number of a recorded request tells whether a hop stayed on the
 * pool's connection or went on one of its own.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FetchTestSupport.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/ShownFailure.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using fake::RecordedRequest;
using fake::Reply;
using fixtures::shownFailure;
using testing_support::agent;
using testing_support::await;
using testing_support::FakeServerTest;
using testing_support::PrintedLines;

// The size test has to come first: this form of std::equal reads as many elements of `all` as
// `prefix` has, and would run past the end of a shorter list. Headers behind the prefix are
// ignored.
bool startsWith(const HeaderPairs& all, const HeaderPairs& prefix) {
  return all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

// A later match overwrites an earlier one, so the last request for the path wins; nullopt means
// the path was never asked for. The query is not part of the comparison.
std::optional<RecordedRequest> lastRequestFor(const fake::FakeGameServer& server,
                                              const std::string& path) {
  std::optional<RecordedRequest> found;
  for (const auto& r : server.requests())
    if (r.path == path) found = r;
  return found;
}

class FetchTest : public FakeServerTest {};

TEST_F(FetchTest, PooledRelativeRedirectGoesThroughThePoolWithTheSessionCookie) {
  server_.setHandler([](const RecordedRequest& r) {
    if (r.path == "/a.php")
      return Reply::redirect("/b.php").withHeader("Set-Cookie", "fresh=secretvalue; path=/");
    return Reply::text("B");
  });
  PrintedLines printed;
  RefType context = ref("PHPSESSID=abc123");
  // Read before the fetch, so that the last check can show the fetch moved the session's request
  // time forward.
  UtcTime before = getSessionData(context).lastrequesttime->read();
  // await returns by value, and binding the copy to a const reference keeps it alive until the end
  // of the test.
  const FetchResult& result = await(fetchPooled(context, mkuri("/a.php"), std::nullopt, false));

  EXPECT_EQ(result.page, "B");
  EXPECT_EQ(result.uri.str(), url("/b.php"));
  // The redirect's own headers come first, Location included, and those of the page it led to
  // follow.
  EXPECT_TRUE(startsWith(result.headers, {{"Location", "/b.php"},
                                          {"Set-Cookie", "fresh=secretvalue; path=/"},
                                          {"Content-Type", "text/plain; charset=UTF-8"}}))
      << ::testing::PrintToString(result.headers);
  auto followUp = lastRequestFor(server_, "/b.php");
  ASSERT_TRUE(followUp);
  // A relative Location keeps the follow-up on the connection that carried the first request.
  EXPECT_EQ(followUp->connection, 1);
  // The pooled follow-up sends the context's cookie, not the one the redirect has just set. An
  // absolute redirect to the same server does the opposite, as the next suite shows.
  EXPECT_EQ(followUp->header("Cookie"), "PHPSESSID=abc123");
  EXPECT_TRUE(printed.any("set-cookie_pipe: "));
  EXPECT_FALSE(printed.any("secretvalue"));
  EXPECT_GT(getSessionData(context).lastrequesttime->read(), before);
}

// One case for each source of the follow-up's cookie. A redirect that sets "sess=xyz; path=/"
// makes it "sess=xyz"; a redirect that sets none leaves the session's "PHPSESSID=own".
struct AbsoluteCase {
  std::string label;
  std::optional<std::string> setCookie;  // set by the redirect
  std::string expectedCookie;            // sent on the follow-up
};

class FetchAbsoluteRedirectTest : public FetchTest,
                                  public ::testing::WithParamInterface<AbsoluteCase> {};

TEST_P(FetchAbsoluteRedirectTest, GoesOnAConnectionOfItsOwnToTheSameServer) {
  const AbsoluteCase& c = GetParam();
  // A name for the game server, so the host comparison can ignore letter case.
  ScopedEnvOverride names(&Env::resolver,
                          [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
  std::string port = std::to_string(server_.port());
  server_.setHandler([&](const RecordedRequest& r) {
    if (r.path != "/a.php") return Reply::text("C").withHeader("X-Final", "yes");
    // The host is in capitals here and in small letters in the context's base address. It must
    // still count as the same server, or the cookie would be held back.
    Reply reply = Reply::redirect("http://GAME.test:" + port + "/c.php");
    if (c.setCookie) reply.withHeader("Set-Cookie", *c.setCookie);
    return reply;
  });
  // Pool and context are built by hand because ref() would use the server's own base address
  // instead of the name.
  PoolChannel pool = mkConnectionPool("http://game.test:" + port + "/");
  RefType context =
      testing_support::makeTestRef("http://game.test:" + port + "/", pool, "PHPSESSID=own");
  const FetchResult& result = await(fetchPooled(context, mkuri("/a.php"), std::nullopt, false));

  EXPECT_EQ(result.page, "C");
  // The address is reported as the redirect spelled it, capitals included.
  EXPECT_EQ(result.uri.str(), "http://GAME.test:" + port + "/c.php");
  // The direct fetch's answer alone: nothing of the redirect is added.
  ASSERT_FALSE(result.headers.empty());
  EXPECT_EQ(result.headers.front(), (TextPair{"Content-Type", "text/plain; charset=UTF-8"}));
  auto followUp = lastRequestFor(server_, "/c.php");
  ASSERT_TRUE(followUp);
  // An absolute Location leaves the pool even when it names the same server, so the server sees a
  // second connection.
  EXPECT_EQ(followUp->connection, 2);
  EXPECT_EQ(followUp->header("Cookie"), c.expectedCookie);
}

INSTANTIATE_TEST_SUITE_P(
    Cookies, FetchAbsoluteRedirectTest,
    ::testing::Values(AbsoluteCase{"SetByTheRedirect", "sess=xyz; path=/", "sess=xyz"},
                      AbsoluteCase{"TheSessionsOwn", std::nullopt, "PHPSESSID=own"}),
    [](const auto& test) { return test.param.label; });

TEST_F(FetchTest, ARedirectToAnotherServerIsFollowedWithoutTheCookie) {
  fake::Options elsewhereOptions;
  // Another loopback address makes this a different host, whatever port it gets.
  elsewhereOptions.address = "127.0.0.2";
  fake::FakeGameServer elsewhere(elsewhereOptions);
  elsewhere.setHandler([](const RecordedRequest&) { return Reply::text("elsewhere"); });
  server_.setHandler([&](const RecordedRequest&) {
    return Reply::redirect(elsewhere.baseUrl() + "landing.php")
        .withHeader("Set-Cookie", "PHPSESSID=fromgame; path=/");
  });
  PrintedLines printed;
  const FetchResult& result =
      await(fetchPooled(ref("PHPSESSID=browser"), mkuri("/a.php"), std::nullopt, false));

  EXPECT_EQ(result.page, "elsewhere");
  auto requests = elsewhere.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Neither the browser's cookie nor the one the redirect set may reach the other server.
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  // The printed line names the server that was refused the cookie; the two checks after it make
  // sure that no cookie value is printed along with it.
  EXPECT_TRUE(printed.has("cookie not sent to another server: " + elsewhere.hostPort()))
      << ::testing::PrintToString(printed.lines());
  EXPECT_FALSE(printed.any("fromgame"));
  EXPECT_FALSE(printed.any("browser"));
}

TEST_F(FetchTest, ADirectChainCarriesTheCookieSetLast) {
  server_.setHandler([](const RecordedRequest& r) {
    if (r.path == "/dir/one.php")  // relative to the base, not to this page
      return Reply::redirect("two.php").withHeader("Set-Cookie", "c1=v1; path=/");
    // "two.php" taken from the base gives /two.php. Taken from the page it would give
    // /dir/two.php, which the handler would answer with the final text, leaving two requests
    // instead of three.
    if (r.path == "/two.php")
      return Reply::redirect("/three.php").withHeader("Set-Cookie", "c2=v2");
    return Reply::text("end").withHeader("X-Last", "yes");
  });
  PrintedLines printed;
  FetchResult result = fetchDirect(mkuri("/dir/one.php"), std::nullopt, "PHPSESSID=orig", agent,
                                   mkuri(server_.baseUrl()), false);

  EXPECT_EQ(result.page, "end");
  EXPECT_EQ(result.uri.str(), url("/three.php"));
  // Of the two redirects only the Set-Cookie headers are kept, in the order of the hops and ahead
  // of the last answer's headers. Their Location headers are left out, unlike after a pooled
  // redirect.
  EXPECT_TRUE(startsWith(result.headers, {{"Set-Cookie", "c1=v1; path=/"},
                                          {"Set-Cookie", "c2=v2"},
                                          {"Content-Type", "text/plain; charset=UTF-8"},
                                          {"X-Last", "yes"}}))
      << ::testing::PrintToString(result.headers);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& r : requests) seen.emplace_back(r.path, r.header("Cookie"));
  // Each cookie replaces the one before it and they are never joined: the second request carries
  // c1=v1 alone, the third c2=v2 alone.
  EXPECT_EQ(seen, (decltype(seen){{"/dir/one.php", "PHPSESSID=orig"},
                                  {"/two.php", "c1=v1"},
                                  {"/three.php", "c2=v2"}}));
  EXPECT_EQ(requests[2].method, "GET");
  // A direct fetch does not reuse the first connection for the next hop.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_FALSE(printed.any("v1"));
  EXPECT_FALSE(printed.any("v2"));
}

TEST_F(FetchTest, TheStopFlagReturnsTheRedirectItself) {
  server_.setHandler([](const RecordedRequest&) {
    Reply reply = Reply::redirect("/elsewhere.php");
    reply.body = "moved";
    return reply;
  });
  // The last argument is the stop flag. With it set, the redirect counts as the final answer, so
  // its body and the address asked for come back and nothing more is sent.
  FetchResult result = fetchDirect(mkuri("/a.php"), FormFields{{"x", "1"}}, std::nullopt, agent,
                                   mkuri(server_.baseUrl()), true);
  EXPECT_EQ(result.page, "moved");
  EXPECT_EQ(result.uri.str(), url("/a.php"));
  // Location is kept in this case, so the caller can still see where the redirect pointed.
  EXPECT_EQ(result.headers.front(), (TextPair{"Location", "/elsewhere.php"}));
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(FetchTest, ABlankInTheLocationBecomesAPlus) {
  server_.setHandler([](const RecordedRequest& r) {
    // A raw blank is not valid in a URI, so the first parse fails and is reported with a printed
    // line. The blank is then replaced and the fetch goes on to /x+y.php.
    if (r.path == "/a.php") return Reply::redirect("/x y.php");
    return Reply::text("landed");
  });
  PrintedLines printed;
  const FetchResult& result = await(fetchPooled(ref(), mkuri("/a.php"), std::nullopt, false));
  EXPECT_EQ(result.page, "landed");
  EXPECT_TRUE(printed.has("parseuriref fail: \"/x y.php\""));
  EXPECT_TRUE(lastRequestFor(server_, "/x+y.php"));
}

TEST_F(FetchTest, ARedirectWithoutLocationFailsBothWays) {
  // A 304 lies in the redirect range of status codes but names no target here. Both ways of
  // fetching must fail with the same message instead of returning the empty page.
  server_.setHandler([](const RecordedRequest&) { return Reply::text("", 304); });
  try {
    fetchDirect(mkuri("/a.php"), std::nullopt, std::nullopt, agent, mkuri(server_.baseUrl()),
                false);
    ADD_FAILURE() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  try {
    await(fetchPooled(ref(), mkuri("/a.php"), std::nullopt, false));
    ADD_FAILURE() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
}

// The route a loop takes: relative hops within the pool, absolute hops by direct fetches, or a
// start in the pool that goes over to direct fetches.
enum class LoopKind { Pooled, Direct, PooledThenDirect };

class FetchRedirectLoopTest : public FetchTest, public ::testing::WithParamInterface<LoopKind> {};

TEST_P(FetchRedirectLoopTest, StopsAfterTwentyHops) {
  std::string loop = url("/loop.php");
  server_.setHandler([&](const RecordedRequest& r) {
    // For Pooled each answer is relative. For Direct each is absolute. For PooledThenDirect the
    // answer to /start.php is relative, so /loop.php is still asked through the pool, and only its
    // absolute answer moves the loop to direct fetches.
    bool absolute = GetParam() != LoopKind::Pooled && r.path == "/loop.php";
    return Reply::redirect(absolute ? loop : "/loop.php");
  });
  try {
    if (GetParam() == LoopKind::Direct) {
      fetchDirect(mkuri("/loop.php"), std::nullopt, std::nullopt, agent, mkuri(server_.baseUrl()),
                  false);
    } else {
      const char* start = GetParam() == LoopKind::Pooled ? "/loop.php" : "/start.php";
      await(fetchPooled(ref(), mkuri(start), std::nullopt, false));
    }
    ADD_FAILURE() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Too many redirects");
  }
  // The first request plus one for each permitted hop, so twenty hops make 21 requests. The mixed
  // case must reach the same total, which means that hops made in the pool count towards the limit
  // after the change to direct fetches.
  EXPECT_EQ(server_.requestCount(), static_cast<size_t>(maxRedirects + 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FetchRedirectLoopTest,
                         ::testing::Values(LoopKind::Pooled, LoopKind::Direct,
                                           LoopKind::PooledThenDirect));

TEST_F(FetchTest, AStatusRefreshIsQueuedRightBehindThePage) {
  std::string status = R"({"status":{"name":"TestChar"},"inventory":{}})";
  server_.setHandler([&](const RecordedRequest& r) {
    if (r.path == "/api.php") return Reply::json(status);
    return Reply::html("<html>main</html>");
  });
  RefType context = ref();
  // Kept from before the fetch, because the fetch puts a new cell into statuscache. The old one
  // must stay empty, so that a reader still holding it is not given the later status.
  auto oldCell = getSessionData(context).statuscache->read();
  // The last argument asks for a status query behind the page.
  const FetchResult& result = await(fetchPooled(context, mkuri("/main.php"), std::nullopt, true));
  EXPECT_EQ(result.page, "<html>main</html>");
  auto newCell = getSessionData(context).statuscache->read();
  EXPECT_NE(newCell, oldCell);
  EXPECT_EQ(oldCell->read(), std::nullopt);

  // The page can be back before the server has read the status query, so the test waits for the
  // second request before looking at it.
  ASSERT_TRUE(server_.waitForRequests(2, testing_support::waitLimit));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].path, "/main.php");
  EXPECT_EQ(requests[1].path, "/api.php");
  // Both requests share a connection, and the status query comes second on it.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  // The new cell's first reader takes what that query gave, sending none of its own.
  EXPECT_EQ(getStatusText(context), status);
  EXPECT_EQ(newCell->read(), status);
  // A second read is answered from the cell as well: the server has still seen only two requests.
  EXPECT_EQ(getStatusText(context), status);
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A status query behind a page that fails is reported once, whether its cell is read
// (the reader then fetches the status itself) or left unread and replaced.
TEST_F(FetchTest, AFailedStatusRefreshIsReportedOnceReadOrNot) {
  int statusAnswers = 0;
  std::mutex mutex;
  const std::string status = R"({"status":{"name":"TestChar"},"inventory":{}})";
  server_.setHandler([&](const RecordedRequest& r) {
    // Guards the counter, since the server may call the handler from more than one connection's
    // thread.
    std::lock_guard<std::mutex> lock(mutex);
    // Status queries fail and succeed in turn. The one behind /main.php fails and the reader's own
    // succeeds; then the one behind /one.php fails and the one behind /two.php succeeds. That
    // makes two failures to report, one whose cell was read and one whose cell was not.
    if (r.path == "/api.php" && statusAnswers++ % 2 == 0) return Reply::redirect("/login.php");
    if (r.path == "/api.php") return Reply::json(status);
    return Reply::html("<html>" + r.path + "</html>");
  });
  const std::string line = "status retrieval connection error: " + NotLoggedInException().shown();
  PrintedLines printed;
  RefType context = ref();

  // Read: the failed query is reported, and the reader's own query gets the status.
  await(fetchPooled(context, mkuri("/main.php"), std::nullopt, true));
  EXPECT_EQ(getStatusText(context), status);
  // Exactly one line, although both the queued query and the reader come across the failure.
  EXPECT_EQ(printed.count(line), 1u);

  // Unread: the next page replaces the cell, and the query is still seen through.
  await(fetchPooled(context, mkuri("/one.php"), std::nullopt, true));
  await(fetchPooled(context, mkuri("/two.php"), std::nullopt, true));
  const auto deadline = std::chrono::steady_clock::now() + testing_support::waitLimit;
  // No caller waits for the unread query, so its report can come after the pages are back. The
  // loop polls for it and gives up at the deadline, leaving the check below to fail.
  while (printed.count(line) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(printed.count(line), 2u);
  // Comes from the cell of /two.php, whose query was the one that succeeded.
  EXPECT_EQ(getStatusText(context), status);
}

// Once a fetch of a request ran out of time, the request's later fetches (the
// status reads, a script's further pages) fail at once with that failure and send
// nothing; the next request, a context made afresh, tries the server again.
TEST_F(FetchTest, AFetchThatRanOutOfTimeFailsTheRequestsLaterFetchesAtOnce) {
  TimeLimits quick = testing_support::shortLimits();
  // The server stalls for 10 s, far longer than this, so the first fetch is sure to run out of
  // time.
  quick.wholeAnswer = 300ms;
  ScopedEnvOverride limits(&Env::timeLimits, quick);
  server_.setHandler([](const RecordedRequest& r) {
    if (r.path == "/stall.php") return Reply::stall(10s, Reply::text("late"));
    return Reply::text("fine");
  });
  PrintedLines printed;
  RefType request = ref();
  // Kept in a variable, so that the pending result stays alive while shownFailure runs the wait.
  auto stalled = fetchPooled(request, mkuri("/stall.php"), std::nullopt, false);
  const std::string failure = shownFailure([&] { await(stalled); });
  EXPECT_EQ(failure,
            "Network connection error while loading /stall.php (exception: read: no whole "
            "answer within 300 ms)");

  // Counted once the stalled request has failed, so any later growth comes from the fetches that
  // must send nothing.
  const size_t sent = server_.requestCount();
  RefType copy = request;  // the same request, as the pipeline's threads hold it
  auto begin = std::chrono::steady_clock::now();
  // The text still names /stall.php although /api.php is asked for: the later fetch hands on the
  // first failure instead of making its own.
  EXPECT_EQ(shownFailure([&] { await(fetchPooled(copy, mkuri("/api.php"), std::nullopt, true)); }),
            failure);
  EXPECT_EQ(shownFailure([&] { getStatusText(copy); }), failure);
  // Well below the 300 ms limit, so neither call can have waited for a time-out of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
  // Gives a request sent by mistake time to reach the server before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.requestCount(), sent);

  // ref() makes a new context on the same pool. The fetch succeeds, so the failure is bound to the
  // request and not to the pool.
  EXPECT_EQ(await(fetchPooled(ref(), mkuri("/next.php"), std::nullopt, false)).page, "fine");
}

// Failures other than running out of time leave the request free to fetch again.
TEST_F(FetchTest, OtherFailuresDoNotStopTheRequestsLaterFetches) {
  server_.setHandler([](const RecordedRequest& r) {
    // The server closes the connection instead of answering. The fetch after it uses the same
    // context and pool, so it also shows that the pool recovers from a lost connection.
    if (r.path == "/drop.php") return Reply::closeWithoutAnswer();
    return Reply::text("fine");
  });
  PrintedLines printed;
  RefType request = ref();
  EXPECT_THROW(await(fetchPooled(request, mkuri("/drop.php"), std::nullopt, false)),
               HttpRequestException);
  EXPECT_EQ(await(fetchPooled(request, mkuri("/next.php"), std::nullopt, false)).page, "fine");
}

TEST_F(FetchTest, APoolFailureIsAnHttpRequestException) {
  uint16_t port;
  {
    // The server lives only until the end of this block. What remains is a port number on which
    // nobody is expected to listen, so that connecting fails.
    fake::FakeGameServer probe;
    port = probe.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  RefType context = testing_support::makeTestRef(base, mkConnectionPool(base));
  try {
    await(fetchPooled(context, mkuri("/x.php?secret=1"), std::nullopt, false));
    ADD_FAILURE() << "expected HttpRequestException";
  } catch (const HttpRequestException& e) {
    // The query is cut off, which keeps "secret=1" out of the exception's path and out of the
    // shown text.
    EXPECT_EQ(e.uriPath(), "/x.php");
    // rfind with position 0 matches only at the very start. The reason in the brackets comes from
    // the failed connection and is left open.
    EXPECT_EQ(e.shown().rfind("Network connection error while loading /x.php (exception: ", 0), 0u)
        << e.shown();
  }
}

// Where a checked fetch asked for `asked` ends up, and what it must make of it.
struct PathCase {
  std::string label;
  std::string asked;
  std::string finalPath;  // the server redirects there unless it is the same
  // Body means the page's text is returned; the other two name the exception that has to be
  // thrown.
  enum Expect { Body, NotLoggedIn, Mismatch } expect;
};

class FetchRawGetPathTest : public FetchTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  void SetUp() override {
    server_.setHandler([this](const RecordedRequest& r) {
      // Compares path and query, so a case that changes only the query is redirected too. The
      // redirected request no longer equals `asked` and gets the page, which keeps the server from
      // redirecting in a circle.
      if (r.pathQuery == GetParam().asked && GetParam().finalPath != GetParam().asked)
        return Reply::redirect(GetParam().finalPath);
      return Reply::text("page at " + r.path);
    });
  }
};

TEST_P(FetchRawGetPathTest, TheGameMustAnswerAtThePathAskedFor) {
  const PathCase& c = GetParam();
  using Getter = std::string (*)(const std::string&, const RefType&);
  // Both getters must follow the same rules, so each case runs through both. The captured lines
  // are made anew for each, or the first getter's output would count for the second.
  for (Getter get : {static_cast<Getter>(rawGetPage), static_cast<Getter>(rawGetApiPage)}) {
    PrintedLines printed;
    switch (c.expect) {
      case PathCase::Body:
        // Only the path has to agree. Asking for /a.php?x=1 and ending at /a.php?y=2 is accepted
        // and gives "page at /a.php".
        EXPECT_EQ(get(c.asked, ref()), "page at " + mkuri(c.asked).path());
        break;
      case PathCase::NotLoggedIn:
        EXPECT_THROW(get(c.asked, ref()), NotLoggedInException);
        // Being logged out is told by the exception alone, without a printed line.
        EXPECT_TRUE(printed.lines().empty());
        break;
      case PathCase::Mismatch:
        try {
          get(c.asked, ref());
          ADD_FAILURE() << "expected UrlMismatchException";
        } catch (const UrlMismatchException& e) {
          // The final address is given in full, but the requested one as it was asked, query
          // included: "/a.php?x=1" against the server's address with /b.php.
          std::string received = url(mkuri(c.finalPath).path());
          EXPECT_EQ(e.shown(), "Error loading URL: " + c.asked + ", received: " + received);
          EXPECT_TRUE(printed.has("got uri: " + received + " when raw-getting " + c.asked));
        }
        break;
    }
  }
}

// The maintenance page counts as being logged out, just like the login page; any other foreign
// path is a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Paths, FetchRawGetPathTest,
    ::testing::Values(PathCase{"Same", "/a.php", "/a.php", PathCase::Body},
                      PathCase{"OtherQuery", "/a.php?x=1", "/a.php?y=2", PathCase::Body},
                      PathCase{"Login", "/a.php", "/login.php", PathCase::NotLoggedIn},
                      PathCase{"Maintenance", "/a.php?x=1", "/maint.php", PathCase::NotLoggedIn},
                      PathCase{"Elsewhere", "/a.php?x=1", "/b.php", PathCase::Mismatch}),
    [](const auto& test) { return test.param.label; });

class FetchPostCheckedTest : public FetchTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FetchPostCheckedTest, ThePostMustEndAtThePathAskedFor) {
  const PathCase& c = GetParam();
  server_.setHandler([&](const RecordedRequest& r) {
    // Only the POST is redirected. The follow-up arrives as a GET and gets the page, even in the
    // cases where the final path is wrong.
    if (r.method == "POST" && c.finalPath != c.asked) return Reply::redirect(c.finalPath);
    return Reply::text("page at " + r.path + " " + r.body);
  });
  PrintedLines printed;
  FormFields form{{"action", "set"}, {"bar", "{}"}};
  // The form arrives in the order given and percent-encoded, so the braces of "{}" become %7B%7D.
  if (c.expect == PathCase::Body) {
    EXPECT_EQ(postPageChecked(c.asked, form, ref()),
              "page at /actionbar.php action=set&bar=%7B%7D");
    return;
  }
  try {
    postPageChecked(c.asked, form, ref());
    ADD_FAILURE() << "expected UrlMismatchException";
  } catch (const UrlMismatchException& e) {
    EXPECT_EQ(e.requestedPath(), c.asked);
    // The line for a POST gives the bare final path, where the raw getters print the whole
    // address.
    EXPECT_TRUE(printed.has("got uri: " + c.finalPath + " when posting /actionbar.php"))
        << ::testing::PrintToString(printed.lines());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FetchPostCheckedTest,
    ::testing::Values(PathCase{"Same", "/actionbar.php", "/actionbar.php", PathCase::Body},
                      // No login check here: the login page is just another wrong page.
                      PathCase{"Login", "/actionbar.php", "/login.php", PathCase::Mismatch},
                      PathCase{"Elsewhere", "/actionbar.php", "/b.php", PathCase::Mismatch}),
    [](const auto& test) { return test.param.label; });

TEST_F(FetchTest, GetPageAndPostPageGoThroughThePagePipeline) {
  server_.setHandler([](const RecordedRequest& r) {
    return Reply::text(r.method + " " + r.pathQuery + " " + r.body);
  });
  auto [page, uri] = getPage("/inv.php?which=1", ref());
  // The blank at the end comes from the handler, which puts one before the body, and a GET has
  // none.
  EXPECT_EQ(page, "GET /inv.php?which=1 ");
  EXPECT_EQ(uri.str(), url("/inv.php?which=1"));
  auto [posted, postedUri] = postPage("/craft.php", {{"a", "b c"}}, ref());
  // A blank inside a form value is sent as a plus sign.
  EXPECT_EQ(posted, "POST /craft.php a=b+c");
  EXPECT_EQ(postedUri.str(), url("/craft.php"));
}

}  // namespace
}  // namespace zem
