// The local server in-process, driven by a raw-socket client.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "PelliwayServer/ConnectionHandler.h"
#include "ServerWorld.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/FakeMirror.h"
#include "fixtures/Slowdown.h"

namespace pelliway {
namespace {

using namespace testing_support;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Expected on the plain-text answers the server gives by itself: loading, liveness and handler
// errors.
const Headers plainHeaders{{"Content-Type", "text/plain; charset=UTF-8"},
                           {"Cache-Control", "no-cache"}};

using Server = ServerWorld;

TEST_F(Server, StillLoadingAnswers503UntilTheUpdateFinished) {
  auto release = zem::makePending<zem::Unit>();
  RecordingHandler page, light;
  ServerOptions options;
  // Blocks the start-up update until the test puts a value into release, so the loading state
  // lasts as long as the checks need. The ten-second limit lets the update end even when a failed
  // assertion leaves the test early.
  options.updateDataFiles = [release] { release->waitFor(std::chrono::seconds(10)); };
  // The start must not wait for serving here, because that state cannot come before the release
  // further down.
  start(page.handler(), light.handler(), options, /*waitServing=*/false);

  // A page, the liveness path and a light path get the same answer, so while loading even the
  // liveness check does not report success.
  for (const char* target : {"/main.php", "/pelliway-test", "/favicon.ico"}) {
    ParsedAnswer a = send(getRequest(target));
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.headers, plainHeaders);
    EXPECT_EQ(a.body, "Error: Pelliway is still loading data files. Try again in a minute.");
    EXPECT_TRUE(a.closedByServer);
  }
  // A request that arrives in pieces is read whole before the 503.
  {
    auto [s, err] = connectTo("127.0.0.1", port());
    ASSERT_TRUE(s.valid());
    // The header promises five bytes and two are sent, with the other three after the pause. A
    // server that answered on the first piece would not have read the whole request.
    sendAll(s, withHostFor(port(), "POST /x.php HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendAll(s, "cde");
    EXPECT_EQ(parseAnswer(readUntilClosed(s, waitLimit)).status, 503);
  }
  // What is refused once loaded is refused alike: the loading answer would tell a
  // page of another site that Pelliway runs here.
  EXPECT_EQ(send(getRequest("/pelliway-test", {"Host: attacker.example:" + std::to_string(port())}))
                .status,
            403);
  // The request itself is judged before the loading state: a first line that is not HTTP gives
  // 400, and a header value of 20,000 bytes gives 431.
  EXPECT_EQ(send("HELLO WORLD\r\n\r\n").status, 400);
  EXPECT_EQ(send(getRequest("/x.php", {"X-Big: " + std::string(20'000, 'b')})).status, 431);
  // Neither handler has run up to this point; the answers so far came from the server alone.
  EXPECT_EQ(page.count() + light.count(), 0u);

  // Lets the update finish. Serving begins on another thread a moment later, so the test waits for
  // it before expecting a 200.
  release->put(zem::Unit{});
  ASSERT_TRUE(waitUntil([&] { return server->serving(); }));
  ParsedAnswer a = send(getRequest("/main.php"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "handled");
  EXPECT_EQ(page.count(), 1u);
}

// The liveness path is matched before leading slashes are collapsed, which is why the doubled
// slash misses it and reaches the page handler, by then with a single slash.
TEST_F(Server, LivenessPathIsAnsweredWithoutAWorker) {
  RecordingHandler page, light;
  start(page.handler(), light.handler());
  for (const char* target : {"/pelliway-test", "/pelliway-test?x=1"}) {
    ParsedAnswer a = send(getRequest(target));
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.headers, plainHeaders);
    EXPECT_EQ(a.body, "Pelliway is alive.");
  }
  EXPECT_EQ(page.count() + light.count(), 0u);

  // Two slashes make it an ordinary page request for "/pelliway-test".
  EXPECT_EQ(send(getRequest("//pelliway-test")).body, "handled");
  // Has to be an assertion, because the next line indexes the list.
  ASSERT_EQ(page.count(), 1u);
  EXPECT_EQ(page.seen()[0].uri.path(), "/pelliway-test");
}

TEST_F(Server, RequestsGoToTheirWorkerWithTheirContext) {
  // Each handler answers with its own name, so the body tells which worker took the request.
  RecordingHandler page("page"), light("light");
  start(page.handler(), light.handler());
  struct Case {
    std::string target;
    std::string worker;
    std::string path;
  } cases[] = {
      {"/game.php", "page", "/game.php"},
      {"//game.php", "page", "/game.php"},
      {"///game.php?x=1", "page", "/game.php"},
      {"/favicon.ico", "light", "/favicon.ico"},
      {"/favicon.ICO", "page", "/favicon.ICO"},
      {"/newchatmessages.php?lasttime=1", "light", "/newchatmessages.php"},
      {"/submitnewchat.php", "light", "/submitnewchat.php"},
  };
  for (const auto& c : cases) {
    ParsedAnswer a = send(
        getRequest(c.target, {"Cookie: PHPSESSID=abc123; b=2", "User-Agent: TestBrowser/1.0"}));
    EXPECT_EQ(a.body, c.worker) << c.target;
    const RecordingHandler& h = c.worker == "page" ? page : light;
    // The requests go out one at a time and each is answered before the next, so the last recorded
    // entry belongs to this case. On an empty list back() would be undefined, hence the assertion.
    ASSERT_FALSE(h.seen().empty());
    const SeenRequest seen = h.seen().back();
    EXPECT_EQ(seen.uri.path(), c.path) << c.target;

    const zem::RefType& ref = seen.ref;
    // A request starts with a fresh context: neither flag is set when the handler is entered.
    EXPECT_FALSE(ref.stateloaded);
    EXPECT_FALSE(ref.processingstuff.fetchprocessed);
    // The cookie header is passed on whole, not just its PHPSESSID part.
    EXPECT_EQ(ref.otherstuff.connection.cookie, "PHPSESSID=abc123; b=2");
    EXPECT_EQ(ref.otherstuff.connection.clientagent, "pelliway/3.0alpha-3 (linux) TestBrowser/1.0");
    EXPECT_EQ(ref.otherstuff.connection.serveruri.str(), game.baseUrl());
    ASSERT_TRUE(ref.otherstuff.connection.poolchan);
    // Light requests log nowhere and count their own intervals.
    if (c.worker == "light") {
      EXPECT_NE(ref.logstuff.logchan, ref.logstuff.textlogchan);
      // The first page request is the common reference, and it exists here because the table
      // begins with a page. With a light case at the top, front() would be called on an empty
      // list.
      EXPECT_NE(ref.otherstuff.nestingcounter, page.seen().front().ref.otherstuff.nestingcounter);
    } else {
      EXPECT_EQ(ref.logstuff.logchan, ref.logstuff.textlogchan);
      EXPECT_EQ(ref.otherstuff.nestingcounter, page.seen().front().ref.otherstuff.nestingcounter);
    }
  }
  // One session for one cookie: every request shares its cells and pool.
  for (const auto& h : {page.seen(), light.seen()}) {
    for (const auto& s : h) {
      EXPECT_EQ(s.ref.otherstuff.sessiondata.statecache,
                page.seen().front().ref.otherstuff.sessiondata.statecache);
      EXPECT_EQ(s.ref.otherstuff.connection.poolchan,
                page.seen().front().ref.otherstuff.connection.poolchan);
    }
  }
}

TEST_F(Server, FormFieldsComeFromTheBody) {
  RecordingHandler page, light;
  start(page.handler(), light.handler());
  send(postRequest("/a.php?q=1", "a=1&&b=x%41+y"));
  send(postRequest("/b.php", ""));
  send(getRequest("/c.php"));
  // A GET may carry a body as well: the form is read from the body whatever the method. The query
  // of the first request stays in its URI and adds no field.
  send("GET /d.php HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1");
  std::vector<SeenRequest> seen = page.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].form, (zem::FormFields{{"a", "1"}, {"", ""}, {"b", "xA y"}}));
  EXPECT_EQ(seen[0].uri.query(), "?q=1");
  // A POST with an empty body and a GET without one look the same to the handler: both give no
  // form.
  EXPECT_EQ(seen[1].form, std::nullopt);
  EXPECT_EQ(seen[2].form, std::nullopt);
  EXPECT_EQ(seen[3].form, (zem::FormFields{{"a", "1"}}));
}

TEST_F(Server, PagesOneAtATimeWhileLightRequestsGoBeside) {
  auto release = zem::makePending<zem::Unit>();
  std::mutex mutex;
  std::vector<std::string> entered;
  int active = 0, maxActive = 0;
  RequestHandler page = [&](const zem::Uri& uri, const zem::OptFormFields&, const zem::RefType&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered.push_back(uri.path());
      // Counts the pages inside the handler at this moment and keeps the peak; a peak of 2 would
      // mean that two pages overlapped.
      maxActive = std::max(maxActive, ++active);
    }
    // Waits outside the lock, so another page could enter and be counted if the server let it.
    // Holding the mutex here would keep the pages apart by itself and the test would prove
    // nothing.
    if (uri.path() == "/slow.php") release->waitFor(waitLimit);
    std::lock_guard<std::mutex> lock(mutex);
    --active;
    return okAnswer("page " + uri.path());
  };
  RecordingHandler light("light");
  start(page, light.handler());
  auto enteredCount = [&] {
    // The list is filled on a server thread, so reading it while pages are running needs the same
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    return entered.size();
  };

  // Sent from a thread of its own, because send returns with the answer and this one is held back
  // until the release.
  auto slow = std::async(std::launch::async,
                         [&] { return send(getRequest("/slow.php", {"Cookie: PHPSESSID=aaa"})); });
  // The slow page has to be inside the handler before the second is sent; otherwise either could
  // enter first and the order checked at the end would not be certain.
  ASSERT_TRUE(waitUntil([&] { return enteredCount() == 1; }));
  // A different cookie means a different session, so this shows that pages are kept apart across
  // sessions and not just within one.
  auto second = std::async(std::launch::async, [&] {
    return send(getRequest("/second.php", {"Cookie: PHPSESSID=bbb"}));
  });

  // The light request is answered while the slow page is still being handled.
  ParsedAnswer chat = send(getRequest("/newchatmessages.php", {"Cookie: PHPSESSID=aaa"}));
  EXPECT_EQ(chat.body, "light");
  // A wait of zero only polls: timeout means the slow page has no answer yet.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The other session's page waits behind the slow one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause before this gives the second request time to arrive. Without it, a count of one
  // could simply mean that it had not got there yet.
  EXPECT_EQ(enteredCount(), 1u);

  release->put(zem::Unit{});
  ASSERT_EQ(slow.wait_for(waitLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(waitLimit), std::future_status::ready);
  EXPECT_EQ(slow.get().body, "page /slow.php");
  EXPECT_EQ(second.get().body, "page /second.php");
  // Both answers are in, so the handler no longer touches the list or the peak, and they are read
  // without the lock.
  EXPECT_EQ(entered, (std::vector<std::string>{"/slow.php", "/second.php"}));
  EXPECT_EQ(maxActive, 1);
}

TEST_F(Server, ListensOnlyOn127001) {
  RecordingHandler page, light;
  start(page.handler(), light.handler());
  auto [other, error] = connectTo("127.0.0.2", port());
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(error, ECONNREFUSED);
  auto [local, none] = connectTo("127.0.0.1", port());
  EXPECT_TRUE(local.valid());
}

TEST_F(Server, AHandlerErrorIsAnswered500) {
  // The return type is written out because a lambda that only throws would be deduced to return
  // void, which does not fit a RequestHandler.
  RequestHandler page = [](const zem::Uri&, const zem::OptFormFields&,
                           const zem::RefType&) -> zem::Response {
    throw zem::InternalError("no \"page\" today");
  };
  RequestHandler light = [](const zem::Uri&, const zem::OptFormFields&,
                            const zem::RefType&) -> zem::Response {
    throw zem::IoError::user("chat is down");
  };
  start(page, light);
  // The body carries the error's own printed form, which differs by type: InternalError quotes its
  // message and escapes the inner quotes, while a user IoError puts it plainly in parentheses. One
  // case fails on the page worker and the other on the light one, so both have to turn an
  // exception into an answer.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/main.php", "Error:\n\nInternalError \"no \\\"page\\\" today\""},
      {"/submitnewchat.php", "Error:\n\nuser error (chat is down)"},
  };
  for (const auto& c : cases) {
    ParsedAnswer a = send(getRequest(c.target, {"Cookie: PHPSESSID=s3cr3tc00kie"}));
    EXPECT_EQ(a.status, 500) << c.target;
    EXPECT_EQ(a.headers, plainHeaders);
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(a.closedByServer);
  }
  // The server goes on serving, and no printed line shows the cookie.
  EXPECT_EQ(send(getRequest("/pelliway-test")).status, 200);
  for (const auto& line : printed.lines()) EXPECT_EQ(line.find("s3cr3tc00kie"), std::string::npos);
}

TEST_F(Server, AFailedStartupUpdateStillServesAndOpensTheBrowser) {
  RecordingHandler page, light;
  // Held by a shared pointer that the callback copies, so the channel lives as long as the
  // callback does.
  auto opened = std::make_shared<zem::Channel<int>>();
  ServerOptions options;
  // An exception from the update must end up as one printed line and must not stop the start:
  // serving and the browser launch still follow.
  options.updateDataFiles = [] { throw zem::IoError::general("mirror unreachable"); };
  options.openBrowser = [opened](int p) { opened->write(p); };
  // Unset for the test, so a "0" in the surrounding environment cannot keep the browser closed.
  fixtures::ScopedEnv launch("PELLIWAY_LAUNCH_BROWSER", std::nullopt);
  start(page.handler(), light.handler(), options);
  EXPECT_EQ(printed.count("Failed to update data files at start-up: mirror unreachable"), 1u);
  EXPECT_EQ(opened->readFor(waitLimit), port());
  EXPECT_EQ(send(getRequest("/main.php")).status, 200);
  // Nothing more arrives within 100 ms, so the browser was opened once and not again by the page
  // request.
  EXPECT_FALSE(opened->readFor(std::chrono::milliseconds(100)));
}

// Data hosts that accept and never answer hold the start only for the start-up
// bound; then the update counts as failed and the proxy serves.
TEST_F(Server, MuteDataHostsHoldTheStartForItsBoundOnly) {
  std::filesystem::create_directories(work.path() + "/cache/data");
  fake::FakeMirror sites;
  for (const auto& source : fake::FakeMirror::sources())
    sites.setMirrorFile(source.name,
                        fake::Reply::stall(std::chrono::seconds(10), fake::Reply::text("late")));
  // The mirrors stall for ten seconds, longer than any limit set here. A download is given up
  // after 300 ms and the whole refresh after 800 ms; the five seconds without progress exceed
  // both, so that limit is not what ends the wait.
  zem::TimeLimits quick;
  quick.ioWithoutProgress = std::chrono::seconds(5);
  quick.download = std::chrono::milliseconds(300);
  quick.startupRefresh = std::chrono::milliseconds(800);
  // Has to be in force before the server is constructed, because the refresh it limits is part of
  // the start-up.
  zem::ScopedEnvOverride limits(&zem::Env::timeLimits, quick);
  RecordingHandler page, light;
  ServerOptions options;
  options.port = 0;
  // Replaced so that no real browser opens. The update operation keeps its default, which makes
  // this test run the actual refresh against the fake sites.
  options.openBrowser = [](int) {};
  const auto begin = std::chrono::steady_clock::now();
  ProxyServer proxy(page.handler(), light.handler(), options);  // the real start-up work
  ASSERT_TRUE(waitUntil([&] { return proxy.serving(); }, std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound leaves 50 ms of slack under the 800 ms limit. The upper one, twice the limit,
  // is still far below the ten-second stall, so the limit and not a late reply must have ended the
  // refresh.
  EXPECT_GE(took, std::chrono::milliseconds(750));
  EXPECT_LT(took, std::chrono::milliseconds(1600));
  EXPECT_EQ(printed.count("Failed to update data files: the data-file refresh at start-up passed "
                          "its 800 ms"),
            1u);
  // The failure is also left on disk: the marker holds this word and not the agent and time of a
  // current set of files.
  EXPECT_EQ(work.read("cache/data/last_update"), "failed");
  // serve() occupies its thread until the server is stopped, so it gets one of its own here.
  // stop() has to come before join(), which would otherwise wait for a loop that does not end.
  std::thread accepting([&] { proxy.serve(); });
  EXPECT_EQ(roundTrip(proxy.port(), getRequest("/main.php")).status, 200);
  proxy.stop();
  accepting.join();
}

TEST(ServerBrowserSetting, OnlyExactlyZeroKeepsTheBrowserClosed) {
  struct Case {
    std::optional<std::string> value;
    bool opens;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"", true},
               {"00", true},         {" 0", true}, {"false", true}};
  CapturedLines printed;
  for (const auto& c : cases) {
    // Set before the server is built, since the launch decision is made during its start-up. The
    // override ends with this round of the loop, so the cases do not affect one another.
    fixtures::ScopedEnv launch("PELLIWAY_LAUNCH_BROWSER", c.value);
    auto opened = std::make_shared<zem::Channel<int>>();
    auto startupDone = zem::makePending<zem::Unit>();
    ServerOptions options;
    options.port = 0;
    // An update that does nothing brings the server to serving without any network traffic.
    options.updateDataFiles = [] {};
    options.openBrowser = [opened](int p) { opened->write(p); };
    RequestHandler none = [](const zem::Uri&, const zem::OptFormFields&, const zem::RefType&) {
      return okAnswer("");
    };
    // serve() is not called in this test: the browser launch follows from the start-up and does
    // not need the accept loop.
    ProxyServer server(none, none, options);
    ASSERT_TRUE(waitUntil([&] { return server.serving(); }));
    // Where a port must come, the read may take up to ten seconds but returns as soon as it does.
    // Where none may come, the full 200 ms is spent to show that nothing arrives.
    std::optional<int> port = opened->readFor(std::chrono::milliseconds(c.opens ? 10'000 : 200));
    EXPECT_EQ(port.has_value(), c.opens) << c.value.value_or("<unset>");
    if (port) {
      // Port 0 asks the system for a free port, so the callback has to receive the one actually
      // bound and not the configured zero.
      EXPECT_EQ(*port, server.port());
    }
  }
}

TEST_F(Server, ABrowserThatStopsSendingIsCutOff) {
  RecordingHandler page, light;
  // Lowered before the server starts. At 300 ms the cut comes well within the five seconds for
  // which the client waits below.
  zem::ScopedEnvOverride limits(
      [](zem::Env& world) { world.timeLimits.browserRequest = std::chrono::milliseconds(300); });
  start(page.handler(), light.handler());
  auto [s, err] = connectTo("127.0.0.1", port());
  ASSERT_TRUE(s.valid());
  // Ends in the middle of the Host header with no blank line, so the request stays incomplete.
  sendAll(s, "GET /main.php HTTP/1.1\r\nHost: loc");
  RawAnswer a = readUntilClosed(s, std::chrono::seconds(5));
  EXPECT_TRUE(a.closedByServer);
  // The connection closes without a byte sent: a request cut off by time gets no error answer,
  // unlike a malformed one.
  EXPECT_EQ(a.bytes, "");
  EXPECT_EQ(page.count(), 0u);
  // Polled, because the line may be printed slightly after the client sees the close.
  ASSERT_TRUE(waitUntil([&] { return printed.countPrefix("recverror ") == 1; }));
}

// A byte now and then is progress, but the whole request still has one deadline.
TEST_F(Server, ABrowserThatTricklesItsRequestIsCutOff) {
  RecordingHandler page, light;
  zem::ScopedEnvOverride limits(
      [](zem::Env& world) { world.timeLimits.browserRequest = std::chrono::milliseconds(300); });
  start(page.handler(), light.handler());
  auto [s, err] = connectTo("127.0.0.1", port());
  ASSERT_TRUE(s.valid());
  auto started = std::chrono::steady_clock::now();
  const std::string head = "GET /main.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  bool refused = false;
  // One byte goes out every 20 ms, first the head and then "x" as an endless header value, so no
  // blank line completes the request. The gaps are far below 300 ms, so a limit on silence would
  // not fire; a deadline for the whole request does, after about 15 bytes. The 200 rounds, some
  // four seconds, keep the loop finite.
  for (int i = 0; i < 200 && !refused; ++i) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE would
    // end the whole test process.
    if (::send(s.fd(), i < static_cast<int>(head.size()) ? &head[i] : "x", 1, MSG_NOSIGNAL) != 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The printed line is taken as the sign of the cut, since the first write after the other side
    // has closed can still succeed.
    refused = printed.countPrefix("recverror ") == 1;
  }
  EXPECT_TRUE(refused);
  // Two seconds is less than the loop's own four, so simply running out of rounds cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(page.count(), 0u);
}

TEST_F(Server, AnEmptyConnectionIsARecvError) {
  RecordingHandler page, light;
  start(page.handler(), light.handler());
  {
    // The socket closes at the end of this block before anything is sent, so the server sees an
    // orderly close and prints ErrorClosed, with no deadline involved.
    auto [s, err] = connectTo("127.0.0.1", port());
    ASSERT_TRUE(s.valid());
  }
  ASSERT_TRUE(waitUntil([&] { return printed.count("recverror Left ErrorClosed") == 1; }));
  EXPECT_EQ(page.count(), 0u);
}

TEST_F(Server, SecretFormValuesStayOutOfTheTextLogs) {
  RecordingHandler page, light;
  start(page.handler(), light.handler());
  send(postRequest("/login.php", "loginname=Tester&password=hunter2&response=r3sp0nse"));
  send(postRequest("/account.php", "newpassword=s3cret&x=1"));
  ASSERT_TRUE(stopServer());  // the log writer has run every queued line

  // The handler got the real values; the logs show "...".
  ASSERT_EQ(page.count(), 2u);
  // Fields keep their order in the body, so index 1 is the password.
  EXPECT_EQ(page.seen()[0].form->at(1).second, "hunter2");
  const std::string downloads = work.read("files-downloaded.txt");
  const std::string timing = work.read("timing-log.txt");
  EXPECT_NE(downloads.find("\"proxy:/login.php\"  Just [(\"loginname\",\"...\"),"
                           "(\"password\",\"...\"),(\"response\",\"...\")]\n"),
            std::string::npos)
      << downloads;
  // Outside the login page hiding goes by field name: newpassword is masked while x stays
  // readable.
  EXPECT_NE(
      downloads.find("\"proxy:/account.php\"  Just [(\"newpassword\",\"...\"),(\"x\",\"1\")]"),
      std::string::npos)
      << downloads;
  EXPECT_NE(timing.find("creating response for: /login.php | Just [(\"loginname\",\"...\")"),
            std::string::npos)
      << timing;
  // Searching both logs for the bare values also catches lines whose layout the checks above do
  // not describe. "Tester" is no password, but as a value of the login form it has to be hidden
  // too.
  for (const char* secret : {"hunter2", "r3sp0nse", "s3cret", "Tester"}) {
    EXPECT_EQ(downloads.find(secret), std::string::npos) << secret;
    EXPECT_EQ(timing.find(secret), std::string::npos) << secret;
  }
}

// Rows a page queues on the session's page-log writer just before the stop.
struct QueuedRows {
  const char* name;
  int rows;
  size_t pageBytes;                       // each row's page text
  std::chrono::milliseconds firstAction;  // an action queued ahead of the rows
};

class ServerStop : public ServerWorld, public ::testing::WithParamInterface<QueuedRows> {};

// The session's database operations name the file from the character summary and
// queue on the server's writers; a stop writes every row queued: those behind a slow
// action, and thousands at once, far more than a row per transaction could write in
// the stop's time (the writer takes them in batches).
TEST_P(ServerStop, WritesEveryQueuedRow) {
  const QueuedRows c = GetParam();
  // The log file's name is derived from this status: "Tester" and 11 lead to "Tester-12" in the
  // file opened below, one more than the number given here.
  const std::string status = statusText("Tester", 11, 3);
  // Held by the queued actions themselves: a writer cut short still runs them.
  auto page = std::make_shared<const std::string>(c.pageBytes, 'p');
  RequestHandler handler = [status, page, c](const zem::Uri&, const zem::OptFormFields&,
                                             const zem::RefType& in) {
    // The context arrives as const, so the handler works on its own copy, in which it can replace
    // the status source.
    zem::RefType ref = in;
    // Supplies the status without asking the game: the call gives an action, the action a reader
    // and the reader the text. Each layer captures the text by value, because it may run after the
    // handler has returned.
    ref.processingstuff.cachedstatus = [status](const zem::RefType&) -> zem::StatusAction {
      return [status] { return zem::StatusReader([status] { return status; }); };
    };
    // Keeps the writer busy for the given time, so the rows queued behind it are still waiting
    // when the stop begins.
    if (c.firstAction.count() > 0) {
      ref.otherstuff.sessiondata.withlogdb(
          ref, [wait = c.firstAction](zem::Database&) { std::this_thread::sleep_for(wait); });
    }
    for (int i = 0; i < c.rows; ++i) {
      // The number is captured by value because the action runs later, when the loop has moved on.
      // The page text is shared: 3000 separate copies of 10 KiB would hold about 30 MB in the
      // queue.
      ref.otherstuff.sessiondata.withlogdb(ref, [i, page](zem::Database& db) {
        zem::dbExec(db,
                    "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) "
                    "VALUES(?, ?, ?, ?, ?);",
                    {"t", "s", "k", "/row" + std::to_string(i), *page});
      });
    }
    // The answer goes out once the rows are queued, without waiting for them to be written; that
    // leaves the work to the stop.
    return okAnswer("queued");
  };
  RecordingHandler light;
  start(handler, light.handler());
  EXPECT_EQ(send(getRequest("/main.php", {"Cookie: PHPSESSID=abc123"})).body, "queued");
  // The order matters: stop() ends the accept loop, so the serving thread can be joined, and
  // finish() then waits for the queued writes and reports whether they were done in time.
  server->stop();
  serving.join();
  // The stop's own budget, for the build's speed.
  ASSERT_TRUE(server->finish(std::chrono::milliseconds(3'000) * fixtures::sanitizerSlowdown));

  // Counted while the server still holds its files open: finishing itself waited.
  zem::Database db(zem::getFilePath("sqlite3 log", "Tester-12.ascension-log.sqlite3"));
  // One query makes three checks: the total finds lost rows, the distinct URLs find a row written
  // twice in place of another, and the shortest text finds a page cut short. For the burst the
  // expected row is "3000", "3000", "10240".
  const std::string rows = std::to_string(c.rows);
  EXPECT_EQ(zem::dbQuery(db,
                         "SELECT count(*), count(DISTINCT requestedurl), min(length(pagetext)) "
                         "FROM pageloads;"),
            (std::vector<zem::DbRow>{{rows, rows, std::to_string(c.pageBytes)}}));
}

// The first case is about waiting: 40 rows without page text behind 400 ms of sleep. The second is
// about volume: 3000 rows of 10 KiB, roughly 30 MB, with no delay in front.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServerStop,
    ::testing::Values(QueuedRows{"BehindASlowAction", 40, 0, std::chrono::milliseconds(400)},
                      QueuedRows{"ABurstOfThousands", 3000, 10 * 1024,
                                 std::chrono::milliseconds(0)}),
    [](const ::testing::TestParamInfo<QueuedRows>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pelliway
