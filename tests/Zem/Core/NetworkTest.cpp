// TCP sockets and connections, against the fake game server on loopback. Name
// lookups go through a test resolver: no test asks DNS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"
#include "Zem/HttpLowlevel.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/ShownFailure.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using fixtures::shownFailure;

// Fails the test if anything asks for a name lookup.
Resolver noLookups() {
  return [](const std::string& host) -> std::vector<std::string> {
    // Recorded before the throw, because openTCPConnection turns a resolver's exception into its
    // own lookup failure and a test expecting some failure could otherwise pass.
    ADD_FAILURE() << "unexpected name lookup of " << host;
    throw IoError::general("no lookups in this test");
  };
}

// Sends one hand-written GET and reads the answer through the client's own response code. The
// result is the status and body in one string, such as "200 at /x", or the shown error, so a
// single comparison covers both outcomes.
std::string getOnce(ByteStream& stream, const std::string& path = "/x") {
  stream.write("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
  stream.flush();
  Request request{mkuri(path), RequestMethod::Get, {}, ""};
  Result<Response> r = switchResponseQuiet(stream, true, readResponseHead(stream), request);
  return r.ok() ? std::to_string(codeNumber(r.value().code)) + " " + r.value().body
                : showLeft(r.error());
}

// A socket listening on a free loopback port; `port` is 0 when that failed.
Socket listeningSocket(int& port) {
  Socket listener = newTCPSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address asks for port 0, so bind lets the kernel pick a free one and getsockname reads it
  // back into the same struct. The chain stops at the first call that fails.
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.fd(), 8) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    port = 0;
  } else {
    port = ntohs(a.sin_port);
  }
  return listener;
}

// A port on which nothing listens: bound, never listened on, so connects are refused.
class UnusedPort {
 public:
  UnusedPort() : socket_(newTCPSocket()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

 private:
  // Held open for the object's whole life: closing it would give the port back, and another
  // process could start listening there before the test connects.
  Socket socket_;
  int port_ = 0;
};

TEST(NewTCPSocket, KeepAliveAndCloseOnExec) {
  Socket s = newTCPSocket();
  ASSERT_TRUE(s.valid());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
  int type = 0;
  // getsockopt overwrites the length with what it wrote, so it is set again before the second
  // call.
  len = sizeof type;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_EQ(type, SOCK_STREAM);
}

TEST(OpenTCPConnection, DottedQuadsConnectWithoutLookup) {
  ScopedEnvOverride guard(&Env::resolver, noLookups());
  fake::FakeGameServer server;
  server.setHandler(
      [](const fake::RecordedRequest& r) { return fake::Reply::text("at " + r.path); });
  // Three spellings of the same endpoint. Scheme, user info, path, query and fragment have no
  // effect on where the connection goes, and the request still asks for /x, not for the address's
  // own path.
  for (const std::string& address : {server.baseUrl(), "proxy://" + server.hostPort() + "/",
                                     "http://user:pw@" + server.hostPort() + "/any/path?q#f"}) {
    auto stream = openTCPConnection(address);
    EXPECT_EQ(getOnce(*stream), "200 at /x") << address;
  }
}

TEST(OpenTCPConnection, OtherLoopbackAddressesWork) {
  fake::Options options;
  options.address = "127.0.0.2";
  fake::FakeGameServer server(options);
  server.setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("two"); });
  auto stream = openTCPConnection("http://127.0.0.2:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(getOnce(*stream), "200 two");
}

TEST(OpenTCPConnection, NamesGoThroughTheResolver) {
  fake::FakeGameServer server;
  server.setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("found"); });
  // Declared before the override that captures it by reference, so it outlives the resolver.
  std::vector<std::string> asked;
  ScopedEnvOverride guard(&Env::resolver, [&](const std::string& host) {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1", "127.0.0.9"};
  });
  auto stream = openTCPConnection("http://game.invalid:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(getOnce(*stream), "200 found");
  EXPECT_EQ(asked, std::vector<std::string>{"game.invalid"});
}

