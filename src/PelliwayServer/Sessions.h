// `sessionMap`: one set of session records per browser session and game-server
// address, made on first sight and kept for the life of the server. A session
// whose browser has been silent for a while keeps its cells (state, status,
// databases, cached script instances) but lets its connection pool go, with the
// threads and the game-server connection that the pool holds; its next request,
// or its scripts' next fetch, starts the pool anew.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "PelliwayServer/Databases.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway {

// A new session: its connection pool for `poolAddress` (in both pool fields) and
// fresh cells whose database operations queue through the two openers; `stateOwed`
// tells what the state databases owe (DatabaseMap::owedWrites).
zem::ServerSessionType makeSession(const std::string& poolAddress, const DatabaseOpener& logOpener,
                                   const DatabaseOpener& stateOpener,
                                   std::function<std::optional<std::string>()> stateOwed = {});

class SessionMap;

// A session in use by one request: while it is held, the session is not idle.
class SessionUse {
 public:
  SessionUse(SessionMap& map, SessionMapKey key, zem::ServerSessionType session);
  ~SessionUse();
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  const zem::ServerSessionType& session() const { return session_; }

 private:
  SessionMap& map_;
  SessionMapKey key_;
  zem::ServerSessionType session_;
};

// Thread-safe. The lock is held for the lookup and, for a new key, for the whole
// creation, so there is exactly one session per key; creating a session opens no
// connection (the pool connects on a thread of its own).
class SessionMap {
 public:
  using Clock = std::chrono::steady_clock;
  using Maker = std::function<zem::ServerSessionType(const SessionMapKey& key)>;
  explicit SessionMap(Maker maker) : maker_(std::move(maker)) {}

  // The session of `key`, made with the maker when there is none. A failing maker
  // leaves the map unchanged and its error reaches the caller.
  zem::ServerSessionType findOrCreate(const SessionMapKey& key);
  // findOrCreate, held as in use until the result is dropped.
  std::unique_ptr<SessionUse> use(const SessionMapKey& key);
  size_t size() const;

  // Lets every session that is not in use and was last used before `now - idle`
  // go of its pool (ConnectionPool::release): the pool ends once its last answer
  // is in. The pool's handle, the state, the status, the cached script instances
  // with their globals and the other cells stay. Returns how many did.
  size_t releaseIdle(Clock::time_point now, Clock::duration idle);

 private:
  friend class SessionUse;
  struct Entry {
    zem::ServerSessionType session;
    Clock::time_point lastUse;
    int inUse = 0;
    bool released = false;  // its pool let go since its last use
  };
  zem::ServerSessionType takeLocked(std::map<SessionMapKey, Entry>& sessions,
                                    const SessionMapKey& key, bool holding);
  void done(const SessionMapKey& key);

  Maker maker_;
  zem::LockedCell<std::map<SessionMapKey, Entry>> sessions_{{}};
};

}  // namespace pelliway
