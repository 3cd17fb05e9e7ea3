// Building requests and the direct request, against the fake game server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "Zem/Client/HttpRequest.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/ScopedEnv.h"
#include "fixtures/ShownFailure.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using fixtures::ScopedEnv;
using fixtures::shownFailure;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects the lines written through Env::output for as long as the object lives. The vector is
// declared before the sink so that it is built first and destroyed last, and the lambda holds
// this, so the object must stay where it was built.
struct Lines {
  std::vector<std::string> lines;
  ScopedEnvOverride sink{&Env::output, [this](const std::string& line) { lines.push_back(line); }};
};

// Covers the escaping rules as exact pairs: a space becomes a plus, a literal plus becomes %2B,
// and escapes use upper-case hex. The separators & and = are escaped inside a value, or the fields
// could not be told apart again.
TEST(FormEncoding, Table) {
  struct Case {
    FormFields fields;
    std::string encoded;
  };
  // No fields give an empty string, yet one field with an empty name and value still gives its
  // "=". The byte string with the control characters is built with its explicit length of 11.
  const Case cases[] = {
      {{{"a b", "c&d"}, {"x", "1+1"}}, "a+b=c%26d&x=1%2B1"},
      {{}, ""},
      {{{"", ""}}, "="},
      {{{"k", "\xE9\n%="}}, "k=%E9%0A%25%3D"},
      {{{"keep", "-_.~:/?#[]@!$'()*,;"}}, "keep=-_.~:/?#[]@!$'()*,;"},
      {{{"ctl", std::string("\x01\x7f\"<>\\^`{|}", 11)}}, "ctl=%01%7F%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {{{"graf", "/whois Some Body"}, {"pwd", "abc"}}, "graf=/whois+Some+Body&pwd=abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeForm(c.fields), c.encoded);
  // The length matters because the POST case of the next test expects this same body under
  // Content-Length: 17, counted after escaping: 3 for a+b, 1 for =, 5 for c%26d, 1 for &, 2 for x=
  // and 5 for 1%2B1.
  EXPECT_EQ(encodeForm({{"a b", "c&d"}, {"x", "1+1"}}).size(), 17u);
}

// Compares whole heads, so a header that moves, disappears or changes its spelling fails the test.
// The fragment never reaches the request line, while the query and the explicit port do.
TEST(MkRequest, HeadersInOrderAndExactHeads) {
  Uri uri = mkuri("http://game.invalid:8080/main.php?x=1#frag");
  struct Case {
    std::optional<std::string> cookie;
    OptFormFields form;
    std::string head;
    std::string body;
  };
  // Whether a form is present picks the method, not whether it has fields: nullopt gives GET
  // without content headers, and an empty FormFields gives POST with Content-Length: 0. A cookie,
  // when given, goes ahead of User-Agent, and Host comes last.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "GET http://game.invalid:8080/main.php?x=1 HTTP/1.1\r\nUser-Agent: ua/1\r\n"
       "Host: game.invalid:8080\r\n\r\n",
       ""},
      {"PHPSESSID=abc; other=1", std::nullopt,
       "GET http://game.invalid:8080/main.php?x=1 HTTP/1.1\r\nCookie: PHPSESSID=abc; other=1\r\n"
       "User-Agent: ua/1\r\nHost: game.invalid:8080\r\n\r\n",
       ""},
      {"c=1", FormFields{{"a b", "c&d"}, {"x", "1+1"}},
       "POST http://game.invalid:8080/main.php?x=1 HTTP/1.1\r\nCookie: c=1\r\nUser-Agent: ua/1\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n"
       "Host: game.invalid:8080\r\n\r\n",
       "a+b=c%26d&x=1%2B1"},
      {std::nullopt, FormFields{},
       "POST http://game.invalid:8080/main.php?x=1 HTTP/1.1\r\nUser-Agent: ua/1\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"
       "Host: game.invalid:8080\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    BuiltRequest built = mkRequest("ua/1", c.cookie, uri, c.form);
    EXPECT_EQ(built.uri, uri);  // the URI given, fragment and all
    EXPECT_EQ(requestHeadText(built.request), c.head);
    EXPECT_EQ(built.request.body, c.body);
  }
  // Without a port in the URI the Host header carries the bare name, with no default port added.
  EXPECT_EQ(requestHeadText(mkRequest("u", std::nullopt, mkuri("http://h/"), std::nullopt).request),
            "GET http://h/ HTTP/1.1\r\nUser-Agent: u\r\nHost: h\r\n\r\n");
}

