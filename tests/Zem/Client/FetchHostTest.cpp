// Where the session's requests may go: the game server and a second server on
// another loopback address record what each received (request line, Host,
// Cookie), for the pooled targets, the pooled redirects and the cookies of a
// direct chain that passes through the other server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FetchTestSupport.h"
#include "Zem/Client/Http.h"
#include "fixtures/FakeGameServer.h"

namespace zem {
namespace {

using fake::RecordedRequest;
using fake::Reply;
using testing_support::agent;
using testing_support::await;
using testing_support::FakeServerTest;
using testing_support::PrintedLines;

// What one recorder received for a path: nothing, or the request as it came.
struct Seen {
  std::string requestLine;
  // Optional, so that a header that was not sent differs from one sent empty.
  std::optional<std::string> host, cookie;
  // Which of the server's connections carried the request; the same number twice means that the
  // connection was used again.
  int connection = 0;
  bool operator==(const Seen&) const = default;
};
// googletest finds this by argument-dependent lookup, so it must stay in the type's namespace. A
// header that was not sent shows as "-".
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.requestLine << " | Host " << s.host.value_or("-") << " | Cookie "
      << s.cookie.value_or("-") << " | conn " << s.connection << "}";
}

// The last request for the path wins, and nothing comes back if there was none. The path is
// compared without its query.
std::optional<Seen> seenAt(const fake::FakeGameServer& server, const std::string& path) {
  std::optional<Seen> found;
  for (const auto& r : server.requests())
    if (r.path == path)
      found = Seen{r.requestLine, r.header("Host"), r.header("Cookie"), r.connection};
  return found;
}

// Looks through the values of every header, not just Set-Cookie, so a cookie passed on under
// another name is found too.
bool anyValueHolds(const HeaderPairs& headers, const std::string& part) {
  for (const auto& [name, value] : headers)
    if (value.find(part) != std::string::npos) return true;
  return false;
}

class FetchHostTest : public FakeServerTest {
 protected:
  // The second server differs in address, not only in port: cookies are not kept apart by port, so
  // two ports on one address would not make it a foreign host.
  FetchHostTest() {
    fake::Options options;
    options.address = "127.0.0.2";
    elsewhere_.emplace(options);
    elsewhere_->setHandler(
        [](const RecordedRequest& r) { return Reply::text("elsewhere " + r.path); });
  }
  std::string game() const { return server_.hostPort(); }
  std::string other() const { return elsewhere_->hostPort(); }

  // Optional because it is made in the constructor's body, once its options are filled in.
  std::optional<fake::FakeGameServer> elsewhere_;
};

// A target given to the pooled fetch: whatever host it names, the request (with
// the session cookie) goes to the game server, at the target's path and query.
struct TargetCase {
  std::string label;
  std::string target;  // {G}: the game's host:port, {E}: the other's
  // The full URL expected in the request line, with the same marks as the target.
  std::string requestTarget;
};

std::string filled(std::string text, const std::string& game, const std::string& other) {
  // The cases are listed before the servers exist, so marks stand in for their addresses until the
  // test runs. The first pair spells out its type because the list takes its element type from it;
  // the second is bare braces.
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{G}", game}, {"{E}", other}}) {
    // A mark is three characters long. The search begins again after each replacement, so a value
    // must not contain its own mark, or the loop would not end.
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, value);
  }
  return text;
}

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class FetchPooledTargetTest : public FetchHostTest,
                              public ::testing::WithParamInterface<TargetCase> {};

