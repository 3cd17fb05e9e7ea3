#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FetchTestSupport.h"
#include "Zem/Client/HttpRequest.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Env.h"
#include "Zem/HttpLowlevel/ResponseReader.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/Slowdown.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using fake::RecordedRequest;
using fake::Reply;
using testing_support::await;
using testing_support::waitLimit;

// Every answer names the request it answers, so a client can tell its own.
Reply echo(const RecordedRequest& r) { return Reply::text("answer:" + r.pathQuery); }

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : limits_(&Env::timeLimits, testing_support::shortLimits()) {}

  void start(PoolOptions options = {}) {
    pool_ = mkConnectionPool(server_.baseUrl(), std::move(options));
    ref_ = testing_support::makeTestRef(server_.baseUrl(), pool_);
  }

  PoolItem item(const std::string& path, OptFormFields form = std::nullopt) {
    BuiltRequest built = mkRequest(testing_support::agent, std::nullopt,
                                   mkuri("http://" + server_.hostPort() + path), form);
    return PoolItem{built.uri, built.request, makePending<PoolReply>(), ref_};
  }
  Pending<PoolReply> send(const std::string& path, OptFormFields form = std::nullopt) {
    PoolItem i = item(path, std::move(form));
    Pending<PoolReply> reply = i.reply;
    pool_->write(std::move(i));
    return reply;
  }

  // The connection on which the server received the request for `pathQuery`
  // (the last time it did), 0 when it never did.
  int connectionOf(const std::string& pathQuery) const {
    int connection = 0;
    for (const auto& r : server_.requests())
      if (r.pathQuery == pathQuery) connection = r.connection;
    return connection;
  }
  std::vector<std::string> pathsOn(int connection) const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests())
      if (r.connection == connection) paths.push_back(r.pathQuery);
    return paths;
  }
  int timesReceived(const std::string& pathQuery) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.pathQuery == pathQuery;
    return n;
  }

  ScopedEnvOverride limits_;
  fake::FakeGameServer server_;
  PoolChannel pool_;
  RefType ref_;
};

TEST_F(PoolTest, EightyOnAConnectionTheRestInOrderOnTheNext) {
  server_.setHandler(echo);
  start();
  std::vector<Pending<PoolReply>> replies;
  for (int i = 1; i <= 85; ++i) replies.push_back(send("/p.php?i=" + std::to_string(i)));

  for (int i = 1; i <= 85; ++i) {
    const PoolReply& reply = await(replies[i - 1]);
    EXPECT_EQ(reply.body, "answer:/p.php?i=" + std::to_string(i));
    EXPECT_EQ(reply.code, (ResponseCode{2, 0, 0}));
    EXPECT_EQ(reply.uri.str(), "http://" + server_.hostPort() + "/p.php?i=" + std::to_string(i));
  }
  std::vector<std::string> first, second;
  for (int i = 1; i <= 80; ++i) first.push_back("/p.php?i=" + std::to_string(i));
  for (int i = 81; i <= 85; ++i) second.push_back("/p.php?i=" + std::to_string(i));
  EXPECT_EQ(pathsOn(1), first);
  EXPECT_EQ(pathsOn(2), second);
  EXPECT_EQ(server_.connectionCount(), 2);
}

TEST_F(PoolTest, ConnectionCloseResendsTheGetsBehindButNotAWrittenPost) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/k.php") {
      // Late enough that everything behind it is written on this connection.
      reply.delay = 300ms;
      reply.closeAfter = true;
      reply.withHeader("Connection", "close");
    }
    return reply;
  });
  start();
  auto a = send("/a.php");
  auto k = send("/k.php");
  auto b = send("/b.php");
  auto post = send("/post.php", FormFields{{"act", "once"}});
  auto c = send("/c.php");

  EXPECT_EQ(await(a).body, "answer:/a.php");
  EXPECT_EQ(await(k).body, "answer:/k.php");
  EXPECT_EQ(await(b).body, "answer:/b.php");
  EXPECT_EQ(await(c).body, "answer:/c.php");
  EXPECT_THROW(await(post), IoError);
  EXPECT_EQ(pathsOn(1), (std::vector<std::string>{"/a.php", "/k.php"}));
  EXPECT_EQ(pathsOn(2), (std::vector<std::string>{"/b.php", "/c.php"}));
  EXPECT_EQ(timesReceived("/post.php"), 0);
}

struct ConnectionHeaderCase {
  std::string name, value;
  bool newConnection;
};

class PoolConnectionHeaderTest : public PoolTest,
                                 public ::testing::WithParamInterface<ConnectionHeaderCase> {};

