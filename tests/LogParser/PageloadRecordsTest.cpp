/*
 * Checks how rows of a page-load log become LogPageload records. read_pageloads steps a prepared
 * pageloadRowQuery through a database, while go_build_thing turns the texts of one row into a
 * record or nothing; the fixture's read and build wrap them. A row can be dropped silently,
 * dropped with two printed lines, or end the whole reading with an InternalError, and the tests
 * tell these apart by the result and by printed. Most cases alter one status member through
 * Status::extra and leave the rest at its defaults.
 */
#include <sqlite3.h>

#include "LogParser.h"
#include "LogParser/LogWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using testing_support::Row;
using testing_support::Status;
using zem::Json;

// As a member value of Status::extra: no such member.
const Json none = Json::value_t::discarded;

// read goes through a real database file, so it covers order and the accumulator. build skips the
// database and hands over one row under the fixed idx 7, which suits tests of single fields.
class PageloadRecords : public testing_support::LogWorld {
 protected:
  // Reads the log at `path` the way the report does, with `accumulator` behind.
  std::vector<LogPageload> read(const std::string& path,
                                std::vector<LogPageload> accumulator = {}) {
    // Declared before the statement's guard, so it is destroyed after it: SQLite does not fully
    // close a connection that still has unfinalized statements.
    zem::Database db(path);
    sqlite3_stmt* statement = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a vector.
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), pageloadRowQuery, -1, &statement, nullptr),
              SQLITE_OK);
    // read_pageloads throws for some rows, and the destructor finalizes the statement on that path
    // as well.
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{statement};
    return read_pageloads(statement, std::move(accumulator));
  }

  std::optional<LogPageload> build(const Status& before, const Status& after,
                                   const std::string& requested = "/fight.php?ireallymeanit=1") {
    return go_build_thing("7", requested, "http://game.invalid/fight.php", before.text(),
                          after.text());
  }
};

// Reduces records to their row numbers, which is enough to check order and which rows were
// dropped.
std::vector<int64_t> indexes(const std::vector<LogPageload>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r.logidx);
  return out;
}

// With no rows, the result is the accumulator unchanged, not an empty list.
TEST_F(PageloadRecords, EmptyTableGivesTheAccumulatorBack) {
  testing_support::writeLog("empty.sqlite3", {});
  LogPageload kept;
  kept.logidx = 99;
  EXPECT_EQ(indexes(read("empty.sqlite3", {kept})), std::vector<int64_t>{99});
  EXPECT_TRUE(printed.empty());
}

// Rows are numbered 1 to 3 as inserted and come back 3, 2, 1. Records already in the accumulator
// stay behind them, so 99 remains last.
TEST_F(PageloadRecords, RecordsComeLastRowFirstBeforeTheAccumulator) {
  testing_support::writeLog("log.sqlite3", {{Status{}.text(), Status{}.text()},
                                            {Status{}.text(), Status{}.text()},
                                            {Status{}.text(), Status{}.text()}});
  LogPageload kept;
  kept.logidx = 99;
  EXPECT_EQ(indexes(read("log.sqlite3", {kept})), (std::vector<int64_t>{3, 2, 1, 99}));
}

TEST_F(PageloadRecords, EveryFieldOfARow) {
  Status before{.turns = 4, .day = 2, .mus = 10, .mys = 20, .mox = 30};
  // The tracked key is put in the status before the load and left out of the one after, so the two
  // trail flags must differ.
  before.extra = {{"effects", {{"91635be2834f8a07c8ff9e3b47d2e43a", {"Ode", 3}}}}};
  Status after{.turns = 5,
               .day = 3,
               .zone = "Haunted Pantry",
               .container = "Manor",
               .mus = 11,
               .mys = 22,
               .mox = 33};
  auto r = build(before, after);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->logidx, 7);
  EXPECT_EQ(r->uri.path(), "/fight.php");
  EXPECT_EQ(r->uri.query(), "?ireallymeanit=1");
  EXPECT_EQ(r->effuri.host(), "game.invalid");
  // Turns are counted from one: a turnsthisrun of 4 becomes turn 5, and 5 becomes 6.
  EXPECT_EQ(r->turn_before, 5);
  EXPECT_EQ(r->turn_after, 6);
  EXPECT_EQ(r->ascensionday, 2);  // the day is the one before the load
  // Zone and container come from the status after the load; the one before still names the default
  // forest.
  EXPECT_EQ(r->zonename, "Haunted Pantry");
  EXPECT_EQ(r->zonecontainer, "Manor");
  EXPECT_EQ(r->stats_before, (std::array<int64_t, 3>{10, 20, 30}));
  EXPECT_EQ(r->stats_after, (std::array<int64_t, 3>{11, 22, 33}));
  EXPECT_TRUE(r->trail_before);
  EXPECT_FALSE(r->trail_after);
  EXPECT_TRUE(printed.empty());
}

