// Test helpers for the reports: a private data and working directory, captured
// printed lines, and page-load log databases built with the real pageloads table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "PelliwayServer/Databases.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util/Json.h"
#include "fixtures/Files.h"
#include "fixtures/ScopedDataDirectory.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway::testing_support {

// One row of a page-load log; absent texts are stored as NULL.
struct Row {
  std::string statusbefore;
  std::optional<std::string> statusafter;
  std::string requestedurl = "/fight.php";
  std::optional<std::string> retrievedurl = std::string("http://game.invalid/fight.php");
  std::optional<std::string> pagetext = std::string("<html></html>");
};

// The status reply of the game's API as the page log stores it.
struct Status {
  int turns = 0;
  int day = 1;
  std::string zone = "The Spooky Forest";
  std::string container = "Woods";
  int mus = 10, mys = 10, mox = 10;
  // Members added to (or replacing) the status; a discarded value removes one.
  zem::Json extra = zem::Json::object();

  std::string text() const {
    zem::Json status = {{"turnsthisrun", turns},
                        {"daysthisrun", day},
                        {"lastadv", {{"name", zone}, {"container", container}}},
                        {"rawmuscle", mus},
                        {"rawmysticality", mys},
                        {"rawmoxie", mox}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_discarded()) {
        status.erase(it.key());
      } else {
        status[it.key()] = it.value();
      }
    }
    return zem::dumpJson(zem::Json{{"pwd", "0123"}, {"status", status}});
  }
};

inline void writeLog(const std::string& path, const std::vector<Row>& rows) {
  zem::Database db(path);
  zem::dbQuery(db, pageloadsCreateSql);
  for (const Row& r : rows) {
    zem::dbQuery(db,
                 "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, "
                 "retrievedurl, pagetext) VALUES('2011-10-01 12:34:56 UTC', ?, ?, 'k', ?, ?, ?);",
                 {r.statusbefore, r.statusafter, r.requestedurl, r.retrievedurl, r.pagetext});
  }
}

// A page-load log whose last commit was cut short: the file holds part of a
// transaction that was never committed, and its hot journal lies beside it. Made by
// copying both files while a transaction that spilled to the file is open.
inline void writeCrashedLog(const std::string& path) {
  testing_support::writeLog("committed.sqlite3", {{Status{}.text(), Status{.turns = 1}.text()}});
  zem::Database writer("committed.sqlite3");
  zem::dbQuery(writer, "PRAGMA cache_size=10;");
  zem::dbQuery(writer, "BEGIN;");
  for (int i = 0; i < 200; ++i) {
    zem::dbQuery(writer,
                 "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, "
                 "retrievedurl, pagetext) VALUES('t', 's', 's', 'k', '/x', '/x', ?);",
                 {std::string(4000, 'p')});
  }
  std::filesystem::copy_file("committed.sqlite3", path);
  std::filesystem::copy_file("committed.sqlite3-journal", path + "-journal");
  zem::dbQuery(writer, "ROLLBACK;");
}

// Fresh data directory and working directory, and every printed line kept.
class LogWorld : public ::testing::Test {
 protected:
  std::string rawDir() const { return data.root() + "/logs/raw/"; }
  std::string detailedDir() const { return data.root() + "/logs/detailed/"; }
  const std::string& work() const { return work_.path(); }

  fixtures::ScopedDataDirectory data;
  std::vector<std::string> printed;
  zem::ScopedEnvOverride sink{&zem::Env::output,
                              [this](const std::string& line) { printed.push_back(line); }};

 private:
  fixtures::ScopedWorkingDirectory work_{"reports"};
};

}  // namespace pelliway::testing_support
