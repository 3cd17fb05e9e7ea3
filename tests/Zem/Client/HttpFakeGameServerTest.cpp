// The fake game server itself: recording, scripted answers and its game mode.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Zem/Core/Network.h"
#include "Zem/HttpLowlevel.h"
#include "fixtures/FakeGameServer.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Answer {
  int code = 0;
  HeaderPairs headers;
  std::string body;
  // Compares names exactly, letter case included, and gives the first match when a header is
  // repeated.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Writes raw request bytes and reads `count` answers with the codec.
std::vector<Answer> exchange(ByteStream& stream, const std::string& bytes, int count) {
  // The bytes are written in one go before any answer is read, so several requests in `bytes`
  // reach the server as a pipeline. A `count` above the number of answers sent would wait for more
  // or fail when the connection closes.
  stream.write(bytes);
  stream.flush();
  std::vector<Answer> answers;
  // The codec wants the request an answer belongs to, because that can decide whether a body
  // follows. A GET stands in for all of them, as answers to GET and POST are framed alike.
  Request get{mkuri("/"), RequestMethod::Get, {}, ""};
  for (int i = 0; i < count; ++i) {
    Result<Response> r = switchResponseQuiet(stream, true, readResponseHead(stream), get);
    // A malformed answer or a closed connection becomes an exception, which callers can catch to
    // tell a dropped connection from a served one.
    if (!r.ok()) throw IoError::general(showLeft(r.error()));
    answers.push_back(
        {codeNumber(r.value().code), headersToPairs(r.value().headers), r.value().body});
  }
  return answers;
}

// Makes one request on a new connection, with the path sent exactly as written. An empty cookie
// leaves the Cookie line out altogether.
Answer fetch(fake::FakeGameServer& server, const std::string& method, const std::string& pathQuery,
             const std::string& cookie = "", const std::string& body = "") {
  auto stream = openTCPConnection(server.baseUrl());
  std::string head = method + " " + pathQuery + " HTTP/1.1\r\nHost: " + server.hostPort() + "\r\n";
  if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
  // A POST states its length even when the body is empty, so the server knows that there is
  // nothing more to read.
  if (!body.empty() || method == "POST")
    head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
  return exchange(*stream, head + "\r\n" + body, 1).at(0);
}

TEST(FakeGameServer, RecordsPipelinedRequestsExactly) {
  fake::FakeGameServer server;
  server.setHandler([](const fake::RecordedRequest& r) {
    return fake::Reply::text(r.method + " " + r.pathQuery);
  });
  // The three requests differ in how they are delimited: an absolute target without a body, a body
  // with a stated length, and a chunked body. Since they are sent together, one wrong boundary
  // would spoil the next request as well.
  const std::string first =
      "GET http://game.invalid/a.php?x=1 HTTP/1.1\r\nHost: game.invalid\r\nCookie: PHPSESSID=abc; "
      "b=2\r\n\r\n";
  // The body "k=v&w=1" is exactly the 7 bytes announced; the third request starts right behind it.
  const std::string second = "POST /b.php HTTP/1.1\r\nContent-Length: 7\r\n\r\nk=v&w=1";
  // Chunks of 3 and 2 bytes and the closing empty chunk. The decoded body is "abcde", while the
  // raw record keeps the chunk sizes.
  const std::string third =
      "POST /c.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  auto stream = openTCPConnection(server.baseUrl());
  std::vector<Answer> answers = exchange(*stream, first + second + third, 3);
  EXPECT_EQ(answers[0].body, "GET /a.php?x=1");
  EXPECT_EQ(answers[1].body, "POST /b.php");
  EXPECT_EQ(answers[2].body, "POST /c.php");
  std::vector<fake::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].raw, first);
  EXPECT_EQ(seen[1].raw, second);
  EXPECT_EQ(seen[2].raw, third);
  EXPECT_EQ(seen[0].requestLine, "GET http://game.invalid/a.php?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].target, "http://game.invalid/a.php?x=1");
  // The host of the absolute target is removed from the path but stays in `target` and
  // `requestLine`.
  EXPECT_EQ(seen[0].path, "/a.php");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].cookie("PHPSESSID"), "abc");
  // The header was sent as "Cookie" and is found as "cookie": lookup in a recorded request ignores
  // letter case.
  EXPECT_EQ(seen[0].header("cookie"), "PHPSESSID=abc; b=2");
  EXPECT_EQ(seen[1].formPairs(), (fake::Pairs{{"k", "v"}, {"w", "1"}}));
  EXPECT_EQ(seen[2].body, "abcde");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].connection, 1);
    // Connections and the requests on them are both numbered from 1.
    EXPECT_EQ(seen[i].indexOnConnection, i + 1);
  }
}