TEST_P(PoolConnectionHeaderTest, OnlyAnExactCloseRefreshes) {
  const ConnectionHeaderCase& c = GetParam();
  server_.setHandler([&c](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/first.php") reply.withHeader(c.name, c.value);
    return reply;
  });
  start();
  EXPECT_EQ(await(send("/first.php")).body, "answer:/first.php");
  EXPECT_EQ(await(send("/second.php")).body, "answer:/second.php");
  EXPECT_EQ(connectionOf("/second.php"), c.newConnection ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Values, PoolConnectionHeaderTest,
                         ::testing::Values(ConnectionHeaderCase{"Connection", "close", true},
                                           ConnectionHeaderCase{"connection", "close", true},
                                           ConnectionHeaderCase{"Connection", "Close", false},
                                           ConnectionHeaderCase{"Connection", "keep-alive",
                                                                false}));

// The client of an answer that ends its connection may put its next item on the
// pool the moment it hears back (here at once, from the pool's own thread as the
// reply is filled): that item goes out on the next connection, once.
TEST_F(PoolTest, AnItemSentRightAfterAClosingAnswerGoesOnTheNextConnection) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.path == "/close.php") reply.withHeader("Connection", "close");
    return reply;
  });
  start();
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    PoolItem closing = item("/close.php?n=" + n);
    Pending<PoolReply> closed = closing.reply;
    auto next = makePending<Pending<PoolReply>>();
    closing.onReply = [&, n, next] { next->put(send("/next.php?n=" + n)); };
    pool_->write(std::move(closing));
    EXPECT_EQ(await(closed).body, "answer:/close.php?n=" + n);
    EXPECT_EQ(await(await(next)).body, "answer:/next.php?n=" + n);
    EXPECT_EQ(timesReceived("/next.php?n=" + n), 1) << n;
    EXPECT_NE(connectionOf("/next.php?n=" + n), connectionOf("/close.php?n=" + n)) << n;
  }
}

// A clock that moves only when the test says so. The pool reads it when it opens
// a connection, when it dispatches an item and when an answer keeps the
// connection; a test waits for those reads before moving it, since a client is
// released before the pool has noted its answer.
struct TestClock {
  struct State {
    UtcTime now{1'300'000'000, 0};
    int reads = 0;
  };
  std::shared_ptr<LockedCell<State>> state = std::make_shared<LockedCell<State>>(State{});

