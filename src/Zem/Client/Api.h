// The game's JSON API: the character status with inventory, item descriptions,
// and the character summary derived from the cached status text.
//
// Everything here except the fetching side reads the session's cached status text
// through getStatusText(ref), or works on a status text given directly (no I/O).
// Readers of the status throw whatever getStatusText throws; the parsing failures
// are InternalError (the named ones below) or the read_e error for item ids.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Zem/Core/UtilTypes.h"
#include "Zem/Util/Json.h"

namespace zem {

// The character summary of the status answer.
struct ApiInfo {
  std::string charname;
  int64_t turnsplayed = 0;
  int64_t ascensionnumber = 0;  // the API's ascension count plus one
  int64_t daysthisrun = 0;
  std::string pwd;  // the session's form token
  bool operator==(const ApiInfo&) const = default;
};

// (item id, count) in the order of the inventory's members in the status text.
using InventoryCounts = std::vector<std::pair<int64_t, int64_t>>;

// ---- Query paths, relative to the game server's base URI ----------------------

// "/api.php?what=status,inventory&for=pelliway+<version>+by+Quenby&format=json"
std::string statusQueryPath();
// "/api.php?what=item&for=pelliway+<version>+by+Quenby&format=json&id=<id>"
std::string itemQueryPath(int64_t itemId);

// ---- Fetching, through the session's pool without a status refresh ------------

// The status text, fetched now (the session's status cache calls this). Raises the
// failures of rawGetApiPage and, for an answer that is no JSON object, ApiPageException.
std::string getStatus(const RefType& ref);
// The item answer as any JSON value; the same failures.
Json getItemInfoObj(int64_t itemId, const RefType& ref);

// ---- Checking a fetched answer --------------------------------------------------

// Returns when the status answer's body is a JSON object (the caller keeps the text
// itself, never a re-serialised form). Otherwise prints the body between the
// "API status,inventory returned:" banners and raises ApiPageException with it.
void checkStatusText(const std::string& text);
// The item answer's body as any JSON value; otherwise prints it between the
// "API item returned:" banners and raises ApiPageException with it.
Json checkItemText(const std::string& text);

// ---- Reading the status text ------------------------------------------------

// The number rule for member `key` of `object`: a JSON number rounded half to even,
// a string read as a whole number, null as 0. Anything else, a missing member, an
// unreadable string or a value outside int64_t raises InternalError
// "Error parsing API number <key>".
int64_t apiNumber(const Json& object, const std::string& key);
// The text rule: a JSON string gives its text; anything else raises InternalError
// "Error parsing API text <key>".
std::string apiText(const Json& object, const std::string& key);

// The "status" / "inventory" member of a status text, each required to be an
// object. InternalError when the text is not a JSON object or the member is
// missing or of another kind.
Json charStatusObjOf(const std::string& statusText);
Json inventoryObjOf(const std::string& statusText);
InventoryCounts parseInventoryCounts(const std::string& statusText);
ApiInfo parseApiInfo(const std::string& statusText);

// The same on the session's cached status text.
Json getCharStatusObj(const RefType& ref);
Json getInventoryObj(const RefType& ref);
InventoryCounts getInventoryCounts(const RefType& ref);
ApiInfo getApiInfo(const RefType& ref);

}  // namespace zem
