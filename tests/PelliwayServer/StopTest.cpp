// The server's stop in-process: what is queued is answered 503, the request in
// flight finishes within the budget or is answered 503 once it has run out.
#include <gtest/gtest.h>

#include <future>

#include "ServerWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;
using Stop = ServerWorld;

const std::vector<std::pair<std::string, std::string>> plainHeaders{
    {"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// A page handler that holds "/slow.php" until released. The worker may still be in
// it after the test gave up on the page, so it holds what it uses itself.
struct HeldPage {
  zem::Pending<zem::Unit> release = zem::makePending<zem::Unit>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  RequestHandler handler() {
    return [release = release, entered = entered](const zem::Uri& uri, const zem::OptFormFields&,
                                                  const zem::RefType&) {
      ++*entered;
      if (uri.path() == "/slow.php") release->waitFor(std::chrono::seconds(10));
      return okAnswer("page " + uri.path());
    };
  }
  ~HeldPage() { release->put(zem::Unit{}); }
};

class StopWithAPageInFlight : public Stop {
 protected:
  HeldPage held;
  RecordingHandler light;
  std::future<ParsedAnswer> inFlight, queued;

  void startAndQueue() {
    start(held.handler(), light.handler());
    inFlight = std::async(std::launch::async, [p = port()] {
      return roundTrip(p, getRequest("/slow.php", {"Cookie: PHPSESSID=aaa"}));
    });
    ASSERT_TRUE(waitUntil([&] { return *held.entered == 1; }));
    queued = std::async(std::launch::async, [p = port()] {
      return roundTrip(p, getRequest("/queued.php", {"Cookie: PHPSESSID=bbb"}));
    });
    // The connection thread has read it and queued it behind the slow page.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->stop();
    serving.join();
  }
};

TEST_F(StopWithAPageInFlight, QueuedRequestsGet503AndThePageInFlightFinishes) {
  startAndQueue();
  auto finished = std::async(std::launch::async,
                             [&] { return server->finish(std::chrono::milliseconds(3'000)); });
  ParsedAnswer q = queued.get();
  EXPECT_EQ(q.status, 503);
  EXPECT_EQ(q.headers, plainHeaders);
  EXPECT_EQ(q.body, "Pelliway is shutting down");
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  held.release->put(zem::Unit{});
  EXPECT_EQ(inFlight.get().body, "page /slow.php");
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(*held.entered, 1);  // the queued page never reached the handler
}

TEST_F(StopWithAPageInFlight, PastTheBudgetThePageInFlightGets503Too) {
  startAndQueue();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->finish(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (std::future<ParsedAnswer>* answer : {&inFlight, &queued}) {
    ASSERT_EQ(answer->wait_for(waitLimit), std::future_status::ready);
    ParsedAnswer a = answer->get();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Pelliway is shutting down");
    EXPECT_TRUE(a.closedByServer);
  }
  held.release->put(zem::Unit{});
}

}  // namespace
}  // namespace pelliway