  PoolClock clock() const {
    auto cell = state;
    return [cell] {
      return cell->with([](State& s) {
        s.reads += 1;
        return s.now;
      });
    };
  }
  void advanceAfterReads(int reads, int64_t seconds) {
    auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (state->read().reads < reads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(state->read().reads, reads);
    state->with([seconds](State& s) { s.now.seconds += seconds; });
  }
  void advanceMillis(int64_t ms) {
    state->with([ms](State& s) {
      const int64_t picos = s.now.picos + ms * 1'000'000'000;
      s.now.seconds += picos / 1'000'000'000'000;
      s.now.picos = picos % 1'000'000'000'000;
    });
  }
};

struct IdleCase {
  int64_t seconds;
  int connection;
};

class PoolIdleTest : public PoolTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(PoolIdleTest, AMinuteWithoutAnswersMeansANewConnection) {
  server_.setHandler(echo);
  TestClock clock;
  start(PoolOptions{clock.clock(), {}});
  EXPECT_EQ(await(send("/first.php")).body, "answer:/first.php");
  clock.advanceAfterReads(3, GetParam().seconds);  // opened, dispatched, answered
  EXPECT_EQ(await(send("/second.php")).body, "answer:/second.php");
  EXPECT_EQ(connectionOf("/second.php"), GetParam().connection);
}

INSTANTIATE_TEST_SUITE_P(Seconds, PoolIdleTest,
                         ::testing::Values(IdleCase{59, 1}, IdleCase{60, 1}, IdleCase{61, 2}));

struct SpareCase {
  int64_t secondsPerItem;  // from the spare's opening on
  int connection;          // the one the first item after the eightieth goes out on
};

class PoolSpareTest : public PoolTest, public ::testing::WithParamInterface<SpareCase> {};

// The next connection is opened while the current one still has items to carry, so
// the server has taken it on before it is needed; it is trusted as long as a kept
// connection (a minute), and past that a new one is opened instead.
TEST_P(PoolSpareTest, TheNextConnectionIsOpenedAheadAndTakenWithinTheIdleLimit) {
  server_.setHandler(echo);
  TestClock clock;
  start(PoolOptions{clock.clock(), {}});
  for (int i = 1; i <= 72; ++i) {
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
  }
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (server_.connectionCount() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server_.connectionCount(), 2);  // before the first connection's last item
  // Time passes between the items, never a minute between two of them.
  for (int i = 73; i <= 82; ++i) {
    clock.advanceMillis(GetParam().secondsPerItem * 1000);
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
  }
  EXPECT_EQ(connectionOf("/p.php?i=80"), 1);
  EXPECT_EQ(connectionOf("/p.php?i=81"), GetParam().connection);
  EXPECT_EQ(connectionOf("/p.php?i=82"), GetParam().connection);
  EXPECT_EQ(server_.connectionCount(), GetParam().connection);
}

INSTANTIATE_TEST_SUITE_P(Seconds, PoolSpareTest,
                         ::testing::Values(SpareCase{0, 2}, SpareCase{6, 2}, SpareCase{8, 3}));

// At a player's pace the spare waits seconds before it is needed. It is still the
// connection the changeover takes: each changeover opens one connection, and no
// item waits for a connect on its way.
TEST_F(PoolTest, AtAPlayersPaceEachChangeoverOpensOneConnectionAheadOfNeed) {
  server_.setHandler(echo);
  TestClock clock;
  const std::thread::id client = std::this_thread::get_id();
  auto connects = std::make_shared<std::atomic<int>>(0);
  auto onThePath = std::make_shared<std::atomic<int>>(0);
  start(PoolOptions{clock.clock(), [connects, onThePath, client](const std::string& address) {
                      *connects += 1;
                      if (std::this_thread::get_id() == client) *onThePath += 1;
                      return openTCPConnection(address);
                    }});
  for (int i = 1; i <= 2 * requestsPerConnection + 5; ++i) {
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
    clock.advanceMillis(250);
  }
  EXPECT_EQ(server_.connectionCount(), 3);
  EXPECT_EQ(connects->load(), 3);
  EXPECT_EQ(onThePath->load(), 0);
  EXPECT_EQ(connectionOf("/p.php?i=81"), 2);
  EXPECT_EQ(connectionOf("/p.php?i=161"), 3);
}

// The changeover comes while the spare is still connecting (its connect is held
// back): the pool waits for that connect instead of making a second one, so the
// changeover opens exactly one connection and the items after it go out on it.
TEST_F(PoolTest, AChangeoverWaitsForASpareStillConnecting) {
  server_.setHandler(echo);
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void release() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
    void wait() {
      std::unique_lock<std::mutex> lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
  };
  auto gate = std::make_shared<Gate>();
  // Whatever the test does, the held connect goes on before the pool ends.
  struct ReleaseAtEnd {
    std::shared_ptr<Gate> gate;
    ~ReleaseAtEnd() { gate->release(); }
  } releaseAtEnd{gate};
  auto connects = std::make_shared<std::atomic<int>>(0);
  start(PoolOptions{{}, [connects, gate](const std::string& address) {
                      if (++*connects == 2) gate->wait();  // the spare's
                      return openTCPConnection(address);
                    }});
  for (int i = 1; i < requestsPerConnection; ++i) {
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
  }
  // The spare was asked for and is connecting.
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (connects->load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(connects->load(), 2);
  // The answer to the connection's last request ends it: the changeover.
  auto last = send("/p.php?i=80");
  ASSERT_TRUE(server_.waitForRequests(requestsPerConnection, waitLimit));
  // Time for a changeover that does not wait to connect anew.
  (void)last->waitFor(300ms);
  gate->release();
  EXPECT_EQ(await(last).body, "answer:/p.php?i=80");
  for (int i = requestsPerConnection + 1; i <= requestsPerConnection + 5; ++i) {
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
    EXPECT_EQ(connectionOf(path), 2) << path;
  }
  EXPECT_EQ(connects->load(), 2);
  EXPECT_EQ(server_.connectionCount(), 2);
}

// A spare that the server closed while it waited is not taken: the items after the
// changeover go out on a new connection, each reaching the server once.
TEST_F(PoolTest, ASpareTheServerClosedIsNotTaken) {
  server_.setHandler(echo);
  server_.setIdleClose(300ms);
  start();
  const int beforeSpare = requestsPerConnection - 10;
  for (int i = 1; i <= requestsPerConnection + 5; ++i) {
    if (i == beforeSpare + 1) {
      // Both connections idle long enough for the server to close them.
      const auto deadline = std::chrono::steady_clock::now() + waitLimit;
      while (server_.idleCloseCount() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(server_.idleCloseCount(), 2);
      std::this_thread::sleep_for(20ms);  // the end of stream crosses loopback
    }
    const std::string path = "/p.php?i=" + std::to_string(i);
    ASSERT_EQ(await(send(path)).body, "answer:" + path);
    EXPECT_EQ(timesReceived(path), 1) << path;
  }
  EXPECT_EQ(server_.connectionCount(), 3);
  EXPECT_TRUE(pathsOn(2).empty());
  EXPECT_EQ(connectionOf("/p.php?i=" + std::to_string(beforeSpare + 1)), 3);
}

TEST_F(PoolTest, AReplacedConnectionAnswersItsOwnItemsAndLeavesThePoolAlone) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/old.php") {
      reply.delay = 400ms;
      reply.withHeader("Connection", "close");
      reply.closeAfter = true;
    }
    if (r.pathQuery == "/b.php") reply.delay = 200ms;
    return reply;
  });
  TestClock clock;
  start(PoolOptions{clock.clock(), {}});
  EXPECT_EQ(await(send("/warm.php")).body, "answer:/warm.php");
  auto old = send("/old.php");
  ASSERT_TRUE(server_.waitForRequests(2, waitLimit));
  clock.advanceAfterReads(4, 61);  // opened, two dispatched, one answered
  auto b = send("/b.php");
  auto c = send("/c.php");

