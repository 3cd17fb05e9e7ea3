// The pass-through handlers behind the real server, against the fake game server:
// sessions, their pools and what the game server sees.
#include <gtest/gtest.h>

#include "PelliwayServer/PassThrough.h"
#include "ServerWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;
using PassThrough = ServerWorld;

// Answers with the path and the cookie it got, in bytes of every value.
fake::Reply echo(const fake::RecordedRequest& r) {
  std::string body = r.path + "|" + r.header("Cookie").value_or("-") + "|" + r.body + "|";
  body += std::string("\x00\xe9\xff", 3);
  return fake::Reply::html(body);
}

TEST_F(PassThrough, PagesComeBackAsTheGameSentThem) {
  game.setHandler(echo);
  start(passThroughPageHandler, passThroughChatHandler);

  ParsedAnswer page = send(getRequest(
      "//main.php?x=1", {"Cookie: PHPSESSID=aaa; other=1", "User-Agent: TestBrowser/1.0"}));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(page.body, "/main.php|PHPSESSID=aaa; other=1||" + std::string("\x00\xe9\xff", 3));

  ParsedAnswer chat =
      send(postRequest("/submitnewchat.php", "graf=hi+there", {"Cookie: PHPSESSID=aaa; other=1"}));
  EXPECT_EQ(chat.status, 200);
  EXPECT_TRUE(chat.headers.empty());
  EXPECT_EQ(chat.body.substr(0, chat.body.size() - 3),
            "/submitnewchat.php|PHPSESSID=aaa; other=1|graf=hi+there|");

  std::vector<fake::RecordedRequest> seen = game.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pathQuery, "/main.php?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "pelliway/3.0alpha-3 (linux) TestBrowser/1.0");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("User-Agent"), "pelliway/3.0alpha-3 (linux)");
  // Page and light requests of one session share its one pool connection.
  EXPECT_EQ(game.connectionCount(), 1);
}

TEST_F(PassThrough, OneSessionPerCookieAndGameServer) {
  game.setHandler(echo);
  fake::FakeGameServer other;
  other.setHandler(echo);
  start(passThroughPageHandler, passThroughChatHandler);

  for (const char* cookie : {"PHPSESSID=aaa", "PHPSESSID=aaa", "PHPSESSID=bbb"}) {
    EXPECT_EQ(send(getRequest("/main.php", {std::string("Cookie: ") + cookie})).status, 200);
  }
  // No session key (no cookie, or two PHPSESSID values): one shared session.
  EXPECT_EQ(send(getRequest("/main.php")).status, 200);
  EXPECT_EQ(send(getRequest("/main.php", {"Cookie: PHPSESSID=aaa; PHPSESSID=bbb"})).status, 200);
  EXPECT_EQ(game.requestCount(), 5u);
  EXPECT_EQ(game.connectionCount(), 3);

  // The same browser after a change of game server gets a session of its own.
  {
    fixtures::ScopedEnv moved("PELLIWAY_SERVER", other.baseUrl());
    EXPECT_EQ(send(getRequest("/main.php", {"Cookie: PHPSESSID=aaa"})).status, 200);
  }
  EXPECT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(send(getRequest("/main.php", {"Cookie: PHPSESSID=aaa"})).status, 200);
  EXPECT_EQ(game.connectionCount(), 3);
}

// Through an upstream proxy (here the fake, which answers whatever it is asked):
// the pool connects to the proxy and asks it for the game server's own URI.
TEST_F(PassThrough, AnUpstreamProxyCarriesTheGameServersAddress) {
  game.setHandler(echo);
  fixtures::ScopedEnv unreachable("PELLIWAY_SERVER", std::string("http://game.invalid/"));
  fixtures::ScopedEnv upstream("PELLIWAY_USE_PROXY_SERVER", game.hostPort());
  start(passThroughPageHandler, passThroughChatHandler);
  EXPECT_EQ(send(getRequest("/main.php?x=1", {"Cookie: PHPSESSID=aaa"})).status, 200);
  std::vector<fake::RecordedRequest> seen = game.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://game.invalid/main.php?x=1");
  EXPECT_EQ(seen[0].header("Host"), "game.invalid");
}

TEST_F(PassThrough, AGameServerThatCannotBeReachedIsAnswered500) {
  std::string refusing;
  {
    fake::FakeGameServer gone;
    refusing = gone.baseUrl();
  }
  start(passThroughPageHandler, passThroughChatHandler);
  struct Case {
    std::string server, bodyStart;
  } cases[] = {
      {refusing, "Error:\n\nNetwork connection error while loading /main.php (exception: "},
      {"not a uri", "Error:\n\nInternalError "},
  };
  for (const auto& c : cases) {
    fixtures::ScopedEnv moved("PELLIWAY_SERVER", c.server);
    ParsedAnswer a = send(getRequest("/main.php"));
    EXPECT_EQ(a.status, 500) << c.server;
    EXPECT_EQ(a.body.rfind(c.bodyStart, 0), 0u) << a.body;
  }
}

}  // namespace
}  // namespace pelliway
