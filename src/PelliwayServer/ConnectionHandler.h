// The work of one accepted browser connection, on its own thread: read the one
// request, answer the liveness path, find the browser session, hand the request to
// a worker, wait for the reply, send it and close the connection.
#pragma once

#include <chrono>
#include <memory>

#include "PelliwayServer/Sessions.h"
#include "PelliwayServer/Workers.h"
#include "Zem/Base/Limits.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/HttpLowlevel.h"

namespace pelliway {

// What the server gives every connection thread.
struct ConnectionEnv {
  std::shared_ptr<SessionMap> sessionMap;
  std::shared_ptr<WorkQueue> pageRequestChannel;
  std::shared_ptr<WorkQueue> lightRequestChannel;
  zem::LogChannelPtr logActionChannel;
  zem::LogChannelPtr discardChannel;
  NestingCounter serverNestingCounter;
  std::shared_ptr<zem::MutableCell<bool>> dataFilesLoaded;
  // Longest time a browser may take to send its whole request.
  std::chrono::milliseconds requestReadLimit = zem::browserRequestRead;
  // Longest time a browser may take to take its whole answer.
  std::chrono::milliseconds answerWriteLimit = zem::browserAnswerTake;
  zem::RequestLimits requestLimits;
  // The listening port, which a request's Host must name.
  int port = 0;
  // Requests read and not yet answered; the stop lets them be sent before the
  // process ends. May be null.
  std::shared_ptr<zem::InFlight> answersInFlight;
};

// Reads one request within env.requestLimits, or gives the reading failure when
// the browser sent nothing usable within env.requestReadLimit.
zem::ReceivedRequest receiveRequest(const ConnectionEnv& env,
                                    const std::shared_ptr<zem::ByteStream>& stream);

// Writes the answer; a browser that does not take it within env.answerWriteLimit
// loses it (the connection is then closed as any other). Never raises.
void sendAnswer(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream,
                const zem::Response& response);

// Handles the one request of the connection (the data files are loaded) and closes
// it. Raises what fails in the handler itself (for instance a session that cannot
// be made); a worker's error is answered 500, not raised. A request that the
// reader refuses is answered 400, 431 or 413, or 503 when its body does not fit
// beside the bodies held at once (env.requestLimits.heldBodies; its share of them
// is held until the answer is sent); one that refusalOf refuses 400, 403 or 501,
// before any session, worker or the liveness answer; one that a stop leaves
// unanswered (refused by the closed queue, or failed with ShuttingDown) 503
// "Pelliway is shutting down".
void handleConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream);

// The connection thread's body: while the data files load the 503 answer (or the
// refusal that handleConnection would answer), else handleConnection inside the
// "proxyError IO: " / "proxyError Some: " handlers.
// Never raises; the connection is closed on every road.
void serveConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream);

}  // namespace pelliway