  EXPECT_EQ(await(old).body, "answer:/old.php");
  EXPECT_EQ(await(b).body, "answer:/b.php");
  EXPECT_EQ(await(c).body, "answer:/c.php");
  // The old connection's "close" must not disturb the connection that replaced it.
  EXPECT_EQ(await(send("/d.php")).body, "answer:/d.php");
  EXPECT_EQ(pathsOn(1), (std::vector<std::string>{"/warm.php", "/old.php"}));
  EXPECT_EQ(pathsOn(2), (std::vector<std::string>{"/b.php", "/c.php", "/d.php"}));
}

TEST_F(PoolTest, AGetMeetingAConnectionTheServerDroppedGoesOutAgainOnce) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/first.php") reply.closeAfter = true;  // closes without saying so
    return reply;
  });
  start();
  testing_support::PrintedLines printed;
  EXPECT_EQ(await(send("/first.php")).body, "answer:/first.php");
  auto next = send("/next.php");
  auto behind = send("/behind.php");

  EXPECT_EQ(await(next).body, "answer:/next.php");
  EXPECT_EQ(await(behind).body, "answer:/behind.php");
  EXPECT_EQ(pathsOn(2), (std::vector<std::string>{"/next.php", "/behind.php"}));
  // The dropped connection took nothing in: each request reached the game once.
  EXPECT_EQ(timesReceived("/next.php"), 1);
  EXPECT_EQ(timesReceived("/behind.php"), 1);
  EXPECT_EQ(server_.requestCount(), 3u);
  EXPECT_TRUE(printed.any("log_http:HTTP head exception: "))
      << ::testing::PrintToString(printed.lines());
}

// The server drops the connection after an answer, with a POST already written
// behind it: the POST may have reached it, so it fails rather than run twice.
TEST_F(PoolTest, APostWrittenBeforeTheServerDroppedTheConnectionFailsAndTheRestGoOn) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/first.php") {
      reply.delay = 200ms;  // the POST is written before the close
      reply.closeAfter = true;
    }
    return reply;
  });
  start();
  auto first = send("/first.php");
  auto action = send("/action.php", FormFields{{"a", "1"}});
  auto behind = send("/behind.php");

  EXPECT_EQ(await(first).body, "answer:/first.php");
  EXPECT_THROW(await(action), IoError);
  EXPECT_EQ(await(behind).body, "answer:/behind.php");
  EXPECT_EQ(connectionOf("/behind.php"), 2);
  EXPECT_EQ(connectionOf("/action.php"), 0);  // never reached the game a second time
}

// A server that closes idle keep-alive connections: a request written after the
// close came goes out on a new connection, a form included, and reaches the game
// once.
TEST_F(PoolTest, ARequestAfterTheServerClosedAnIdleConnectionGoesOnANewOne) {
  server_.setHandler(echo);
  server_.setIdleClose(100ms);
  start();
  int connection = 1;
  for (const OptFormFields& form : {OptFormFields{FormFields{{"act", "1"}}}, OptFormFields{}}) {
    const std::string path = form ? "/act.php" : "/look.php";
    EXPECT_EQ(await(send("/page.php?c=" + std::to_string(connection))).body,
              "answer:/page.php?c=" + std::to_string(connection));
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (server_.idleCloseCount() < connection && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server_.idleCloseCount(), connection) << path;
    std::this_thread::sleep_for(20ms);  // the end of stream crosses loopback
    EXPECT_EQ(await(send(path, form)).body, "answer:" + path) << path;
    EXPECT_EQ(timesReceived(path), 1) << path;
    EXPECT_EQ(connectionOf(path), ++connection) << path;
  }
}

TEST_F(PoolTest, AGetGoesOutAgainOnlyOnceWhenEveryConnectionIsDropped) {
  server_.setHandler([](const RecordedRequest& r) {
    if (r.pathQuery == "/again.php") return Reply::closeWithoutAnswer();
    Reply reply = echo(r);
    reply.closeAfter = true;
    return reply;
  });
  start();
  EXPECT_EQ(await(send("/first.php")).body, "answer:/first.php");
  EXPECT_THROW(await(send("/again.php")), IoError);
  // Anything sent again would go out before this one.
  EXPECT_EQ(await(send("/later.php")).body, "answer:/later.php");
  EXPECT_EQ(timesReceived("/again.php"), 1);
  EXPECT_EQ(connectionOf("/again.php"), 2);
}

// Once a byte of the answer came, the game has seen the request, and a GET may be
// an action of the game: it must not run twice.
struct PartialCase {
  std::string label;
  std::string sent;  // then the server closes the connection
};

