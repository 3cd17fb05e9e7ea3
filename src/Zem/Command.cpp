/*
 * Keeps a session's state in memory, backed by four database tables whose names carry the
 * ascension, day and session they belong to. A request is turned into a StateKey; if the slot
 * already holds that key, its content is used, otherwise the tables are read on the state-database
 * writer and the slot is replaced while that slot's lock is held. Changes go through the slot, in
 * place or on a copy, so a reader keeps the content it took. Every SQL builder here checks its
 * table name first.
 */
#include "Zem/Command.h"

#include <map>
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
  // A trailing separator gives an empty last field: "day_12_" splits into "12" and "", which
  // allDigits then rejects. "day_12_3" gives "12" and "3".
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

// A table name cannot be bound as a statement parameter, so the SQL builders concatenate it;
// raising here keeps any other text out of the statement.
const std::string& checkedTable(const std::string& table) {
  if (!isStateTableName(table)) throw InternalError("Not a state table name: " + show(table));
  return table;
}

StateMap readStateTable(Database& db, const std::string& table) {
  // Created first, so that the select on a new day's or session's table finds an empty table
  // instead of failing.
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
  // A session table without a "character" row counts as new. The seeded map replaces whatever was
  // read and lives only in the returned maps; nothing is written to the table here.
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

// Ascension and day are part of the key, so a rollover makes the held state stale: going from day
// 3 to day 4 of ascension 12 changes the key, and the next load reads day_12_4 instead of
// day_12_3.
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
  // The finished name is checked as well, so a session key that is not 32 lowercase hex digits
  // raises here rather than reaching a statement.
  return checkedTable(table);
}

std::string stateTableName(const RefType& ref, const std::string& kind) {
  ApiInfo info = getApiInfo(ref);
  std::optional<std::string> key;
  // The cookie is looked at only for the session table; the other kinds work without a session
  // key.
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
    // The digest holds no '_', so a valid name splits into exactly three fields.
    return f.size() == 3 && allDigits(f[0]) && allDigits(f[1]) && isDigest(f[2]);
  }
  return false;
}

std::string createStateTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + checkedTable(table) +
         "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
// Binds the name first, then the value. The table's primary key on name is what turns a second
// insert of the same name into a replacement.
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

std::unique_lock<std::mutex> lockStateSlot(const StateSlot& slot) {
  // Sessions are never released, so neither are their locks.
  static std::mutex registryMutex;
  static std::map<const StateSlot*, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock;
  {
    // The registry lock covers only the lookup. It is released before waiting for the slot's own
    // lock, so a long load in one session does not hold up the others.
    std::lock_guard<std::mutex> guard(registryMutex);
    auto& entry = locks[&slot];
    if (!entry) entry = std::make_unique<std::mutex>();
    lock = entry.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

std::shared_ptr<const LoadedState> readLoadedState(const StateSlot& slot) {
  auto loaded = slot.read();
  if (!loaded) throw InternalError("The session's state slot is empty");
  return loaded;
}

namespace {
// Marks a content made by makeLoadedState: created mutable, so it may be changed
// in place once no one else holds it.
struct OwnedState {
  void operator()(LoadedState* state) const { delete state; }
};
}  // namespace

std::shared_ptr<const LoadedState> makeLoadedState(LoadedState state) {
  // The deleter type survives the conversion to a pointer to const, which lets changeLoadedState
  // recognise this content later.
  return std::shared_ptr<LoadedState>(new LoadedState(std::move(state)), OwnedState{});
}

void changeLoadedState(StateSlot& slot, const std::function<void(LoadedState&)>& change) {
  // An exception is carried out of modify by hand: the cell's value has been moved into `held`, so
  // letting it escape would leave the slot empty. The catch returns `held` to put it back, and the
  // failure is rethrown afterwards.
  std::exception_ptr failure;
  slot.modify([&](std::shared_ptr<const LoadedState> held) -> std::shared_ptr<const LoadedState> {
    try {
      if (!held) throw InternalError("The session's state slot is empty");
      // Under the cell's lock no one can take a new reference, so a count of one
      // means no reader holds this content.
      if (held.use_count() == 1 && std::get_deleter<OwnedState>(held)) {
        change(const_cast<LoadedState&>(*held));
        return held;
      }
      // Someone still holds this content, or it was not made by makeLoadedState, so a copy is
      // changed and takes its place. With one reader the count is 2, and that reader goes on
      // seeing the old maps.
      LoadedState next = *held;
      change(next);
      return makeLoadedState(std::move(next));
    } catch (...) {
      failure = std::current_exception();
      return held;
    }
  });
  if (failure) std::rethrow_exception(failure);
}

StateKey makeStateKey(const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  return stateKeyOf(info, requireSessionKey(ref));
}

namespace {

// The state the slot holds for the request's character and session, read from the
// database first when the slot holds another or none.
std::shared_ptr<const LoadedState> loadedState(const RefType& ref) {
  const ApiInfo info = getApiInfo(ref);
  const std::string sessionKey = requireSessionKey(ref);
  const StateKey key = stateKeyOf(info, sessionKey);
  const auto& session = getSessionData(ref);
  if (!session.statecache) throw InternalError("The session has no state slot");
  // The usual path: a matching key needs neither the slot's lock nor the database.
  if (auto held = session.statecache->read(); held && held->key == key) return held;

  return log_time_interval(ref, "read state from db", [&] {
    // Held until the slot is written, so no change made meanwhile is lost between
    // the tables read and the slot replaced.
    auto lock = lockStateSlot(*session.statecache);
    printLine("loading state from DB...");
    StateMaps maps = waitForDbAction(
        [&](DbAction action) { session.withstatedb(ref, std::move(action)); },
        [info, sessionKey](Database& db) { return readStateTables(db, info, sessionKey); });
    std::shared_ptr<const LoadedState> loaded = makeLoadedState(LoadedState{key, std::move(maps)});
    session.statecache->write(loaded);
    return loaded;
  });
}

}  // namespace

// Hands out a copy of the maps, and reads the database only when the slot does not hold the
// request's key.
StateMaps loadStateFromDatabase(const RefType& ref) { return loadedState(ref)->maps; }

void ensureStateLoaded(const RefType& ref) { (void)loadedState(ref); }

}  // namespace zem
