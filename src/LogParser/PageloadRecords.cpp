// Reading the pageloads table back into page-load records.
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "LogParser.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util/Json.h"

namespace pelliway {

// Turns rows of the pageloads table into LogPageload records. read_pageloads steps a prepared
// statement, checks the shape of each row and hands its texts to go_build_thing, which parses the
// two status texts and fills a record from them through the typed member readers. Trouble has two
// outcomes: a misshapen row, a status that cannot be parsed or an SQLite error ends the whole read
// with an exception, while a fault met in building the record is printed and costs just that row.
// read_pageloads relies on the column order given here.
const char* const pageloadRowQuery =
    "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;";

namespace {

// The effect whose presence the report tracks, by the key the game lists it under.
const char* const trailEffect = "91635be2834f8a07c8ff9e3b47d2e43a";

// The pointer leads into the object passed in and is valid only while that object lives. Null
// means the member is absent, which is not the same as a member holding JSON null.
const zem::Json* member(const zem::Json& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Of a member name that stands twice in a status, the first one counts, as it does
// for every member the report reads.
zem::Json get_status_jsobj(const std::string& text) {
  std::optional<zem::Json> value = zem::parseJson(text, zem::RepeatedMember::FirstValue);
  if (!value || !value->is_object()) {
    throw zem::InternalError("status match failed: the status text is no JSON object");
  }
  const zem::Json* status = member(*value, "status");
  if (!status || !status->is_object()) {
    throw zem::InternalError("status match failed: no object member \"status\"");
  }
  // Returned as a copy, because the pointer leads into a value that ends with this function.
  return *status;
}

// Halfway cases go to the even neighbour, which is what nearbyint does in the
// default rounding mode; the proxy never changes that mode.
int64_t roundedInteger(double value, const std::string& name) {
  // 2.5 becomes 2 and 3.5 becomes 4.
  double rounded = std::nearbyint(value);
  // int64_t ends near 9.22e18, and a cast from beyond it is undefined; the limits stay just
  // inside. NaN and the infinities fail the isfinite test.
  if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18) {
    throw zem::InternalError("number out of range in member " + name);
  }
  return static_cast<int64_t>(rounded);
}

// Accepts the forms a number may take in a status: 7, 7.0 and the text "7" all give 7, and null
// gives 0. An empty result means the member is absent or of a kind that holds no number, so a
// caller can fall back on something else; unreadable text and numbers out of range throw instead.
std::optional<int64_t> get_jsnumber_field(const std::string& name, const zem::Json& object) {
  const zem::Json* value = member(object, name);
  if (!value) return std::nullopt;
  switch (value->type()) {
    case zem::Json::value_t::null:
      return 0;
    case zem::Json::value_t::number_integer:
      return value->get<int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so ordinary counts arrive here.
    // Without the test, a value above the int64_t maximum would turn negative in the cast.
    case zem::Json::value_t::number_unsigned: {
      uint64_t n = value->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw zem::InternalError("number out of range in member " + name);
      }
      return static_cast<int64_t>(n);
    }
    case zem::Json::value_t::number_float:
      return roundedInteger(value->get<double>(), name);
    case zem::Json::value_t::string: {
      std::optional<int64_t> n = zem::readMaybe<int64_t>(value->get<std::string>());
      if (!n) throw zem::InternalError("member " + name + " is a text that is no number");
      return n;
    }
    default:  // true, false, arrays and objects count as no value
      return std::nullopt;
  }
}

int64_t requiredNumber(const std::string& name, const zem::Json& object) {
  std::optional<int64_t> n = get_jsnumber_field(name, object);
  if (!n) throw zem::InternalError("no number in member " + name);
  return *n;
}

std::string get_jsstring_field(const std::string& name, const zem::Json& object) {
  const zem::Json* value = member(object, name);
  if (!value || !value->is_string()) throw zem::InternalError("no text in member " + name);
  return value->get<std::string>();
}

// Only the presence of the key counts, not the value under it. A missing effects member, or one
// that is not an object (an empty array, say), means the effect is absent.
bool has_trail_effect(const zem::Json& status) {
  const zem::Json* effects = member(status, "effects");
  return effects && effects->is_object() && member(*effects, trailEffect);
}

zem::Uri parsedUrl(const std::string& text, const char* column) {
  std::optional<zem::Uri> uri = zem::Uri::parse(text);
  if (!uri) throw zem::InternalError(std::string("the ") + column + " is no URI: " + text);
  return *uri;
}

// The order is part of the record's meaning: stats_change_text labels the three numbers by
// position.
std::array<int64_t, 3> rawStats(const zem::Json& status) {
  return {requiredNumber("rawmuscle", status), requiredNumber("rawmysticality", status),
          requiredNumber("rawmoxie", status)};
}

// The computation the row guard covers: every field in order, each in full.
LogPageload buildRecord(const std::string& idx, const std::string& requestedurl,
                        const std::string& retrievedurl, const zem::Json& before,
                        const zem::Json& after) {
  LogPageload r;
  std::optional<int64_t> logidx = zem::readMaybe<int64_t>(idx);
  if (!logidx) throw zem::InternalError("idx is no number: " + idx);
  r.logidx = *logidx;
  r.uri = parsedUrl(requestedurl, "requested URL");
  r.effuri = parsedUrl(retrievedurl, "retrieved URL");
  // The count of turns spent becomes the number of the current turn, so 0 gives turn 1. A page
  // load that raises the count from 41 to 42 gets turn_before 42 and turn_after 43, which
  // format_number_range shows as "42"; equal values mean no turn passed.
  r.turn_before = requiredNumber("turnsthisrun", before) + 1;
  r.turn_after = requiredNumber("turnsthisrun", after) + 1;
  // rollover is read only if daysthisrun is absent or of a kind that holds no number. A null there
  // already counts as day 0.
  std::optional<int64_t> day = get_jsnumber_field("daysthisrun", before);
  r.ascensionday = day ? *day : requiredNumber("rollover", before);
  const zem::Json* lastadv = member(after, "lastadv");
  if (!lastadv || !lastadv->is_object()) {
    throw zem::InternalError("no object member lastadv in the status after");
  }
  r.zonename = get_jsstring_field("name", *lastadv);
  r.zonecontainer = get_jsstring_field("container", *lastadv);
  r.stats_before = rawStats(before);
  r.stats_after = rawStats(after);
  r.trail_before = has_trail_effect(before);
  r.trail_after = has_trail_effect(after);
  return r;
}

// A row's column as a text, or nothing when it holds another kind of value.
std::optional<std::string> textColumn(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return zem::narrowUtf8(std::string_view(text, sqlite3_column_bytes(statement, column)));
}

}  // namespace