TEST_P(FetchPooledTargetTest, StaysOnTheGameServer) {
  const TargetCase& c = GetParam();
  server_.setHandler([](const RecordedRequest& r) { return Reply::text("game " + r.pathQuery); });
  const std::string target = filled(c.target, game(), other());
  const FetchResult& result =
      await(fetchPooled(ref("PHPSESSID=own"), mkuri(target), std::nullopt, false));

  const std::string requestTarget = filled(c.requestTarget, game(), other());
  // The result must report the address that was really asked, not the one the caller named.
  EXPECT_EQ(result.uri.str(), requestTarget);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request line carries the whole URL, not just the path.
  EXPECT_EQ(requests[0].requestLine, "GET " + requestTarget + " HTTP/1.1");
  EXPECT_EQ(requests[0].header("Host"), game());
  EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=own");
  EXPECT_EQ(elsewhere_->requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FetchPooledTargetTest,
    ::testing::Values(
        TargetCase{"NetworkPath", "//{E}/steal.php", "http://{G}/steal.php"},
        TargetCase{"AbsoluteElsewhere", "http://{E}/steal.php?q=1", "http://{G}/steal.php?q=1"},
        TargetCase{"OtherScheme", "https://{G}/page.php", "http://{G}/page.php"},
        TargetCase{"TheGameInCapitals", "HTTP://{G}/page.php", "HTTP://{G}/page.php"},
        TargetCase{"TheGameWithADoubleSlashPath", "http://{G}//{E}/x.php", "http://{G}//{E}/x.php"},
        TargetCase{"Relative", "/main.php?a=1", "http://{G}/main.php?a=1"}),
    [](const auto& test) { return test.param.label; });

// A pooled answer redirects; where does the follow-up go, and with which cookie?
struct RedirectCase {
  std::string label;
  std::string location;
  bool toTheOther;                    // else to the game
  int gameConnection;                 // of the follow-up, when at the game
  std::optional<std::string> cookie;  // sent on the follow-up
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.label; }

class FetchPooledRedirectTargetTest : public FetchHostTest,
                                      public ::testing::WithParamInterface<RedirectCase> {};

// Unlike a target, a redirect to another server is followed there, but without the session cookie.
// The receiver must have got exactly the expected request and the other server none for that path.
TEST_P(FetchPooledRedirectTargetTest, OnlyTheGameServerGetsTheCookie) {
  const RedirectCase& c = GetParam();
  const std::string location = filled(c.location, game(), other());
  // The handler refers to `location`, which therefore has to live until the fetch is done.
  server_.setHandler([&](const RecordedRequest& r) {
    if (r.path == "/a.php") return Reply::redirect(location);
    return Reply::text("game " + r.path);
  });
  PrintedLines printed;
  const FetchResult& result =
      await(fetchPooled(ref("PHPSESSID=own"), mkuri("/a.php"), std::nullopt, false));

  const std::string at = c.toTheOther ? other() : game();
  const std::string followUp = "http://" + at + "/x.php";
  EXPECT_EQ(result.uri.str(), followUp);
  EXPECT_EQ(result.page, (c.toTheOther ? "elsewhere " : "game ") + std::string("/x.php"));
  const fake::FakeGameServer& receiver = c.toTheOther ? *elsewhere_ : server_;
  const fake::FakeGameServer& bystander = c.toTheOther ? server_ : *elsewhere_;
  // At the other server the follow-up is the first request, hence connection 1; at the game the
  // number tells whether the first connection was used again.
  EXPECT_EQ(seenAt(receiver, "/x.php"), (Seen{"GET " + followUp + " HTTP/1.1", at, c.cookie,
                                              c.toTheOther ? 1 : c.gameConnection}));
  EXPECT_EQ(seenAt(bystander, "/x.php"), std::nullopt);
  EXPECT_EQ(elsewhere_->requestCount(), c.toTheOther ? 1u : 0u);
  // A withheld cookie is announced with the server's name, and only when one was withheld; the
  // cookie's value must not be printed in either case.
  EXPECT_EQ(printed.has("cookie not sent to another server: " + other()), c.toTheOther);
  EXPECT_FALSE(printed.any("PHPSESSID=own"));
}

// A relative location stays on connection 1, while one that names the game's host opens connection
// 2. The 0 in the first two cases is not compared, as their follow-up goes to the other server.
INSTANTIATE_TEST_SUITE_P(
    Locations, FetchPooledRedirectTargetTest,
    ::testing::Values(RedirectCase{"NetworkPathElsewhere", "//{E}/x.php", true, 0, std::nullopt},
                      RedirectCase{"AbsoluteElsewhere", "http://{E}/x.php", true, 0, std::nullopt},
                      // Named with its host, the game itself is reached like an absolute location.
                      RedirectCase{"NetworkPathToTheGame", "//{G}/x.php", false, 2,
                                   "PHPSESSID=own"},
                      RedirectCase{"RelativePath", "/x.php", false, 1, "PHPSESSID=own"}),
    [](const auto& test) { return test.param.label; });

// A chain that passes through the other server, which tries to set the session's
// cookie: the game server never gets it back, and no caller sees it as a cookie.
enum class Road { Direct, Pooled, Login };
struct ChainCase {
  std::string label;
  Road road;
  bool otherAnswersLast;  // else it redirects back to the game
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.label; }

class FetchForeignCookieTest : public FetchHostTest,
                               public ::testing::WithParamInterface<ChainCase> {};

// The game's first answer sets its own cookie and redirects to the other server, which tries to
// set the session cookie and either answers or redirects back. Every road and both endings must
// give the same outcome.
TEST_P(FetchForeignCookieTest, IsNeverSentToTheGameServer) {
  const ChainCase& c = GetParam();
  server_.setHandler([&](const RecordedRequest& r) {
    if (r.path == "/start.php")
      return Reply::redirect("http://" + other() + "/mid.php").withHeader("Set-Cookie", "game=1");
    return Reply::text("game " + r.path);
  });
  // Replaces the plain answer set by the fixture, so that both endings carry the foreign cookie.
  elsewhere_->setHandler([&](const RecordedRequest&) {
    Reply reply = c.otherAnswersLast ? Reply::text("other")
                                     : Reply::redirect("http://" + game() + "/end.php");
    return reply.withHeader("Set-Cookie", "PHPSESSID=planted; path=/");
  });
  PrintedLines printed;
  HeaderPairs headers;
  const Uri base = mkuri(server_.baseUrl());
  switch (c.road) {
    case Road::Direct:
      headers = fetchDirect(mkuri("/start.php"), std::nullopt, "PHPSESSID=own", agent, base, false)
                    .headers;
      break;
    case Road::Pooled:
      headers = await(fetchPooled(ref("PHPSESSID=own"), mkuri("/start.php"), std::nullopt, false))
                    .headers;
      break;
    case Road::Login:
      headers = postLogin(mkuri("/start.php"), {{"password", ""}}, ref(), agent, base).headers;
      // On the login road the headers are compared whole: the game's own cookie is still reported
      // although the chain went through the other server.
      EXPECT_EQ(headers, (HeaderPairs{{"Set-Cookie", "game=1"}}));
      break;
  }
  EXPECT_FALSE(anyValueHolds(headers, "planted")) << ::testing::PrintToString(headers);
  std::optional<Seen> mid = seenAt(*elsewhere_, "/mid.php");
  // ASSERT, since `mid` is dereferenced next. The other server gets no cookie at all, neither the
  // session's nor the one the game has just set.
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->cookie, std::nullopt);
  if (!c.otherAnswersLast) {
    std::optional<Seen> end = seenAt(server_, "/end.php");
    ASSERT_TRUE(end);
    // Back at the game only the cookie from its first answer is sent. It has taken the place of
    // the one the caller started with, so "PHPSESSID=own" is not expected here.
    EXPECT_EQ(end->cookie, "game=1");
  }
  EXPECT_TRUE(printed.has("cookie of another server not kept: " + other()))
      << ::testing::PrintToString(printed.lines());
  // The notice names the server but must leave out the cookie that it refused.
  EXPECT_FALSE(printed.any("planted"));
}