TEST(OpenTCPConnection, FailureTexts) {
  UnusedPort unused;
  ScopedEnvOverride failing(&Env::resolver,
                            [](const std::string& host) -> std::vector<std::string> {
                              // An empty list and an exception are separate failures with separate
                              // texts. The text of the resolver's own exception does not appear in
                              // what openTCPConnection shows.
                              if (host == "empty.invalid") return {};
                              throw IoError::general("lookup failed");
                            });
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"http://no.such.host.invalid/",
       "openTCPConnection: host lookup failure for \"no.such.host.invalid\""},
      {"http://empty.invalid:8080/",
       "openTCPConnection: no addresses in host entry for \"empty.invalid\""},
      {"proxy://127.0.0.1:" + std::to_string(unused.port()) + "/",
       "openTCPConnection: connect to 127.0.0.1:" + std::to_string(unused.port()) +
           " failed: Connection refused"},
      {"/relative/only", "openTCPConnection: not an absolute URL with a host: \"/relative/only\""},
      {"mailto:someone", "openTCPConnection: not an absolute URL with a host: \"mailto:someone\""},
      {"http://127.0.0.1:99999/",
       "openTCPConnection: port out of range in \"http://127.0.0.1:99999/\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shownFailure([&] { openTCPConnection(c.address); }), c.shown);
}

// Port 80 needs a privilege the test may not have; then there is nothing to show.
TEST(OpenTCPConnection, NoPortMeansPortEighty) {
  fake::Options options;
  options.address = "127.0.0.5";
  options.port = 80;
  // A pointer, because the constructor has to run inside the try block while the server is used
  // after it.
  std::unique_ptr<fake::FakeGameServer> server;
  try {
    server = std::make_unique<fake::FakeGameServer>(options);
  } catch (const std::exception&) {
    GTEST_SKIP() << "cannot listen on port 80 here";
  }
  server->setHandler([](const fake::RecordedRequest&) { return fake::Reply::text("eighty"); });
  auto stream = openTCPConnection("proxy://127.0.0.5/");
  EXPECT_EQ(getOnce(*stream), "200 eighty");
}