std::optional<LogPageload> go_build_thing(const std::string& idx, const std::string& requestedurl,
                                          const std::string& retrievedurl,
                                          const std::string& statusbefore,
                                          const std::string& statusafter) {
  // These reads stand outside the try block, so a broken status reaches the caller of
  // read_pageloads instead of costing one row.
  const zem::Json before = get_status_jsobj(statusbefore);
  const zem::Json after = get_status_jsobj(statusafter);
  std::optional<int64_t> freed = get_jsnumber_field("freedralph", before);
  // Such a row is left out without a message, and before its other fields are looked at.
  if (freed && *freed == 1) return std::nullopt;
  try {
    return buildRecord(idx, requestedurl, retrievedurl, before, after);
  } catch (const std::exception& e) {
    zem::printLine("Error parsing row: " + zem::show(idx) + ": " + zem::shownText(e));
    zem::printLine("  contents: " +
                   zem::show(std::vector<std::string>{idx, requestedurl, retrievedurl,
                                                      zem::excerptForLines(statusbefore),
                                                      zem::excerptForLines(statusafter)}));
    return std::nullopt;
  }
}

// Rows 1, 2, 3 with an accumulator holding A give 3, 2, 1, A. The statement is stepped to its end
// but neither reset nor finalized here, which stays with the caller.
std::vector<LogPageload> read_pageloads(sqlite3_stmt* statement,
                                        std::vector<LogPageload> accumulator) {
  // Built oldest first and turned round at the end: the same sequence as putting
  // each record in front, without moving the others each time.
  std::vector<LogPageload> accepted;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::optional<std::string> texts[4];
    // The column count comes first because SQLite leaves the type of a column out of range
    // undefined. Once shaped is false, the loop below reads no further column.
    bool shaped =
        sqlite3_column_count(statement) == 5 && sqlite3_column_type(statement, 0) == SQLITE_INTEGER;
    for (int c = 0; shaped && c < 4; ++c) {
      texts[c] = textColumn(statement, c + 1);
      shaped = texts[c].has_value();
    }
    if (!shaped) {
      throw zem::InternalError(
          "row match failed: a pageloads row is not an integer followed by four texts");
    }
    std::string idx = std::to_string(sqlite3_column_int64(statement, 0));
    if (auto record = go_build_thing(idx, *texts[0], *texts[1], *texts[2], *texts[3])) {
      accepted.push_back(std::move(*record));
    }
  }
  // The step loop also ends on errors such as a busy or damaged database; without this test, a
  // partial list would pass for the full one.
  if (rc != SQLITE_DONE) {
    throw zem::SqliteError(rc, sqlite3_errmsg(sqlite3_db_handle(statement)));
  }
  std::vector<LogPageload> result(std::make_move_iterator(accepted.rbegin()),
                                  std::make_move_iterator(accepted.rend()));
  result.insert(result.end(), std::make_move_iterator(accumulator.begin()),
                std::make_move_iterator(accumulator.end()));
  return result;
}

}  // namespace pelliway
