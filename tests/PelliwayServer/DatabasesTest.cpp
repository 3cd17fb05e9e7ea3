/*
 * Exercises the database maps that give a SQLite file one writer, to which callers on other
 * threads queue actions. The writer commits actions that have piled up together, and
 * waitForDbAction carries a result or a failure back to a caller that waits. Tests of batching
 * hold the writer at a gate while they queue, open the gate, and then drain or wait before they
 * read the file through a second connection. The remaining tests cover file names, opening and
 * reopening, SQLite settings, order and draining, often by counting printed lines.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "PelliwayServer/Databases.h"
#include "State/StateWorld.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/ScopedDataDirectory.h"

namespace pelliway {
namespace {

namespace fs = std::filesystem;
using zem::Database;
using zem::DbRow;

// Bounds the waits on a writer, so that a stuck one fails a check instead of hanging the run.
constexpr std::chrono::seconds waitLimit{10};

class Databases : public ::testing::Test {
 protected:
  // Declared ahead of the maps because members are destroyed in reverse order: the fixture lets go
  // of the maps, and with them the open files, before the directory goes.
  fixtures::ScopedDataDirectory dir;
  testing_support::CapturedLines printed;
  std::shared_ptr<DatabaseMap> logs = DatabaseMap::create(DatabaseKind::PageLog);
  std::shared_ptr<DatabaseMap> states = DatabaseMap::create(DatabaseKind::State);

  // Runs `work` on the file's writer and waits for its result.
  template <class Work>
  auto onWriter(DatabaseMap& map, const std::string& file, Work work) {
    // The lambda only hands the action over. The calling thread then blocks until the writer has
    // finished with it, and a failure of `work` is thrown here, on the caller's side.
    return zem::waitForDbAction([&](zem::DbAction action) { map.queue(file, std::move(action)); },
                                work);
  }
};

// A writer held busy while a test queues a batch behind it, and rows of a table of
// the test's own read back through a connection of their own.
class Batches : public Databases {
 protected:
  const std::string file = "A-1.ascension-log.sqlite3";
  // Shared because the action queued in SetUp keeps its own copy to wait on.
  std::shared_ptr<zem::OneShot<zem::Unit>> gate = std::make_shared<zem::OneShot<zem::Unit>>();

  void SetUp() override {
    // The counters are static and keep what an earlier test in the same process left in them.
    commits = 0;
    vetoes = 0;
    logs->queue(file, [](Database& db) {
      zem::dbExec(db, "CREATE TABLE IF NOT EXISTS t(name TEXT NOT NULL);");
      // SQLite takes a plain function pointer, so the lambda can capture nothing and the counters
      // have to be static. A nonzero return turns the commit into a rollback.
      sqlite3_commit_hook(
          db.handle(),
          [](void*) {
            ++commits;
            return vetoes.fetch_sub(1) > 0 ? 1 : 0;
          },
          nullptr);
    });
    // The table and the hook must be in place before the gate closes; a test sets its own counter
    // values after that.
    ASSERT_TRUE(logs->drainAll(waitLimit));
    auto started = std::make_shared<zem::OneShot<zem::Unit>>();
    logs->queue(file, [gate = gate, started](Database&) {
      // Tells SetUp that the writer has taken this action up. Something queued earlier than that
      // could land in the gate's own batch.
      started->put(zem::Unit{});
      gate->waitFor(waitLimit);
    });
    // Whatever the test queues from now on waits behind the gate, in one batch.
    ASSERT_TRUE(started->waitFor(waitLimit));
  }
  // Opens the gate again for a test that stopped at a failed ASSERT before doing so; after the
  // other tests this is a second put. The hook is taken off on the writer, which owns the
  // connection, and the drain makes sure that this has happened.
  void TearDown() override {
    gate->put(zem::Unit{});
    logs->queue(file, [](Database& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); });
    EXPECT_TRUE(logs->drainAll(waitLimit));
  }

  // Holds its own copy of `name`, since the action runs later and on the writer's thread.
  static zem::DbAction insert(const std::string& name) {
    return [name](Database& db) { zem::dbExec(db, "INSERT INTO t(name) VALUES(?);", {name}); };
  }
  // A separate connection sees committed rows only, and the rowid order shows the order in which
  // they were written.
  std::vector<std::string> names() {
    Database db(zem::getFilePath("sqlite3 log", file));
    std::vector<std::string> out;
    for (const DbRow& row : zem::dbQuery(db, "SELECT name FROM t ORDER BY rowid;"))
      out.push_back(*row[0]);
    return out;
  }
  // The writer's connection counts its commits here and turns down as many as
  // `vetoes` holds (a commit hook, so an action run again changes nothing).
  static inline std::atomic<int> commits{0};
  // Goes down by one at a commit and may pass below zero. The hook compares the value before the
  // subtraction, so 1 turns down exactly one commit.
  static inline std::atomic<int> vetoes{0};
  // Queues `work` behind the gate from another thread and waits there for its result.
  template <class Work>
  auto waitedBehindTheGate(Work work) {
    auto queued = std::make_shared<std::atomic<bool>>(false);
    auto result = zem::async([this, work, queued] {
      return zem::waitForDbAction(
          [&](zem::DbAction action) {
            logs->queue(file, std::move(action));
            *queued = true;
          },
          work);
    });
    // Returning only once the action is queued fixes its place among the actions the test queues
    // before and after this call.
    until([&] { return queued->load(); });
    return result;
  }
  // Gives up at the deadline without reporting a failure, so a check that follows has to notice
  // it.
  template <class F>
  static void until(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(Batches, AFailingActionInTheMiddleUndoesOnlyItsOwnWrites) {
  commits = 0;
  logs->queue(file, insert("one"));
  logs->queue(file, insert("two"));
  // The first insert succeeds and the second fails, so there is a write to undo. It must go
  // without taking "one" and "two" along, which wait uncommitted in the same transaction.
  logs->queue(file, [](Database& db) {
    zem::dbExec(db, "INSERT INTO t(name) VALUES('half-done');");
    zem::dbExec(db, "INSERT INTO t(name) VALUES(NULL);");  // NOT NULL: fails
  });
  logs->queue(file, insert("three"));
  logs->queue(file, insert("four"));
  gate->put(zem::Unit{});
  ASSERT_TRUE(logs->drainAll(waitLimit));

  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(printed.countPrefix("db writer error (" + file + "): "), 1u);
  EXPECT_EQ(printed.countPrefix("db exception: "), 1u);
  // Four rows were kept with one commit; a transaction per action would have counted one for each
  // insert.
  EXPECT_EQ(commits, 1) << "the queued actions were not committed together";
}

// The waiting caller reads through a connection of its own at once: what it was
// told is written must be committed, though later actions of its batch still run.
TEST_F(Batches, AWaitingCallerIsReleasedOnceItsWritesAreCommitted) {
  auto waited = waitedBehindTheGate([this](Database& db) {
    zem::dbExec(db, "INSERT INTO t(name) VALUES('mine');");
    return 0;
  });
  auto seen = zem::async([&] {
    waited->get();
    return names();
  });
  // Keeps the batch uncommitted for 300 ms after the insert. A waiter released as soon as its own
  // action returned would read the file in that time and find no row.
  logs->queue(file, [](Database&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  gate->put(zem::Unit{});
  ASSERT_TRUE(seen->waitFor(waitLimit));
  EXPECT_EQ(seen->get(), std::vector<std::string>{"mine"});
}

// A commit that fails (here one that a commit hook turns down) loses nothing: the
// batch's actions run again, each in a transaction of its own, in their order.
TEST_F(Batches, AFailedCommitRunsTheActionsAgainOneByOne) {
  // The batch's commit finds 1 and is turned down. The three single commits that follow find 0, -1
  // and -2, and pass.
  vetoes = 1;
  logs->queue(file, insert("one"));
  auto second = waitedBehindTheGate([](Database& db) {
    zem::dbExec(db, "INSERT INTO t(name) VALUES('two');");
    return 2;
  });
  logs->queue(file, insert("three"));
  gate->put(zem::Unit{});
  ASSERT_TRUE(second->waitFor(waitLimit));
  // The work has run twice by now, and its waiter gets the value rather than the first commit's
  // failure. An action can thus be repeated, so its effects outside the database must bear that.
  EXPECT_EQ(second->get(), 2);
  ASSERT_TRUE(logs->drainAll(waitLimit));
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(printed.count("db writer error (" + file +
                          "): 3 actions not committed, each run again alone: InternalError "
                          "\"the commit failed\""),
            1u);
}

// A commit that fails again for an action run alone hands the failure to its waiter.
TEST_F(Batches, AnActionWhoseOwnCommitFailsFailsItsWaiter) {
  // Far more than the attempts made, so the commit of the action run alone is turned down as well.
  vetoes = 100;
  auto refused = waitedBehindTheGate([](Database& db) {
    zem::dbExec(db, "INSERT INTO t(name) VALUES('refused');");
    return 1;
  });
  gate->put(zem::Unit{});
  ASSERT_TRUE(refused->waitFor(waitLimit));
  EXPECT_THROW(refused->get(), zem::InternalError);
  vetoes = 0;
  ASSERT_TRUE(logs->drainAll(waitLimit));
  EXPECT_TRUE(names().empty());
}

// SQLite may take a whole transaction back on a full disk or an I/O error; the
// actions before the failing one then run again, and those after it go on.
TEST_F(Batches, AFailureThatTakesTheTransactionBackLosesNoOtherAction) {
  logs->queue(file, insert("one"));
  logs->queue(file, insert("two"));
  logs->queue(file, [](Database& db) {
    zem::dbExec(db, "INSERT INTO t(name) VALUES('lost');");
    // Ends the transaction that the writer opened, as SQLite itself may do on such an error. The
    // uncommitted "one" and "two" are lost with it and have to be run again.
    zem::dbExec(db, "ROLLBACK;");
    throw zem::InternalError("disk I/O error");
  });
  logs->queue(file, insert("three"));
  gate->put(zem::Unit{});
  ASSERT_TRUE(logs->drainAll(waitLimit));
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(printed.count("db writer error (" + file + "): InternalError \"disk I/O error\""), 1u);
  // The two are "one" and "two". The failing action has its own line above and is not repeated, so
  // "lost" stays out of the table.
  EXPECT_TRUE(printed.any("2 actions not committed, each run again alone"));
}

// The 12 becomes part of the page log's name, so a different number means a different log, while
// the state file depends on the character's name alone.
TEST(DatabaseNames, FollowTheCharacterSummary) {
  zem::ApiInfo info{"Tester", 1250, 12, 3, "pwd"};
  EXPECT_EQ(pageLogFileName(info), "Tester-12.ascension-log.sqlite3");
  EXPECT_EQ(stateFileName(info), "character-Tester.state.sqlite3");
}

TEST_F(Databases, OpensEachFileOnceAndCreatesThePageloadsTable) {
  // Nine actions for three files: a file is opened by the first action that names it, and the
  // later rounds must find it open.
  for (int i = 0; i < 3; ++i) {
    logs->queue("A-1.ascension-log.sqlite3", [](Database&) {});
    logs->queue("A-2.ascension-log.sqlite3", [](Database&) {});
    states->queue("character-A.state.sqlite3", [](Database&) {});
  }
  ASSERT_TRUE(drainAll({logs.get(), states.get()}, waitLimit));
  EXPECT_EQ(printed.count("opening log db: A-1.ascension-log.sqlite3"), 1u);
  EXPECT_EQ(printed.count("opening log db: A-2.ascension-log.sqlite3"), 1u);
  EXPECT_EQ(printed.count("opening state db: character-A.state.sqlite3"), 1u);
  EXPECT_EQ(logs->openFiles(), 2u);
  EXPECT_TRUE(fs::exists(zem::getFilePath("sqlite3 log", "A-2.ascension-log.sqlite3")));
  EXPECT_TRUE(fs::exists(zem::getFilePath("state", "character-A.state.sqlite3")));

  auto sql = onWriter(*logs, "A-1.ascension-log.sqlite3", [](Database& db) {
    return zem::dbQuery(db, "SELECT sql FROM sqlite_master WHERE name = 'pageloads';");
  });
  ASSERT_EQ(sql.size(), 1u);
  std::string create = pageloadsCreateSql;
  // SQLite stores the statement without IF NOT EXISTS and without the closing semicolon, so both
  // are evened out before the comparison.
  EXPECT_EQ(*sql[0][0] + ";",
            create.replace(0, std::string("CREATE TABLE IF NOT EXISTS ").size(), "CREATE TABLE "));
}

TEST_F(Databases, ReopeningKeepsTheRows) {
  const std::string file = "A-1.ascension-log.sqlite3";
  onWriter(*logs, file, [](Database& db) {
    zem::dbExec(db,
                "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) "
                "VALUES('t', 's', 'k', '/');");
    return 0;
  });
  logs.reset();  // closes the file, as a new run of the proxy would find it
  auto again = DatabaseMap::create(DatabaseKind::PageLog);
  auto rows = onWriter(*again, file, [](Database& db) {
    return zem::dbQuery(db, "SELECT idx, time FROM pageloads;");
  });
  // The insert named no idx, so the 1 is the number the table gave. Finding the row also shows
  // that creating the table at opening leaves an existing one as it is.
  EXPECT_EQ(rows, (std::vector<DbRow>{{"1", "t"}}));
}

// Asked on the writer's own connection, because persist is a setting of the connection and another
// one would report its own mode; wal is recorded in the file.
TEST_F(Databases, JournalModes) {
  auto mode = [&](DatabaseMap& map, const std::string& file) {
    return *onWriter(map, file,
                     [](Database& db) { return zem::dbQuery(db, "PRAGMA journal_mode;"); })[0][0];
  };
  EXPECT_EQ(mode(*logs, "A-1.ascension-log.sqlite3"), "persist");
  EXPECT_EQ(mode(*states, "character-A.state.sqlite3"), "wal");
}

TEST_F(Databases, NewPageLogsHaveLargePagesAndOldOnesKeepTheirs) {
  const std::string old = "A-1.ascension-log.sqlite3";
  {
    // The inner block closes this connection before the map opens the same file.
    Database made(zem::getFilePath("sqlite3 log", old));
    zem::dbExec(made, "CREATE TABLE earlier(x);");  // made with SQLite's 4 KB pages
  }
  auto pageSize = [&](const std::string& file) {
    return *onWriter(*logs, file,
                     [](Database& db) { return zem::dbQuery(db, "PRAGMA page_size;"); })[0][0];
  };
  // SQLite fixes the page size when a database gets its first content, so it has to be chosen
  // before the pageloads table is created. The older file already has content and stays at 4096.
  EXPECT_EQ(pageSize("A-2.ascension-log.sqlite3"), "16384");
  EXPECT_EQ(pageSize(old), "4096");
  // An older file still gets the pageloads table, empty, beside the table it had.
  EXPECT_EQ(
      onWriter(*logs, old,
               [](Database& db) { return zem::dbQuery(db, "SELECT count(*) FROM pageloads;"); }),
      (std::vector<DbRow>{{"0"}}));
}

TEST_F(Databases, ActionsOnOneFileNeverOverlap) {
  std::atomic<int> running{0}, overlaps{0}, done{0};
  auto action = [&](Database&) {
    // fetch_add returns the count before the addition, so anything but 0 means another action was
    // still inside. The short sleep widens the window in which an overlap would show.
    if (running.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    running.fetch_sub(1);
    ++done;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) states->queue("character-A.state.sqlite3", action);
    });
  }
  // Joined before the drain, so that all 4 x 25 = 100 actions are queued by then. The drain also
  // has to end before the locals that the actions refer to go away.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(states->drainAll(waitLimit));
  EXPECT_EQ(done, 100);
  EXPECT_EQ(overlaps, 0);
}

TEST_F(Databases, OneThreadsActionsRunInQueueOrder) {
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    // The vector needs no lock: the one writer appends to it, and the test reads it only after the
    // drain.
    states->queue("character-A.state.sqlite3", [&order, i](Database&) { order.push_back(i); });
  }
  ASSERT_TRUE(states->drainAll(waitLimit));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(Databases, FailingActionIsReportedAndTheWriterGoesOn) {
  const std::string file = "character-A.state.sqlite3";
  states->queue(file, [](Database& db) { zem::dbExec(db, "NOT SQL"); });
  states->queue(file, [](Database&) { throw zem::InternalError("raised while preparing"); });
  // Queued behind both failing actions and waited for, so their lines have been printed when the
  // counts are taken.
  auto after = onWriter(*states, file, [](Database&) { return 7; });
  EXPECT_EQ(after, 7);
  EXPECT_EQ(printed.countPrefix("db writer error (" + file + "): "), 2u);
  // Only the bad SQL prints this line; an error thrown by the action itself gets just the writer's
  // line.
  EXPECT_EQ(printed.countPrefix("db exception: "), 1u);
}

TEST_F(Databases, WaitingCallerGetsTheFailure) {
  // Waits on another thread, so a failure that never reached the caller would show up as a
  // timeout. The error keeps its own type, SqliteError, on the way.
  auto failed = zem::async([&] {
    return onWriter(*states, "character-A.state.sqlite3", [](Database& db) {
      zem::dbExec(db, "SELECT * FROM missing_table;");
      return 0;
    });
  });
  ASSERT_TRUE(failed->waitFor(waitLimit));
  EXPECT_THROW(failed->get(), zem::SqliteError);
}

TEST_F(Databases, DroppedActionReleasesItsWaiter) {
  auto dropped = zem::async(
      [&] { return zem::waitForDbAction([](zem::DbAction) {}, [](Database&) { return 1; }); });
  ASSERT_TRUE(dropped->waitFor(waitLimit));
  EXPECT_THROW(dropped->get(), zem::InternalError);
}

TEST_F(Databases, NamesThatAreNotPlainOpenNothing) {
  for (const char* name : {"../x-1.ascension-log.sqlite3", "a/b", "", ".."}) {
    EXPECT_THROW(logs->queue(name, [](Database&) {}), zem::InternalError) << name;
  }
  // Built with its length so that the zero byte stays in the name. Passed on as a C string it
  // would end there and name the file "a".
  EXPECT_THROW(logs->queue(std::string("a\0b", 3), [](Database&) {}), zem::InternalError);
  EXPECT_EQ(logs->openFiles(), 0u);
  EXPECT_EQ(printed.countPrefix("opening log db: "), 0u);
  // The first name would have climbed out of the log directory to this path.
  EXPECT_FALSE(fs::exists(dir.root() + "/logs/x-1.ascension-log.sqlite3"));
}

TEST_F(Databases, FailedOpenLeavesTheMapAndTriesAgain) {
  const std::string file = "A-1.ascension-log.sqlite3";
  fs::create_directories(zem::getFilePath("sqlite3 log", file));  // a directory in its place
  // The opening fails on the calling thread, inside queue, and not later on the writer.
  EXPECT_THROW(logs->queue(file, [](Database&) {}), zem::Error);
  EXPECT_EQ(logs->openFiles(), 0u);
  fs::remove(zem::getFilePath("sqlite3 log", file));
  EXPECT_EQ(onWriter(*logs, file, [](Database&) { return 1; }), 1);
  // The line is printed for the failed attempt as well as for the one that worked, so the failure
  // was not remembered.
  EXPECT_EQ(printed.count("opening log db: " + file), 2u);
}

TEST_F(Databases, SessionOperationsNameTheFileFromTheSummary) {
  std::vector<std::string> names;
  // Takes the place of a map's opener: it notes the file name and drops the action, so no file is
  // opened.
  DatabaseOpener record = [&](const std::string& name, zem::DbAction) { names.push_back(name); };
  zem::RefType ref;
  const std::string status = testing_support::statusText("Tester", 11, 3);
  ref.processingstuff.cachedstatus = [status](const zem::RefType&) -> zem::StatusAction {
    return [status] { return zem::StatusReader([status] { return status; }); };
  };
  makeWithLogDb(record)(ref, [](Database&) {});
  makeWithStateDb(record)(ref, [](Database&) {});
  // The status was made with 11 and the log is numbered 12: the number in the name is one above
  // the one in the status.
  EXPECT_EQ(names, (std::vector<std::string>{"Tester-12.ascension-log.sqlite3",
                                             "character-Tester.state.sqlite3"}));
  ref.processingstuff.cachedstatus = [](const zem::RefType&) -> zem::StatusAction {
    return [] { return zem::StatusReader([] { return std::string("not json"); }); };
  };
  EXPECT_THROW(makeWithLogDb(record)(ref, [](Database&) {}), zem::Error);
  // A status that cannot be parsed throws before the opener is called, so no third name was noted.
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(Databases, CharacterNameWithASlashOpensNothing) {
  zem::RefType ref;
  const std::string status = testing_support::statusText("../evil", 0, 1);
  ref.processingstuff.cachedstatus = [status](const zem::RefType&) -> zem::StatusAction {
    return [status] { return zem::StatusReader([status] { return status; }); };
  };
  // The slash passes from the status into the names, as in "../evil-1.ascension-log.sqlite3", and
  // it is the map's own check of plain names that refuses them.
  EXPECT_THROW(makeWithLogDb(logs->opener())(ref, [](Database&) {}), zem::InternalError);
  EXPECT_THROW(makeWithStateDb(states->opener())(ref, [](Database&) {}), zem::InternalError);
  EXPECT_EQ(logs->openFiles() + states->openFiles(), 0u);
}

TEST_F(Databases, DrainWaitsForWhatIsQueued) {
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    states->queue("character-A.state.sqlite3", [&](Database&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  EXPECT_TRUE(drainAll({logs.get(), states.get()}, waitLimit));
  EXPECT_EQ(done, 5);

  // A writer stuck in a long action makes the drain give up at its deadline.
  zem::OneShot<zem::Unit> release;
  // The action refers to a local, so the test has to release it and drain once more before it
  // returns.
  states->queue("character-A.state.sqlite3", [&](Database&) { release.waitFor(waitLimit); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(states->drainAll(std::chrono::milliseconds(100)));
  // The stuck action would wait up to ten seconds, so less than five shows that the drain kept to
  // its own limit of 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.put(zem::Unit{});
  EXPECT_TRUE(states->drainAll(waitLimit));
}

}  // namespace
}  // namespace pelliway
