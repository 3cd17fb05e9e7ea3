/*
 * Checks when loadStateFromDatabase reads the tables, what it leaves in the session's slot and how
 * it fails. The slot is keyed by character name, ascension number, day and session key. If the key
 * matches, the held maps are returned; otherwise one action is queued on the state database and
 * the caller waits for it. The tests count those actions by wrapping withstatedb, and change the
 * key by rewriting the status text. A failed load leaves the slot as it was.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "State/StateWorld.h"

namespace pelliway {
namespace {

using testing_support::sessionKey;
using testing_support::statusText;
using zem::StateMap;

class StateLoad : public testing_support::StateWorld {
 protected:
  // Counts every action the session queues on its state database.
  std::shared_ptr<std::atomic<int>> countStateActions(zem::SessionDataType& s) {
    // The counter is shared with the wrapper, which refs copy along with the session. Install the
    // wrapper before making a ref, or that ref keeps the old function.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto inner = s.withstatedb;
    s.withstatedb = [count, inner](const zem::RefType& r, zem::DbAction a) {
      ++*count;
      inner(r, std::move(a));
    };
    return count;
  }

  // Takes SQL text for the value, so a test can store a blob or an integer, which setState cannot.
  // It is used both before the first load and on a table that already exists.
  void putRow(const std::string& table, const std::string& valueSql) {
    zem::Database db(zem::getFilePath("state", "character-Tester.state.sqlite3"));
    zem::dbExec(db, zem::createStateTableSql(table));
    zem::dbExec(db, "INSERT INTO " + table + "(name, value) VALUES('odd', " + valueSql + ");");
  }
};

TEST_F(StateLoad, SameKeyTwiceTouchesNoDatabase) {
  auto count = countStateActions(session);
  auto r = loadedRef();
  setState(r, "request", "r", "kept");
  // The single action is the load; setting a request-kind value queues none.
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(printed.count("loading state from DB..."), 1u);

  auto maps = loadStateFromDatabase(ref(false));
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(printed.count("loading state from DB..."), 1u);
  // Request values are in no table, so this one can only have come from the slot.
  EXPECT_EQ(maps.request, (StateMap{{"r", "kept"}}));
}

// Two first requests of a session at once: the second waits for the first one's
// load and takes its state, instead of reading the tables again and replacing the
// slot (which would drop the first one's request-kind changes).
TEST_F(StateLoad, TwoLoadsAtOnceReadTheTablesOnce) {
  auto count = countStateActions(session);
  auto slow = session.withstatedb;
  session.withstatedb = [slow](const zem::RefType& r, zem::DbAction a) {
    // The delay comes before the load is queued, which gives the other thread time to arrive while
    // the first load is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow(r, std::move(a));
  };
  std::thread other([this] { loadStateFromDatabase(ref(false)); });
  loadStateFromDatabase(ref(false));
  other.join();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(printed.count("loading state from DB..."), 1u);
}

TEST_F(StateLoad, NewSessionGetsTheFourFallbackValues) {
  auto maps = loadStateFromDatabase(ref(false));
  // The ascension number is the summary's 11 plus 1; the day is taken as it is.
  EXPECT_EQ(maps.session, (StateMap{{"ascension number", "12"},
                                    {"character", "Tester"},
                                    {"day", "3"},
                                    {"pwd", "f0rmt0ken"}}));
  EXPECT_TRUE(maps.request.empty());
  EXPECT_EQ(printed.count("DB:Retrieving session data..."), 1u);
  EXPECT_EQ(printed.count("DB:retrieved name=Tester"), 1u);
  // The fallback values live in memory only; no session row is written for them.
  EXPECT_TRUE(stateRows("session_12_3_" + sessionKey).empty());
  EXPECT_TRUE(tableExists("day_12_3"));
  auto held = session.statecache->read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->key, (zem::StateKey{"Tester", 12, 3, sessionKey}));
}

TEST_F(StateLoad, StoredSessionCharacterIsUsedUnchanged) {
  auto r = loadedRef();
  setState(r, "session", "character", "Scripted");
  setState(r, "character", "c", "1");
  drain();
  auto other = newSession();
  printed.clear();
  auto maps = loadStateFromDatabase(refFor(other, false));
  // The new session has the same cookie and so reads the same session table. One stored row is
  // enough to suppress all four fallback values.
  EXPECT_EQ(maps.session, (StateMap{{"character", "Scripted"}}));
  // The scripted name does not choose the database file: the rows still come from the summary's
  // character, Tester.
  EXPECT_EQ(maps.character, (StateMap{{"c", "1"}}));
  EXPECT_EQ(printed.count("DB:Retrieving session data..."), 0u);
}

TEST_F(StateLoad, SecondSessionSeesChangesQueuedByTheFirst) {
  auto r = loadedRef();
  setState(r, "day", "d", "1");
  setState(r, "ascension", "a", "2");
  auto other = newSession();
  // No drain: the load is queued behind the changes on the same writer.
  auto maps = loadStateFromDatabase(refFor(other, false, "PHPSESSID=zzz999"));
  EXPECT_EQ(maps.day, (StateMap{{"d", "1"}}));
  EXPECT_EQ(maps.ascension, (StateMap{{"a", "2"}}));
  EXPECT_EQ(maps.session.at("character"), "Tester");
}

TEST_F(StateLoad, NewDayReloadsFromAFreshDayTable) {
  auto r = loadedRef();
  setState(r, "day", "d", "1");
  setState(r, "request", "r", "1");
  status->write(statusText("Tester", 11, 4));
  auto maps = loadStateFromDatabase(ref(false));
  EXPECT_TRUE(maps.day.empty());
  // A changed key replaces the whole slot, so request values are lost with the old day.
  EXPECT_TRUE(maps.request.empty());
  EXPECT_EQ(printed.count("loading state from DB..."), 2u);
  EXPECT_TRUE(tableExists("day_12_4"));
  EXPECT_EQ(session.statecache->read()->key.day, 4);
}

TEST_F(StateLoad, BlobValueFailsTheLoadWithoutHanging) {
  loadedRef();
  drain();
  putRow("character", "x'00ff'");
  status->write(statusText("Tester", 11, 5));  // another day: a full load
  // Run on the side so that a load that is never released fails by timeout instead of blocking the
  // test run.
  auto outcome = zem::async([&] { return loadStateFromDatabase(ref(false)); });
  ASSERT_TRUE(outcome->waitFor(waitLimit)) << "the load was not released";
  try {
    outcome->get();
    ADD_FAILURE() << "expected a failure";
  } catch (const zem::Error& e) {
    EXPECT_EQ(e.shown(), "InternalError \"Unexpected database contents\"");
  }
  EXPECT_EQ(session.statecache->read()->key.day, 3) << "the slot must stay as it was";

  // The writer goes on with later actions.
  {
    zem::Database db(zem::getFilePath("state", "character-Tester.state.sqlite3"));
    zem::dbExec(db, "DELETE FROM character WHERE name = 'odd';");
  }
  // The slot still holds day 3, so this call is a full load again and needs the odd row gone.
  EXPECT_NO_THROW(loadStateFromDatabase(ref(false)));
  EXPECT_EQ(session.statecache->read()->key.day, 5);
}

TEST_F(StateLoad, IntegerValueReadsAsItsText) {
  putRow("character", "42");
  EXPECT_EQ(loadStateFromDatabase(ref(false)).character, (StateMap{{"odd", "42"}}));
}

TEST_F(StateLoad, NoSessionKeyMeansNoLoad) {
  auto count = countStateActions(session);
  // No cookie at all, a cookie without the session name, and one that has it twice: none gives a
  // key, and each fails before anything is queued.
  for (std::optional<std::string> cookie :
       {std::optional<std::string>(), std::optional<std::string>("other=1"),
        std::optional<std::string>("PHPSESSID=a1; PHPSESSID=b2")}) {
    EXPECT_THROW(loadStateFromDatabase(refFor(session, false, cookie)), zem::InternalError);
  }
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(session.statecache->read(), nullptr);
}

TEST_F(StateLoad, UnreadableSummaryLeavesTheSlot) {
  loadedRef();
  auto held = session.statecache->read();
  status->write("not json");
  EXPECT_THROW(loadStateFromDatabase(ref(false)), zem::Error);
  // Compares pointers: the slot must hold the very same snapshot, not an equal copy.
  EXPECT_EQ(session.statecache->read(), held);
}

}  // namespace
}  // namespace pelliway
