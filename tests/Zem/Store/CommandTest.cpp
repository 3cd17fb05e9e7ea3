/*
 * Checks how state tables are named, which table names may enter SQL text, how a state key is
 * built, and how the outcome of a database action reaches the caller that waits for it. refWith
 * builds a RefType with a fixed status text and cookie, so the naming tests run without a server.
 * The status and key constants hold the matching input and expected session key, and failureOf
 * turns an InternalError into its message for comparison.
 */
#include <gtest/gtest.h>

#include "Zem/Core/Errors.h"
#include "Zem/Store/Command.h"
#include "Zem/Store/Database.h"

namespace zem {
namespace {

const std::string key = "e99a18c428cb38d5f260853678922e03";  // of PHPSESSID=abc123

// The status text passes through two nested callables, the action and the reader it returns. Each
// captures its own copy, so they stay valid after this function has returned.
RefType refWith(const std::string& status, std::optional<std::string> cookie) {
  RefType ref;
  ref.otherstuff.connection.cookie = std::move(cookie);
  ref.processingstuff.cachedstatus = [status](const RefType&) -> StatusAction {
    return [status] { return StatusReader([status] { return status; }); };
  };
  return ref;
}

// The numbers arrive as JSON strings. An ascensions value of 11 leads to 12 in the table names,
// one more than reported, while daysthisrun is used unchanged, which gives day_12_3.
const std::string status =
    "{\"status\":{\"name\":\"Tester\",\"turnsplayed\":\"1250\",\"ascensions\":\"11\","
    "\"daysthisrun\":\"3\",\"pwd\":\"tok\"}}";

// Catches InternalError alone; an exception of an unrelated type passes through and fails the
// test. The fixed text for a normal return cannot be confused with an empty message.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(StateTables, NameOfEachKind) {
  struct Case {
    const char* kind;
    std::string table;
  };
  // A leading "!" marks a kind that must be refused, and the rest of the string is the exact
  // message. "Day" shows that kinds are case-sensitive.
  const Case cases[] = {
      {"ascension", "ascension_12"},
      {"character", "character"},
      {"day", "day_12_3"},
      {"session", "session_12_3_" + key},
      {"request", "!Invalid state table type: request"},
      {"Day", "!Invalid state table type: Day"},
      {"", "!Invalid state table type: "},
  };
  RefType ref = refWith(status, "PHPSESSID=abc123");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.table[0] == '!') {
      EXPECT_EQ(failureOf([&] { stateTableName(ref, c.kind); }), c.table.substr(1));
    } else {
      EXPECT_EQ(stateTableName(ref, c.kind), c.table);
    }
  }
}

TEST(StateTables, SummaryIsReadFirstForEveryKind) {
  RefType broken = refWith("not json", "PHPSESSID=abc123");
  for (const char* kind : {"character", "request"}) {
    // The name "character" uses nothing from the summary, yet an unreadable summary makes it fail
    // too. For "request" the failure must not be the one about the type, which shows that the
    // summary is read before the kind is judged.
    EXPECT_THROW(stateTableName(broken, kind), Error) << kind;
    EXPECT_NE(failureOf([&] { stateTableName(broken, kind); }),
              std::string("Invalid state table type: ") + kind);
  }
}

TEST(StateTables, SessionTableNeedsASessionKey) {
  // Without a cookie the day table can still be named, since its name holds just the two numbers.
  RefType ref = refWith(status, std::nullopt);
  EXPECT_EQ(stateTableName(ref, "day"), "day_12_3");
  EXPECT_THROW(stateTableName(ref, "session"), InternalError);
}