TEST(SocketStream, ReadWithoutProgressHitsTheTimeLimit) {
  // The second limit, 200 ms, is the one that ends this read. The server stalls for 3 s, so
  // finishing in under 2 s shows that the late answer was not what ended the wait.
  ScopedEnvOverride limits(&Env::timeLimits, TimeLimits{30s, 200ms, 2s});
  fake::FakeGameServer server;
  server.setHandler([](const fake::RecordedRequest&) {
    return fake::Reply::stall(3s, fake::Reply::text("late"));
  });
  auto stream = openTCPConnection(server.baseUrl());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shownFailure([&] { getOnce(*stream); }), "read: nothing received for 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A peer that sends a byte now and then never trips the progress limit; the
// deadline bounds it anyway, and it bounds a peer that keeps sending too.
TEST(SocketStream, DeadlineBoundsATrickleThatKeepsMakingProgress) {
  ScopedEnvOverride limits(&Env::timeLimits, TimeLimits{30s, 200ms, 2s});
  int fds[2];
  // A connected pair of local sockets gives the test direct control over when each byte is sent,
  // with no server in between. Each descriptor passes to a Socket, which owns it from then on.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = socketStream(Socket(fds[0]));
  Socket peer(fds[1]);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // One byte each 20 ms stays well inside the 200 ms progress limit. MSG_NOSIGNAL makes a send
      // to a closed peer return an error instead of raising SIGPIPE.
      if (::send(peer.fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  // At one byte per 20 ms, about 15 bytes arrive in 300 ms, far short of the million asked for, so
  // the deadline has to end the read. The text given here becomes the text of the failure.
  stream->setDeadline(start + 300ms, "read: no whole answer within 300 ms");
  EXPECT_EQ(shownFailure([&] { stream->readBlock(1'000'000); }),
            "read: no whole answer within 300 ms");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // Cleared, the same trickle reads again.
  stream->clearDeadline();
  EXPECT_EQ(stream->readBlock(2).size(), 2u);
  // Set before the join, as the loop in the thread otherwise goes on for as long as its sends
  // succeed.
  stop = true;
  trickle.join();
}

TEST(SocketStream, CloseFromAnotherThreadWakesABlockedReader) {
  fake::FakeGameServer server;
  server.setHandler([](const fake::RecordedRequest&) {
    return fake::Reply::stall(5s, fake::Reply::text("late"));
  });
  auto stream = openTCPConnection(server.baseUrl());
  stream->write("GET / HTTP/1.1\r\n\r\n");
  stream->flush();
  // Makes sure the server holds the request and is stalling. This assertion comes before the
  // thread starts, because returning from the test with an unjoined std::thread would end the
  // whole process.
  ASSERT_TRUE(server.waitForRequests(1, 2s));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    try {
      stream->readLine();
    } catch (const IoError&) {
    }
    done = true;
  });
  // Gives the reader time to block in readLine, so that close has to wake it and is not merely
  // seen on entry.
  std::this_thread::sleep_for(50ms);
  stream->close();
  // The wait is at most 2 s against a stall of 5 s, so a reader that finishes in time was woken by
  // close and not by the late answer.
  auto start = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  reader.join();
  EXPECT_THROW(stream->readLine(), IoError);
  EXPECT_THROW(stream->write("x"), IoError);
}

TEST(SocketStream, WritingToAGonePeerFailsWithoutASignal) {
  fake::FakeGameServer server;
  server.setHandler([](const fake::RecordedRequest&) { return fake::Reply::closeWithoutAnswer(); });
  auto stream = openTCPConnection(server.baseUrl());
  stream->write("GET / HTTP/1.1\r\n\r\n");
  stream->flush();
  EXPECT_FALSE(stream->readLine());  // the end of the stream, as the server closed
  // The first writes after the peer has gone can still succeed, because the kernel only queues the
  // bytes and learns of the reset later. Hence large blocks and a loop that repeats until a write
  // fails. An unhandled SIGPIPE here would kill the test program.
  std::string block(64 * 1024, 'x');
  bool failed = false;
  // The server drops what still comes for a moment before it lets the socket go.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    try {
      stream->write(block);
      stream->flush();
    } catch (const IoError&) {
      failed = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(failed);
}

TEST(AcceptConnection, AcceptedSocketsCarryTheCodec) {
  int port = 0;
  Socket listener = listeningSocket(port);
  ASSERT_NE(port, 0);
  // Connecting before accepting works on one thread: the kernel completes the handshake and keeps
  // the connection in the listen queue until acceptConnection takes it.
  auto client = connectTCP("127.0.0.1", port);
  Socket accepted = acceptConnection(listener);
  EXPECT_TRUE(::fcntl(accepted.fd(), F_GETFD) & FD_CLOEXEC);
  auto browser = socketStream(std::move(accepted));
  client->write("GET /pelliway-test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  client->flush();
  Result<Request> request = receiveHTTP(*browser);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().uri.path(), "/pelliway-test");
  respondHTTP(*browser, Response{{2, 0, 0}, "", {{KnownHeader::ContentLength, "2"}}, "ok"});
  auto start = std::chrono::steady_clock::now();
  // Runs on its own thread because closeConnection keeps reading until the peer leaves. The
  // client's readToEnd returns while the client is still open, so the sending side must be shut
  // before that drain begins.
  std::thread closer([&] { closeConnection(*browser); });
  EXPECT_EQ(client->readToEnd(), "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok");
  client->close();  // the browser leaves, which ends the drain at once
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(CloseConnection, DrainsABrowserThatNeverStopsForABoundedTime) {
  // The third limit, 300 ms, bounds the drain. The second is 5 s, so it cannot explain an end
  // within 2 s, and the client writes far too often to trip it.
  ScopedEnvOverride limits(&Env::timeLimits, TimeLimits{30s, 5s, 300ms});
  int port = 0;
  Socket listener = listeningSocket(port);
  ASSERT_NE(port, 0);
  auto client = connectTCP("127.0.0.1", port);
  auto browser = socketStream(acceptConnection(listener));
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    try {
      while (!stop) {
        // Once the other side is closed, a write throws IoError and ends this thread; the stop
        // flag ends it if no write fails.
        client->write("more bytes from a browser that keeps talking\r\n");
        client->flush();
        std::this_thread::sleep_for(10ms);
      }
    } catch (const IoError&) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  closeConnection(*browser);
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  chatter.join();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(browser->isClosed());
}

}  // namespace
}  // namespace zem
