/*
 * Runs dbQuery and dbExec against real SQLite databases to check how cells become optional
 * strings, how parameters are bound, how several statements in one text run, and how bytes are
 * stored as UTF-8. The MemoryDatabase tests each start with an empty in-memory database and
 * collect the lines sent to Env::output, so they can also check what an error prints. The Database
 * tests use paths below a temporary data directory to check file opening and refused names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "fixtures/ScopedDataDirectory.h"

namespace zem {
namespace {

using fixtures::ScopedDataDirectory;

class MemoryDatabase : public testing::Test {
 protected:
  // The member order matters: printed outlives the sink that writes into it, and db is opened and
  // closed while output is still redirected.
  std::vector<std::string> printed;
  ScopedEnvOverride sink{&Env::output,
                         [this](const std::string& line) { printed.push_back(line); }};
  Database db{":memory:"};
};

TEST_F(MemoryDatabase, IntegerTextAndNullColumns) {
  auto rows = dbQuery(db, "SELECT -5, 'x', NULL");
  ASSERT_EQ(rows.size(), 1u);
  // Integers come back as decimal text, and NULL as an empty optional, which keeps it distinct
  // from an empty string.
  EXPECT_EQ(rows[0], (DbRow{"-5", "x", std::nullopt}));
  EXPECT_TRUE(printed.empty());
}

TEST_F(MemoryDatabase, ParametersBindInOrderAsTextOrNull) {
  // The columns have no declared type, so SQLite converts nothing on insert and typeof shows how
  // the value was bound. An INTEGER column would turn "12" into a number.
  dbExec(db, "CREATE TABLE t(k, v)");
  dbExec(db, "INSERT INTO t VALUES(?, ?)", {"a", std::nullopt});
  dbExec(db, "INSERT INTO t VALUES(?, ?)", {"b", "12"});
  auto rows = dbQuery(db, "SELECT k, v, typeof(v) FROM t ORDER BY k");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DbRow{"a", std::nullopt, "null"}));
  EXPECT_EQ(rows[1], (DbRow{"b", "12", "text"}));  // a text parameter stays text
}

// The connection keeps the statements it runs: a kept one runs again after it
// failed, sees a changed table, leaves no parameter bound from its last run, and a
// text of two statements runs both as before.
TEST_F(MemoryDatabase, KeptStatementsRunAgainAsNew) {
  dbExec(db, "CREATE TABLE t(k TEXT NOT NULL, v)");
  const std::string insert = "INSERT INTO t(k, v) VALUES(?, ?)";
  // The missing key breaks the NOT NULL rule while the statement runs, so the kept statement has
  // to be reset before the next insert can use it.
  EXPECT_THROW(dbExec(db, insert, {std::nullopt, "x"}), SqliteError);
  dbExec(db, insert, {"a", "1"});
  // SQLite keeps bindings across a reset. Unless they are cleared, the "1" of the previous run
  // would be stored here again.
  dbExec(db, insert, {"b"});  // the second place left unbound: NULL, not "1"
  EXPECT_EQ(dbQuery(db, "SELECT * FROM t ORDER BY k"),
            (std::vector<DbRow>{{"a", "1"}, {"b", std::nullopt}}));
  // The same SELECT text ran above with two columns and must now return three, although its
  // statement was prepared before the change.
  dbExec(db, "ALTER TABLE t ADD COLUMN w");
  EXPECT_EQ(dbQuery(db, "SELECT * FROM t ORDER BY k"),
            (std::vector<DbRow>{{"a", "1", std::nullopt}, {"b", std::nullopt, std::nullopt}}));
  for (int i = 0; i < 200; ++i) {  // many more texts than are kept
    EXPECT_EQ(dbQuery(db, "SELECT " + std::to_string(i)),
              (std::vector<DbRow>{{std::to_string(i)}}));
  }
  for (int round = 0; round < 2; ++round) {
    // The rows of both statements are joined in one result. The first has no placeholder, so "p"
    // goes to the second. The second round runs the same text again.
    EXPECT_EQ(dbQuery(db, "SELECT count(*) FROM t; SELECT ?;", {"p"}),
              (std::vector<DbRow>{{"2"}, {"p"}}));
  }
  // The 200 texts in between may have pushed this statement out, so it must work whether it is
  // kept or prepared anew.
  dbExec(db, insert, {"c", "3"});
  EXPECT_EQ(dbQuery(db, "SELECT count(*) FROM t"), (std::vector<DbRow>{{"3"}}));
}

TEST_F(MemoryDatabase, RowsComeInSqliteOrderAndEmptyResultIsEmpty) {
  EXPECT_TRUE(dbQuery(db, "SELECT 1 WHERE 0").empty());
  auto rows = dbQuery(db, "SELECT 3 UNION ALL SELECT 1 UNION ALL SELECT 2");
  EXPECT_EQ(rows, (std::vector<DbRow>{{"3"}, {"1"}, {"2"}}));
  // The smallest value is written as a subtraction because SQLite reads 9223372036854775808 as a
  // floating-point number, a column type that dbQuery refuses.
  EXPECT_EQ(dbQuery(db, "SELECT 9223372036854775807, -9223372036854775807 - 1"),
            (std::vector<DbRow>{{"9223372036854775807", "-9223372036854775808"}}));
}

TEST_F(MemoryDatabase, SqlErrorPrintsTwoLinesRethrowsAndHandleStaysUsable) {
  const std::string sql = "SELEC 1";
  EXPECT_THROW(dbQuery(db, sql), SqliteError);
  ASSERT_EQ(printed.size(), 2u);
  // Finding the text at position 0 tests the beginning alone; the rest is SQLite's own wording.
  EXPECT_EQ(printed[0].rfind("db exception: SQLite error 1: ", 0), 0u) << printed[0];
  EXPECT_EQ(printed[1], "  for query: SELEC 1");
  EXPECT_EQ(dbQuery(db, "SELECT 2"), (std::vector<DbRow>{{"2"}}));
}

TEST_F(MemoryDatabase, StepFailureIsReportedLikeAPrepareFailure) {
  dbExec(db, "CREATE TABLE u(k PRIMARY KEY)");
  dbExec(db, "INSERT INTO u VALUES(?)", {"a"});
  try {
    // The statement is valid SQL, so preparing it succeeds, and the duplicate key is found when it
    // runs.
    dbExec(db, "INSERT INTO u VALUES(?)", {"a"});
    FAIL() << "no error";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), 19);  // constraint
  }
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_EQ(dbQuery(db, "SELECT count(*) FROM u"), (std::vector<DbRow>{{"1"}}));
}

TEST_F(MemoryDatabase, TooManyParametersFail) {
  // One placeholder and two values: a surplus value is an error, whereas a missing one is taken as
  // NULL.
  EXPECT_THROW(dbQuery(db, "SELECT ?", {"a", "b"}), SqliteError);
  EXPECT_EQ(printed.size(), 2u);
}

TEST_F(MemoryDatabase, MissingParametersAreNull) {
  EXPECT_EQ(dbQuery(db, "SELECT ?, ?", {"a"}), (std::vector<DbRow>{{"a", std::nullopt}}));
}

TEST_F(MemoryDatabase, FloatAndBlobColumnsAreUnexpectedAndNotPrinted) {
  // The last query has a valid integer before the float, and still the whole call fails instead of
  // returning part of a row.
  for (const char* sql : {"SELECT 1.5", "SELECT X'00FF'", "SELECT 1, 2.0"}) {
    SCOPED_TRACE(sql);
    try {
      dbQuery(db, sql);
      FAIL() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Unexpected database contents");
    }
  }
  EXPECT_TRUE(printed.empty());
  // The statement was finalized: nothing holds the database busy.
  dbExec(db, "CREATE TABLE after(x)");
}

TEST_F(MemoryDatabase, EveryStatementOfATextRuns) {
  // The values are shared out across the statements in order: CREATE takes none, the first INSERT
  // takes "1" and the second "2". Each INSERT can be prepared only once the CREATE has run, since
  // SQLite needs the table to exist.
  dbExec(db, "CREATE TABLE m(x); INSERT INTO m VALUES(?); INSERT INTO m VALUES(?);", {"1", "2"});
  EXPECT_EQ(dbQuery(db, "SELECT x FROM m ORDER BY x"), (std::vector<DbRow>{{"1"}, {"2"}}));
  EXPECT_TRUE(dbQuery(db, "  ").empty());
}

TEST_F(MemoryDatabase, AllBytesRoundTripAndNonAsciiIsStoredAsUtf8) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // The explicit length keeps the zero byte, so a text cut at its first NUL would lose "tail" and
  // fail the comparison.
  all += std::string("\0tail", 5);
  dbExec(db, "CREATE TABLE b(t TEXT)");
  dbExec(db, "INSERT INTO b VALUES(?)", {all});
  auto rows = dbQuery(db, "SELECT t FROM b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], all);

  // Stored as the characters of those codes in UTF-8: e9 is the character U+00E9.
  EXPECT_EQ(dbQuery(db, "SELECT hex(?), length(?)", {"\xe9", "\xe9"}),
            (std::vector<DbRow>{{"C3A9", "1"}}));
  EXPECT_EQ(dbQuery(db, "SELECT ? = char(233, 255, 128)", {"\xe9\xff\x80"}),
            (std::vector<DbRow>{{"1"}}));
}

// Texts are scanned for bytes above 127 eight bytes at a time: one at every offset
// around the word boundaries, and runs of them, still go in as one character each.
TEST_F(MemoryDatabase, BytesAbove127AtEveryOffsetAreStoredAsOneCharacterEach) {
  // Twenty bytes make two full words of eight and a remainder of four, so the offsets cover both
  // words and the tail.
  for (size_t at = 0; at < 20; ++at) {
    for (size_t run : {1, 2, 9}) {
      std::string text(20, 'a');
      // The run is cut at the end of the text: at offset 18 a run of 9 replaces two bytes, so the
      // length stays 20.
      text.replace(at, std::min(run, text.size() - at), std::min(run, text.size() - at), '\xe9');
      auto rows = dbQuery(db, "SELECT ?, length(?), instr(?, char(233))", {text, text, text});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0], text) << at << " " << run;
      EXPECT_EQ(rows[0][1], "20") << at << " " << run;
      // instr counts characters from 1, so offset 0 gives "1".
      EXPECT_EQ(rows[0][2], std::to_string(at + 1)) << at << " " << run;
    }
  }
}

// The fallback applies to the whole value: character 233 alone would come back as the byte e9, but
// next to U+20AC it comes back as its two UTF-8 bytes.
TEST_F(MemoryDatabase, TextWithoutByteFormComesBackAsStored) {
  // U+20AC has no single-byte form; invalid UTF-8 has none either.
  EXPECT_EQ(dbQuery(db, "SELECT char(233, 8364)"), (std::vector<DbRow>{{"\xc3\xa9\xe2\x82\xac"}}));
  // The cast changes the type to text and leaves the bytes alone, which is a way to get invalid
  // UTF-8 into a text column.
  EXPECT_EQ(dbQuery(db, "SELECT CAST(X'41FF' AS TEXT)"), (std::vector<DbRow>{{"A\xff"}}));
  EXPECT_EQ(dbQuery(db, "SELECT CAST(X'C0' AS TEXT)"), (std::vector<DbRow>{{"\xc0"}}));
}

TEST(Database, OpensNamedFileInDataDirectory) {
  ScopedDataDirectory dir;
  {
    // This handle closes at the end of the block, so the row read below must come from the file.
    // The state directory has to be created on the way, as the data directory starts empty.
    auto db = openDatabase("state", "character-Someone.state.sqlite3");
    EXPECT_EQ(db->path(), dir.root() + "/state/character-Someone.state.sqlite3");
    dbExec(*db, "CREATE TABLE k(v)");
    dbExec(*db, "INSERT INTO k VALUES(?)", {"kept"});
  }
  EXPECT_TRUE(std::filesystem::exists(dir.root() + "/state/character-Someone.state.sqlite3"));
  auto again = openDatabase("state", "character-Someone.state.sqlite3");
  EXPECT_EQ(dbQuery(*again, "SELECT v FROM k"), (std::vector<DbRow>{{"kept"}}));
}

TEST(Database, RefusesNamesThatAreNoPlainFileName) {
  ScopedDataDirectory dir;
  for (const char* name : {"", ".", "..", "../escape.sqlite3", "a/b.sqlite3"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(openDatabase("sqlite3 log", name), InternalError);
  }
  // The file name is plain here, so it is the directory name that is refused.
  EXPECT_THROW(openDatabase("Log", "x.sqlite3"), InternalError);
  // From a directory directly below the root, "../escape.sqlite3" would end up at this path.
  EXPECT_FALSE(std::filesystem::exists(dir.root() + "/escape.sqlite3"));
}

TEST(Database, FileThatCannotBeOpenedRaisesSqliteError) {
  ScopedDataDirectory dir;
  // SQLite creates a missing file but not the directories above it.
  EXPECT_THROW(Database(dir.root() + "/missing/dir/x.sqlite3"), SqliteError);
}

}  // namespace
}  // namespace zem
