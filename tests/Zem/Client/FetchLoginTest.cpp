/*
 * Runs postLogin, fetchUrl and fetchUrlWithStatus over real sockets against the fake game server
 * that FakeServerTest owns. A test first installs a handler that scripts the answers, then makes
 * the call, and at the end compares both the returned value and the requests the server recorded.
 * The handler has to be in place before the call, because the server answers from it. The
 * parameterised suites read their case with GetParam, some of them from inside the handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FetchTestSupport.h"
#include "Zem/Client/Http.h"
#include "Zem/Util.h"
#include "fixtures/FakeGameServer.h"

namespace zem {
namespace {

using fake::RecordedRequest;
using fake::Reply;
using testing_support::agent;
using testing_support::FakeServerTest;
using testing_support::PrintedLines;

// Sent by each login test and compared with the form the server decoded. The password is also a
// marker: the first test searches the printed lines for it.
const FormFields loginForm{{"loginname", "TestChar"}, {"password", "hunter2"}, {"secure", "1"}};

class FetchLoginTest : public FakeServerTest {};

TEST_F(FetchLoginTest, ARedirectingLoginHandsBackTheCookieAndCarriesItOnTheFollowUp) {
  server_.setHandler([](const RecordedRequest& r) {
    // The path decides the answer: the POST gets the redirect, and the follow-up falls through to
    // the page.
    if (r.path == "/login.php") {
      return Reply::redirect("/game.php")
          .withHeader("Set-Cookie", "PHPSESSID=abc123def; path=/")
          .withHeader("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
    }
    return Reply::html("<html>game</html>").withHeader("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
  });
  PrintedLines printed;
  LoginResult result = postLogin(mkuri("/login.php"), loginForm, ref("PHPSESSID=browserold"), agent,
                                 mkuri(server_.baseUrl()));

  EXPECT_EQ(result.body, "<html>game</html>");
  EXPECT_EQ(result.uri.str(), url("/game.php"));
  // The Date headers of both answers are dropped. The cookie keeps its attributes here, while the
  // follow-up request sends only the part before the semicolon.
  EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "PHPSESSID=abc123def; path=/"}}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The browser's old cookie is handed to postLogin, yet the POST goes out without it.
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[0].formPairs(), (fake::Pairs(loginForm.begin(), loginForm.end())));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=abc123def");
  EXPECT_TRUE(printed.has("posting login!"));
  EXPECT_TRUE(printed.any("set-cookie_single: "));
  // The new session, the password and the old session. The set-cookie line must be printed, but
  // without the value.
  for (const char* secret : {"abc123def", "hunter2", "browserold"}) {
    EXPECT_FALSE(printed.any(secret))
        << secret << " in " << ::testing::PrintToString(printed.lines());
  }
}

TEST_F(FetchLoginTest, ALoginAnsweredAtOnceKeepsOnlyItsLocationAndCookieHeaders) {
  server_.setHandler([](const RecordedRequest&) {
    return Reply::html("<html>try again</html>")
        .withHeader("Location", "/elsewhere.php")
        .withHeader("Set-Cookie", "a=1; path=/")
        .withHeader("Set-Cookie", "b=2");
  });
  LoginResult result =
      postLogin(mkuri("/login.php"), loginForm, ref(), agent, mkuri(server_.baseUrl()));
  // A Location header alone causes no second request; the answer comes back under the address that
  // was posted to.
  EXPECT_EQ(result.body, "<html>try again</html>");
  EXPECT_EQ(result.uri.str(), url("/login.php"));
  EXPECT_EQ(result.headers, (HeaderPairs{{"Location", "/elsewhere.php"},
                                         {"Set-Cookie", "a=1; path=/"},
                                         {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(server_.requestCount(), 1u);
}

// The game's login answered 417 for ever once had one login POST go out 2,001 times.
class FetchLoginExpectationTest : public FakeServerTest,
                                  public ::testing::WithParamInterface<std::string> {};

TEST_P(FetchLoginExpectationTest, AServerThatKeepsAnswering417GetsThePostAtMostTwice) {
  server_.setHandler([](const RecordedRequest&) {
    return Reply::text(GetParam(), 417).withHeader("X-Answer", "417");
  });
  LoginResult result =
      postLogin(mkuri("/login.php"), loginForm, ref(), agent, mkuri(server_.baseUrl()));
  EXPECT_EQ(result.body, GetParam());
  auto requests = server_.requests();
  // The first POST and a single repeat. The handler never stops answering 417, so the limit has to
  // come from the client.
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.formPairs(), (fake::Pairs(loginForm.begin(), loginForm.end())));
    EXPECT_EQ(r.header("Expect"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, FetchLoginExpectationTest,
                         ::testing::Values(std::string("expectation failed"), std::string()),
                         [](const auto& test) {
                           // The bodies cannot serve as test names, since one is empty and the
                           // other contains a blank, which gtest does not accept.
                           return test.param.empty() ? "Empty" : "WithBody";
                         });

struct UrlCase {
  std::string label;
  int status;
  bool redirect;
};

class FetchUrlTest : public FakeServerTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(FetchUrlTest, ReturnsTheBodyWhateverTheStatus) {
  const UrlCase& c = GetParam();
  server_.setHandler([&](const RecordedRequest&) {
    Reply reply = c.redirect ? Reply::redirect("/moved.php", c.status) : Reply::text("", c.status);
    // Set afterwards so that the redirect carries a recognisable body too.
    reply.body = "body of " + c.label;
    return reply.withHeader("Set-Cookie", "dropped=1");
  });
  UrlAnswer answer = fetchUrlWithStatus(userAgent, mkuri(url("/data/items.txt")));
  EXPECT_EQ(answer.body, "body of " + c.label);
  EXPECT_EQ(answer.code, c.status);
  EXPECT_EQ(fetchUrl(userAgent, mkuri(url("/data/items.txt"))), "body of " + c.label);

  auto requests = server_.requests();
  // One request for each of the two calls above.
  ASSERT_EQ(requests.size(), 2u);  // nothing followed
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("User-Agent"), "pelliway/3.0alpha-3");
    // The cookie set by the first answer must not turn up in the second request either.
    EXPECT_EQ(r.header("Cookie"), std::nullopt);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.pathQuery, "/data/items.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, FetchUrlTest,
                         ::testing::Values(UrlCase{"Ok", 200, false},
                                           UrlCase{"NotFound", 404, false},
                                           UrlCase{"Redirect", 302, true}),
                         [](const auto& test) { return test.param.label; });

}  // namespace
}  // namespace zem
