/*
 * Builds the query paths of the game's API, checks its answers and reads typed values out of their
 * JSON. The functions that take a RefType get the status text from getStatusText and pass it to
 * the parsers that work on text alone, so both ways give the same results. A refused answer is
 * printed and raised as ApiPageException, while a missing or mistyped member raises InternalError.
 */
#include "Zem/Client/Api.h"

#include <cmath>
#include <optional>

#include "Zem/Base/LastValue.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

// The version goes in unescaped, so it may hold only characters that can stand in a query.
std::string toolQuery() { return "for=pelliway+" + programVersion + "+by+Quenby&format=json"; }

const std::string bannerEnd = "\n\n  ===\n\n";

// The printed line holds an excerpt, the exception the whole text. It never returns, so callers
// may use their parsed value right after the check.
[[noreturn]] void rejectAnswer(const std::string& banner, const std::string& text) {
  printLine(banner + "\n  ===\n\n" + excerptForLines(text) + bannerEnd);
  throw ApiPageException(text);
}

// A double rounded to the nearest whole number, halfway to even; nothing when the
// result does not fit in int64_t (or is not a number at all).
std::optional<int64_t> roundHalfEven(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double whole = std::floor(x);
  const double fraction = x - whole;
  // Works on the floor, so negative halves go to even as well: 2.5 gives 2, 3.5 gives 4, and -2.5
  // has floor -3 and gives -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  // 2^63 is exact as a double; int64_t holds [-2^63, 2^63).
  constexpr double limit = 9223372036854775808.0;
  // Casting a double outside the range is undefined, so the check comes first. The upper end is
  // exclusive because INT64_MAX itself has no exact double.
  if (!(whole >= -limit && whole < limit)) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// A JSON number as a whole number, rounded; nothing for another kind or out of range.
std::optional<int64_t> wholeOfNumber(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      // A larger value would not survive the cast to a signed number.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
      return roundHalfEven(value.get<double>());
    default:
      return std::nullopt;
  }
}

Json statusObjectOf(const std::string& statusText) {
  std::optional<Json> parsed = parseJson(statusText);
  if (!parsed || !parsed->is_object()) {
    throw InternalError("Error parsing API status: the answer is not a JSON object");
  }
  return std::move(*parsed);
}

// Parses the whole text on each call and moves the one member out of it. A member of another kind,
// an empty array included, is refused like a missing one.
Json objectMember(const std::string& statusText, const std::string& name) {
  Json whole = statusObjectOf(statusText);
  auto it = whole.find(name);
  if (it == whole.end() || !it->is_object()) {
    throw InternalError("Error parsing API object " + name);
  }
  return std::move(*it);
}

}  // namespace

// Asks for both objects in one answer, so charStatusObjOf and inventoryObjOf can read the same
// text.
std::string statusQueryPath() { return "/api.php?what=status,inventory&" + toolQuery(); }

std::string itemQueryPath(int64_t itemId) {
  return "/api.php?what=item&" + toolQuery() + "&id=" + show(itemId);
}

// Checks only that the text is a JSON object; a missing "status" or "inventory" shows up later, in
// objectMember.
void checkStatusText(const std::string& text) {
  std::optional<Json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) rejectAnswer("API status,inventory returned:", text);
}

// Any valid JSON passes, not just an object, so the caller has to check the kind.
Json checkItemText(const std::string& text) {
  std::optional<Json> parsed = parseJson(text);
  if (!parsed) rejectAnswer("API item returned:", text);
  return std::move(*parsed);
}

int64_t apiNumber(const Json& object, const std::string& key) {
  const InternalError failure("Error parsing API number " + key);
  auto it = object.find(key);
  if (it == object.end()) throw failure;
  // A null counts as 0, but a missing key is a failure.
  if (it->is_null()) return 0;
  if (it->is_string()) {
    std::optional<int64_t> n = readMaybe<int64_t>(it->get_ref<const std::string&>());
    if (!n) throw failure;
    return *n;
  }
  // Fractions are rounded here, not refused: 2.5 reads as 2.
  std::optional<int64_t> n = wholeOfNumber(*it);
  if (!n) throw failure;
  return *n;
}

std::string apiText(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw InternalError("Error parsing API text " + key);
  }
  return it->get<std::string>();
}

Json charStatusObjOf(const std::string& statusText) { return objectMember(statusText, "status"); }

Json inventoryObjOf(const std::string& statusText) { return objectMember(statusText, "inventory"); }

InventoryCounts parseInventoryCounts(const std::string& statusText) {
  // Kept in a variable because items() refers into it during the loop.
  const Json inventory = inventoryObjOf(statusText);
  InventoryCounts counts;
  counts.reserve(inventory.size());
  for (const auto& [name, value] : inventory.items()) {
    const int64_t id = read_e(name);
    std::optional<int64_t> count;
    if (value.is_string()) {
      count = read_e(value.get_ref<const std::string&>());
    } else {
      // A null count gives nothing here and fails below, unlike in apiNumber, where it is 0.
      count = wholeOfNumber(value);
    }
    if (!count) throw InternalError("Error parsing API inventory count " + name);
    counts.emplace_back(id, *count);
  }
  return counts;
}

ApiInfo parseApiInfo(const std::string& statusText) {
  // The same status is read several times per page (the session key, the state
  // tables, the page-load row): each thread keeps the last one it parsed. A status
  // that fails to parse is parsed, and fails, every time.
  thread_local LastValue<std::string, ApiInfo> last;
  // The key is the full status text, so a changed status is parsed anew; being per thread, the
  // kept value needs no lock.
  return last.get(statusText, [&] {
    const Json status = charStatusObjOf(statusText);
    ApiInfo info;
    info.charname = apiText(status, "name");
    info.turnsplayed = apiNumber(status, "turnsplayed");
    const int64_t ascensions = apiNumber(status, "ascensions");
    // Adding one to the largest value would overflow. Otherwise the run's number is one past the
    // finished ascensions: 0 gives 1.
    if (ascensions == INT64_MAX) throw InternalError("Error parsing API number ascensions");
    info.ascensionnumber = ascensions + 1;
    info.daysthisrun = apiNumber(status, "daysthisrun");
    info.pwd = apiText(status, "pwd");
    return info;
  });
}

// This and the functions below keep nothing themselves: each call asks getStatusText again, and
// only getApiInfo can skip the parse, through parseApiInfo's kept value.
Json getCharStatusObj(const RefType& ref) { return charStatusObjOf(getStatusText(ref)); }

Json getInventoryObj(const RefType& ref) { return inventoryObjOf(getStatusText(ref)); }

InventoryCounts getInventoryCounts(const RefType& ref) {
  return parseInventoryCounts(getStatusText(ref));
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(getStatusText(ref)); }

}  // namespace zem