TEST(FakeGameServer, ClosesAfterNRequestsAndOnRequest) {
  fake::FakeGameServer server;
  server.setCloseAfterRequests(2);
  server.setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("x"); });
  auto stream = openTCPConnection(server.baseUrl());
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  // Three requests are sent but only two answers are read, as the server is to close after the
  // second.
  exchange(*stream, get + get + get, 2);
  EXPECT_FALSE(stream->readLine());  // closed after the second answer; the third is never read
  EXPECT_EQ(server.requestCount(), 2u);

  // Zero takes the limit away again, so the close on the next connection can come only from the
  // reply itself.
  server.setCloseAfterRequests(0);
  server.setHandler([](const fake::RecordedRequest&) {
    // The header tells the client about the close, and the closeAfter flag tells the server to
    // carry it out.
    fake::Reply r = fake::Reply::text("bye").withHeader("Connection", "close");
    r.closeAfter = true;
    return r;
  });
  auto second = openTCPConnection(server.baseUrl());
  EXPECT_EQ(exchange(*second, get, 1).at(0).header("Connection"), "close");
  EXPECT_FALSE(second->readLine());
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST(FakeGameServer, ShutsDownPromptlyWithIdleAndStalledConnections) {
  auto start = std::chrono::steady_clock::now();
  {
    // The inner block puts the server's destructor inside the measured time. A shutdown that sat
    // out the 60 s stall would go far beyond the 2 s allowed.
    fake::FakeGameServer server;
    server.setHandler([](const fake::RecordedRequest&) {
      return fake::Reply::stall(60s, fake::Reply::text("never"));
    });
    auto idle = openTCPConnection(server.baseUrl());
    auto stalled = openTCPConnection(server.baseUrl());
    stalled->write("GET / HTTP/1.1\r\n\r\n");
    stalled->flush();
    // Without this wait the block could end before the server had read the request, and no stall
    // would be under way.
    ASSERT_TRUE(server.waitForRequests(1, 2s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class GameMode : public ::testing::Test {
 protected:
  void SetUp() override { server.enableGameMode(); }

  // Logs in and returns only the name=value part of the cookie, ready to be sent back as a Cookie
  // header. The form has an empty password and a filled response, the shape the login page's
  // script leaves behind.
  std::string login() {
    Answer a = fetch(server, "POST", "/login.php", "",
                     "loginname=TestChar&password=&response=0f0f&secure=1");
    EXPECT_EQ(a.code, 302);
    EXPECT_EQ(a.header("Location"), "/game.php");
    std::string cookie = a.header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }

  fake::FakeGameServer server;
};

TEST_F(GameMode, LoginFormHashesAndEmptiesThePassword) {
  Answer page = fetch(server, "GET", "/login.php");
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("name=password"));
  EXPECT_THAT(page.body, HasSubstr("name=response"));
  // The script clears the password field, so the readable password is not submitted with the form.
  EXPECT_THAT(page.body, HasSubstr("f.password.value = \"\""));
}

TEST_F(GameMode, LoginSetsASessionCookieTheProxyCanKey) {
  std::string cookie = login();
  regex_t re;
  // Extended syntax is needed for the plus sign to mean repetition. The assertion stops the test
  // on a failed compile, so regexec and regfree only see a compiled pattern.
  ASSERT_EQ(regcomp(&re, "^PHPSESSID=[0-9a-z]+$", REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(regexec(&re, cookie.c_str(), 0, nullptr, 0), 0) << cookie;
  regfree(&re);
  Answer failed = fetch(server, "POST", "/login.php", "", "loginname=Nobody&password=&response=1");
  // A failed login is told by the page and not by the status: it answers 200 with a message, where
  // a good one redirects with 302.
  EXPECT_EQ(failed.code, 200);
  EXPECT_THAT(failed.body, HasSubstr("Login failed"));
}

TEST_F(GameMode, PagesNeedTheSessionCookie) {
  for (const char* path : {"/main.php", "/api.php?what=status,inventory&for=x&format=json",
                           "/actionbar.php?action=fetch", "/fight.php"}) {
    // The cookie has the right name but an unknown session, so its mere presence must not be
    // enough.
    Answer a = fetch(server, "GET", path, "PHPSESSID=notasession");
    EXPECT_EQ(a.code, 302) << path;
    EXPECT_EQ(a.header("Location"), "/login.php") << path;
  }
  std::string cookie = login();
  for (const char* path : {"/game.php", "/main.php", "/fight.php", "/choice.php", "/afterlife.php",
                           "/newchatmessages.php"})
    EXPECT_EQ(fetch(server, "GET", path, cookie).code, 200) << path;
  // Logging out also answers with a redirect; the request after it proves that the same cookie no
  // longer opens a page.
  EXPECT_EQ(fetch(server, "GET", "/logout.php", cookie).code, 302);
  EXPECT_EQ(fetch(server, "GET", "/main.php", cookie).code, 302);  // the session has ended
}

TEST_F(GameMode, ApiStatusInventoryAndItems) {
  std::string cookie = login();
  // pwdOf wants the bare session id, so the "PHPSESSID=" in front is cut off.
  std::string pwd = server.pwdOf(cookie.substr(std::string("PHPSESSID=").size()));
  Answer status =
      fetch(server, "GET",
            "/api.php?what=status,inventory&for=pelliway+3.0alpha-3+by+Quenby&format=json", cookie);
  // Compared as a whole, so the order of the keys and the numbers written as strings are fixed
  // too.
  EXPECT_EQ(status.body,
            "{\"status\":{\"playerid\":\"1234\",\"name\":\"TestChar\",\"turnsplayed\":\"1000\","
            "\"ascensions\":\"41\",\"daysthisrun\":\"3\",\"pwd\":\"" +
                pwd +
                "\"},"
                "\"inventory\":{\"123\":\"2\",\"45\":\"1\"}}");
  // Changes the account behind the server's back; the next status query has to show it without a
  // new login.
  server.updateAccount("TestChar", [](fake::Account& a) { a.turnsPlayed = 1001; });
  EXPECT_THAT(fetch(server, "GET", "/api.php?what=status,inventory", cookie).body,
              HasSubstr("\"turnsplayed\":\"1001\""));
  // Item 25 gets a set text that must come back unchanged. Item 7 has none set, and still gets an
  // answer with its own id.
  server.setItemJson(25, "{\"id\":\"25\",\"name\":\"a thing\"}");
  EXPECT_EQ(fetch(server, "GET", "/api.php?what=item&for=x&format=json&id=25", cookie).body,
            "{\"id\":\"25\",\"name\":\"a thing\"}");
  EXPECT_THAT(fetch(server, "GET", "/api.php?what=item&id=7", cookie).body,
              HasSubstr("\"id\":\"7\""));
}

TEST_F(GameMode, ActionBarStoreRoundTrip) {
  std::string cookie = login();
  // An account that has stored nothing yet gives an empty object, not an error.
  EXPECT_EQ(
      fetch(server, "GET",
            "/actionbar.php?action=fetch&for=pelliway+3.0alpha-3+by+Quenby&format=json", cookie)
          .body,
      "{}");
  std::string bar = "{\"a\":1,\"pelliway state\":{\"timestamp\":1000}}";
  // The same text as `bar` in form encoding: %7B is an opening brace, %22 a quote, %3A a colon,
  // and the plus sign is the blank in "pelliway state".
  std::string form =
      "action=set&for=pelliway+3.0alpha-3+by+Quenby&format=json&bar=%7B%22a%22%3A1%2C%22pelliway+"
      "state%22%3A%7B%22timestamp%22%3A1000%7D%7D";
  EXPECT_EQ(fetch(server, "POST", "/actionbar.php", cookie, form).code, 200);
  // Looked up in the server's store first and over HTTP afterwards, so a fault in storing can be
  // told from one in fetching.
  EXPECT_EQ(server.actionBar("TestChar"), bar);
  EXPECT_EQ(fetch(server, "GET", "/actionbar.php?action=fetch", cookie).body, bar);
}

TEST_F(GameMode, WhoisAnswersWithThePlayerLink) {
  std::string cookie = login();
  std::string pwd = server.pwdOf(cookie.substr(std::string("PHPSESSID=").size()));
  // The plus sign stands for a blank, so the command is "/whois testchar". The name in small
  // letters must still find TestChar.
  Answer a =
      fetch(server, "GET", "/submitnewchat.php?pwd=" + pwd + "&graf=/whois+testchar", cookie);
  EXPECT_THAT(a.body, HasSubstr("<a target=mainpane href=\"showplayer.php?who=1234\">"));
  EXPECT_THAT(a.body, HasSubstr("</fon>"));
  // The session cookie is valid here; the wrong pwd alone is enough to be refused.
  EXPECT_THAT(
      fetch(server, "GET", "/submitnewchat.php?pwd=wrong&graf=/whois+testchar", cookie).body,
      HasSubstr("Invalid session"));
}

TEST(GameModeOptions, MainPageHasThePageSize) {
  fake::Options options;
  options.pageSize = 30 * 1024;
  fake::FakeGameServer server(options);
  server.enableGameMode();
  // Opens the session directly in the server, so no login request is needed.
  std::string id = server.openSession("TestChar");
  Answer a = fetch(server, "GET", "/main.php", "PHPSESSID=" + id);
  // The page is brought to exactly 30720 bytes, and the check below shows that it still ends with
  // its closing tags.
  EXPECT_EQ(a.body.size(), 30u * 1024);
  EXPECT_THAT(a.body, ::testing::EndsWith("</body></html>"));
}

// Reads one line from a pipe, waiting at most `limit` in all.
std::string readLineWithin(int fd, std::chrono::milliseconds limit) {
  // One deadline for the whole line: each poll gets only the time that is left, so bytes that
  // trickle in cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  // Reads a byte at a time so that nothing behind the line end is taken from the pipe. On a
  // time-out, an error or the end of the pipe the part read so far is returned, and the caller has
  // to check it.
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested before the call because poll takes a negative timeout as waiting
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Stops the child however the test ends.
struct ChildProcess {
  pid_t pid = -1;
  ~ChildProcess() {
    // Without a running child there must be no signal: kill with -1 would reach every process the
    // user may signal, and with 0 the test's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // SIGTERM, then a bounded wait; true when it ended by itself.
  bool stop() {
    ::kill(pid, SIGTERM);
    // 300 rounds of 10 ms give the child about three seconds to end.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // The child has been collected and the system may give its number to another process, so
        // the destructor must not signal it any more.
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The pid is kept here, so the destructor still kills and collects a child that ignored
    // SIGTERM.
    return false;
  }
};

// The fake_game_server program beside the tests; "" when there is none.
std::string fakeServerProgram() {
  // getenv gives null for an unset variable. That case and a missing or non-executable file both
  // end in "", on which the tests skip themselves.
  const char* bin = std::getenv("PELLIWAY_TEST_BIN");
  std::string program = bin ? std::string(bin) + "/fake_game_server" : "";
  return !program.empty() && ::access(program.c_str(), X_OK) == 0 ? program : "";
}

// Starts `program` with `args`, after `inChild` ran in the child (limits, say); the
// port it printed, or 0 with the test failed.
int startProgram(
    ChildProcess& child, const std::string& program, std::vector<std::string> args,
    const std::function<void()>& inChild = [] {}) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which therefore must not be changed or resized
  // before execv has used them.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC both ends close when the child starts the program. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag, so the program's output still goes into the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return 0;
  }
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(out[1], 1);
    // Runs after the fork and before execv: limits set here hold for the program, since they
    // survive execv, and leave the test process alone.
    inChild();
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own writing end by now, so a child that dies early ends the read at
  // once instead of using up the 5 s.
  std::string line = child.pid > 0 ? readLineWithin(out[0], 5s) : "";
  ::close(out[0]);
  EXPECT_THAT(line, ::testing::StartsWith("listening on "));
  // "listening on " has 13 characters, so the number starts at offset 13; "listening on 8080"
  // gives 8080.
  return line.rfind("listening on ", 0) == 0 ? std::atoi(line.c_str() + 13) : 0;
}

// The program of its own prints its port and serves until it is stopped.
TEST(FakeGameServerProgram, PrintsItsPortAndServes) {
  const std::string program = fakeServerProgram();
  if (program.empty()) GTEST_SKIP() << "no fake_game_server program";
  ChildProcess child;
  // Port 0 lets the system choose a free port, which is why the printed one has to be read back.
  const int port = startProgram(child, program, {"--port", "0", "--page-size", "30000"});
  ASSERT_NE(port, 0);
  auto connection = connectTCP("127.0.0.1", port);
  std::vector<Answer> a = exchange(*connection, "GET /login.php HTTP/1.1\r\n\r\n", 1);
  EXPECT_THAT(a.at(0).body, HasSubstr("name=loginname"));
  EXPECT_TRUE(child.stop()) << "the program did not stop on SIGTERM";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Under a small address-space limit the program has room for only a few connection
// threads at once: a connection that gets none is dropped and the others are served;
// the threads of ended connections are joined, so connection after connection is
// served for as long as the run goes on.
TEST(FakeGameServerProgram, AConnectionWithoutAThreadIsDroppedAndServingGoesOn) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs more address space";
  const std::string program = fakeServerProgram();
  if (program.empty()) GTEST_SKIP() << "no fake_game_server program";
  ChildProcess child;
  const int port = startProgram(child, program, {"--port", "0"}, [] {
    // Threads get stacks of 8 MiB (the usual default), and 256 MiB hold only a few.
    rlimit stack{8u << 20, 8u << 20};
    ::setrlimit(RLIMIT_STACK, &stack);
    // 256 MiB divided by 8 MiB leaves room for at most 32 stacks, and fewer in practice because
    // the program's own mappings count as well.
    rlimit limit{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
  });
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string request = "GET /login.php HTTP/1.1\r\n\r\n";
  // True only for a complete answer with status 200. It leaves the stream open, so the caller
  // decides how long the server's thread stays occupied.
  auto served = [&](ByteStream& stream) {
    try {
      return exchange(stream, request, 1).at(0).code == 200;
    } catch (const std::exception&) {
      return false;  // closed by the server
    }
  };

  std::vector<std::shared_ptr<ByteStream>> held;
  int dropped = 0;
  // 64 connections are twice what the address space could hold in stacks, so some have to be
  // dropped. The served ones stay open in `held`, which keeps their threads from ending and making
  // room.
  for (int i = 0; i < 64; ++i) {
    auto stream = openTCPConnection(url);
    if (served(*stream)) {
      held.push_back(std::move(stream));
    } else {
      ++dropped;
    }
  }
  EXPECT_FALSE(held.empty());
  EXPECT_GT(dropped, 0) << "the limit left a thread for every connection";
  // Closes the held connections, which lets their threads finish.
  held.clear();

  // The held connections' threads end once they see their connection closed.
  bool again = false;
  // Tries for about two seconds, 40 times 50 ms, because the threads need a moment to end and free
  // their stacks.
  for (int tries = 0; tries < 40 && !again; ++tries) {
    again = served(*openTCPConnection(url));
    if (!again) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(again) << "the program no longer serves";
  // Each stream is a temporary that closes before the next one opens. 200 in a row are far more
  // than the 32 stacks that could fit, so they succeed only if ended threads give their memory
  // back.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(served(*openTCPConnection(url))) << "connection " << i;
  }
  EXPECT_TRUE(child.stop()) << "the program did not stop on SIGTERM";
}

}  // namespace
}  // namespace zem