// The refusal comes while the request is being built, before anything is sent. The four texts
// cover two other schemes, a relative reference, and an http URI whose single slash leaves it
// without a host.
TEST(MkRequest, OnlyPlainHttpMayGoOut) {
  for (const char* text :
       {"https://game.invalid/", "ftp://game.invalid/x", "/relative.php", "http:/nohost"})
    EXPECT_THAT(shownFailure([&] { mkRequest("ua", std::nullopt, mkuri(text), std::nullopt); }),
                HasSubstr("only absolute http URIs can be requested"))
        << text;
  // The scheme is accepted whatever its letter case.
  EXPECT_NO_THROW(mkRequest("ua", std::nullopt, mkuri("HTTP://game.invalid/"), std::nullopt));
}

// Gives each test its own fake server and an environment in which requests go straight to it. The
// two environment guards are declared before the server, so they are in place before it starts and
// are undone after it is gone.
class DirectRequest : public ::testing::Test {
 protected:
  // Handlers go through the server, which hands them to its threads under its lock.
  void SetUp() override {
    // This is the answer for tests that set no handler of their own; a later setHandler call
    // replaces it.
    server.setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("hello"); });
  }
  // The path must begin with a slash: baseUrl() already ends in one, so substr(1) drops the
  // duplicate. An empty path would make substr throw std::out_of_range.
  Uri at(const std::string& path) { return mkuri(server.baseUrl() + path.substr(1)); }

  // A proxy set in the environment of whoever runs the tests would otherwise divert the requests
  // away from the fake server.
  ScopedEnv noProxy{"PELLIWAY_USE_PROXY_SERVER", std::nullopt};
  // ADD_FAILURE marks the test as failed even if the code under test catches the exception that
  // follows. The throw is still needed, because the function has no addresses to return.
  ScopedEnvOverride noLookups{&Env::resolver,
                              [](const std::string& host) -> std::vector<std::string> {
                                ADD_FAILURE() << "unexpected lookup of " << host;
                                throw IoError::general("no lookups");
                              }};
  fake::FakeGameServer server;
};

// Checks the raw bytes the server received, not a parsed form of them. Connection: close stands in
// front although mkRequest does not put it there; doHTTPreq adds it on sending.
TEST_F(DirectRequest, ExactBytesOnTheWireAndTheAnswer) {
  server.setHandler([](const fake::RecordedRequest&) {
    return fake::Reply::html("<p>page</p>").withHeader("Set-Cookie", "PHPSESSID=abc; path=/");
  });
  Uri uri = at("/main.php?x=1");
  DirectResult result = doHTTPreq(mkRequest("pelliway/test", "PHPSESSID=old", uri, std::nullopt));
  // An assertion, not an expectation, because the index below would run past the end if no request
  // had arrived.
  ASSERT_EQ(server.requestCount(), 1u);
  std::string host = server.hostPort();
  EXPECT_EQ(server.requests()[0].raw, "GET http://" + host +
                                          "/main.php?x=1 HTTP/1.1\r\n"
                                          "Connection: close\r\nCookie: PHPSESSID=old\r\n"
                                          "User-Agent: pelliway/test\r\nHost: " +
                                          host + "\r\n\r\n");
  EXPECT_EQ(result.uri, uri);
  EXPECT_EQ(codeNumber(result.code), 200);
  EXPECT_EQ(result.body, "<p>page</p>");
  // Headers come back as pairs in the order sent, with Content-Length 11 being the byte count of
  // <p>page</p>.
  EXPECT_EQ(result.headers, (HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"},
                                         {"Set-Cookie", "PHPSESSID=abc; path=/"},
                                         {"Content-Length", "11"}}));
}