struct FreedCase {
  const char* label;
  Json before;  // "freedralph" before the load; discarded: no such member
  Json after;
  bool read;
};
// GoogleTest finds this by argument type and shows the label on failure instead of the struct's
// raw bytes.
void PrintTo(const FreedCase& c, std::ostream* os) { *os << c.label; }

class FreedRows : public PageloadRecords, public testing::WithParamInterface<FreedCase> {};

// The value is rounded before it is compared with one, and just the status before the load counts.
// The empty printed list separates this skip from a row error.
TEST_P(FreedRows, OnlyAOneBeforeTheLoadSkipsTheRowSilently) {
  const FreedCase& c = GetParam();
  Status before, after;
  before.extra = {{"freedralph", c.before}};
  after.extra = {{"freedralph", c.after}};
  EXPECT_EQ(build(before, after).has_value(), c.read);
  EXPECT_TRUE(printed.empty());
}

// 1.4 rounds to 1 and the text 1 reads as 1, so both drop the row. Null reads as 0, while true and
// a missing member count as no value, and those rows are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreedRows,
    testing::Values(FreedCase{"one", 1, none, false}, FreedCase{"rounds_to_one", 1.4, none, false},
                    FreedCase{"text_one", "1", none, false}, FreedCase{"zero", 0, none, true},
                    FreedCase{"two", 2, none, true}, FreedCase{"null_is_zero", nullptr, none, true},
                    FreedCase{"true_is_no_value", true, none, true},
                    FreedCase{"missing", none, none, true},
                    FreedCase{"one_after_only", none, 1, true}),
    [](const auto& test) { return std::string(test.param.label); });

struct NumberCase {
  const char* label;
  Json turns;                          // "turnsthisrun" before
  std::optional<int64_t> turn_before;  // nothing: a row error
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.label; }

class NumberRule : public PageloadRecords, public testing::WithParamInterface<NumberCase> {};

// Expected turns are the rounded count plus one. Halves go to the even neighbour: 12.5 becomes 12
// and gives 13, 13.5 becomes 14 and gives 15, and -2.5 becomes -2 and gives -1.
TEST_P(NumberRule, TurnCountsRoundHalfToEvenAndReadTexts) {
  const NumberCase& c = GetParam();
  Status before;
  before.extra = {{"turnsthisrun", c.turns}};
  auto r = build(before, Status{});
  ASSERT_EQ(r.has_value(), c.turn_before.has_value());
  if (r) {
    EXPECT_EQ(r->turn_before, *c.turn_before);
  }
  // A row error prints two lines, the message and the row's contents; a row that is read prints
  // none.
  EXPECT_EQ(printed.size(), r ? 0u : 2u);
}

// Texts must be whole numbers: a leading blank is accepted, a trailing blank or a fraction is not.
// A bool or a missing member is an error here, unlike for freedralph.
INSTANTIATE_TEST_SUITE_P(Cases, NumberRule,
                         testing::Values(NumberCase{"zero", 0, 1}, NumberCase{"null", nullptr, 1},
                                         NumberCase{"half_down_to_even", 12.5, 13},
                                         NumberCase{"half_up_to_even", 13.5, 15},
                                         NumberCase{"negative_half", -2.5, -1},
                                         NumberCase{"near_half", 12.6, 14},
                                         NumberCase{"text", "12", 13},
                                         NumberCase{"text_leading_blank", " 12", 13},
                                         NumberCase{"text_trailing_blank", "12 ", std::nullopt},
                                         NumberCase{"text_fraction", "1.5", std::nullopt},
                                         NumberCase{"bool", true, std::nullopt},
                                         NumberCase{"array", Json::array({1}), std::nullopt},
                                         NumberCase{"missing", none, std::nullopt}),
                         [](const auto& test) { return std::string(test.param.label); });

struct DayCase {
  const char* label;
  Json extra;  // replaces members of the status before
  std::optional<int64_t> day;
};
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.label; }

class AscensionDay : public PageloadRecords, public testing::WithParamInterface<DayCase> {};

// rollover stands in when daysthisrun is missing or true. Null is a value, read as day 0, and an
// unreadable text is a row error even though a usable rollover is present.
TEST_P(AscensionDay, FallsBackToRolloverOnlyWithoutAValue) {
  const DayCase& c = GetParam();
  Status before;
  before.extra = c.extra;
  auto r = build(before, Status{});
  ASSERT_EQ(r.has_value(), c.day.has_value());
  if (r) {
    EXPECT_EQ(r->ascensionday, *c.day);
  }
}

