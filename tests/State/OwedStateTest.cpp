// State set while its database takes no writes (a full disk, faked on the writer's
// own connection) is owed, read back as set, and written once writes go through
// again, never over a value set later.
#include <sqlite3.h>

#include <atomic>

#include "State/StateWorld.h"

namespace pelliway {
namespace {

using testing_support::rowsOf;
using testing_support::sessionKey;
using zem::DbRow;

// How a write fails while the fault is on.
enum Fault : int {
  none = 0,
  commitRefused = 1,         // every commit (a commit hook turns it down)
  statementRefused = 2,      // each insert and delete, inside its savepoint
  transactionTakenBack = 3,  // each insert and delete, taking the whole transaction back
  takenBackValue = 4,        // the same, only for the value "taken back"
};
std::atomic<int> fault{none};

const std::string file = "character-Tester.state.sqlite3";
const std::string sessionTable = "session_12_3_" + sessionKey;
const std::vector<std::string> tables = {"character", "ascension_12", "day_12_3", sessionTable};

// Fails each insert into or delete from `table` (of the row `row`) as the fault says.
std::string refusingTrigger(const std::string& table, const std::string& change,
                            const std::string& row) {
  return "CREATE TEMP TRIGGER refuse_" + change + "_" + table + " BEFORE " + change + " ON main." +
         table +
         " BEGIN SELECT CASE WHEN test_fault() = 2 THEN RAISE(ABORT, 'database or disk "
         "is full') WHEN test_fault() = 3 OR (test_fault() = 4 AND " +
         row + ".value = 'taken back') THEN RAISE(ROLLBACK, 'database or disk is full') END; END;";
}

class OwedState : public testing_support::StateWorld {
 protected:
  void SetUp() override {
    fault = none;
    r = loadedRef();
    // The fault lives on the writer's connection: temporary triggers that ask it,
    // and a commit hook.
    states->queue(file, [](zem::Database& db) {
      sqlite3_create_function(
          db.handle(), "test_fault", 0, SQLITE_UTF8, nullptr,
          [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, fault.load()); },
          nullptr, nullptr);
      sqlite3_commit_hook(
          db.handle(), [](void*) { return fault.load() == commitRefused ? 1 : 0; }, nullptr);
      for (const std::string& table : tables) {
        zem::dbExec(db, zem::createStateTableSql(table));
        zem::dbExec(db, refusingTrigger(table, "INSERT", "NEW"));
        zem::dbExec(db, refusingTrigger(table, "DELETE", "OLD"));
      }
    });
    drain();
  }
  void TearDown() override { fault = none; }

  // Each table as it is in the file, against what memory holds for it. The session
  // map's fallback variables were never set, so they are in no table.
  void expectTablesEqualMemory() {
    const zem::StateMaps m = memory();
    EXPECT_EQ(stateRows("character"), rowsOf(m.character));
    EXPECT_EQ(stateRows("ascension_12"), rowsOf(m.ascension));
    EXPECT_EQ(stateRows("day_12_3"), rowsOf(m.day));
    zem::StateMap set = m.session;
    for (const char* fallback : {"character", "pwd", "ascension number", "day"})
      set.erase(fallback);
    EXPECT_EQ(stateRows(sessionTable), rowsOf(set));
  }
  std::vector<std::string> writerErrors() {
    std::vector<std::string> found;
    for (const auto& line : printed.lines())
      if (line.rfind("db writer error (" + file + "): ", 0) == 0) found.push_back(line);
    return found;
  }

  // Keeps the file's writer busy until the gate is put, so that what is queued
  // meanwhile goes in one batch; null when the writer never started the wait.
  std::shared_ptr<zem::OneShot<zem::Unit>> holdTheWriter() {
    auto gate = std::make_shared<zem::OneShot<zem::Unit>>();
    auto started = std::make_shared<zem::OneShot<zem::Unit>>();
    states->queue(file, [gate, started](zem::Database&) {
      started->put(zem::Unit{});
      gate->waitFor(waitLimit);
    });
    if (!started->waitFor(waitLimit)) return nullptr;
    return gate;
  }

