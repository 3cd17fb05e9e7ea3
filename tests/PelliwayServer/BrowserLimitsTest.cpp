// What a browser (or any web page the player visits) can send the proxy, from a raw
// socket against the server in-process with the pass-through handlers: requests
// past the size limits, bodies that stop short, and a browser that never reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <functional>
#include <future>
#include <sstream>

#include "PelliwayServer/PassThrough.h"
#include "ServerWorld.h"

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

constexpr size_t kMB = 1024 * 1024;

TEST_P(Oversized, IsRefusedUnreadAndNothingReachesTheGame) {
  const OversizedCase& c = GetParam();
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::html("game page"); });
  start(passThroughPageHandler, passThroughChatHandler);

  const size_t total = c.head.size() + c.fillBytes + c.tail.size();
  Pushed pushed = pushUntilAnswered(port(), c.head, c.fillBytes, c.fill, c.tail);
  EXPECT_EQ(pushed.answer.status, c.status);
  EXPECT_EQ(pushed.answer.body, c.status == 413
                                    ? "Error: the request's body is larger than Pelliway takes."
                                    : "Error: the request's head is larger than Pelliway takes.");
  EXPECT_TRUE(pushed.answer.closedByServer);
  // The server answered long before everything was sent: it took in no more than
  // its limits and the socket buffers between the two.
  EXPECT_LE(pushed.sent, std::min(total, size_t(24 * kMB)));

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
  return "POST /account.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n" + framing +
         "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Oversized,
    ::testing::Values(
        OversizedCase{"header_line_of_200_MB", "GET /main.php HTTP/1.1\r\nX-Junk: ", 200 * kMB, 'j',
                      "\r\n\r\n", 431,
                      "recverror Left (ErrorParse \"receiveHTTP Request line or header line over "
                      "16384 bytes: X-Junk: jjjj"},
        OversizedCase{"junk_request_line_of_5_MB", "", 5 * kMB, 'z', "\r\n\r\n", 431,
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
        OversizedCase{"body_of_40_MB", postHead("Content-Length: " + std::to_string(40 * kMB)),
                      40 * kMB, 'b', "", 413,
                      "recverror Left (ErrorParse \"receiveHTTP Request body over 8388608 bytes: "
                      "Content-Length 41943040"},
        OversizedCase{"chunked_body_of_40_MB",
                      postHead("Transfer-Encoding: chunked") + "2800000\r\n", 40 * kMB, 'c',
                      "\r\n0\r\n\r\n", 413,
                      "recverror Left (ErrorParse \"receiveHTTP Request body over 8388608 bytes: "
                      "chunks of 0 and 2800000"}),
    [](const auto& test) { return std::string(test.param.name); });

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
    sendAll(s, c.request);
    ::shutdown(s.fd(), SHUT_WR);
    RawAnswer a = readUntilClosed(s, kWait);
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
  const std::string big(16 * kMB, 'p');
  game.setHandler([&](const fake::RecordedRequest& r) {
    return fake::Reply::html(r.path == "/big.php" ? big : "small");
  });
  ServerOptions options;
  options.answerWriteLimit = std::chrono::milliseconds(300);
  start(passThroughPageHandler, passThroughChatHandler, options);

  // A small receive window, set before connecting so that it holds.
  ClientSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 64 * 1024;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sendAll(s, getRequest("/big.php"));
  ASSERT_TRUE(game.waitForRequests(1, kWait));
  // Once the answer has begun to come, the browser keeps not reading it for well
  // past the limit.
  ASSERT_TRUE(waitUntil([&] {
    int queued = 0;
    return ::ioctl(s.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // Reading now finds the answer cut off and the connection closed.
  RawAnswer a = readUntilClosed(s, kWait);
  EXPECT_TRUE(a.closedByServer);
  EXPECT_GT(a.bytes.size(), 0u);
  EXPECT_LT(a.bytes.size(), big.size());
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
  ServerOptions options;
  options.heldBodyBytes = 1024 * 1024;
  start(passThroughPageHandler, passThroughChatHandler, options);

  const std::string form = "a=" + std::string(600 * 1024, 'x');
  auto first =
      std::async(std::launch::async, [&] { return send(postRequest("/first.php", form)); });
  ASSERT_TRUE(game.waitForRequests(1, kWait));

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

}  // namespace
}  // namespace pelliway
