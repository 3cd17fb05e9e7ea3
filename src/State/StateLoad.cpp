// Loading a browser session's state from the character's state database.
#include "Logging.h"
#include "State.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/StateSlot.h"
#include "Zem/Store/Database.h"

namespace pelliway {
namespace {

using zem::ApiInfo;
using zem::Database;
using zem::DbAction;
using zem::LoadedState;
using zem::RefType;
using zem::StateKey;
using zem::StateMap;
using zem::StateMaps;

StateMap readStateTable(Database& db, const std::string& table) {
  zem::dbQuery(db, zem::createStateTableSql(table));
  StateMap map;
  for (auto& row : zem::dbQuery(db, zem::selectStateTableSql(table))) {
    if (row.size() != 2 || !row[0] || !row[1]) {
      throw zem::InternalError("Error loading state from database");
    }
    map.emplace(std::move(*row[0]), std::move(*row[1]));
  }
  // What memory set and the table did not get yet is part of the state all the same.
  db.stateBacklog().applyTo(table, map);
  return map;
}

// Runs on the state-database writer, with the summary and key the caller took.
StateMaps readStateTables(Database& db, const ApiInfo& info, const std::string& sessionKey) {
  auto tableOf = [&](const char* kind) { return zem::stateTableNameFor(kind, info, sessionKey); };
  StateMaps maps;
  maps.session = readStateTable(db, tableOf("session"));
  if (maps.session.find("character") == maps.session.end()) {
    zem::printLine("DB:Retrieving session data...");
    zem::printLine("DB:retrieved name=" + info.charname);
    maps.session = StateMap{{"character", info.charname},
                            {"pwd", info.pwd},
                            {"ascension number", zem::show(info.ascensionnumber)},
                            {"day", zem::show(info.daysthisrun)}};
  }
  maps.character = readStateTable(db, tableOf("character"));
  maps.ascension = readStateTable(db, tableOf("ascension"));
  maps.day = readStateTable(db, tableOf("day"));
  return maps;
}

// The state the slot holds for the request's character and session, read from the
// database first when the slot holds another or none.
std::shared_ptr<const LoadedState> loadedState(const RefType& ref) {
  const ApiInfo info = zem::getApiInfo(ref);
  const std::string sessionKey = zem::requireSessionKey(ref);
  const StateKey key{info.charname, info.ascensionnumber, info.daysthisrun, sessionKey};
  const auto& session = zem::getSessionData(ref);
  if (!session.statecache) throw zem::InternalError("The session has no state slot");
  if (auto held = session.statecache->read(); held && held->key == key) return held;

  return logging::log_time_interval(ref, "read state from db", [&] {
    // Held until the slot is written, so no change made meanwhile is lost between
    // the tables read and the slot replaced.
    return session.statecache->holding([&] {
      // Another request of the session may have loaded it while this one waited.
      if (auto held = session.statecache->read(); held && held->key == key) return held;
      zem::printLine("loading state from DB...");
      const std::string what = "reading " + zem::stateTableNameFor("session", info, sessionKey) +
                               ", character, " +
                               zem::stateTableNameFor("ascension", info, sessionKey) + " and " +
                               zem::stateTableNameFor("day", info, sessionKey);
      StateMaps maps = zem::waitForDbAction(
          [&](DbAction action) {
            session.withstatedb(ref, zem::NamedDbAction{what, std::move(action)});
          },
          [info, sessionKey](Database& db) { return readStateTables(db, info, sessionKey); });
      std::shared_ptr<const LoadedState> loaded =
          zem::makeLoadedState(LoadedState{key, std::move(maps)});
      session.statecache->write(loaded);
      return loaded;
    });
  });
}

}  // namespace

StateMaps loadStateFromDatabase(const RefType& ref) { return loadedState(ref)->maps; }

void ensureStateLoaded(const RefType& ref) { (void)loadedState(ref); }

}  // namespace pelliway