  zem::RefType r;
};

struct FaultCase {
  const char* name;
  Fault fault;
};
const FaultCase faults[] = {{"a refused commit", commitRefused},
                            {"a refused statement", statementRefused},
                            {"a transaction taken back", transactionTakenBack}};

TEST_F(OwedState, WhatIsSetWhileWritesFailReachesTheTablesOnceAWriteGoesThrough) {
  for (const FaultCase& c : faults) {
    SCOPED_TRACE(c.name);
    printed.clear();
    setState(r, "day", "gone", "x");
    setState(r, "day", "twice", "0");
    const std::vector<DbRow> before = stateRows("day_12_3");

    fault = c.fault;
    for (int i = 0; i < 40; ++i) setState(r, "day", "k" + std::to_string(i), "v");
    setState(r, "day", "twice", "1");
    setState(r, "day", "twice", "2");
    unsetState(r, "day", "gone");
    setState(r, "ascension", "a", c.name);
    setState(r, "session", "s", c.name);
    drain();
    EXPECT_EQ(stateRows("day_12_3"), before);
    ASSERT_TRUE(states->owedWrites());
    EXPECT_NE(states->owedWrites()->find(" not written to " + file), std::string::npos);
    // Every failure line says what it was writing.
    ASSERT_FALSE(writerErrors().empty());
    for (const std::string& line : writerErrors()) {
      EXPECT_TRUE(line.find(" in day_12_3") != std::string::npos ||
                  line.find(" from day_12_3") != std::string::npos ||
                  line.find(" in ascension_12") != std::string::npos ||
                  line.find(" in " + sessionTable) != std::string::npos)
          << line;
    }
    EXPECT_TRUE(printed.any("setting \"k39\" in day_12_3"));
    EXPECT_TRUE(printed.any("removing \"gone\" from day_12_3"));

    // A second browser session of the character loads it as memory has it.
    zem::SessionDataType other = newSession();
    loadStateFromDatabase(refFor(other, false));
    EXPECT_EQ(other.statecache->loaded()->maps.day, memory().day);
    EXPECT_EQ(other.statecache->loaded()->maps.ascension, memory().ascension);

    fault = none;
    setState(r, "day", "after", "1");
    drain();
    EXPECT_FALSE(states->owedWrites());
    EXPECT_TRUE(printed.any("state values that could not be written are written now"));
    expectTablesEqualMemory();
  }
}

// The owed value of a variable is older than any value set after it: writing what
// is owed must never bring it back over the later one.
TEST_F(OwedState, AnOwedValueNeverReplacesOneSetLater) {
  fault = commitRefused;
  setState(r, "day", "x", "old");
  setState(r, "day", "y", "old");
  drain();
  fault = none;
  setState(r, "day", "x", "new");
  unsetState(r, "day", "y");
  drain();
  EXPECT_FALSE(states->owedWrites());
  EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"x", "new"}}));
  expectTablesEqualMemory();
}

// A transaction taken back by one write runs the writes ahead of it again after
// that failure is known: the earlier value that then goes through must not count as
// the latest, nor must it stay once the later one can be written.
TEST_F(OwedState, AWriteRunAgainAfterATakenBackTransactionDoesNotHideTheLaterValue) {
  const auto gate = holdTheWriter();
  ASSERT_TRUE(gate);
  fault = takenBackValue;
  // One batch: the first value goes through, the second takes the transaction back,
  // and the first is run again, alone.
  setState(r, "day", "x", "first");
  setState(r, "day", "x", "taken back");
  gate->put(zem::Unit{});
  drain();
  EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"x", "first"}}));
  ASSERT_TRUE(states->owedWrites());
  fault = none;
  drain();
  EXPECT_FALSE(states->owedWrites());
  EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"x", "taken back"}}));
}

