// What a browser (or any web page the player visits) can send the proxy, from a raw
// socket against the server in-process with the pass-through handlers: requests
// for another site's name, malformed requests, requests past the size limits,
// bodies that stop short, and a browser that never reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "PelliwayServer/PassThrough.h"
#include "ServerWorld.h"
#include "Zem/Core/Env.h"
#include "fixtures/Slowdown.h"

namespace pelliway {
namespace {

using namespace testing_support;
using BrowserLimits = ServerWorld;

// What a client that keeps sending saw: how much it got to send before the server
// answered, and the answer.
struct Pushed {
  size_t sent = 0;
  ParsedAnswer answer;
};

// Sends `head`, then `fillBytes` bytes of `fill`, then `tail`, and stops sending
// as soon as the server answers; then reads the answer to the close.
Pushed pushUntilAnswered(int port, const std::string& head, size_t fillBytes, char fill = 'x',
                         const std::string& tail = "") {
  Pushed out;
  auto [s, err] = connectTo("127.0.0.1", port);
  if (!s.valid()) return out;
  int small = 64 * 1024;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string piece(64 * 1024, fill);
  size_t headDone = 0, fillDone = 0, tailDone = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string_view next;
    if (headDone < head.size()) {
      next = std::string_view(head).substr(headDone);
    } else if (fillDone < fillBytes) {
      next = std::string_view(piece).substr(0, std::min(piece.size(), fillBytes - fillDone));
    } else if (tailDone < tail.size()) {
      next = std::string_view(tail).substr(tailDone);
    } else {
      break;
    }
    pollfd p{s.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // answered (or gone)
    ssize_t n = ::send(s.fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    const size_t sent = static_cast<size_t>(n);
    out.sent += sent;
    if (headDone < head.size()) {
      headDone += sent;
    } else if (fillDone < fillBytes) {
      fillDone += sent;
    } else {
      tailDone += sent;
    }
  }
  // Done sending: the server's drain of what is left ends at once.
  ::shutdown(s.fd(), SHUT_WR);
  out.answer = parseAnswer(readUntilClosed(s, std::chrono::seconds(10)));
  return out;
}

struct OversizedCase {
  const char* name;
  std::string head;
  size_t fillBytes;
  char fill;
  std::string tail;
  int status;
  std::string lineStart;  // of the printed line
};
void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }

class Oversized : public BrowserLimits, public ::testing::WithParamInterface<OversizedCase> {};

constexpr size_t megabyte = 1024 * 1024;

TEST_P(Oversized, IsRefusedUnreadAndNothingReachesTheGame) {
  const OversizedCase& c = GetParam();
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("game page"); });
  start(passThroughPageHandler, passThroughChatHandler);

  const std::string head = withHostFor(port(), c.head);
  const size_t total = head.size() + c.fillBytes + c.tail.size();
  Pushed pushed = pushUntilAnswered(port(), head, c.fillBytes, c.fill, c.tail);
  EXPECT_EQ(pushed.answer.status, c.status);
  EXPECT_EQ(pushed.answer.body, c.status == 413
                                    ? "Error: the request's body is larger than Pelliway takes."
                                    : "Error: the request's head is larger than Pelliway takes.");
  EXPECT_TRUE(pushed.answer.closedByServer);
  // The server answered long before everything was sent: it took in no more than
  // its limits and the socket buffers between the two.
  EXPECT_LE(pushed.sent, std::min(total, size_t(24 * megabyte)));

  // One shortened line, and nothing forwarded.
  ASSERT_TRUE(waitUntil([&] { return printed.countPrefix("recverror ") == 1; }));
  for (const auto& line : printed.lines()) {
    if (line.rfind("recverror ", 0) != 0) continue;
    EXPECT_EQ(line.rfind(c.lineStart, 0), 0u) << line.substr(0, 300);
    EXPECT_LT(line.size(), 400u);
  }
  EXPECT_EQ(game.requestCount(), 0u);
  // The server goes on serving.
  EXPECT_EQ(send(getRequest("/main.php")).body, "game page");
}