class PoolPartialAnswerTest : public PoolTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PoolPartialAnswerTest, AGetWhoseAnswerHadBegunIsNotSentAgain) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/partial.php") {
      reply.raw = GetParam().sent;
      reply.closeAfter = true;
    }
    return reply;
  });
  start();
  EXPECT_EQ(await(send("/first.php")).body, "answer:/first.php");
  EXPECT_THROW(await(send("/partial.php")), IoError);
  EXPECT_EQ(await(send("/later.php")).body, "answer:/later.php");
  EXPECT_EQ(timesReceived("/partial.php"), 1);
  EXPECT_EQ(connectionOf("/later.php"), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, PoolPartialAnswerTest,
                         ::testing::Values(PartialCase{"HalfAHead", "HTTP/1.1 200 OK\r\nContent-"},
                                           PartialCase{"StatusLineOnly", "HTTP/1.1 200 OK\r\n"},
                                           PartialCase{"AnInterimHeadOnly",
                                                       "HTTP/1.1 100 Continue\r\n\r\n"},
                                           PartialCase{"ALineWithoutEnd", "HTTP/1.1 2"}),
                         [](const auto& test) { return test.param.label; });

struct PoolLimitCase {
  std::string label;
  std::function<void(Reply&)> oversize;
  std::string failure;
};

class PoolLimitTest : public PoolTest, public ::testing::WithParamInterface<PoolLimitCase> {};

TEST_P(PoolLimitTest, AnAnswerPastALimitFailsAndRetiresTheConnection) {
  // The fake server makes and writes answers of up to 64 MB, which a sanitized
  // build on a busy machine can take longer than the short progress limit over.
  TimeLimits patient = testing_support::shortLimits();
  patient.ioWithoutProgress *= fixtures::sanitizerSlowdown;
  ScopedEnvOverride limits(&Env::timeLimits, patient);
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/big.php") {
      GetParam().oversize(reply);
      reply.delay = 200ms;  // the GET behind is written on this connection first
    }
    return reply;
  });
  start();
  auto big = send("/big.php");
  auto behind = send("/behind.php");
  try {
    await(big);
    ADD_FAILURE() << "expected AnswerLimitError";
  } catch (const AnswerLimitError& e) {
    EXPECT_EQ(e.message(), GetParam().failure);
  }
  EXPECT_EQ(await(behind).body, "answer:/behind.php");
  // The retired connection may have carried it too; its answer came from the new one.
  EXPECT_EQ(pathsOn(2), std::vector<std::string>{"/behind.php"});
  EXPECT_EQ(timesReceived("/big.php"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PoolLimitTest,
    ::testing::Values(
        PoolLimitCase{"EndlessInterimHeads",
                      [](Reply& r) { r.interim.assign(1000, "HTTP/1.1 100 Continue\r\n\r\n"); },
                      "more than 10 interim (1xx) heads in one answer"},
        PoolLimitCase{"AHugeHeader",
                      [](Reply& r) { r.withHeader("X-Huge", std::string(maxHeadBytes, 'h')); },
                      "answer head larger than 1 MB"},
        PoolLimitCase{"TooManyHeaderLines",
                      [](Reply& r) {
                        for (int i = 0; i < 1001; ++i) r.withHeader("X-" + std::to_string(i), "1");
                      },
                      "more than 1000 header lines in one answer head"},
        PoolLimitCase{"AHugeBody", [](Reply& r) { r.body = std::string(maxBodyBytes + 1, 'b'); },
                      "answer body larger than 64 MB"}),
    [](const auto& test) { return test.param.label; });

TEST_F(PoolTest, AnAnswerReadToTheEndOfTheStreamRetiresTheConnection) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/whole.php") {
      reply.framing = Reply::Framing::UntilClose;
      reply.delay = 200ms;
    }
    return reply;
  });
  start();
  testing_support::PrintedLines printed;
  auto whole = send("/whole.php");
  auto behind = send("/behind.php");
  EXPECT_EQ(await(whole).body, "answer:/whole.php");
  EXPECT_EQ(await(behind).body, "answer:/behind.php");
  EXPECT_EQ(await(send("/after.php")).body, "answer:/after.php");
  EXPECT_EQ(connectionOf("/behind.php"), 2);
  EXPECT_EQ(connectionOf("/after.php"), 2);
  EXPECT_TRUE(printed.has("WARNING! No content-length header!"));
}

TEST_F(PoolTest, AfterAnUnreadableAnswerOnlyRepeatableItemsAreSentAgain) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/bad.php") {
      reply.delay = 300ms;
      reply.raw = "garbage\r\n\r\n";
    }
    return reply;
  });
  start();
  auto bad = send("/bad.php");
  auto post = send("/post.php", FormFields{{"act", "once"}});
  auto get = send("/get.php");

  EXPECT_THROW(await(bad), IoError);
  EXPECT_THROW(await(post), IoError);
  EXPECT_EQ(await(get).body, "answer:/get.php");
  // The first connection may still be reading what was queued on it when the
  // second one already has the GET again, so look for it there, not for the last.
  EXPECT_EQ(pathsOn(2), std::vector<std::string>{"/get.php"});
  for (const auto& r : server_.requests()) {
    if (r.connection == 2) {
      EXPECT_NE(r.pathQuery, "/post.php");
    }
  }
}

