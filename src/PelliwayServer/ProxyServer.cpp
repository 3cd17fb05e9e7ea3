#include <algorithm>
#include <atomic>
#include <optional>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "LogParser/LogCompression.h"
#include "PelliwayServer.h"
#include "PelliwayServer/ConnectionHandler.h"
#include "PelliwayServer/Databases.h"
#include "PelliwayServer/Listener.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Sessions.h"
#include "PelliwayServer/Workers.h"
#include "Platform/SafeWrite.h"
#include "Platform/Services.h"
#include "Zem/Base/Limits.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {

struct ProxyServer::State {
  ServerOptions options;
  ConnectionEnv env;
  zem::RefType serverRef;  // the server-wide context of the page worker's log lines
  std::shared_ptr<DatabaseMap> logDatabaseMap;
  std::shared_ptr<DatabaseMap> stateDatabaseMap;
  std::unique_ptr<Listener> listener;
  std::atomic<bool> finished{false};
  // Written once by the stop: the session sweeper ends.
  std::shared_ptr<zem::Channel<bool>> sweeperStop = std::make_shared<zem::Channel<bool>>();
};

namespace {

zem::LogChannelPtr startLogThread(void (*body)(zem::LogChannel&), const char* label) {
  auto chan = std::make_shared<zem::LogChannel>();
  zem::spawn([chan, body] { body(*chan); }, label);
  return chan;
}

void startWorker(const std::shared_ptr<WorkQueue>& queue, std::function<void()> body,
                 const char* label) {
  zem::spawn(
      [queue, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          // The worker is gone: fail what waits rather than leave it waiting.
          closeAndFailRest(*queue);
          throw;
        }
      },
      label);
}

void removeLeftoverWrites() {
  try {
    removeLeftoverTempFiles(zem::getDirectory("state"));
    removeLeftoverTempFiles(dataFilesDirectory());
    remove_compression_leftovers();
  } catch (...) {
    zem::printLine("Cannot remove leftover temporary files: " +
                   zem::shownText(std::current_exception()));
  }
}

// Looks for idle sessions a few times per idle span (at least once a minute).
void startSessionSweeper(const std::shared_ptr<SessionMap>& sessions,
                         const std::shared_ptr<zem::Channel<bool>>& stopped,
                         std::chrono::milliseconds idle) {
  const auto every = std::clamp(idle / 4, zem::sessionSweepLeast, zem::sessionSweepMost);
  zem::spawn(
      [sessions, stopped, idle, every] {
        while (!stopped->readFor(every)) sessions->releaseIdle(SessionMap::Clock::now(), idle);
      },
      "session sweeper");
}

void runStartup(const std::shared_ptr<zem::MutableCell<bool>>& loaded, const ServerOptions& options,
                int port) {
  try {
    if (options.updateDataFiles) {
      options.updateDataFiles();
    } else {
      update_data_files_at_startup();
    }
  } catch (...) {
    // Serving without fresh data files beats never serving at all.
    zem::printLine("Failed to update data files at start-up: " +
                   zem::shownText(std::current_exception()));
  }
  loaded->write(true);
  std::optional<std::string> launch = zem::getEnvVar("PELLIWAY_LAUNCH_BROWSER");
  if (launch && *launch == "0") return;
  if (options.openBrowser) {
    options.openBrowser(port);
  } else {
    openBrowser(port);
  }
}

}  // namespace

ProxyServer::ProxyServer(RequestHandler pageHandler, RequestHandler lightHandler,
                         ServerOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  ConnectionEnv& env = s.env;
  const zem::TimeLimits limits = zem::timeLimits();
  env.requestReadLimit = limits.browserRequest;
  env.answerWriteLimit = limits.browserAnswer;
  env.requestLimits.heldBodies = std::make_shared<zem::HeldBodies>(zem::env()->heldBodyBytes);
  env.answersInFlight = std::make_shared<zem::InFlight>();

  env.logActionChannel = startLogThread(&runLogWriterUntilEnd, "log writer");
  env.discardChannel = startLogThread(&runLogDiscarderUntilEnd, "log discarder");
  env.serverNestingCounter = std::make_shared<zem::MutableCell<int64_t>>(0);
  s.serverRef.logstuff = {env.logActionChannel, env.logActionChannel};
  s.serverRef.otherstuff.nestingcounter = env.serverNestingCounter;

  try {
    s.listener = std::make_unique<Listener>(s.options.port);
  } catch (...) {
    env.logActionChannel->write(nullptr);
    env.discardChannel->write(nullptr);
    throw;
  }

  env.port = s.listener->port();

  // Bound, so no other proxy is at work in these directories: what a killed run
  // left half-written goes before anything writes there.
  removeLeftoverWrites();

  env.pageRequestChannel = std::make_shared<WorkQueue>();
  startWorker(
      env.pageRequestChannel,
      [queue = env.pageRequestChannel, handler = std::move(pageHandler), ref = s.serverRef] {
        runPageWorker(*queue, handler, ref);
      },
      "page worker");
  env.lightRequestChannel = std::make_shared<WorkQueue>();
  startWorker(
      env.lightRequestChannel,
      [queue = env.lightRequestChannel, handler = std::move(lightHandler)] {
        runLightWorker(*queue, handler);
      },
      "light worker");

  s.logDatabaseMap = DatabaseMap::create(DatabaseKind::PageLog);
  s.stateDatabaseMap = DatabaseMap::create(DatabaseKind::State);
  env.sessionMap = std::make_shared<SessionMap>(
      [logOpener = s.logDatabaseMap->opener(), stateOpener = s.stateDatabaseMap->opener(),
       states = s.stateDatabaseMap](const SessionMapKey& key) {
        return makeSession(key.second, logOpener, stateOpener,
                           [states] { return states->owedWrites(); });
      });
  startSessionSweeper(env.sessionMap, s.sweeperStop, limits.sessionIdle);

  env.dataFilesLoaded = std::make_shared<zem::MutableCell<bool>>(false);
  zem::spawn([loaded = env.dataFilesLoaded, options = s.options,
              port = s.listener->port()] { runStartup(loaded, options, port); },
             "start-up");
}

