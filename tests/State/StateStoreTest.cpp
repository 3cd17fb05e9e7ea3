/*
 * Checks that changes to the state maps show in memory at once and reach the right table later.
 * setState and unsetState swap a new snapshot into the session's slot and queue the matching row
 * change on the writer thread, except for the request kind, which stays in memory. stateRows()
 * waits for the writers before it reads, so table and memory can be compared directly.
 * mirrorStateIntoDatabase instead makes the character, ascension and day tables equal to the maps,
 * and its caller waits for the outcome.
 */
#include <atomic>
#include <thread>

#include "State/StateWorld.h"

namespace pelliway {
namespace {

using testing_support::rowsOf;
using testing_support::sessionKey;
using zem::DbRow;
using zem::InternalError;

class StateStore : public testing_support::StateWorld {};

// Returns the error's shown text for comparison with an exact message. The text for no failure
// equals none of the expected ones, so a call that wrongly succeeds fails the test too.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zem::Error& e) {
    return e.shown();
  }
  return "(no failure)";
}

TEST_F(StateStore, GetDistinguishesAbsentFromEmpty) {
  auto r = loadedRef();
  EXPECT_EQ(getState(r, "character", "never set"), std::nullopt);
  setState(r, "character", "blank", "");
  EXPECT_EQ(getState(r, "character", "blank"), std::optional<std::string>(""));
}

TEST_F(StateStore, HeldSnapshotNeverChanges) {
  auto r = loadedRef();
  setState(r, "day", "x", "1");
  auto held = session.statecache->read();
  setState(r, "day", "x", "2");
  setState(r, "day", "y", "3");
  // A change builds a new snapshot and leaves the held one alone, so a reader can go on using its
  // copy while others write.
  EXPECT_EQ(held->maps.day, (zem::StateMap{{"x", "1"}}));
  EXPECT_EQ(memory().day, (zem::StateMap{{"x", "2"}, {"y", "3"}}));
}

TEST_F(StateStore, SettingTwiceLeavesOneRowWithTheSecondValue) {
  auto r = loadedRef();
  setState(r, "ascension", "pet", "cat");
  setState(r, "ascension", "pet", "dog");
  EXPECT_EQ(getState(r, "ascension", "pet"), std::optional<std::string>("dog"));
  EXPECT_EQ(stateRows("ascension_12"), (std::vector<DbRow>{{"pet", "dog"}}));
}

TEST_F(StateStore, EachKindWritesItsOwnTable) {
  auto r = loadedRef();
  struct Case {
    const char* kind;
    std::string table;
  };
  // Table names carry the numbers that limit their life: 12 is the summary's 11 ascensions plus 1,
  // and 3 is the day. Character rows have no suffix and outlive both.
  for (const Case& c : {Case{"character", "character"}, Case{"ascension", "ascension_12"},
                        Case{"day", "day_12_3"}, Case{"session", "session_12_3_" + sessionKey}}) {
    setState(r, c.kind, "k", c.kind);
    EXPECT_EQ(stateRows(c.table), (std::vector<DbRow>{{"k", c.kind}})) << c.kind;
  }
}

TEST_F(StateStore, UnsetOfAnAbsentNameChangesNoRow) {
  auto r = loadedRef();
  setState(r, "day", "kept", "1");
  auto before = memory();
  unsetState(r, "day", "absent");
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"kept", "1"}}));
  unsetState(r, "day", "kept");
  EXPECT_EQ(getState(r, "day", "kept"), std::nullopt);
  EXPECT_TRUE(stateRows("day_12_3").empty());
}

TEST_F(StateStore, UnknownKindIsRefusedAndChangesNothing) {
  auto r = loadedRef();
  setState(r, "day", "x", "1");
  drain();
  auto before = memory();
  // Kinds are case-sensitive, so "Day" is not "day". Reading is refused as well as writing.
  const std::string refused = "InternalError \"Invalid state table type: Day\"";
  EXPECT_EQ(failureOf([&] { getState(r, "Day", "x"); }), refused);
  EXPECT_EQ(failureOf([&] { setState(r, "Day", "x", "2"); }), refused);
  EXPECT_EQ(failureOf([&] { unsetState(r, "Day", "x"); }), refused);
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(getState(r, "day", "x"), std::optional<std::string>("1"));
  EXPECT_EQ(stateRows("day_12_3"), (std::vector<DbRow>{{"x", "1"}}));
}

