// TCP sockets and connections: the socket maker used for the listening socket and
// every game-server connection, the connection opener under the pool and the
// direct request, the stream over a connected socket, and the time limits of all
// socket waits. Name lookups go through a replaceable resolver so tests never
// query DNS.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Base/Limits.h"
#include "Zem/Core/ByteStream.h"

namespace zem {

// An owned socket descriptor (move-only); closed by the destructor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A new IPv4 TCP stream socket (protocol "tcp", close-on-exec) with keep-alive on.
// Raises IoError with the system's reason.
Socket newTCPSocket();

// Accepts the next connection on a listening socket (close-on-exec). Raises IoError.
Socket acceptConnection(const Socket& listener);

// The stream over a connected socket; takes ownership. Reads and writes wait at
// most timeLimits().ioWithoutProgress for progress, then raise TimeLimitError;
// writes never raise SIGPIPE. The descriptor is closed when the last owner of the
// stream lets go.
std::shared_ptr<ByteStream> socketStream(Socket socket);

// Connects to the host and port of an absolute URL ("http://host:port/...",
// "proxy://127.0.0.1:3128/"); the port is 80 when there is none; everything else
// in the URL plays no part. The host is a dotted quad or else looked up by name.
// Raises IoError: "openTCPConnection: host lookup failure for \"name\"",
// "openTCPConnection: no addresses in host entry for \"name\"", a refused or
// timed-out connect, or an address that is no absolute URL with a host. The
// stream sends without Nagle's wait (requests are flushed whole) and acknowledges
// what it reads at once.
std::shared_ptr<ByteStream> openTCPConnection(const std::string& address);
// The same for a host and port given apart (the port 0..65535). With a `deadline`
// the connect ends by it too (TimeLimitError with its text, also when it has
// passed already: then nothing is connected), and the stream carries it.
std::shared_ptr<ByteStream> connectTCP(const std::string& host, int port,
                                       const std::optional<ByteStream::Deadline>& deadline = {});

// Every wait on a socket has a limit, and so has a silent session. Process-wide
// (Env::timeLimits), the defaults and their reasons in Zem/Base/Limits.h; tests shorten
// them here and nowhere else.
struct TimeLimits {
  std::chrono::milliseconds connect = gameConnect;
  std::chrono::milliseconds ioWithoutProgress = zem::ioWithoutProgress;
  std::chrono::milliseconds drainOnClose = zem::drainOnClose;
  // A game server's whole answer, from the request's write to the end of its body,
  // however steadily the bytes come.
  std::chrono::milliseconds wholeAnswer = gameWholeAnswer;
  // A browser request's game-server answers are whole within wholeAnswer of its
  // arrival, but an answer written after the request waited in the queue behind
  // other pages still gets at least this long.
  std::chrono::milliseconds afterQueue = gameAfterQueue;
  // One download of a data file or of the latest version, connect included.
  std::chrono::milliseconds download = dataFileDownload;
  // Every download of the data-file refresh at start-up together; past it the
  // refresh fails and the proxy serves with what it has.
  std::chrono::milliseconds startupRefresh = zem::startupRefresh;
  // Longest time a browser may take to send its whole request (read when the
  // server starts).
  std::chrono::milliseconds browserRequest = browserRequestRead;
  // Longest time a browser may take to take its whole answer (read when the server
  // starts).
  std::chrono::milliseconds browserAnswer = browserAnswerTake;
  // A session whose browser has sent nothing for this long lets its connection
  // pool go (threads and game-server connection); its next request makes a new
  // one (read when the server starts).
  std::chrono::milliseconds sessionIdle = sessionIdleSpan;
};
// The limits in force.
TimeLimits timeLimits();
// A limit as the failure texts show it: "120 s", or "300 ms" when not whole seconds.
std::string showLimit(std::chrono::milliseconds limit);

// The deadline of the game server's answer to a request written at `written`:
// wholeAnswer later, shown as "read: no whole answer within 120 s". Given when the
// browser request it serves `arrived`, it is no later than wholeAnswer after that
// unless that leaves less than afterQueue from the write: a page queued behind a
// stalled one is answered about one limit after its own send.
ByteStream::Deadline wholeAnswerDeadline(
    ByteStream::Clock::time_point written,
    const std::optional<ByteStream::Clock::time_point>& arrived = std::nullopt);

// Looks a host name up: its IPv4 addresses as dotted quads, in the order of the
// host entry (empty when the entry holds none). Raises IoError when the lookup
// fails. The default asks the system resolver.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// The resolver in force (Env::resolver, else the system's).
Resolver resolver();

}  // namespace zem