// Sends the same POST against three ways of marking where an answer ends, and expects the same
// plain body from each without any trace of the framing.
TEST_F(DirectRequest, PostBodyAndEveryAnswerFraming) {
  struct Case {
    fake::Reply reply;
    std::string body;
  };
  fake::Reply chunked = fake::Reply::text(std::string(5000, 'c'));
  chunked.framing = fake::Reply::Framing::Chunked;
  // 5000 is not a multiple of 777: six full chunks make 4662 bytes and 338 remain, so a shorter
  // last chunk has to be joined on as well.
  chunked.chunkSize = 777;
  fake::Reply untilClose = fake::Reply::text("to the end");
  // With this framing the body ends where the connection does, so the reader must take the end of
  // the stream as a normal finish.
  untilClose.framing = fake::Reply::Framing::UntilClose;
  fake::Reply continued = fake::Reply::text("after continue");
  // The interim 100 head comes ahead of the real one and must be skipped, or its empty body would
  // be taken for the answer.
  continued.interim = {"HTTP/1.1 100 Continue\r\n\r\n"};
  const Case cases[] = {
      {chunked, std::string(5000, 'c')}, {untilClose, "to the end"}, {continued, "after continue"}};
  Lines printed;
  for (const Case& c : cases) {
    server.setHandler([&](const fake::RecordedRequest&) { return c.reply; });
    DirectResult result = doHTTPreq(
        mkRequest("ua", std::nullopt, at("/login.php"), FormFields{{"loginname", "A B"}}));
    EXPECT_EQ(result.body, c.body);
  }
  EXPECT_TRUE(printed.lines.empty());  // the direct exchange warns of nothing
  for (const fake::RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "loginname=A+B");
    EXPECT_EQ(r.indexOnConnection, 1);  // one exchange per connection
  }
  EXPECT_EQ(server.connectionCount(), 3);
}

// Status codes are data to doHTTPreq, not failures: a 302 and a 404 both return normally. The
// final count of two requests proves that the Location was not followed, since following it would
// have made a third.
TEST_F(DirectRequest, RedirectsAndErrorsAreReturnedAsTheyCame) {
  server.setHandler([](const fake::RecordedRequest& r) {
    if (r.path == "/moved.php") return fake::Reply::redirect("/elsewhere.php");
    return fake::Reply::html("gone", 404);
  });
  DirectResult moved = doHTTPreq(mkRequest("ua", std::nullopt, at("/moved.php"), std::nullopt));
  EXPECT_EQ(codeNumber(moved.code), 302);
  EXPECT_THAT(moved.headers, ::testing::Contains(TextPair{"Location", "/elsewhere.php"}));
  DirectResult missing = doHTTPreq(mkRequest("ua", std::nullopt, at("/nothing.php"), std::nullopt));
  EXPECT_EQ(codeNumber(missing.code), 404);
  EXPECT_EQ(missing.body, "gone");
  EXPECT_EQ(server.requestCount(), 2u);
}

