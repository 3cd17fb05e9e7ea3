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
//
// THREADS. Every thread of the proxy is a body run by zem::spawn, named after its
// label (the first 15 bytes; "idle" while it waits for its next body). Every body
// catches everything it meets, and a caller that waits for a thread's work is
// always released, with the outcome or an error. Work handed from one thread to
// another goes through a zem::Channel, a zem::OneShot or a zem::Task whose call site
// says where it runs; shared state sits under an annotated lock (Zem/Base/ThreadSafety.h).
// Each thread: who starts it; what it owns; how it ends.
//
//   main             the program's: builds the server, runs serve() and finish().
//   accept loop      serve(); accepts the next browser connection, then hands the
//                    loop on to a new "connection" thread and serves that connection
//                    itself, so a request is read without waiting for a wake-up.
//                    Ends at the stop (listening socket closed), which releases
//                    serve().
//   connection       the accept loop (the hand-on above); one browser socket and its
//                    request: reads it (bounded), answers the 503 gate and
//                    "/pelliway-test" itself, pushes the rest as a WorkItem on a
//                    worker's queue and writes the reply it is filled with. Ends
//                    when the answer is written or the browser is gone.
//   page worker      the constructor; the page queue's reading, the server-wide
//                    nesting counter and the after-answer queue. Runs the page
//                    handler one request at a time, scripts and the page's own
//                    processing (processPage's task, run here) included. Ends when
//                    its queue is closed; what is still queued is failed 503.
//   light worker     the constructor; the light queue (chat, favicon), without
//                    log lines or counter. Ends as the page worker does.
//   pool reader      a session's pool (Zem/Client/Pool.cpp), one per game-server
//                    connection; reads that connection's answers in order and fills
//                    each pooled fetch's outcome right there (it must not block).
//                    Ends when its connection is retired and answered, or fails
//                    (its items then fail or go out again).
//   pool first connection / pool spare connection
//                    the pool, when made and when its connection nears its end;
//                    connects the first or the next connection. Ends with it open
//                    or failed.
//   pooled redirect  a pool reader that read a redirect; follows it on the pool and
//                    fills the fetch. Ends then.
//   async_submit_page  the script function of that name (Task::start); fetches,
//                    processes and records one page. Ends with its outcome filled.
//   processpage logging  the page worker, once the browser has the answer (the
//                    after-answer queue), or at once for a page off the page worker;
//                    waits for the page's turn and its status, queues its page-load
//                    row. Counted: the stop waits for it. Ends with the row queued.
//   db log <file> / db state <character>
//                    the database map (Databases.cpp), one per file, when first
//                    used; owns the file's SQLite connection and runs its queued
//                    actions in batches. Ends at the empty job the map's end queues.
//   log writer       the constructor; owns the text-log files and runs their
//                    actions. Ends at an empty action (the stop).
//   log discarder    the constructor; drops the light requests' log actions. Ends at
//                    an empty action.
//   fresh lua states the first script state taken (Lua/FreshStates.cpp); closes the
//                    states given back and keeps a stock of fresh ones. Lives as long
//                    as the process.
//   session sweeper  the constructor; lets idle sessions' pools go. Ends at the stop.
//   signal watcher   the program's main (Platform/Services.cpp); turns SIGINT and
//                    SIGTERM into the stop (a second one exits at once). Lives as
//                    long as the process.
//   start-up         the constructor; the start-up data-file update, then the 503
//                    gate opens and the browser is opened. Ends then.
//   openBrowser      the browser opening; reaps the opener's process. Ends with it.
//   update_data_files  a page request when the data files are due, one at a time;
//                    the data-file check. Ends with the check.
//   compress_old_logs  the login; compresses the character's earlier logs. Ends
//                    then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel.h"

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
