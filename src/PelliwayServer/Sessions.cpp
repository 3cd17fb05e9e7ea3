/*
 * Builds session records around one connection pool and keeps them in a locked map, with a count
 * of the requests holding each. A request enters through use, which raises the count, and leaves
 * when its SessionUse is destroyed, which lowers it through done. releaseIdle passes over held
 * entries and lets the pools of long unused ones go. No entry is erased here, and a SessionUse
 * refers back to its map, so the map must outlive it.
 */
#include "PelliwayServer/Sessions.h"

#include <vector>

#include "Zem/Client/Pool.h"

namespace pelliway {

zem::ServerSessionType makeSession(const std::string& poolAddress, const DatabaseOpener& logOpener,
                                   const DatabaseOpener& stateOpener,
                                   std::function<std::optional<std::string>()> stateOwed) {
  zem::PoolChannel pool = zem::mkConnectionPool(poolAddress);
  zem::SessionDataType data = zem::newSessionData();
  data.withlogdb = makeWithLogDb(logOpener);
  data.withstatedb = makeWithStateDb(stateOpener);
  data.stateowed = std::move(stateOwed);
  return zem::ServerSessionType{pool, pool, std::move(data)};
}

SessionUse::SessionUse(SessionMap& map, SessionMapKey key, zem::ServerSessionType session)
    : map_(map), key_(std::move(key)), session_(std::move(session)) {}

SessionUse::~SessionUse() { map_.done(key_); }

zem::ServerSessionType SessionMap::takeLocked(std::map<SessionMapKey, Entry>& sessions,
                                              const SessionMapKey& key, bool holding) {
  auto found = sessions.find(key);
  if (found == sessions.end()) {
    // Made before the emplace, so a throwing maker leaves no half-built entry behind.
    zem::ServerSessionType made = maker_(key);
    found = sessions.emplace(key, Entry{std::move(made), Clock::now(), 0}).first;
  }
  Entry& entry = found->second;
  entry.lastUse = Clock::now();
  entry.released = false;
  if (holding) ++entry.inUse;
  return entry.session;
}

zem::ServerSessionType SessionMap::findOrCreate(const SessionMapKey& key) {
  return sessions_.with([&](auto& sessions) { return takeLocked(sessions, key, false); });
}

std::unique_ptr<SessionUse> SessionMap::use(const SessionMapKey& key) {
  // Lookup and count go up under one lock, so releaseIdle cannot see the entry as unused in
  // between.
  zem::ServerSessionType session =
      sessions_.with([&](auto& sessions) { return takeLocked(sessions, key, true); });
  return std::make_unique<SessionUse>(*this, key, std::move(session));
}

void SessionMap::done(const SessionMapKey& key) {
  sessions_.with([&](auto& sessions) {
    auto found = sessions.find(key);
    if (found == sessions.end()) return;
    if (found->second.inUse > 0) --found->second.inUse;
    // Idle time runs from the end of a request, so a long one does not count as silence.
    found->second.lastUse = Clock::now();
  });
}

size_t SessionMap::size() const { return sessions_.read().size(); }

size_t SessionMap::releaseIdle(Clock::time_point now, Clock::duration idle) {
  // Let go outside the lock: the pool's end takes locks of its own.
  std::vector<zem::PoolChannel> pools;
  sessions_.with([&](auto& sessions) {
    for (auto& [key, entry] : sessions) {
      // An entry last used exactly `idle` ago is let go: with 10 minutes, 9:59 stays and 10:00
      // goes.
      if (entry.inUse > 0 || entry.released || now - entry.lastUse < idle) continue;
      entry.released = true;
      pools.push_back(entry.session.pagepool);
      // makeSession puts the same pool in both fields; it must be released and counted once.
      if (entry.session.lightpool != entry.session.pagepool) {
        pools.push_back(entry.session.lightpool);
      }
    }
  });
  for (const auto& pool : pools) {
    if (pool) pool->release();
  }
  return pools.size();
}

}  // namespace pelliway