// The default status carries daysthisrun 1, so the missing cases have to remove it with none.
INSTANTIATE_TEST_SUITE_P(
    Cases, AscensionDay,
    testing::Values(DayCase{"number", {{"daysthisrun", 3}}, 3},
                    DayCase{"null", {{"daysthisrun", nullptr}}, 0},
                    DayCase{"true_takes_rollover", {{"daysthisrun", true}, {"rollover", 5}}, 5},
                    DayCase{"missing_takes_rollover", {{"daysthisrun", none}, {"rollover", 6}}, 6},
                    DayCase{"both_missing", {{"daysthisrun", none}}, std::nullopt},
                    DayCase{"bad_text_never_falls_back",
                            {{"daysthisrun", "x"}, {"rollover", 5}},
                            std::nullopt}),
    [](const auto& test) { return std::string(test.param.label); });

// The key's presence decides, not its value: an entry of 0 still counts. An array, or a text equal
// to the key, does not.
TEST_F(PageloadRecords, TrackedEffectNeedsAnEffectsObjectWithItsKey) {
  struct {
    Json effects;
    bool listed;
  } cases[] = {{Json::array(), false},
               {Json::object(), false},
               {{{"91635be2834f8a07c8ff9e3b47d2e43a", 0}}, true},
               {{{"other", 1}}, false},
               {"91635be2834f8a07c8ff9e3b47d2e43a", false}};
  for (const auto& c : cases) {
    Status after;
    after.extra = {{"effects", c.effects}};
    auto r = build(Status{}, after);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->trail_after, c.listed) << zem::dumpJson(c.effects);
  }
}

TEST_F(PageloadRecords, FieldFailuresPrintTheRowAndSkipIt) {
  struct {
    const char* label;
    // Spoils one of the three inputs in place; the other two stay valid, so the failure has a
    // single cause.
    std::function<void(Status& before, Status& after, std::string& url)> change;
  } cases[] = {
      {"no lastadv after",
       [](Status&, Status& a, std::string&) {
         a.extra = {{"lastadv", nullptr}};
       }},
      {"zone name no text",
       [](Status&, Status& a, std::string&) {
         a.extra = {{"lastadv", {{"name", 3}, {"container", ""}}}};
       }},
      {"no rawmoxie after",
       [](Status&, Status& a, std::string&) {
         a.extra = {{"rawmoxie", none}};
       }},
      {"blank in URL", [](Status&, Status&, std::string& u) { u = "/fight.php?a=b c"; }},
  };
  for (const auto& c : cases) {
    // All cases share one test body, so lines from the previous case must go before two are
    // counted.
    printed.clear();
    Status before, after;
    std::string url = "/fight.php";
    c.change(before, after, url);
    EXPECT_FALSE(go_build_thing("17", url, "/x.php", before.text(), after.text())) << c.label;
    ASSERT_EQ(printed.size(), 2u) << c.label;
    // Compares the start of the line and leaves the wording of the reason open. The idx appears as
    // quoted JSON text.
    EXPECT_EQ(printed[0].rfind("Error parsing row: \"17\": ", 0), 0u) << printed[0];
    EXPECT_EQ(printed[1].rfind("  contents: [\"17\",\"" + url + "\",\"/x.php\",", 0), 0u)
        << printed[1];
  }
}

// Row 2 has a muscle value that is no number. It is reported and left out, and rows 3 and 1 still
// arrive in order.
TEST_F(PageloadRecords, RowErrorsLeaveTheOtherRowsRead) {
  Status broken;
  broken.extra = {{"rawmuscle", "many"}};
  testing_support::writeLog("log.sqlite3", {{Status{}.text(), Status{}.text()},
                                            {broken.text(), Status{}.text()},
                                            {Status{}.text(), Status{}.text()}});
  EXPECT_EQ(indexes(read("log.sqlite3")), (std::vector<int64_t>{3, 1}));
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].rfind("Error parsing row: \"2\": ", 0), 0u);
}

// These failures concern the status as a whole or freedralph, not an ordinary field. They throw
// instead of printing, so no records come back at all.
TEST_F(PageloadRecords, BadRowsAndStatusesEndTheWholeReading) {
  Status badFreed;
  // The same kind of bad text in rawmuscle costs one row; in freedralph it ends the reading.
  badFreed.extra = {{"freedralph", "x"}};
  const std::vector<Row> cases[] = {
      {{Status{}.text(), std::nullopt}},  // a NULL status after
      {{"{}", Status{}.text()}},         {{"[]", Status{}.text()}},
      {{"null", Status{}.text()}},       {{Status{}.text(), "{\"status\":[]}"}},
      {{Status{}.text(), "not json"}},   {{badFreed.text(), Status{}.text()}},
  };
  int n = 0;
  for (const auto& rows : cases) {
    // A separate file per case keeps an earlier case's bad row from causing the next throw.
    const std::string path = "bad" + std::to_string(n++) + ".sqlite3";
    testing_support::writeLog(path, rows);
    EXPECT_THROW(read(path), zem::InternalError) << path;
  }
  EXPECT_TRUE(printed.empty());
}

}  // namespace
}  // namespace pelliway