// The status query behind a page: written in the same step as the page, so on the
// wire nothing comes between them, however many clients write at once and wherever
// the connection changes.
TEST_F(PoolTest, AnItemCarriedBehindAnotherIsWrittenRightAfterIt) {
  server_.setHandler(echo);
  start();
  constexpr int clientCount = 4;
  constexpr int pairs = 25;  // 200 requests: two changes of connection
  std::vector<Pending<PoolReply>> replies[clientCount];
  std::vector<std::thread> clients;
  for (int c = 0; c < clientCount; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < pairs; ++n) {
        const std::string tag = "?c=" + std::to_string(c) + "&n=" + std::to_string(n);
        PoolItem page = item("/page.php" + tag);
        PoolItem status = item("/status.php" + tag);
        replies[c].push_back(page.reply);
        replies[c].push_back(status.reply);
        page.behind = std::make_shared<PoolItem>(std::move(status));
        pool_->write(std::move(page));
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < clientCount; ++c) {
    for (size_t i = 0; i < replies[c].size(); ++i) {
      const std::string tag = "?c=" + std::to_string(c) + "&n=" + std::to_string(i / 2);
      EXPECT_EQ(await(replies[c][i]).body,
                "answer:" + std::string(i % 2 ? "/status.php" : "/page.php") + tag);
    }
  }
  std::vector<RecordedRequest> seen = server_.requests();
  std::sort(seen.begin(), seen.end(), [](const RecordedRequest& a, const RecordedRequest& b) {
    return std::pair(a.connection, a.indexOnConnection) <
           std::pair(b.connection, b.indexOnConnection);
  });
  ASSERT_EQ(seen.size(), size_t{2 * clientCount * pairs});
  for (size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].path, "/page.php") << i;
    EXPECT_EQ(seen[i + 1].pathQuery, "/status.php?" + seen[i].query) << i;
  }
  EXPECT_GE(server_.connectionCount(), 3);
}

// The item behind gets its own outcome on every road: after an unreadable answer
// the GETs behind it go out again, and when no connection can be opened both fail.
TEST_F(PoolTest, AnItemCarriedBehindGetsItsOwnOutcome) {
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/bad.php") {
      reply.delay = 300ms;
      reply.raw = "garbage\r\n\r\n";
    }
    return reply;
  });
  start();
  auto carrying = [&](const std::string& path, OptFormFields form = std::nullopt) {
    PoolItem first = item(path, std::move(form));
    PoolItem second = item("/behind" + path);
    std::pair replies{first.reply, second.reply};
    first.behind = std::make_shared<PoolItem>(std::move(second));
    pool_->write(std::move(first));
    return replies;
  };
  auto [bad, behindBad] = carrying("/bad.php");
  auto [post, behindPost] = carrying("/post.php", FormFields{{"act", "once"}});
  EXPECT_THROW(await(bad), IoError);
  EXPECT_THROW(await(post), IoError);
  EXPECT_EQ(await(behindBad).body, "answer:/behind/bad.php");
  EXPECT_EQ(await(behindPost).body, "answer:/behind/post.php");

  PoolChannel nowhere = mkConnectionPool("http://127.0.0.1:1/");
  BuiltRequest built = mkRequest(testing_support::agent, std::nullopt,
                                 mkuri("http://127.0.0.1:1/x.php"), std::nullopt);
  PoolItem lost{built.uri, built.request, makePending<PoolReply>(), ref_};
  PoolItem lostBehind{built.uri, built.request, makePending<PoolReply>(), ref_};
  Pending<PoolReply> replies[] = {lost.reply, lostBehind.reply};
  lost.behind = std::make_shared<PoolItem>(std::move(lostBehind));
  nowhere->write(std::move(lost));
  for (const auto& reply : replies) EXPECT_THROW(await(reply), IoError);
}

// A game server that leaves Nagle on holds the small status answer behind a large
// page until the page's last segment is acknowledged; the pool acknowledges its
// reads at once, so the status is not held back by the delayed acknowledgement
// (40 ms or more).
TEST_F(PoolTest, TheStatusBehindALargePageIsNotHeldBackByADelayedAcknowledgement) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto budget = 30ms;  // reading the page takes longer here
#else
  constexpr auto budget = 20ms;