TEST(StateTables, OnlyTheFixedFormsReachSql) {
  struct Case {
    std::string table;
    bool ok;
  };
  // The session part must be exactly 32 lower-case hexadecimal digits: key.substr(1) leaves 31,
  // and the row of "G" has the right length but the wrong characters. The rows with extra text
  // after a valid beginning show that the whole name has to match.
  const Case cases[] = {
      {"character", true},
      {"ascension_12", true},
      {"day_12_3", true},
      {"session_12_3_" + key, true},
      {"ascension_", false},
      {"ascension_-1", false},
      {"ascension_1_2", false},
      {"day_12", false},
      {"day_1_x", false},
      {"session_12_3_" + key.substr(1), false},
      {"session_12_3_" + std::string(32, 'G'), false},
      {"session_12_3_" + key + "_1", false},
      {"character; DROP TABLE character", false},
      {"Character", false},
      {"pageloads", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(isStateTableName(c.table), c.ok);
    if (c.ok) {
      EXPECT_EQ(createStateTableSql(c.table), "CREATE TABLE IF NOT EXISTS " + c.table +
                                                  "(name TEXT NOT NULL, value TEXT NOT NULL, "
                                                  "PRIMARY KEY(name));");
    } else {
      // SQL cannot bind a table name as a parameter, so each builder has to refuse a bad name
      // itself before putting it into the text.
      for (auto sql : {createStateTableSql, setStateRowSql, removeStateRowSql, clearStateTableSql,
                       selectStateTableSql}) {
        EXPECT_THROW(sql(c.table), InternalError);
      }
    }
  }
  EXPECT_EQ(setStateRowSql("day_1_2"), "INSERT OR REPLACE INTO day_1_2(name, value) VALUES(?, ?);");
  EXPECT_EQ(removeStateRowSql("day_1_2"), "DELETE FROM day_1_2 WHERE name = ?;");
  EXPECT_EQ(clearStateTableSql("day_1_2"), "DELETE FROM day_1_2;");
  EXPECT_EQ(selectStateTableSql("day_1_2"), "SELECT name, value FROM day_1_2;");
}

TEST(StateTables, NegativeNumbersAreRefused) {
  // The -1 stops the ascension name, while the character name does not use the number and still
  // succeeds.
  ApiInfo info{"Tester", 0, -1, 3, ""};
  EXPECT_THROW(stateTableNameFor("ascension", info, key), InternalError);
  EXPECT_EQ(stateTableNameFor("character", info, key), "character");
}

TEST(StateKeys, FromTheSummaryAndTheCookie) {
  // The other cookie in front does not change the key: it equals the one for PHPSESSID=abc123
  // alone.
  EXPECT_EQ(makeStateKey(refWith(status, "a=1; PHPSESSID=abc123")),
            (StateKey{"Tester", 12, 3, key}));
  // With no cookie, or with two different session values, there is no single session to make a key
  // from.
  for (std::optional<std::string> cookie :
       {std::optional<std::string>(), std::optional<std::string>("PHPSESSID=a1; PHPSESSID=b2")}) {
    EXPECT_THROW(makeStateKey(refWith(status, cookie)), InternalError);
  }
}

TEST(WaitingActions, ResultFailureOrDrop) {
  Database db(":memory:");
  // Runs the action at once on the calling thread, so the result is ready before the wait begins.
  auto runNow = [&](DbAction action) { action(db); };
  EXPECT_EQ(waitForDbAction(runNow, [](Database& d) { return *dbQuery(d, "SELECT 6 * 7;")[0][0]; }),
            "42");
  EXPECT_THROW(waitForDbAction(runNow, [](Database&) -> int { throw InternalError("x"); }),
               InternalError);
  // An opener that refuses the action raises its own failure.
  auto refuse = [](DbAction) { throw InternalError("refused"); };
  EXPECT_EQ(failureOf([&] { waitForDbAction(refuse, [](Database&) { return 1; }); }), "refused");
  // Dropped without running: released with a failure, not left waiting.
  auto dropped =
      async([] { return waitForDbAction([](DbAction) {}, [](Database&) { return 1; }); });
  // The time limit turns a caller that is never released into a reported failure, and get() is
  // reached just when the task has ended.
  ASSERT_TRUE(dropped->waitFor(std::chrono::seconds(10))) << "the caller was left waiting";
  EXPECT_THROW(dropped->get(), InternalError);
}

}  // namespace
}  // namespace zem