std::string postHead(const std::string& framing) {
  return "POST /account.php HTTP/1.1\r\nContent-Type: text/plain\r\n" + framing + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Oversized,
    ::testing::Values(
        OversizedCase{"header_line_of_200_MB", "GET /main.php HTTP/1.1\r\nX-Junk: ", 200 * megabyte,
                      'j', "\r\n\r\n", 431,
                      "recverror Left (ErrorParse \"receiveHTTP Request line or header line over "
                      "16384 bytes: X-Junk: jjjj"},
        OversizedCase{"junk_request_line_of_5_MB", "", 5 * megabyte, 'z', "\r\n\r\n", 431,
                      "recverror Left (ErrorParse \"receiveHTTP Request line or header line over "
                      "16384 bytes: zzzz"},
        OversizedCase{"head_of_many_lines",
                      [] {
                        std::string head = "GET /main.php HTTP/1.1\r\n";
                        for (int i = 0; i < 40; ++i)
                          head += "X-Line: " + std::string(2000, 'l') + "\r\n";
                        return head + "\r\n";
                      }(),
                      0, 'x', "", 431,
                      "recverror Left (ErrorParse \"receiveHTTP Request head over 65536 bytes: "
                      "GET /main.php HTTP/1.1"},
        OversizedCase{"body_of_40_MB", postHead("Content-Length: " + std::to_string(40 * megabyte)),
                      40 * megabyte, 'b', "", 413,
                      "recverror Left (ErrorParse \"receiveHTTP Request body over 8388608 bytes: "
                      "Content-Length 41943040"},
        OversizedCase{"chunked_body_of_40_MB",
                      postHead("Transfer-Encoding: chunked") + "2800000\r\n", 40 * megabyte, 'c',
                      "\r\n0\r\n\r\n", 413,
                      "recverror Left (ErrorParse \"receiveHTTP Request body over 8388608 bytes: "
                      "chunks of 0 and 2800000"}),
    [](const auto& test) { return std::string(test.param.name); });

