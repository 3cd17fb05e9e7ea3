// `sessionMap`: one set of session records per browser session and game-server
// address, made on first sight and kept for the life of the server.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "PelliwayServer/Databases.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Concurrent.h"
#include "Zem/UtilTypes.h"

namespace pelliway {

// A new session: its connection pool for `poolAddress` (in both pool fields) and
// fresh cells whose database operations queue through the two openers.
zem::ServerSessionType makeSession(const std::string& poolAddress, const DatabaseOpener& logOpener,
                                   const DatabaseOpener& stateOpener);

// Thread-safe. The lock is held for the lookup and, for a new key, for the whole
// creation, so there is exactly one session per key; creating a session opens no
// connection (the pool connects on a thread of its own).
class SessionMap {
 public:
  using Maker = std::function<zem::ServerSessionType(const SessionMapKey& key)>;
  explicit SessionMap(Maker maker) : maker_(std::move(maker)) {}

  // The session of `key`, made with the maker when there is none. A failing maker
  // leaves the map unchanged and its error reaches the caller.
  zem::ServerSessionType findOrCreate(const SessionMapKey& key);
  size_t size() const;

 private:
  Maker maker_;
  zem::LockedCell<std::map<SessionMapKey, zem::ServerSessionType>> sessions_{{}};
};

}  // namespace pelliway