// A rewrite whose failure takes the whole transaction back takes the writes ahead
// of it in the batch along: they are made again, not taken as written.
TEST_F(OwedState, AFailedRewriteThatTakesTheTransactionBackLosesNoEarlierWrite) {
  auto queued = std::make_shared<std::atomic<int>>(0);
  session.withstatedb = [inner = session.withstatedb, queued](const zem::RefType& ref,
                                                              zem::DbAction action) {
    inner(ref, std::move(action));
    ++*queued;
  };
  const zem::RefType counted = ref();
  const auto gate = holdTheWriter();
  ASSERT_TRUE(gate);
  fault = takenBackValue;
  // The session table is not among those rewritten.
  setState(counted, "session", "before the rewrite", "set");
  auto next = std::make_shared<zem::LoadedState>(*session.statecache->loaded());
  next->maps.character = {{"from the server", "taken back"}};
  session.statecache->write(next);
  auto rewrite = zem::async([&] {
    mirrorStateIntoDatabase(counted);
    return 0;
  });
  while (*queued < 2 && !rewrite->waitFor(std::chrono::milliseconds(1))) {
  }
  gate->put(zem::Unit{});
  ASSERT_TRUE(rewrite->waitFor(waitLimit));
  EXPECT_THROW(rewrite->get(), zem::Error);
  fault = none;
  drain();
  EXPECT_FALSE(states->owedWrites());
  expectTablesEqualMemory();
}

// A rewrite of whole tables (settings loaded from the game server) that fails is
// owed as a whole: rows only in the table go, and a variable set after it stays.
TEST_F(OwedState, AFailedRewriteIsOwedWholeAndLaterChangesKeepTheirPlace) {
  setState(r, "character", "only in the table", "x");
  drain();
  auto next = std::make_shared<zem::LoadedState>(*session.statecache->loaded());
  next->maps.character = {{"from the server", "1"}, {"changed later", "old"}};
  session.statecache->write(next);
  fault = statementRefused;
  EXPECT_THROW(mirrorStateIntoDatabase(r), zem::Error);
  fault = none;
  setState(r, "character", "changed later", "new");
  drain();
  EXPECT_FALSE(states->owedWrites());
  EXPECT_EQ(stateRows("character"),
            (std::vector<DbRow>{{"changed later", "new"}, {"from the server", "1"}}));
  expectTablesEqualMemory();
}

// Nothing more is set once the disk has room again: the writer tries again by itself.
TEST_F(OwedState, WithoutAFurtherWriteTheWriterTriesAgainByItself) {
  fault = commitRefused;
  setState(r, "ascension", "a", "1");
  drain();
  ASSERT_TRUE(states->owedWrites());
  fault = none;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(70);
  while (states->owedWrites() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(states->owedWrites());
  EXPECT_EQ(stateRows("ascension_12"), (std::vector<DbRow>{{"a", "1"}}));
}

// A stop writes what is owed when it can, and names each value it cannot.
TEST_F(OwedState, AStopWritesWhatIsOwedOrNamesWhatIsLost) {
  for (bool roomAgain : {true, false}) {
    SCOPED_TRACE(roomAgain ? "room again" : "still full");
    auto map = DatabaseMap::create(DatabaseKind::State);
    zem::SessionDataType own = zem::newSessionData();
    own.withstatedb = makeWithStateDb(map->opener());
    zem::RefType mine = refFor(own, false);
    loadStateFromDatabase(mine);
    mine.stateloaded = true;
    // A connection of its own: the fault above is on the world's writer only.
    map->queue(file, [](zem::Database& db) {
      sqlite3_commit_hook(
          db.handle(), [](void*) { return fault.load() == commitRefused ? 1 : 0; }, nullptr);
    });
    ASSERT_TRUE(map->drainAll(waitLimit));
    fault = commitRefused;
    const std::string name = roomAgain ? "kept" : "lost";
    setState(mine, "day", name, "1");
    ASSERT_TRUE(map->drainAll(waitLimit));
    if (roomAgain) fault = none;
    own = {};
    mine = {};
    map.reset();  // the writer stops
    fault = none;
    if (roomAgain) {
      EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"kept", "1"}}));
    } else {
      EXPECT_TRUE(printed.has("db writer error (" + file +
                              "): not written, lost at this stop: \"lost\" in day_12_3"));
    }
  }
}

}  // namespace
}  // namespace pelliway