// The text of "{port}", "{game}" (the game's base URL) and "{gamehost}" (its host
// and port) filled in.
std::string filled(std::string text, int port, const std::string& gameBase) {
  const std::string gameHost = gameBase.substr(7, gameBase.find('/', 7) - 7);
  for (const auto& [mark, value] : std::vector<std::pair<std::string, std::string>>{
           {"{port}", std::to_string(port)}, {"{game}", gameBase}, {"{gamehost}", gameHost}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// A web page whose name was made to point at 127.0.0.1 reaches the proxy with its
// own name as Host: it must get nothing of the player's (no page, no login, no
// log list, not even the answer that Pelliway runs here).
TEST_F(BrowserLimits, OnlyRequestsThatNameTheProxyAreServed) {
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("game page"); });
  start(passThroughPageHandler, passThroughChatHandler);
  const std::map<int, std::string> texts{
      {200, "game page"},
      {400, "Error: Pelliway cannot read this request."},
      {403,
       "Error: Pelliway answers only requests for localhost, 127.0.0.1 or [::1] at its own port."},
      {501, "Error: Pelliway takes only GET and POST requests."}};
  struct Case {
    std::string request;  // sent as it stands
    int status;
  } cases[] = {
      {"GET /main.php HTTP/1.1\r\nHost: attacker.example:{port}\r\n\r\n", 403},
      {"GET /custom-logs HTTP/1.1\r\nHost: attacker.example:{port}\r\n\r\n", 403},
      {"GET /pelliway-test HTTP/1.1\r\nHost: attacker.example:{port}\r\n\r\n", 403},
      {"GET /newchatmessages.php HTTP/1.1\r\nHost: attacker.example:{port}\r\n\r\n", 403},
      {"POST /login.php HTTP/1.1\r\nHost: attacker.example:{port}\r\nContent-Length: "
       "22\r\n\r\nloginname=a&password=b",
       403},
      {"GET /main.php HTTP/1.1\r\nHost: {gamehost}\r\n\r\n", 403},
      {"GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET /main.php HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403},
      {"GET /main.php HTTP/1.1\r\nHost: 127.0.0.1.:{port}\r\n\r\n", 403},
      {"GET /main.php HTTP/1.1\r\nHost: [::1]\r\n\r\n", 403},
      {"GET /main.php HTTP/1.1\r\nHost: localhost:{port}x\r\n\r\n", 403},
      {"GET http://attacker.example:{port}/main.php HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n",
       403},
      {"GET http://u@localhost:{port}/main.php HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 403},
      // Every HTTP/1.1 request names its host once (RFC 9112); a browser always does.
      {"GET /main.php HTTP/1.1\r\n\r\n", 400},
      {"GET /main.php HTTP/1.0\r\n\r\n", 400},
      {"GET /main.php HTTP/1.1\r\nHost: localhost:{port}\r\nHost: localhost:{port}\r\n\r\n", 400},
      // The game would get them as a GET or a POST.
      {"HEAD /main.php HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 501},
      {"PUT /main.php HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 3\r\n\r\na=1", 501},
      {"get /main.php HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 501},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 501},
      // Served: the proxy's own names at its port, and an absolute target that
      // names the proxy or the game server in place of the Host.
      {"GET /main.php HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200},
      {"GET /main.php HTTP/1.1\r\nhost: LocalHost:{port}\r\n\r\n", 200},
      {"GET /main.php HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200},
      {"GET /main.php HTTP/1.0\r\nHost: [::1]:{port}\r\n\r\n", 200},
      {"POST /main.php HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 3\r\n\r\na=1", 200},
      {"GET {game}main.php HTTP/1.1\r\nHost: {gamehost}\r\n\r\n", 200},
      {"GET http://LOCALHOST:{port}/main.php HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    const std::string request = filled(c.request, port(), game.baseUrl());
    const size_t before = game.requestCount();
    auto [s, err] = connectTo("127.0.0.1", port());
    ASSERT_TRUE(s.valid());
    sendAll(s, request);
    ParsedAnswer a = parseAnswer(readUntilClosed(s, waitLimit));
    EXPECT_EQ(a.status, c.status) << request;
    EXPECT_EQ(a.body, texts.at(c.status)) << request;
    EXPECT_TRUE(a.closedByServer) << request;
    if (c.status == 200) {
      EXPECT_EQ(game.requestCount(), before + 1) << request;
    } else {
      ++refused;
      EXPECT_EQ(game.requestCount(), before) << request;
    }
  }
  // One printed line for each refusal, naming what was refused.
  EXPECT_EQ(printed.countPrefix("refused "), refused);
  EXPECT_EQ(printed.countPrefix("recverror "), 0u);
  EXPECT_TRUE(printed.has("refused 403: the Host attacker.example:" + std::to_string(port()) +
                          " names no address of Pelliway"));
  EXPECT_TRUE(
      printed.has("refused 403: the target http://attacker.example:" + std::to_string(port()) +
                  "/main.php names neither Pelliway nor the game server"));
  EXPECT_TRUE(printed.has("refused 400: the request has 0 Host headers, not one"));
  EXPECT_TRUE(printed.has("refused 501: the method OPTIONS"));
}

// Requests that are no HTTP/1.x, or whose body's end is unclear, are answered 400
// and nothing of them reaches the game.
TEST_F(BrowserLimits, MalformedRequestsAreAnswered400AndNeverForwarded) {
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("game page"); });
  start(passThroughPageHandler, passThroughChatHandler);
  struct Case {
    std::string request;  // the Host is added (withHostFor)
    std::string line;
  } cases[] = {
      {"HELLO WORLD\r\n\r\n",
       "recverror Left (ErrorParse \"parseRequestHead Request command line parse failure: HELLO "
       "WORLD\\r\\n\")"},
      {"GET /a b c HTTP/1.1\r\n\r\n",
       "recverror Left (ErrorParse \"parseRequestHead Request command line parse failure: GET /a b "
       "c HTTP/1.1\\r\\n\")"},
      {"GET /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\na=1&b",
       "recverror Left (ErrorParse \"receiveHTTP Request with differing Content-Length values: 3 "
       "and 5\")"},
      {postHead("Content-Length: 3\r\nTransfer-Encoding: chunked") + "3\r\na=1\r\n0\r\n\r\n",
       "recverror Left (ErrorParse \"receiveHTTP Request with Content-Length beside "
       "Transfer-Encoding\")"},
      {postHead("Transfer-Encoding: chunked") + "zz\r\n\r\n",
       "recverror Left (ErrorParse \"receiveHTTP Request chunk size not hexadecimal: zz\")"},
      {postHead("Transfer-Encoding: chunked") + "3\r\na=1&b=2\r\n0\r\n\r\n",
       "recverror Left (ErrorParse \"receiveHTTP Request chunk longer than its size line "
       "says\")"},
  };
  for (const auto& c : cases) {
    ParsedAnswer a = send(c.request);
    EXPECT_EQ(a.status, 400) << c.request;
    EXPECT_EQ(a.body, "Error: Pelliway cannot read this request.");
    EXPECT_TRUE(a.closedByServer);
    EXPECT_TRUE(waitUntil([&] { return printed.has(c.line); })) << c.line;
  }
  EXPECT_EQ(printed.countPrefix("recverror "), std::size(cases));
  EXPECT_EQ(game.requestCount(), 0u);
  EXPECT_EQ(send(getRequest("/main.php")).body, "game page");
}

// The printed line of a refused request hides what the logs hide.
TEST_F(BrowserLimits, ARefusedRequestLineShowsNoSecretOnOutput) {
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("game page"); });
  start(passThroughPageHandler, passThroughChatHandler);
  std::string longHead = "GET /x?password=secretHead HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) longHead += "X-Line: " + std::string(2000, 'l') + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string line;
  } cases[] = {
      {longHead + "\r\n", 431,
       "recverror Left (ErrorParse \"receiveHTTP Request head over 65536 bytes: GET "
       "/x?password=... HTTP/1.1\\r\\n\")"},
      {"GET /x?user=a&password=secretLine&pad=" + std::string(20'000, 'p') + " HTTP/1.1\r\n\r\n",
       431,
       "recverror Left (ErrorParse \"receiveHTTP Request line or header line over 16384 bytes: GET "
       "/x?user=a&password=...&pad=ppp"},
      {"GET /login.php?loginname=a&password=secretJunk HTTP/1.1 x\r\n\r\n", 400,
       "recverror Left (ErrorParse \"parseRequestHead Request command line parse failure: GET "
       "/login.php?loginname=a&password=...\\r\\n\")"},
  };
  for (const auto& c : cases) {
    Pushed pushed = pushUntilAnswered(port(), withHostFor(port(), c.request), 0);
    EXPECT_EQ(pushed.answer.status, c.status) << c.line;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& line : printed.lines())
        if (line.rfind(c.line, 0) == 0) return true;
      return false;
    })) << c.line;
  }
  for (const auto& line : printed.lines())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(game.requestCount(), 0u);
}