#endif
  const std::string page(256 * 1024, 'p');
  server_.setHandler([page](const RecordedRequest& r) {
    if (r.path == "/page.php") return Reply::html(page);
    return Reply::json(R"({"status":{}})");
  });
  start();
  using Clock = std::chrono::steady_clock;
  // The hooks run on the pool's reader after the replies are filled, so the
  // stamps are atomics the test waits for.
  struct Stamps {
    std::atomic<Clock::rep> page{0};
    std::atomic<Clock::rep> status{0};
  };
  auto stamp = [] { return Clock::now().time_since_epoch().count(); };
  for (int i = 0; i < 10; ++i) {
    auto times = std::make_shared<Stamps>();
    PoolItem first = item("/page.php?n=" + std::to_string(i));
    PoolItem status = item("/status.php?n=" + std::to_string(i));
    first.onReply = [times, stamp] { times->page = stamp(); };
    status.onReply = [times, stamp] { times->status = stamp(); };
    Pending<PoolReply> pageReply = first.reply;
    Pending<PoolReply> statusReply = status.reply;
    first.behind = std::make_shared<PoolItem>(std::move(status));
    pool_->write(std::move(first));
    EXPECT_EQ(await(pageReply).body.size(), page.size());
    await(statusReply);
    const auto until = Clock::now() + 5s;
    while (times->status.load() == 0 && Clock::now() < until) std::this_thread::yield();
    ASSERT_NE(times->status.load(), 0) << "page " << i;
    EXPECT_LT(Clock::duration(times->status.load() - times->page.load()), budget) << "page " << i;
  }
}

struct InterimCase {
  std::string label;
  std::vector<std::string> interim;
  int status;
  std::string body;
};

class PoolInterimTest : public PoolTest, public ::testing::WithParamInterface<InterimCase> {};

TEST_P(PoolInterimTest, NothingIsWrittenAgainOnAPipelinedConnection) {
  const InterimCase& c = GetParam();
  server_.setHandler([&c](const RecordedRequest& r) {
    if (r.pathQuery != "/first.php") return echo(r);
    Reply reply = Reply::text(c.body, c.status);
    reply.interim = c.interim;
    reply.delay = 100ms;
    return reply;
  });
  start();
  auto first = send("/first.php", FormFields{{"a", "1"}});
  auto second = send("/second.php");
  const PoolReply& reply = await(first);
  EXPECT_EQ(reply.code, codeFromNumber(c.status));
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(await(second).body, "answer:/second.php");
  EXPECT_EQ(pathsOn(1), (std::vector<std::string>{"/first.php", "/second.php"}));
  EXPECT_EQ(server_.requestCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PoolInterimTest,
    ::testing::Values(InterimCase{"Continue", {"HTTP/1.1 100 Continue\r\n\r\n"}, 200, "done"},
                      InterimCase{
                          "TwoInterims",
                          {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n"},
                          200,
                          "done"},
                      InterimCase{"ExpectationFailed", {}, 417, "no expectations here"},
                      InterimCase{"ContinueThenExpectationFailed",
                                  {"HTTP/1.1 100 Continue\r\n\r\n"},
                                  417,
                                  "no expectations here"}),
    [](const auto& test) { return test.param.label; });

TEST_F(PoolTest, AStalledServerGivesAFailureAndTheNextItemANewConnection) {
  TimeLimits limits = testing_support::shortLimits();
  limits.ioWithoutProgress = 300ms;
  ScopedEnvOverride quick(&Env::timeLimits, limits);
  server_.setHandler([](const RecordedRequest& r) {
    Reply reply = echo(r);
    if (r.pathQuery == "/stall.php") reply.delay = 3s;
    return reply;
  });
  start();
  auto stalled = send("/stall.php");
  EXPECT_THROW(await(stalled), TimeLimitError);
  EXPECT_EQ(await(send("/next.php")).body, "answer:/next.php");
  EXPECT_EQ(connectionOf("/next.php"), 2);
}

// Time limits where only the whole-answer deadline can end a slow answer.
TimeLimits answerDeadline(std::chrono::milliseconds whole) {
  TimeLimits limits = testing_support::shortLimits();
  limits.wholeAnswer = whole;
  return limits;
}

std::string failureOf(const Pending<PoolReply>& reply) {
  try {
    await(reply);
  } catch (const TimeLimitError& e) {
    return e.shown();
  } catch (const std::exception& e) {
    return std::string("not a time limit: ") + e.what();
  }
  return "no failure";
}

// However the bytes come (not at all, one now and then, half of them and then
// none), an answer not whole within its deadline fails, and the next item goes out
// on a new connection.
TEST_F(PoolTest, AnAnswerNotWholeWithinItsDeadlineFails) {
  ScopedEnvOverride quick(&Env::timeLimits, answerDeadline(400ms));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  Reply halfThenStall;
  halfThenStall.raw = head + std::string(100, 'h');
  halfThenStall.pieceSize = head.size() + 50;
  halfThenStall.piecePause = 10s;
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"mute", Reply::stall(10s, Reply::text("late"))},
      {"trickle", Reply::inPieces(1, 40ms, Reply::text(std::string(300, 't')))},
      {"half body then stall", halfThenStall},
  };
  for (const Case& c : cases) {
    server_.setHandler(
        [&c](const RecordedRequest& r) { return r.path == "/slow.php" ? c.reply : echo(r); });
    start();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(send("/slow.php")), "read: no whole answer within 400 ms") << c.name;
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 380ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    // A slow machine (a sanitizer build) may need more than the short limit to answer.
    ScopedEnvOverride relaxed(&Env::timeLimits, answerDeadline(5s));
    EXPECT_EQ(await(send("/next.php")).body, "answer:/next.php") << c.name;
    EXPECT_GT(connectionOf("/next.php"), connectionOf("/slow.php")) << c.name;
  }
}

