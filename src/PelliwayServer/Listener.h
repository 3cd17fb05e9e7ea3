// The listening socket of the local server: bound to 127.0.0.1 only, so no other
// machine can reach the proxy and the game session inside it.
#pragma once

#include <atomic>
#include <optional>

#include "Zem/Core/Network.h"

namespace pelliway {

// What the accept loop does after a failed accept, by errno.
enum class AcceptFailure {
  Retry,  // the connection went away before it was taken (or a signal came): go on
  Pause,  // out of descriptors or memory: say so once, wait a moment, go on
  Fatal,  // the listening socket itself is broken
};
AcceptFailure classifyAcceptFailure(int error);

class Listener {
 public:
  // Binds 127.0.0.1 at `port` (0: a free port) with address reuse and listens with
  // a backlog of 128. Raises IoError (the socket closed again) when any step fails.
  explicit Listener(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // The next accepted connection; nothing once stop() was called. Raises IoError
  // only for a failure of the listening socket itself. One thread at a time.
  std::optional<zem::Socket> acceptNext();
  // Makes acceptNext give nothing; any thread, idempotent.
  void stop();

 private:
  bool waitReadable(int timeoutMs);  // false once stopped

  zem::Socket socket_;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace pelliway
