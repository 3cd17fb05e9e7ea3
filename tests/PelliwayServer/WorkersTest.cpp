#include <gtest/gtest.h>

#include <thread>

#include "PelliwayServer/Workers.h"
#include "State/StateWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using testing_support::CapturedLines;

constexpr auto waitLimit = std::chrono::seconds(10);

WorkItem itemFor(const std::string& uri, const NestingCounter& counter) {
  zem::RefType ref;
  ref.otherstuff.nestingcounter = counter;
  return WorkItem{zem::mkuri(uri), std::nullopt, ref, zem::makePending<zem::Response>(), counter};
}

zem::Response answer(const std::string& body) {
  zem::Response r;
  r.code = zem::codeFromNumber(200);
  r.body = body;
  return r;
}

TEST(WorkQueue, EveryItemThatGotInIsAnswered) {
  WorkQueue queue;
  auto counter = std::make_shared<zem::MutableCell<int64_t>>(0);
  WorkItem first = itemFor("/a.php", counter);
  WorkItem behindEnd = itemFor("/b.php", counter);
  auto firstReply = first.reply;
  auto lateReply = behindEnd.reply;
  ASSERT_TRUE(queue.push(std::move(first)));
  queue.requestEnd();
  ASSERT_TRUE(queue.push(std::move(behindEnd)));  // got in before the worker closed the queue

  std::vector<std::string> handled;
  runLightWorker(queue, [&](const zem::Uri& uri, const zem::OptFormFields&, const zem::RefType&) {
    handled.push_back(uri.path());
    return answer("ok");
  });

  EXPECT_EQ(handled, std::vector<std::string>{"/a.php"});
  EXPECT_EQ(firstReply->get().body, "ok");
  ASSERT_TRUE(lateReply->waitFor(waitLimit));
  try {
    lateReply->get();
    FAIL() << "expected the shutting-down error";
  } catch (const zem::InternalError& e) {
    EXPECT_EQ(e.shown(), "InternalError \"Pelliway is shutting down\"");
  }
  EXPECT_FALSE(queue.push(itemFor("/c.php", counter)));
}

// Idle only while nothing is queued and the item taken last is answered.
TEST(WorkQueue, IsIdleOnlyWhileNoItemWaitsOrIsBeingHandled) {
  WorkQueue queue;
  auto counter = std::make_shared<zem::MutableCell<int64_t>>(0);
  EXPECT_TRUE(queue.idle());
  ASSERT_TRUE(queue.push(itemFor("/a.php", counter)));
  EXPECT_FALSE(queue.idle());
  std::optional<WorkItem> taken = queue.next();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(queue.idle());  // being handled
  taken->reply->put(answer("ok"));
  EXPECT_TRUE(queue.idle());
}

TEST(WorkQueue, HandlerErrorsBecomeTheReply) {
  WorkQueue queue;
  auto counter = std::make_shared<zem::MutableCell<int64_t>>(0);
  WorkItem a = itemFor("/a.php", counter), b = itemFor("/b.php", counter);
  auto ra = a.reply, rb = b.reply;
  queue.push(std::move(a));
  queue.push(std::move(b));
  queue.requestEnd();
  runLightWorker(
      queue,
      [&](const zem::Uri& uri, const zem::OptFormFields&, const zem::RefType&) -> zem::Response {
        if (uri.path() == "/a.php") throw std::runtime_error("boom");
        return answer("fine");
      });
  EXPECT_THROW(ra->get(), std::runtime_error);
  EXPECT_EQ(rb->get().body, "fine");  // the worker went on after the error
}

// The server-wide context a page worker logs on, with its nesting counter.
struct ServerContext {
  std::shared_ptr<zem::MutableCell<int64_t>> counter =
      std::make_shared<zem::MutableCell<int64_t>>(0);
  std::shared_ptr<zem::LogChannel> log = std::make_shared<zem::LogChannel>();
  zem::RefType ref = [this] {
    zem::RefType made;
    made.logstuff = {log, log};
    made.otherstuff.nestingcounter = counter;
    return made;
  }();
};

TEST(PageWorker, ResetsTheNestingCounterAndLogsOnTheServerContext) {
  WorkQueue queue;
  ServerContext server;
  auto& [counter, serverLog, serverRef] = server;

  WorkItem item = itemFor("/main.php", counter);
  auto reply = item.reply;
  counter->write(5);  // left over by an earlier request that failed inside an interval
  queue.push(std::move(item));
  queue.requestEnd();

  int64_t seenDepth = -1;
  runPageWorker(
      queue,
      [&](const zem::Uri&, const zem::OptFormFields&, const zem::RefType&) {
        seenDepth = counter->read();
        return answer("page");
      },
      serverRef);
  EXPECT_EQ(reply->get().body, "page");
  // Reset to 0, then raised by the "creating response for: " interval around the handler.
  EXPECT_EQ(seenDepth, 1);
  EXPECT_EQ(counter->read(), 0);
  // The download line, the request line, and the interval's start and end lines.
  EXPECT_EQ(serverLog->size(), 4u);
}

// Work left for after the answer runs once the browser's reply is filled, in the
// order it was left, before the next item; elsewhere it runs at once.
TEST(PageWorker, WorkLeftForAfterTheAnswerRunsOnceTheReplyIsFilled) {
  WorkQueue queue;
  ServerContext server;
  auto& [counter, serverLog, serverRef] = server;
  std::vector<zem::Pending<zem::Response>> replies;
  for (const char* uri : {"/a.php", "/b.php"}) {
    WorkItem item = itemFor(uri, counter);
    replies.push_back(item.reply);
    queue.push(std::move(item));
  }
  queue.requestEnd();

  std::vector<std::string> events;
  runPageWorker(
      queue,
      [&](const zem::Uri& uri, const zem::OptFormFields&, const zem::RefType& ref) {
        events.push_back("handle " + uri.path());
        for (int i = 1; i <= 2; ++i) {
          afterThisAnswer(ref, [&, uri, i] {
            const size_t mine = uri.path() == "/a.php" ? 0 : 1;
            events.push_back("after " + uri.path() + " " + std::to_string(i) +
                             (replies[mine]->ready() ? " answered" : " unanswered"));
          });
        }
        if (uri.path() == "/b.php") throw zem::IoError::user("broken");
        return answer("page");
      },
      serverRef);
  // A later task runs the one before it at once: a script's loop of pages holds one
  // row back at most.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "handle /a.php", "after /a.php 1 unanswered", "after /a.php 2 answered",
                        "handle /b.php", "after /b.php 1 unanswered", "after /b.php 2 answered"}));

  // A request of no page worker's has no answer of the worker's to wait for.
  bool ran = false;
  afterThisAnswer(zem::RefType{}, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(LogThreads, WriterReportsAFailingActionAndGoesOn) {
  CapturedLines printed;
  zem::LogChannel chan;
  bool laterRan = false;
  chan.write([] { throw zem::IoError::general("disk full"); });
  chan.write([&] { laterRan = true; });
  chan.write(nullptr);
  runLogWriterUntilEnd(chan);
  EXPECT_TRUE(laterRan);
  EXPECT_EQ(printed.count("writelog error: disk full"), 1u);

  bool discardedRan = false;
  chan.write([&] { discardedRan = true; });
  chan.write(nullptr);
  runLogDiscarderUntilEnd(chan);
  EXPECT_FALSE(discardedRan);
}

}  // namespace
}  // namespace pelliway