TEST_F(StateStore, RequestKindStaysInMemory) {
  auto r = loadedRef();
  setState(r, "request", "r", "1");
  EXPECT_EQ(getState(r, "request", "r"), std::optional<std::string>("1"));
  unsetState(r, "request", "absent");
  drain();
  auto tables = query(DatabaseKind::State, "character-Tester.state.sqlite3",
                      "SELECT name FROM sqlite_master WHERE name LIKE 'request%';");
  EXPECT_TRUE(tables.empty());
}

TEST_F(StateStore, NotLoadedContextIsRefused) {
  loadedRef();
  // The loaded flag belongs to the ref, not to the session. The slot is filled here, yet this ref
  // is refused, while a loaded ref on the same session works below.
  auto r = ref(false);
  const std::string refused = "InternalError \"Invalid state while trying to read\"";
  EXPECT_EQ(failureOf([&] { getState(r, "day", "x"); }), refused);
  EXPECT_EQ(failureOf([&] { setState(r, "day", "x", "1"); }), refused);
  EXPECT_EQ(failureOf([&] { mirrorStateIntoDatabase(r); }), refused);
  EXPECT_EQ(getState(loadedRef(), "day", "x"), std::nullopt);
}

TEST_F(StateStore, FailingSummaryChangesNeitherMemoryNorTable) {
  auto r = loadedRef();
  auto before = memory();
  // The change needs the summary to find its table, so an unreadable one must stop it before
  // memory is touched.
  status->write("<html>not logged in</html>");
  EXPECT_THROW(setState(r, "day", "x", "1"), zem::Error);
  EXPECT_EQ(memory(), before);
}

TEST_F(StateStore, FightResetRemovesOnlyFightDotNames) {
  auto r = loadedRef();
  // Only the first two start with "fight." exactly: "fighter" lacks the dot and "Fight.turn" has a
  // capital.
  for (const char* name : {"fight.turn", "fight.monster", "fighter", "Fight.turn"}) {
    setState(r, "day", name, "v");
  }
  setState(r, "character", "fight.kept", "v");
  uglyhack_resetFightState(r);
  // Capitals sort before small letters both in the map and in the table's ORDER BY, so the rows
  // can be compared in sequence.
  zem::StateMap expected = {{"Fight.turn", "v"}, {"fighter", "v"}};
  EXPECT_EQ(memory().day, expected);
  EXPECT_EQ(stateRows("day_12_3"), rowsOf(expected));
  EXPECT_EQ(getState(r, "character", "fight.kept"), std::optional<std::string>("v"));
}

TEST_F(StateStore, FightResetWithoutMatchesQueuesNothing) {
  std::atomic<int> queued{0};
  auto inner = session.withstatedb;
  // Installed before loadedRef(), because a ref takes its own copy of the session.
  session.withstatedb = [&, inner](const zem::RefType& r, zem::DbAction a) {
    ++queued;
    inner(r, std::move(a));
  };
  auto r = loadedRef();
  int afterLoad = queued;
  setState(r, "day", "fighter", "v");
  uglyhack_resetFightState(r);
  // The one action is the setState above; the reset finds "fighter" only and adds none.
  EXPECT_EQ(queued - afterLoad, 1);
}

