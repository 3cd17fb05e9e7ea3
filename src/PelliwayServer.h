// The local proxy server that the browser talks to: the listening socket on
// 127.0.0.1, one thread per browser connection (one request per connection), the
// browser sessions with their connection pools, and two worker threads that run
// the page handler and the light handler, each one request at a time.
//
// Until the start-up data-file update has finished, every connection is answered
// 503. "/pelliway-test" is answered by the connection thread itself. The light
// paths "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php" go to the
// light worker, everything else to the page worker. A handler's error is answered
// 500 with "Error:", two line feeds and the error's shown text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Zem/HttpLowlevel.h"
#include "Zem/UtilTypes.h"

namespace pelliway {

// Produces the response to one browser request, or raises. Runs on the page worker
// (page handler) or the light worker (light handler), one request at a time each.
// `ref` is the request context built by the connection thread: page operations
// unset, `stateloaded` false, the session's cells and pool filled in. For a page
// request the nesting counter is the server-wide one, reset to 0 before the call;
// a light request has a fresh counter and logs to a channel that drops everything.
// The form is the handler's to keep (a large one is then held once).
using RequestHandler = std::function<zem::Response(const zem::Uri& uri, zem::OptFormFields form,
                                                   const zem::RefType& ref)>;

struct ServerOptions {
  int port = 18481;  // 0: a free port, see ProxyServer::port()
  // Start-up work before the server serves; empty: update_data_files_at_startup
  // (bounded in time). A failure is printed and the server serves anyway.
  std::function<void()> updateDataFiles;
  // Run after the start-up work unless PELLIWAY_LAUNCH_BROWSER is exactly "0";
  // empty: openBrowser of Platform/Services.h.
  std::function<void(int port)> openBrowser;
};
// The browser's time limits, the idle span of a session (zem::timeLimits():
// browserRequest, browserAnswer, sessionIdle) and the bound of the request bodies
// held at once across all connections (Env::heldBodyBytes; a body that does not fit
// is refused 503 unread) are the world's, taken when the server is made.

// One running server. The constructor creates the log channels and their threads,
// binds the listening socket, starts both workers and the start-up thread; it
// raises IoError (nothing left running) when the port is outside 0-65535 or the
// socket cannot be made, bound or listened on (for instance the port is in use).
class ProxyServer {
 public:
  ProxyServer(RequestHandler pageHandler, RequestHandler lightHandler, ServerOptions options);
  // stop(), then finish() with a short bound.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // The bound port (the free port chosen for port 0).
  int port() const;

  // Accepts connections until stop(); then returns. Routine accept failures are
  // retried; raises only when the listening socket fails for good.
  void serve();
  // Makes serve() return and closes the listening socket. Any thread; idempotent.
  void stop();
  // The stop, at most `budget` in all: the queued requests are answered 503
  // "Pelliway is shutting down"; the request in flight may finish (past the
  // budget it is answered 503 too); the page-load loggers of the pages answered
  // queue their rows; then the log writer and every database writer run what is
  // queued. Last the connections get a moment to send their answers. True when
  // everything was run in time and no request was cut off. Call after serve()
  // returned.
  bool finish(std::chrono::milliseconds budget);

  // True once the start-up work has finished (the 503 gate is open).
  bool serving() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The server for the proxy's main: serves on `port` until a stop is requested
// (SIGINT or SIGTERM, see setStopRequestHandler), then finishes (zem::stopBudget,
// about 3 s at most) and returns. False, after printing "Stopped before everything queued was
// written.", when the finish was not complete. Raises when the server cannot
// start (see ProxyServer) or the port is outside 1-65535.
bool runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, int port);

}  // namespace pelliway