// When the answer cannot be read, two things happen: one line is printed with the request head,
// and an error is raised with the failure alone. The cookie value must appear in neither.
TEST_F(DirectRequest, AReadingFailurePrintsTheHeadWithoutTheCookieAndRaises) {
  struct Case {
    fake::Reply reply;
    std::string failure;
  };
  // The raw bytes are sent in place of a composed answer; "abc" stands where the status code
  // belongs, so parsing stops at the status line.
  fake::Reply badStatus;
  badStatus.raw = "HTTP/1.1 abc Broken\r\n\r\n";
  const Case cases[] = {
      {fake::Reply::closeWithoutAnswer(), "Left ErrorClosed"},
      {badStatus,
       "Left (ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 abc "
       "Broken\\r\\n\")"},
  };
  for (const Case& c : cases) {
    server.setHandler([&](const fake::RecordedRequest&) { return c.reply; });
    Lines printed;
    BuiltRequest built = mkRequest("ua", "PHPSESSID=secret123", at("/p.php"), std::nullopt);
    EXPECT_EQ(shownFailure([&] { doHTTPreq(built); }),
              "user error (doHTTPreq [" + c.failure + "])");
    ASSERT_EQ(printed.lines.size(), 1u);
    // The head shown is that of the request as built, which is why it has no Connection: close
    // line although one goes out on the wire. The cookie's value is replaced, but the header stays
    // visible.
    EXPECT_EQ(printed.lines[0], "doHTTPreq: " + c.failure + " while downloading GET http://" +
                                    server.hostPort() +
                                    "/p.php HTTP/1.1\r\nCookie: <withheld>\r\n"
                                    "User-Agent: ua\r\nHost: " +
                                    server.hostPort() + "\r\n\r\n");
    EXPECT_THAT(printed.lines[0], Not(HasSubstr("secret123")));
  }
}

TEST_F(DirectRequest, AStalledServerGivesAFailureWithinTheLimit) {
  // The 200 ms in the expected message is the second value here. The server stalls for 3 s, so
  // that limit runs out long before any answer could come.
  ScopedEnvOverride limits(&Env::timeLimits, TimeLimits{30s, 200ms, 2s});
  server.setHandler([](const fake::RecordedRequest&) {
    return fake::Reply::stall(3s, fake::Reply::text("late"));
  });
  // Takes in the line that a reading failure prints, so that it stays out of the test's own
  // output.
  Lines printed;
  EXPECT_EQ(shownFailure(
                [&] { doHTTPreq(mkRequest("ua", std::nullopt, at("/slow.php"), std::nullopt)); }),
            "user error (doHTTPreq [Left (ErrorMisc \"read: nothing received for 200 ms\")])");
}

// A server that keeps sending a byte now and then never trips the progress limit;
// the answer's deadline from the write ends it all the same.
TEST_F(DirectRequest, ATrickleEndsAtTheWholeAnswerDeadline) {
  // Starts from the default limits and changes two of them. Progress gets a generous 5 s so that
  // only the 300 ms for the whole answer can run out.
  TimeLimits quick;
  quick.ioWithoutProgress = 5s;
  quick.wholeAnswer = 300ms;
  ScopedEnvOverride limits(&Env::timeLimits, quick);
  server.setHandler([](const fake::RecordedRequest&) {
    // One byte every 30 ms never comes near the 5 s progress limit, yet the 500 body bytes alone
    // would take about 15 s.
    return fake::Reply::inPieces(1, 30ms, fake::Reply::text(std::string(500, 't')));
  });
  Lines printed;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(shownFailure(
                [&] { doHTTPreq(mkRequest("ua", std::nullopt, at("/slow.php"), std::nullopt)); }),
            "user error (doHTTPreq [Left (ErrorMisc \"read: no whole answer within 300 ms\")])");
  // The upper bound shows that the deadline ended the exchange, not the server finishing its
  // trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// A caller's own deadline bounds the whole exchange in place of the game server's,
// and one that has passed connects to nothing.
TEST_F(DirectRequest, AGivenDeadlineBoundsTheExchangeAndAPassedOneSendsNothing) {
  server.setHandler([](const fake::RecordedRequest&) {
    return fake::Reply::stall(3s, fake::Reply::text("late"));
  });
  Lines printed;
  const BuiltRequest built = mkRequest("ua", std::nullopt, at("/slow.php"), std::nullopt);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(shownFailure([&] {
              // A deadline carries its own message, which then appears as the reason in the raised
              // error in place of the usual read texts.
              doHTTPreq(built, ByteStream::Deadline{begin + 200ms, "no whole download in time"});
            }),
            "user error (doHTTPreq [Left (ErrorMisc \"no whole download in time\")])");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // Counted after the first call, which did connect, so that the second can be shown to add
  // nothing.
  const int connections = server.connectionCount();
  // Here the message arrives bare, without the doHTTPreq wrapping, because the deadline is found
  // to have passed before there is an exchange to read from.
  EXPECT_EQ(shownFailure([&] {
              doHTTPreq(built, ByteStream::Deadline{ByteStream::Clock::now(), "too late"});
            }),
            "too late");
  EXPECT_EQ(server.connectionCount(), connections);
}

// A body that the end of the stream cut short is returned as it came, marked.
TEST_F(DirectRequest, ABodyCutShortIsMarked) {
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
    // Five of five bytes is whole; four of fifty is short. In the last case the first chunk gives
    // abc, the second announces 9 bytes but delivers def, and both parts are kept as abcdef.
    bool cutShort;
  } cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", "whole", false},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhalf", "half", true},
      {"inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n9\r\ndef", "abcdef", true},
  };
  for (const Case& c : cases) {
    server.setHandler([&c](const fake::RecordedRequest&) {
      fake::Reply reply;
      reply.raw = c.raw;
      // Closing is what ends the short answers: with the connection left open the reader would
      // wait for the missing bytes until a time limit, and the outcome would be a failure instead
      // of a marked body.
      reply.closeAfter = true;
      return reply;
    });
    DirectResult result = doHTTPreq(mkRequest("ua", std::nullopt, at("/x.php"), std::nullopt));
    EXPECT_EQ(result.body, c.body) << c.name;
    EXPECT_EQ(result.cutShort, c.cutShort) << c.name;
  }
}