ProxyServer::~ProxyServer() {
  stop();
  finish(zem::stopBudget);
}

int ProxyServer::port() const { return state_->listener->port(); }

bool ProxyServer::serving() const { return state_->env.dataFilesLoaded->read(); }

namespace {

// The accept loop, on one thread at a time. With `handOn`, the thread that accepts a
// connection hands the loop to a thread of its own and serves that connection
// itself: the request is read at once, not after another thread has been woken for
// it; without a thread for the loop, that one connection is closed unanswered and
// the loop goes on here. Without `handOn` (serve()'s caller, which must return
// at the stop) each connection gets a thread of its own, or is closed unanswered.
// `ended` is filled when the loop ends: stopped, or failed with the listening socket.
void acceptAndServe(const std::shared_ptr<ProxyServer::State>& state,
                    const zem::Pending<zem::Unit>& ended, bool handOn) {
  while (true) {
    std::optional<zem::Socket> socket;
    try {
      socket = state->listener->acceptNext();
    } catch (...) {
      ended->fail(std::current_exception());
      return;
    }
    if (!socket) {
      ended->put(zem::Unit{});
      return;
    }
    std::shared_ptr<zem::ByteStream> stream = zem::socketStream(std::move(*socket));
    // The threads keep the server's state alive for as long as they run.
    if (handOn) {
      if (zem::trySpawn([state, ended] { acceptAndServe(state, ended, true); }, "connection")) {
        serveConnection(state->env, stream);
        return;
      }
    } else if (zem::trySpawn([state, stream] { serveConnection(state->env, stream); },
                             "connection")) {
      continue;
    }
    stream->close();
  }
}

}  // namespace

void ProxyServer::serve() {
  std::shared_ptr<State> state = state_;
  auto ended = zem::makePending<zem::Unit>();
  if (!zem::trySpawn([state, ended] { acceptAndServe(state, ended, true); }, "accept loop")) {
    acceptAndServe(state, ended, false);
  }
  ended->get();
}

void ProxyServer::stop() { state_->listener->stop(); }

bool ProxyServer::finish(std::chrono::milliseconds budget) {
  State& s = *state_;
  if (s.finished.exchange(true)) return true;
  stop();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
  };

  // What is queued is answered 503 now; the request in flight may finish within
  // the budget, and is answered 503 once it has run out.
  bool complete = true;
  for (WorkQueue* queue : {s.env.pageRequestChannel.get(), s.env.lightRequestChannel.get()}) {
    queue->close();
  }
  for (WorkQueue* queue : {s.env.pageRequestChannel.get(), s.env.lightRequestChannel.get()}) {
    if (!queue->waitEnded(deadline)) {
      queue->failCurrent();
      complete = false;  // what it would still have written is lost
    }
  }

  // An answered page's row is queued by its logger, which may still wait for the
  // status after the page: the marks below must come after those rows.
  complete = waitForPageLoadLoggers(deadline) && complete;

  // The log writer runs in order, so once this marker ran every earlier line is written.
  auto logsWritten = zem::makePending<zem::Unit>();
  s.env.logActionChannel->write([logsWritten] { logsWritten->put(zem::Unit{}); });
  // The drain tries once more what the state databases owe; what they still owe
  // then goes with the process, and each writer names it.
  complete = drainAll({s.logDatabaseMap.get(), s.stateDatabaseMap.get()}, left(), /*last=*/true) &&
             complete;
  complete = !s.stateDatabaseMap->owedWrites() && complete;
  complete = logsWritten->waitFor(left()) && complete;

  // Every request read has its answer by now (its own or the 503): let the
  // connections send it before the process ends.
  s.env.answersInFlight->waitIdle(std::max(deadline, Clock::now() + zem::stopAnswerGrace));

  s.env.logActionChannel->write(nullptr);
  s.env.discardChannel->write(nullptr);
  s.sweeperStop->write(true);
  return complete;
}

bool runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, int port) {
  if (port < 1 || port > 65535) {
    throw zem::IoError::user("the port must be a number from 1 to 65535, not " +
                             std::to_string(port));
  }
  ServerOptions options;
  options.port = port;
  ProxyServer server(std::move(pageHandler), std::move(chatHandler), options);
  setStopRequestHandler([&server] { server.stop(); });
  struct Unregister {
    ~Unregister() { setStopRequestHandler({}); }
  } unregister;
  server.serve();
  if (!server.finish(zem::stopBudget)) {
    zem::printLine("Stopped before everything queued was written.");
    return false;
  }
  return true;
}

}  // namespace pelliway
