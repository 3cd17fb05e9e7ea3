// The work of one accepted browser connection, on its own thread: read the one
// request, answer the liveness path, find the browser session, hand the request to
// a worker, wait for the reply, send it and close the connection.
#pragma once

#include <chrono>
#include <memory>

#include "PelliwayServer/Sessions.h"
#include "PelliwayServer/Workers.h"
#include "Zem/Concurrent.h"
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
  std::chrono::milliseconds requestReadLimit{30'000};
};

// Reads one request, or a reading failure when the browser sent nothing usable
// within env.requestReadLimit (the stream is closed then).
zem::Result<zem::Request> receiveRequest(const ConnectionEnv& env,
                                         const std::shared_ptr<zem::ByteStream>& stream);

// Handles the one request of the connection (the data files are loaded) and closes
// it. Raises what fails in the handler itself (for instance a session that cannot
// be made); a worker's error is answered 500, not raised.
void handleConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream);

// The connection thread's body: the 503 answer while the data files load, else
// handleConnection inside the "proxyError IO: " / "proxyError Some: " handlers.
// Never raises; the connection is closed on every road.
void serveConnection(const ConnectionEnv& env, const std::shared_ptr<zem::ByteStream>& stream);

}  // namespace pelliway
