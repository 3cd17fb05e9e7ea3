#include "PelliwayServer/Sessions.h"

#include "Zem/Pool.h"

namespace pelliway {

zem::ServerSessionType makeSession(const std::string& poolAddress, const DatabaseOpener& logOpener,
                                   const DatabaseOpener& stateOpener) {
  zem::PoolChannel pool = zem::mkConnectionPool(poolAddress);
  zem::SessionDataType data = zem::newSessionData();
  data.withlogdb = makeWithLogDb(logOpener);
  data.withstatedb = makeWithStateDb(stateOpener);
  return zem::ServerSessionType{pool, pool, std::move(data)};
}

zem::ServerSessionType SessionMap::findOrCreate(const SessionMapKey& key) {
  return sessions_.with([&](std::map<SessionMapKey, zem::ServerSessionType>& sessions) {
    auto found = sessions.find(key);
    if (found != sessions.end()) return found->second;
    zem::ServerSessionType made = maker_(key);
    sessions.emplace(key, made);
    return made;
  });
}

size_t SessionMap::size() const { return sessions_.read().size(); }

}  // namespace pelliway