// Answers come in the order written: once one timed out, what was written after it
// fails at once instead of waiting out its own limit again, and is not sent again;
// what was never written (past the connection's share) goes out on a new one.
TEST_F(PoolTest, ATimedOutReadFailsWhatWasWrittenBehindItAndSendsTheRestAnew) {
  ScopedEnvOverride quick(&Env::timeLimits, answerDeadline(500ms));
  server_.setHandler([](const RecordedRequest& r) {
    return r.path == "/stall.php" ? Reply::stall(10s, echo(r)) : echo(r);
  });
  start();
  auto begin = std::chrono::steady_clock::now();
  auto stalled = send("/stall.php");
  auto post = send("/post.php", FormFields{{"act", "once"}});
  std::vector<Pending<PoolReply>> behind;
  for (int i = 3; i <= 85; ++i) behind.push_back(send("/p.php?i=" + std::to_string(i)));

  const std::string failure = "read: no whole answer within 500 ms";
  EXPECT_EQ(failureOf(stalled), failure);
  EXPECT_EQ(failureOf(post), failure);
  for (int i = 3; i <= 80; ++i) EXPECT_EQ(failureOf(behind[i - 3]), failure) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  for (int i = 81; i <= 85; ++i) {
    const std::string path = "/p.php?i=" + std::to_string(i);
    EXPECT_EQ(await(behind[i - 3]).body, "answer:" + path);
    EXPECT_EQ(connectionOf(path), 2) << path;
  }
  EXPECT_EQ(timesReceived("/p.php?i=3"), 0);
  EXPECT_EQ(timesReceived("/p.php?i=80"), 0);
  EXPECT_EQ(timesReceived("/post.php"), 0);
}

// On a pipelined connection an answer's clock starts at its own request's write,
// not when the reader gets to it: a server that answers one request at a time,
// each slowly, fails the second answer though reading it took less than the limit.
TEST_F(PoolTest, EachAnswersDeadlineCountsFromItsOwnWrite) {
  ScopedEnvOverride quick(&Env::timeLimits, answerDeadline(1000ms));
  server_.setHandler([](const RecordedRequest& r) { return Reply::stall(700ms, echo(r)); });
  start();
  auto first = send("/a.php");
  auto second = send("/b.php");
  EXPECT_EQ(await(first).body, "answer:/a.php");
  EXPECT_EQ(failureOf(second), "read: no whole answer within 1 s");
}

TEST(PoolConnectTest, ARefusedConnectFailsTheItemAndTheNextItemTriesAgain) {
  ScopedEnvOverride limits(&Env::timeLimits, testing_support::shortLimits());
  uint16_t port;
  {
    fake::FakeGameServer probe;
    port = probe.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  PoolChannel pool = mkConnectionPool(base);
  RefType ref = testing_support::makeTestRef(base, pool);
  auto makeItem = [&](const std::string& path) {
    BuiltRequest built =
        mkRequest(testing_support::agent, std::nullopt, mkuri(base + path), std::nullopt);
    return PoolItem{built.uri, built.request, makePending<PoolReply>(), ref};
  };

  PoolItem refused = makeItem("refused.php");
  pool->write(refused);
  EXPECT_THROW(await(refused.reply), IoError);

  fake::Options options;
  options.port = port;
  fake::FakeGameServer server(options);
  server.setHandler(echo);
  PoolItem later = makeItem("later.php");
  pool->write(later);
  EXPECT_EQ(await(later.reply).body, "answer:/later.php");
}

TEST(PoolConnectTest, AnUpstreamProxyAddressCarriesTheAbsoluteTarget) {
  ScopedEnvOverride limits(&Env::timeLimits, testing_support::shortLimits());
  fake::FakeGameServer proxy;
  proxy.setHandler(echo);
  PoolChannel pool = mkConnectionPool("proxy://" + proxy.hostPort() + "/");
  RefType ref = testing_support::makeTestRef("http://game.invalid/", pool);
  BuiltRequest built = mkRequest(testing_support::agent, std::nullopt,
                                 mkuri("http://game.invalid/x.php?y=1"), std::nullopt);
  PoolItem item{built.uri, built.request, makePending<PoolReply>(), ref};
  pool->write(item);

  EXPECT_EQ(await(item.reply).body, "answer:/x.php?y=1");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://game.invalid/x.php?y=1");
  EXPECT_EQ(requests[0].header("Host"), "game.invalid");
}

}  // namespace
}  // namespace zem
