/*
 * Logs page loads through the real writer thread and reads the pageloads table back from the file.
 * logPage() passes log_pageload a before and an after copy of the in-memory maps, so the two can
 * differ while the session's own state stays as it is. rows() waits for the writers before it
 * selects, so a test can check the table straight after logging.
 */
#include "State/StateWorld.h"
#include "Zem/Core/Notation.h"

namespace pelliway {
namespace {

using testing_support::sessionKey;
using zem::DbRow;

// The summary reports 11 ascensions and the name uses one more: 11 + 1 = 12.
const char* const logFile = "Tester-12.ascension-log.sqlite3";

class PageLoadLog : public testing_support::StateWorld {
 protected:
  zem::RefType r;
  // The fraction counts picoseconds: 500'000'000'000 is half a second, stored as "56.5".
  zem::ZonedTime time{{1317472496, 500'000'000'000}, 0, "UTC"};
  void SetUp() override {
    r = loadedRef();
    setState(r, "character", "c", "1");
  }

  void logPage(const zem::OptFormFields& params, const std::string& page = "<html>page</html>") {
    auto before = memory();
    auto after = before;
    after.character["set by script"] = "yes";
    log_pageload(r, "{\"before\":1}", time, before, zem::mkuri("/fight.php?x=1"), params,
                 zem::mkuri("http://game.invalid/fight.php?x=1"), page, "{\"after\":1}", after);
  }

  std::vector<DbRow> rows(const std::string& columns) {
    return query(DatabaseKind::PageLog, logFile,
                 "SELECT " + columns + " FROM pageloads ORDER BY idx;");
  }
};

TEST_F(PageLoadLog, RowWithoutBodyHoldsEveryColumn) {
  logPage(std::nullopt);
  auto got = rows(
      "idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
      "requestedurl, parameters, retrievedurl, pagetext");
  ASSERT_EQ(got.size(), 1u);
  // The state columns hold the character, ascension and day maps; the session map has entries too
  // but is not stored. Absent form fields become NULL.
  const DbRow expected = {"1",
                          "2011-10-01 12:34:56.5 UTC",
                          "{\"before\":1}",
                          "{\"after\":1}",
                          "[(\"character\",fromList [(\"c\",\"1\")]),(\"ascension\",fromList []),"
                          "(\"day\",fromList [])]",
                          "[(\"character\",fromList [(\"c\",\"1\"),(\"set by script\",\"yes\")]),"
                          "(\"ascension\",fromList []),(\"day\",fromList [])]",
                          sessionKey,
                          "/fight.php?x=1",
                          std::nullopt,
                          "http://game.invalid/fight.php?x=1",
                          "<html>page</html>"};
  EXPECT_EQ(got[0], expected);
  EXPECT_EQ(printed.count("opening log db: Tester-12.ascension-log.sqlite3"), 1u);
}

TEST_F(PageLoadLog, FormFieldsAreStoredWithPasswordsHidden) {
  // Names match whatever their case, so "PassPhrase" is masked as well. Order and empty values are
  // kept.
  logPage(zem::FormFields{
      {"action", "attack"}, {"password", "hunter2"}, {"PassPhrase", "x"}, {"empty", ""}});
  logPage(zem::FormFields{});
  auto got = rows("parameters");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], std::optional<std::string>("[(\"action\",\"attack\"),(\"password\",\"...\"),"
                                                  "(\"PassPhrase\",\"...\"),(\"empty\",\"\")]"));
  // An empty field list is stored as "[]", distinct from the NULL of a request without a body.
  EXPECT_EQ(got[1][0], std::optional<std::string>("[]"));
}

TEST_F(PageLoadLog, PageBytesAreKept) {
  std::string page = "<b>";
  // Covers bytes 1 to 255, which are not valid UTF-8 as a whole, so any re-encoding on the way
  // would show.
  for (int c = 1; c < 256; ++c) page += static_cast<char>(c);
  logPage(std::nullopt, page);
  EXPECT_EQ(rows("pagetext"), (std::vector<DbRow>{{page}}));
}

TEST_F(PageLoadLog, RowsFollowQueueOrder) {
  for (int i = 0; i < 20; ++i) logPage(std::nullopt, "page " + std::to_string(i));
  auto got = rows("idx, pagetext");
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    // idx starts at 1: "page 0" has idx 1 and "page 19" has idx 20.
    EXPECT_EQ(got[i], (DbRow{std::to_string(i + 1), "page " + std::to_string(i)}));
  }
}

TEST_F(PageLoadLog, MissingSessionVariableWritesNoRow) {
  for (const char* name : {"ascension number", "character"}) {
    SCOPED_TRACE(name);
    unsetState(r, "session", name);
    EXPECT_THROW(logPage(std::nullopt), zem::InternalError);
  }
  // The log would be opened on the writer thread, so a count of zero means something only once the
  // queue is empty.
  drain();
  EXPECT_EQ(printed.countPrefix("opening log db: "), 0u);
}

TEST_F(PageLoadLog, StateNotLoadedWritesNoRow) {
  r.stateloaded = false;
  try {
    logPage(std::nullopt);
    ADD_FAILURE() << "expected a failure";
  } catch (const zem::InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
}

TEST_F(PageLoadLog, AbsentSnapshotAbandonsOnlyItsRow) {
  // The missing before snapshot does not fail this call; the error surfaces on the writer, which
  // prints it and goes on to the next row.
  log_pageload(r, "{}", time, std::nullopt, zem::mkuri("/a.php"), std::nullopt,
               zem::mkuri("/a.php"), "a", "{}", memory());
  logPage(std::nullopt, "b");
  EXPECT_EQ(rows("pagetext"), (std::vector<DbRow>{{"b"}}));
  EXPECT_EQ(printed.countPrefix("db writer error (Tester-12.ascension-log.sqlite3): "), 1u);
}

}  // namespace
}  // namespace pelliway