// The client half-closes after part of its body: what came is no request.
TEST_F(BrowserLimits, ABodyThatStopsShortIsNeverForwarded) {
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("acted"); });
  start(passThroughPageHandler, passThroughChatHandler);
  struct Case {
    std::string request;
    std::string line;
  } cases[] = {
      {postHead("Content-Length: 100") + std::string(24, 'a'),
       "recverror Left (ErrorParse \"receiveHTTP Request body cut short: 24 of 100 bytes came\")"},
      {postHead("Transfer-Encoding: chunked") + "18\r\n" + std::string(24, 'a') + "\r\n",
       "recverror Left (ErrorParse \"receiveHTTP Request body cut short: the last chunk never "
       "came\")"},
      {postHead("Transfer-Encoding: chunked") + "64\r\n" + std::string(24, 'a'),
       "recverror Left (ErrorParse \"receiveHTTP Request body cut short: 24 bytes and no last "
       "chunk came\")"},
  };
  for (const auto& c : cases) {
    auto [s, err] = connectTo("127.0.0.1", port());
    ASSERT_TRUE(s.valid());
    sendAll(s, withHostFor(port(), c.request));
    ::shutdown(s.fd(), SHUT_WR);
    RawAnswer a = readUntilClosed(s, waitLimit);
    EXPECT_TRUE(a.closedByServer);
    EXPECT_EQ(a.bytes, "");
    EXPECT_TRUE(waitUntil([&] { return printed.has(c.line); })) << c.line;
  }
  EXPECT_EQ(game.requestCount(), 0u);
  // The whole body goes through.
  const std::string whole = "a=" + std::string(98, 'a');
  EXPECT_EQ(send(postRequest("/account.php", whole)).body, "acted");
  ASSERT_EQ(game.requestCount(), 1u);
  EXPECT_EQ(game.requests()[0].body, whole);
}