// Both answers are well formed but too long to accept, so the reader has to stop by count or by
// size. Each fails like any other reading failure, with the wrapped error and one printed line.
TEST_F(DirectRequest, AnAnswerPastALimitIsAReadingFailureNotAHang) {
  struct Case {
    fake::Reply reply;
    std::string failure;
  };
  fake::Reply interims = fake::Reply::text("late");
  // 1000 interim heads are far past the limit of 10, and the 2 MiB header value below is past the
  // 1 MB allowed for a head.
  interims.interim.assign(1000, "HTTP/1.1 100 Continue\r\n\r\n");
  fake::Reply huge = fake::Reply::text("x").withHeader("X-Huge", std::string(2 * 1024 * 1024, 'h'));
  const Case cases[] = {{interims, "more than 10 interim (1xx) heads in one answer"},
                        {huge, "answer head larger than 1 MB"}};
  for (const Case& c : cases) {
    server.setHandler([&](const fake::RecordedRequest&) { return c.reply; });
    Lines printed;
    EXPECT_EQ(shownFailure(
                  [&] { doHTTPreq(mkRequest("ua", std::nullopt, at("/big.php"), std::nullopt)); }),
              "user error (doHTTPreq [Left (ErrorMisc \"" + c.failure + "\")])");
    EXPECT_EQ(printed.lines.size(), 1u);
  }
}

