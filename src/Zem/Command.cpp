#include "Zem/Command.h"

#include <memory>

#include "Logging.h"
#include "Zem/Database.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isDigest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits "a_b_c" after `prefix` into its '_'-separated fields.
std::vector<std::string_view> fieldsAfter(std::string_view table, std::string_view prefix) {
  std::vector<std::string_view> fields;
  std::string_view rest = table.substr(prefix.size());
  while (true) {
    size_t cut = rest.find('_');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return fields;
}

const std::string& checkedTable(const std::string& table) {
  if (!isStateTableName(table)) throw InternalError("Not a state table name: " + show(table));
  return table;
}

StateMap readStateTable(Database& db, const std::string& table) {
  dbQuery(db, createStateTableSql(table));
  StateMap map;
  for (auto& row : dbQuery(db, selectStateTableSql(table))) {
    if (row.size() != 2 || !row[0] || !row[1]) {
      throw InternalError("Error loading state from database");
    }
    map.emplace(std::move(*row[0]), std::move(*row[1]));
  }
  return map;
}

// Runs on the state-database writer, with the summary and key the caller took.
StateMaps readStateTables(Database& db, const ApiInfo& info, const std::string& sessionKey) {
  auto tableOf = [&](const char* kind) { return stateTableNameFor(kind, info, sessionKey); };
  StateMaps maps;
  maps.session = readStateTable(db, tableOf("session"));
  if (maps.session.find("character") == maps.session.end()) {
    printLine("DB:Retrieving session data...");
    printLine("DB:retrieved name=" + info.charname);
    maps.session = StateMap{{"character", info.charname},
                            {"pwd", info.pwd},
                            {"ascension number", show(info.ascensionnumber)},
                            {"day", show(info.daysthisrun)}};
  }
  maps.character = readStateTable(db, tableOf("character"));
  maps.ascension = readStateTable(db, tableOf("ascension"));
  maps.day = readStateTable(db, tableOf("day"));
  return maps;
}

StateKey stateKeyOf(const ApiInfo& info, const std::string& sessionKey) {
  return StateKey{info.charname, info.ascensionnumber, info.daysthisrun, sessionKey};
}

}  // namespace

std::string stateTableNameFor(const std::string& kind, const ApiInfo& info,
                              const std::optional<std::string>& sessionKey) {
  std::string table;
  if (kind == "ascension") {
    table = "ascension_" + show(info.ascensionnumber);
  } else if (kind == "character") {
    table = "character";
  } else if (kind == "day") {
    table = "day_" + show(info.ascensionnumber) + "_" + show(info.daysthisrun);
  } else if (kind == "session") {
    if (!sessionKey) throw InternalError("No session key in the request's cookie");
    table =
        "session_" + show(info.ascensionnumber) + "_" + show(info.daysthisrun) + "_" + *sessionKey;
  } else {
    throw InternalError("Invalid state table type: " + kind);
  }
  return checkedTable(table);
}

std::string stateTableName(const RefType& ref, const std::string& kind) {
  ApiInfo info = getApiInfo(ref);
  std::optional<std::string> key;
  if (kind == "session") key = getSessionHash(getConnection(ref).cookie);
  return stateTableNameFor(kind, info, key);
}

bool isStateTableName(std::string_view table) {
  if (table == "character") return true;
  auto has = [&](std::string_view prefix) { return table.substr(0, prefix.size()) == prefix; };
  if (has("ascension_")) {
    auto f = fieldsAfter(table, "ascension_");
    return f.size() == 1 && allDigits(f[0]);
  }
  if (has("day_")) {
    auto f = fieldsAfter(table, "day_");
    return f.size() == 2 && allDigits(f[0]) && allDigits(f[1]);
  }
  if (has("session_")) {
    auto f = fieldsAfter(table, "session_");
    return f.size() == 3 && allDigits(f[0]) && allDigits(f[1]) && isDigest(f[2]);
  }
  return false;
}

std::string createStateTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + checkedTable(table) +
         "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
std::string setStateRowSql(const std::string& table) {
  return "INSERT OR REPLACE INTO " + checkedTable(table) + "(name, value) VALUES(?, ?);";
}
std::string removeStateRowSql(const std::string& table) {
  return "DELETE FROM " + checkedTable(table) + " WHERE name = ?;";
}
std::string clearStateTableSql(const std::string& table) {
  return "DELETE FROM " + checkedTable(table) + ";";
}
std::string selectStateTableSql(const std::string& table) {
  return "SELECT name, value FROM " + checkedTable(table) + ";";
}

std::string requireSessionKey(const RefType& ref) {
  auto key = getSessionHash(getConnection(ref).cookie);
  if (!key) throw InternalError("No session key in the request's cookie");
  return *key;
}

StateKey makeStateKey(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  return stateKeyOf(info, requireSessionKey(ref));
}

StateMaps loadStateFromDatabase(const RefType& ref) {
  const ApiInfo info = getApiInfo(ref);
  const std::string sessionKey = requireSessionKey(ref);
  const StateKey key = stateKeyOf(info, sessionKey);
  const auto& session = getSessionData(ref);
  if (!session.statecache) throw InternalError("The session has no state slot");
  if (auto held = session.statecache->read(); held && held->key == key) return held->maps;

  return log_time_interval(ref, "read state from db", [&] {
    // Held until the slot is written, so no change made meanwhile is lost between
    // the tables read and the slot replaced.
    return session.statecache->holding([&] {
      printLine("loading state from DB...");
      StateMaps maps = waitForDbAction(
          [&](DbAction action) { session.withstatedb(ref, std::move(action)); },
          [info, sessionKey](Database& db) { return readStateTables(db, info, sessionKey); });
      session.statecache->write(makeLoadedState(LoadedState{key, maps}));
      return maps;
    });
  });
}

}  // namespace zem