TEST_F(BrowserLimits, ABrowserThatNeverReadsItsAnswerLosesTheConnection) {
  // Shared with the game's thread, which may still answer after a failed check.
  auto big = std::make_shared<const std::string>(16 * megabyte, 'p');
  game.setHandler([big](const fake::RecordedRequest& r) {
    return fake::Reply::html(r.path == "/big.php" ? *big : "small");
  });
  zem::ScopedEnvOverride limits(
      [](zem::Env& world) { world.timeLimits.browserAnswer = std::chrono::milliseconds(300); });
  start(passThroughPageHandler, passThroughChatHandler);

  ClientSocket s = connectWithSmallWindow(port());
  ASSERT_TRUE(s.valid());
  sendAll(s, withHostFor(port(), getRequest("/big.php")));
  ASSERT_TRUE(game.waitForRequests(1, waitLimit));
  // Once the answer has begun to come, the browser keeps not reading it for well
  // past the limit, in a slower build too: the proxy's thread must have run out its
  // deadline before the browser reads.
  ASSERT_TRUE(waitUntil([&] {
    int queued = 0;
    return ::ioctl(s.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500) * fixtures::sanitizerSlowdown);

  // Reading now finds the answer cut off and the connection closed.
  RawAnswer a = readUntilClosed(s, waitLimit);
  EXPECT_TRUE(a.closedByServer);
  EXPECT_GT(a.bytes.size(), 0u);
  EXPECT_LT(a.bytes.size(), big->size());
  EXPECT_EQ(send(getRequest("/other.php")).body, "small");
}

// The bodies of all requests held at once are bounded (lowered here to 1 MB): a
// form that does not fit beside one waiting for the game is refused unread, and
// once that one is answered its share is free again.
TEST_F(BrowserLimits, BodiesPastTheBoundHeldAtOnceAre503AndGoNoFurther) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  game.setHandler([released](const fake::RecordedRequest& r) {
    if (r.path == "/first.php") released.wait_for(std::chrono::seconds(10));
    return fake::Reply::html("took " + r.path);
  });
  zem::ScopedEnvOverride held(&zem::Env::heldBodyBytes, size_t{1024 * 1024});
  start(passThroughPageHandler, passThroughChatHandler);

  const std::string form = "a=" + std::string(600 * 1024, 'x');
  auto first =
      std::async(std::launch::async, [&] { return send(postRequest("/first.php", form)); });
  ASSERT_TRUE(game.waitForRequests(1, waitLimit));

  const std::string chunked =
      "POST /second.php HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      [&] {
        std::ostringstream size;
        size << std::hex << form.size();
        return size.str();
      }() +
      "\r\n" + form + "\r\n0\r\n\r\n";
  for (const std::string& second : {postRequest("/second.php", form), chunked}) {
    ParsedAnswer refused = send(second);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body,
              "Error: Pelliway holds too many large requests at once. Try again soon.");
  }
  EXPECT_EQ(printed.countPrefix("recverror Left (ErrorParse \"receiveHTTP Request bodies held "
                                "at once over 1048576 bytes: "),
            2u);

  release.set_value();
  EXPECT_EQ(first.get().body, "took /first.php");
  EXPECT_EQ(send(postRequest("/third.php", form)).body, "took /third.php");
  std::vector<std::string> reached;
  for (const auto& r : game.requests()) reached.push_back(r.path);
  EXPECT_EQ(reached, (std::vector<std::string>{"/first.php", "/third.php"}));
}

// A form that has its answer holds no share while the browser takes that answer,
// however slowly: the next form finds the bound free.
TEST_F(BrowserLimits, AnAnsweredFormHoldsNoShareWhileItsAnswerIsTaken) {
  auto big = std::make_shared<const std::string>(16 * megabyte, 'p');
  game.setHandler([big](const fake::RecordedRequest& r) {
    return fake::Reply::html(r.path == "/big.php" ? *big : "took " + r.path);
  });
  zem::ScopedEnvOverride held(&zem::Env::heldBodyBytes, size_t{1024 * 1024});
  start(passThroughPageHandler, passThroughChatHandler);
  const std::string form = "a=" + std::string(600 * 1024, 'x');

  ClientSocket slow = connectWithSmallWindow(port());
  ASSERT_TRUE(slow.valid());
  sendAll(slow, withHostFor(port(), postRequest("/big.php", form)));
  ASSERT_TRUE(game.waitForRequests(1, waitLimit));
  // The answer has begun to come and waits for the browser to read it.
  ASSERT_TRUE(waitUntil([&] {
    int queued = 0;
    return ::ioctl(slow.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));

  EXPECT_EQ(send(postRequest("/next.php", form)).body, "took /next.php");
  RawAnswer a = readUntilClosed(slow, waitLimit);
  EXPECT_GT(a.bytes.size(), big->size());
}

}  // namespace
}  // namespace pelliway