TEST_F(StateStore, MirrorLeavesExactlyTheMapsRows) {
  auto r = loadedRef();
  setState(r, "character", "only in table", "x");
  setState(r, "character", "changed", "old");
  setState(r, "day", "gone", "x");
  setState(r, "session", "untouched", "s");
  drain();
  // Replace the maps in memory only, as a loaded settings snapshot does.
  auto next = std::make_shared<zem::LoadedState>(*session.statecache->loaded());
  // Covers the three row cases: "only in table" must be deleted, "changed" overwritten and "added"
  // inserted. The empty day map must clear its table.
  next->maps.character = {{"changed", "new"}, {"added", "a"}};
  next->maps.day = {};
  session.statecache->write(next);

  mirrorStateIntoDatabase(r);
  EXPECT_EQ(printed.count("storing loaded settings."), 1u);
  EXPECT_EQ(stateRows("character"), rowsOf(next->maps.character));
  EXPECT_TRUE(stateRows("day_12_3").empty());
  EXPECT_TRUE(tableExists("ascension_12"));
  // The mirror leaves the session table out, so its row stays.
  EXPECT_EQ(stateRows("session_12_3_" + sessionKey), (std::vector<DbRow>{{"untouched", "s"}}));
}

TEST_F(StateStore, FailedMirrorRollsBackAndLaterWritesLand) {
  auto r = loadedRef();
  setState(r, "character", "a", "1");
  drain();
  {
    // A second connection installs a trigger that aborts any insert of "boom".
    zem::Database db(zem::getFilePath("state", "character-Tester.state.sqlite3"));
    // The trigger is stored in the database file, so it also acts on the writer's own connection.
    zem::dbExec(db,
                "CREATE TRIGGER refuse BEFORE INSERT ON character WHEN NEW.name = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto next = std::make_shared<zem::LoadedState>(*session.statecache->loaded());
  next->maps.character = {{"boom", "x"}, {"c", "3"}};
  session.statecache->write(next);

  // Waiting with a limit turns a caller that is never released into a failure instead of a hang.
  auto outcome = zem::async([&] {
    mirrorStateIntoDatabase(r);
    return 0;
  });
  ASSERT_TRUE(outcome->waitFor(waitLimit)) << "the mirror's caller was not released";
  EXPECT_THROW(outcome->get(), zem::Error);
  EXPECT_EQ(printed.count("storing loaded settings."), 0u);
  // The new map has no "a" and does have "c". Finding "a" still there and "c" absent shows that
  // the whole mirror was undone, not just the refused insert.
  EXPECT_EQ(stateRows("character"), (std::vector<DbRow>{{"a", "1"}}));

  setState(r, "character", "after", "2");
  // setState writes only the row it changes, so "c" and "boom" stay out of the table although
  // memory still holds them.
  EXPECT_EQ(stateRows("character"), (std::vector<DbRow>{{"a", "1"}, {"after", "2"}}));
}

TEST_F(StateStore, InterleavedChangesLeaveTableEqualToMemory) {
  auto r = loadedRef();
  constexpr int rounds = 300;
  // Each thread sets names of its own, removes every third one again, and both keep
  // setting one shared name: no change may be lost, and the shared name's last value
  // must be the same in memory and in the table.
  auto worker = [&](int id) {
    const std::string own = "t" + std::to_string(id) + ".";
    for (int i = 0; i < rounds; ++i) {
      setState(r, "day", own + std::to_string(i), std::to_string(i));
      // Removes 0, 3, ... 297, which is 100 of each thread's 300 names.
      if (i % 3 == 0) unsetState(r, "day", own + std::to_string(i));
      setState(r, "day", "shared", own + std::to_string(i));
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  zem::StateMap day = memory().day;
  // 1 shared name plus 2 * (300 - 100) own names makes 401.
  EXPECT_EQ(day.size(), 1u + 2u * (rounds - rounds / 3));
  // For the shared name this holds only if row changes are queued in the same order as the
  // snapshots are swapped in.
  EXPECT_EQ(stateRows("day_12_3"), rowsOf(day));
}

TEST_F(StateStore, TablesFollowTheSummaryAtTheMomentOfTheChange) {
  auto r = loadedRef();
  // The ref was loaded on day 3, but the change reads the summary again and goes to day 4, whose
  // table no load has created.
  status->write(testing_support::statusText("Tester", 11, 4));
  setState(r, "day", "x", "1");
  EXPECT_EQ(stateRows("day_12_4"), (std::vector<DbRow>{{"x", "1"}}));
}

}  // namespace
}  // namespace pelliway
