// Test world for the state store: a temporary data directory, the real database
// writer threads, and a browser session whose character summary comes from a fixed
// status text (no network). Printed lines are captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PelliwayServer/Databases.h"
#include "State.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/ScopedDataDirectory.h"

namespace pelliway::testing_support {

// The session key of sessionCookie.
inline const std::string sessionCookie = "PHPSESSID=abc123";
inline const std::string sessionKey = "e99a18c428cb38d5f260853678922e03";

inline std::string statusText(const std::string& name, int64_t ascensions, int64_t day,
                              int64_t turns = 1250, const std::string& pwd = "f0rmt0ken") {
  return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":\"" + std::to_string(turns) +
         "\",\"ascensions\":\"" + std::to_string(ascensions) + "\",\"daysthisrun\":\"" +
         std::to_string(day) + "\",\"pwd\":\"" + pwd + "\"},\"inventory\":{}}";
}

using CapturedLines = fixtures::CapturedLines;

class StateWorld : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds waitLimit{10};

  fixtures::ScopedDataDirectory dir;
  CapturedLines printed;
  std::shared_ptr<DatabaseMap> logs = DatabaseMap::create(DatabaseKind::PageLog);
  std::shared_ptr<DatabaseMap> states = DatabaseMap::create(DatabaseKind::State);
  // The status text every request of the world reads; tests change it (a new day).
  std::shared_ptr<zem::MutableCell<std::string>> status =
      std::make_shared<zem::MutableCell<std::string>>(statusText("Tester", 11, 3));
  zem::SessionDataType session = newSession();

  zem::SessionDataType newSession() {
    zem::SessionDataType s = zem::newSessionData();
    s.withlogdb = makeWithLogDb(logs->opener());
    s.withstatedb = makeWithStateDb(states->opener());
    return s;
  }

  zem::RefType refFor(const zem::SessionDataType& s, bool loaded = true,
                      std::optional<std::string> cookie = sessionCookie) {
    zem::RefType ref;
    ref.otherstuff.sessiondata = s;
    ref.otherstuff.connection.cookie = std::move(cookie);
    ref.otherstuff.nestingcounter = std::make_shared<zem::MutableCell<int64_t>>(0);
    auto discard = std::make_shared<zem::LogChannel>();
    ref.logstuff.logchan = discard;
    ref.logstuff.textlogchan = discard;
    auto text = status;
    ref.processingstuff.cachedstatus = [text](const zem::RefType&) -> zem::StatusAction {
      return [text] { return zem::StatusReader([text] { return text->read(); }); };
    };
    ref.stateloaded = loaded;
    return ref;
  }
  zem::RefType ref(bool loaded = true) { return refFor(session, loaded); }

  // Loads the session's state (as the page handler does) and returns a loaded ref.
  zem::RefType loadedRef() {
    zem::RefType r = ref(false);
    loadStateFromDatabase(r);
    r.stateloaded = true;
    return r;
  }

  void drain() { ASSERT_TRUE(drainAll({logs.get(), states.get()}, waitLimit)); }

  // Rows of a query on one of the world's files, read through a connection of its own
  // after the writers have run what is queued.
  std::vector<zem::DbRow> query(DatabaseKind kind, const std::string& file, const std::string& sql,
                                const std::vector<zem::DbValue>& params = {}) {
    drain();
    zem::Database db(
        zem::getFilePath(kind == DatabaseKind::PageLog ? "sqlite3 log" : "state", file));
    return zem::dbQuery(db, sql, params);
  }
  std::vector<zem::DbRow> stateRows(const std::string& table) {
    return query(DatabaseKind::State, "character-Tester.state.sqlite3",
                 "SELECT name, value FROM " + table + " ORDER BY name;");
  }
  bool tableExists(const std::string& table) {
    return !query(DatabaseKind::State, "character-Tester.state.sqlite3",
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;", {table})
                .empty();
  }
  // The in-memory maps of the world's session.
  zem::StateMaps memory() { return session.statecache->loaded()->maps; }
};

inline std::vector<zem::DbRow> rowsOf(const zem::StateMap& map) {
  std::vector<zem::DbRow> rows;
  for (const auto& [name, value] : map) rows.push_back({name, value});
  return rows;
}

}  // namespace pelliway::testing_support
