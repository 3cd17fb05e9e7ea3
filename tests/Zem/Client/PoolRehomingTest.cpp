#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "FetchTestSupport.h"
#include "Zem/Client/HttpRequest.h"
#include "Zem/Client/PoolRehoming.h"
#include "Zem/Core/ByteStream.h"

namespace zem {
namespace {

// How an entry left on the ended connection was sent.
enum class Sent { NeverWritten, Written, WriteFailed, RetireMark };

struct Left {
  std::string path;  // "/p..." is a POST, anything else a GET
  Sent sent = Sent::Written;
};

PoolItem itemFor(const std::string& path) {
  OptFormFields form;
  if (path.rfind("/p", 0) == 0) form = FormFields{{"act", "once"}};
  BuiltRequest built =
      mkRequest(testing_support::agent, std::nullopt, mkuri("http://game.invalid" + path), form);
  return PoolItem{built.uri, built.request, makePending<PoolReply>(), RefType{}};
}

ConnEntry entryFor(const Left& left) {
  ConnEntry entry;
  if (left.sent == Sent::RetireMark) return entry;
  entry.item = itemFor(left.path);
  entry.sent.written = left.sent == Sent::Written;
  if (left.sent == Sent::WriteFailed)
    entry.sent.failure = std::make_exception_ptr(ConnectionResetError("write: broken pipe"));
  return entry;
}

std::string textOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "?";
}

const std::string unanswered =
    "The game server closed the connection before answering; the request was not sent again";
const std::string unreadable = "Unreadable answer from the game server: garbage";
const std::string timedOut = "read: no whole answer within 500 ms";
const std::string writeFailed = "write: broken pipe";

enum class Ending { Answered, Unreadable, TimedOut, Stale };

std::exception_ptr failureOf(Ending ending) {
  switch (ending) {
    case Ending::Answered:
      return nullptr;
    case Ending::Unreadable:
      return std::make_exception_ptr(IoError::general(unreadable));
    case Ending::TimedOut:
      return std::make_exception_ptr(TimeLimitError(timedOut));
    case Ending::Stale:
      return std::make_exception_ptr(EndOfStreamError("read"));
  }
  return nullptr;
}

struct RehomingCase {
  std::string label;
  std::vector<Left> left;  // in the order written
  Ending ending = Ending::Answered;
  PoolStanding standing = PoolStanding::Current;
  std::optional<std::string> retry;  // the GET that met a dropped kept connection
  Rehoming::Home home;
  std::vector<std::string> resend;  // paths, in the order they go out
  std::vector<std::string> failed;  // "path: failure", in the order delivered
};

class PoolRehomingTest : public ::testing::TestWithParam<RehomingCase> {};

TEST_P(PoolRehomingTest, DecidesWhichItemsFailAndWhichGoOutAgain) {
  const RehomingCase& c = GetParam();
  std::vector<ConnEntry> left;
  for (const Left& l : c.left) left.push_back(entryFor(l));
  ConnectionEnd end{failureOf(c.ending), std::nullopt, c.standing};
  if (c.retry) end.retry = itemFor(*c.retry);

  Rehoming rehoming = rehome(std::move(left), std::move(end));

  EXPECT_EQ(rehoming.home, c.home);
  std::vector<std::string> resend, failed;
  for (const PoolItem& item : rehoming.resend) resend.push_back(item.uri.path());
  for (const auto& [item, failure] : rehoming.failed)
    failed.push_back(item.uri.path() + ": " + textOf(failure));
  EXPECT_EQ(resend, c.resend);
  EXPECT_EQ(failed, c.failed);
}

using Home = Rehoming::Home;
INSTANTIATE_TEST_SUITE_P(
    Endings, PoolRehomingTest,
    ::testing::Values(
        // Past the connection's share nothing was written: all of it goes out again,
        // a form included.
        RehomingCase{"AfterItsLastRequest",
                     {{"/a.php", Sent::NeverWritten}, {"/post.php", Sent::NeverWritten}},
                     Ending::Answered,
                     PoolStanding::Current,
                     {},
                     Home::NewConnection,
                     {"/a.php", "/post.php"},
                     {}},
        // A "close" answer, or one read to the end of the stream: the GETs written
        // behind it go out again, a written POST may have run and fails.
        RehomingCase{"AfterAClosingAnswer",
                     {{"/get.php"}, {"/post.php"}, {"/more.php", Sent::NeverWritten}},
                     Ending::Answered,
                     PoolStanding::Current,
                     {},
                     Home::NewConnection,
                     {"/get.php", "/more.php"},
                     {"/post.php: " + unanswered}},
        RehomingCase{"AfterAFailure",
                     {{"/post.php"}, {"/get.php"}},
                     Ending::Unreadable,
                     PoolStanding::Current,
                     {},
                     Home::NewConnection,
                     {"/get.php"},
                     {"/post.php: " + unreadable}},
        // Once a read timed out nothing written after it can come in time: a GET
        // fails too. What never reached the stream still goes out, and a POST whose
        // write failed keeps its own failure.
        RehomingCase{"AfterATimedOutRead",
                     {{"/get.php"},
                      {"/post.php"},
                      {"/more.php", Sent::NeverWritten},
                      {"/broken.php", Sent::WriteFailed},
                      {"/post-broken.php", Sent::WriteFailed}},
                     Ending::TimedOut,
                     PoolStanding::Current,
                     {},
                     Home::NewConnection,
                     {"/more.php", "/broken.php"},
                     {"/get.php: " + timedOut, "/post.php: " + timedOut,
                      "/post-broken.php: " + writeFailed}},
        // The GET that met the dropped connection goes out first, then those behind.
        RehomingCase{"AfterAStaleKeptConnection",
                     {{"/behind.php"}, {"/post.php"}},
                     Ending::Stale,
                     PoolStanding::Current,
                     "/again.php",
                     Home::NewConnection,
                     {"/again.php", "/behind.php"},
                     {"/post.php: read: end of file"}},
        // The current connection is replaced even when nothing was left on it.
        RehomingCase{"ACurrentConnectionWithNothingLeft",
                     {},
                     Ending::Answered,
                     PoolStanding::Current,
                     {},
                     Home::NewConnection,
                     {},
                     {}},
        // A replaced connection hands what it can send again to the current one.
        RehomingCase{"AReplacedConnectionHandsItsItemsToTheCurrentOne",
                     {{"/get.php"}, {"/post.php"}, {"", Sent::RetireMark}},
                     Ending::Answered,
                     PoolStanding::Replaced,
                     {},
                     Home::Current,
                     {"/get.php"},
                     {"/post.php: " + unanswered}},
        RehomingCase{"AReplacedConnectionWhenThePoolHoldsNone",
                     {{"/get.php"}, {"", Sent::RetireMark}},
                     Ending::Answered,
                     PoolStanding::Alone,
                     {},
                     Home::NewConnection,
                     {"/get.php"},
                     {}},
        // Nothing to send and no connection of the pool's to replace: none is opened.
        RehomingCase{"AReplacedConnectionWithNothingToSend",
                     {{"/post.php"}, {"", Sent::RetireMark}},
                     Ending::Answered,
                     PoolStanding::Alone,
                     {},
                     Home::Nowhere,
                     {},
                     {"/post.php: " + unanswered}}),
    [](const auto& test) { return test.param.label; });

// Each failure reaches its client once, in the order written, hook included.
TEST(PoolRehomingDelivery, FailuresAreDeliveredOnceEachInTheOrderWritten) {
  std::vector<std::string> heard;
  std::vector<ConnEntry> left;
  std::vector<Pending<PoolReply>> replies;
  for (const std::string path : {"/post1.php", "/post2.php"}) {
    ConnEntry entry = entryFor({path});
    entry.item->onReply = [&heard, path] { heard.push_back(path); };
    replies.push_back(entry.item->reply);
    left.push_back(std::move(entry));
  }
  Rehoming rehoming = rehome(std::move(left), ConnectionEnd{});
  EXPECT_TRUE(heard.empty());  // the decision itself tells no client
  deliverFailures(rehoming);
  deliverFailures(rehoming);
  EXPECT_EQ(heard, (std::vector<std::string>{"/post1.php", "/post2.php"}));
  for (const auto& reply : replies) EXPECT_THROW(reply->get(), IoError);
}

}  // namespace
}  // namespace zem