INSTANTIATE_TEST_SUITE_P(Chains, FetchForeignCookieTest,
                         ::testing::Values(ChainCase{"DirectBackToTheGame", Road::Direct, false},
                                           ChainCase{"DirectEndingElsewhere", Road::Direct, true},
                                           ChainCase{"PooledBackToTheGame", Road::Pooled, false},
                                           ChainCase{"PooledEndingElsewhere", Road::Pooled, true},
                                           ChainCase{"LoginBackToTheGame", Road::Login, false},
                                           ChainCase{"LoginEndingElsewhere", Road::Login, true}),
                         [](const auto& test) { return test.param.label; });

// A direct fetch with form fields for another host is refused before anything is sent: the
// exception comes and the other server has recorded no request.
TEST_F(FetchHostTest, AFormGoesToNoOtherServer) {
  EXPECT_THROW(fetchDirect(mkuri("http://" + other() + "/login.php"), FormFields{{"a", "1"}},
                           std::nullopt, agent, mkuri(server_.baseUrl()), false),
               IoError);
  EXPECT_EQ(elsewhere_->requestCount(), 0u);
}

TEST_F(FetchHostTest, TheLoginPostGoesToTheGameWhateverHostTheTargetNames) {
  server_.setHandler([](const RecordedRequest&) { return Reply::text("welcome"); });
  // Unlike the direct form, the login post is not refused: the host is replaced by that of the
  // base address, while path and query are kept. The empty context brings no cookie, so none is
  // expected in the request.
  LoginResult result =
      postLogin(mkuri("http://" + other() + "/login.php?x=1"),
                {{"password", ""}, {"response", "r"}}, RefType{}, agent, mkuri(server_.baseUrl()));
  EXPECT_EQ(result.body, "welcome");
  EXPECT_EQ(seenAt(server_, "/login.php"),
            (Seen{"POST http://" + game() + "/login.php?x=1 HTTP/1.1", game(), std::nullopt, 1}));
  EXPECT_EQ(elsewhere_->requestCount(), 0u);
}

}  // namespace
}  // namespace zem