// A failure to connect happens before any reading, so it keeps its own text and no head is
// printed.
TEST_F(DirectRequest, ConnectingFailuresPassUnchangedWithoutTheLine) {
  // Bound but never listening: connects are refused, and no other test can take the port.
  Socket bound = newTCPSocket();
  sockaddr_in a{};
  // The port stays zero from the initialiser, which lets the system pick a free one at bind.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname reads this length and overwrites it, and fills in the port that was picked. That
  // port is in network byte order, hence ntohs below.
  socklen_t len = sizeof a;
  ::getsockname(bound.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  Lines printed;
  EXPECT_THAT(
      shownFailure([&] { doHTTPreq(mkRequest("ua", std::nullopt, mkuri(base), std::nullopt)); }),
      HasSubstr("failed: Connection refused"));
  EXPECT_TRUE(printed.lines.empty());
}

// sendViaProxy connects to the address in the Host header, not to the host in the URI: the request
// reaches the fake server while its line still names game.invalid, and that name is never looked
// up. The outcome comes back as a Result.
TEST_F(DirectRequest, TheHostHeaderNamesTheTarget) {
  Request request{mkuri("http://game.invalid/page.php"),
                  RequestMethod::Get,
                  {{KnownHeader::Host, server.hostPort()}},
                  ""};
  Result<Response> result = sendViaProxy(request);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(server.requests().at(0).requestLine, "GET http://game.invalid/page.php HTTP/1.1");
}

// The caller's keep-alive is added last, yet the server must see close, first and once. Two
// conflicting Connection headers would leave it open whether the connection ends after the answer.
TEST_F(DirectRequest, ConnectionHeaderIsReplacedByCloseInFront) {
  BuiltRequest built = mkRequest("ua", std::nullopt, at("/a.php"), std::nullopt);
  built.request.headers.push_back({KnownHeader::Connection, "keep-alive"});
  doHTTPreq(built);
  fake::RecordedRequest seen = server.requests().at(0);
  EXPECT_EQ(seen.headers.front(), (fake::Pairs::value_type{"Connection", "close"}));
  int connections = 0;
  // The comparison is a bool, so each matching header adds one.
  for (const auto& [name, value] : seen.headers) connections += name == "Connection";
  EXPECT_EQ(connections, 1);
}

// Makes one request with the proxy set and one with it unset, in the same process. A setting
// remembered from the first call would send the second to the proxy as well, which the body and
// the two counts would reveal.
TEST(UpstreamProxy, TheProxySeesTheAbsoluteRequestLineAndTheSettingIsReadEachTime) {
  ScopedEnvOverride noLookups(&Env::resolver,
                              [](const std::string& host) -> std::vector<std::string> {
                                ADD_FAILURE() << "unexpected lookup of " << host;
                                throw IoError::general("no lookups");
                              });
  fake::FakeGameServer proxy;
  proxy.setHandler(
      [](const fake::RecordedRequest& r) { return fake::Reply::text("via proxy " + r.target); });
  fake::FakeGameServer game;
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("direct"); });
  Uri gameUri = mkuri(game.baseUrl() + "api.php?what=status");
  {
    // The block ends the setting's lifetime before the next one begins.
    ScopedEnv env("PELLIWAY_USE_PROXY_SERVER", proxy.hostPort());
    DirectResult r =
        doHTTPreq(mkRequest("ua", "c=1", mkuri("http://game.invalid/page.php?a=1"), std::nullopt));
    EXPECT_EQ(r.body, "via proxy http://game.invalid/page.php?a=1");
    fake::RecordedRequest seen = proxy.requests().at(0);
    EXPECT_EQ(seen.requestLine, "GET http://game.invalid/page.php?a=1 HTTP/1.1");
    // Host still names the game's server, not the proxy the connection was made to.
    EXPECT_EQ(seen.header("Host"), "game.invalid");
    EXPECT_EQ(seen.header("Cookie"), "c=1");
  }
  {
    ScopedEnv env("PELLIWAY_USE_PROXY_SERVER", std::nullopt);
    EXPECT_EQ(doHTTPreq(mkRequest("ua", std::nullopt, gameUri, std::nullopt)).body, "direct");
  }
  // One request on each server shows that neither saw the other's traffic.
  EXPECT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(game.requestCount(), 1u);
}

TEST(UpstreamProxy, AMalformedSettingFailsBeforeConnecting) {
  ScopedEnvOverride noLookups(&Env::resolver,
                              [](const std::string& host) -> std::vector<std::string> {
                                ADD_FAILURE() << "unexpected lookup of " << host;
                                throw IoError::general("no lookups");
                              });
  // The values fail for different reasons: a space in the host, a second colon with a port that is
  // no number, and a port above 65535. The resolver guard shows that none gets as far as a lookup.
  for (const char* value : {"bad host", "host:port:x", "host:12345678"}) {
    ScopedEnv env("PELLIWAY_USE_PROXY_SERVER", std::string(value));
    Lines printed;
    EXPECT_THROW(
        doHTTPreq(mkRequest("ua", std::nullopt, mkuri("http://game.invalid/"), std::nullopt)),
        Error)
        << value;
    // The head is printed for reading failures, and nothing has been sent here.
    EXPECT_TRUE(printed.lines.empty());
  }
}

}  // namespace
}  // namespace zem
