/*
 * Builds the state tables' names and SQL, and the key of a request's state. Names are put together
 * from the API info and, for sessions, the cookie's session key. A table name cannot be a bound
 * parameter, so each one must pass isStateTableName before it is returned or joined into a
 * statement. Row names and values stay as '?' for the caller to bind.
 */
#include "Zem/Store/Command.h"

#include <memory>

#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"

namespace zem {
namespace {

bool allDigits(std::string_view s) {
  // Without this an empty field, as in "day__3", would fall through the loop and count as a
  // number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts exactly 32 lowercase hex characters; uppercase ones are refused.
bool isDigest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits "a_b_c" after `prefix` into its '_'-separated fields.
std::vector<std::string_view> fieldsAfter(std::string_view table, std::string_view prefix) {
  // The fields are views into `table` and must not outlive its text. Empty fields are kept:
  // "day_5_" gives "5" and "", which the digit check then refuses.
  std::vector<std::string_view> fields;
  std::string_view rest = table.substr(prefix.size());
  while (true) {
    size_t cut = rest.find('_');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  return fields;
}

// Hands its argument back by reference, so the check can sit inside the string concatenations
// below and throw before any SQL exists.
const std::string& checkedTable(const std::string& table) {
  if (!isStateTableName(table)) throw InternalError("Not a state table name: " + show(table));
  return table;
}

StateKey stateKeyOf(const ApiInfo& info, const std::string& sessionKey) {
  return StateKey{info.charname, info.ascensionnumber, info.daysthisrun, sessionKey};
}

}  // namespace

std::string stateTableNameFor(const std::string& kind, const ApiInfo& info,
                              const std::optional<std::string>& sessionKey) {
  std::string table;
  if (kind == "ascension") {
    table = "ascension_" + show(info.ascensionnumber);
  } else if (kind == "character") {
    table = "character";
  } else if (kind == "day") {
    table = "day_" + show(info.ascensionnumber) + "_" + show(info.daysthisrun);
  } else if (kind == "session") {
    if (!sessionKey) throw InternalError("No session key in the request's cookie");
    table =
        "session_" + show(info.ascensionnumber) + "_" + show(info.daysthisrun) + "_" + *sessionKey;
  } else {
    throw InternalError("Invalid state table type: " + kind);
  }
  // With ascension 12 and day 3, kind "day" arrives here as "day_12_3" and passes; an ascension of
  // -1 fails on the minus sign.
  return checkedTable(table);
}

std::string stateTableName(const RefType& ref, const std::string& kind) {
  ApiInfo info = getApiInfo(ref);
  std::optional<std::string> key;
  // The cookie is read for sessions alone, so the other kinds work without a session key.
  if (kind == "session") key = getSessionHash(getConnection(ref).cookie);
  return stateTableNameFor(kind, info, key);
}

bool isStateTableName(std::string_view table) {
  if (table == "character") return true;
  // substr stops at the end of a shorter name, which then compares unequal instead of throwing.
  auto has = [&](std::string_view prefix) { return table.substr(0, prefix.size()) == prefix; };
  if (has("ascension_")) {
    auto f = fieldsAfter(table, "ascension_");
    // The field count matters as much as the digits: "ascension_12_3" splits in two and is
    // refused.
    return f.size() == 1 && allDigits(f[0]);
  }
  if (has("day_")) {
    auto f = fieldsAfter(table, "day_");
    return f.size() == 2 && allDigits(f[0]) && allDigits(f[1]);
  }
  if (has("session_")) {
    auto f = fieldsAfter(table, "session_");
    return f.size() == 3 && allDigits(f[0]) && allDigits(f[1]) && isDigest(f[2]);
  }
  return false;
}

std::string createStateTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + checkedTable(table) +
         "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
std::string setStateRowSql(const std::string& table) {
  // The primary key on name makes this overwrite the existing row, so a name has one value at
  // most.
  return "INSERT OR REPLACE INTO " + checkedTable(table) + "(name, value) VALUES(?, ?);";
}
std::string removeStateRowSql(const std::string& table) {
  return "DELETE FROM " + checkedTable(table) + " WHERE name = ?;";
}
std::string clearStateTableSql(const std::string& table) {
  return "DELETE FROM " + checkedTable(table) + ";";
}
std::string selectStateTableSql(const std::string& table) {
  return "SELECT name, value FROM " + checkedTable(table) + ";";
}

std::string requireSessionKey(const RefType& ref) {
  auto key = getSessionHash(getConnection(ref).cookie);
  if (!key) throw InternalError("No session key in the request's cookie");
  return *key;
}

StateKey makeStateKey(const RefType& ref) {
  // The API info is fetched first, so its failure is raised ahead of a missing session key.
  ApiInfo info = getApiInfo(ref);
  return stateKeyOf(info, requireSessionKey(ref));
}

}  // namespace zem
