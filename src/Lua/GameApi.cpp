// What the game's API and pages say about the character, as script values; timing a
// piece of script work; the program's versions.
#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Lua/Bridge.h"
#include "Zem/Base/Limits.h"
#include "Zem/Client/Api.h"
#include "Zem/Client/Info.h"
#include "Zem/Util.h"

namespace pelliway {

// An unknown name gives the text "-1", so scripts get a string in either case and must compare
// with "-1", not test for nil.
std::string get_player_id(const zem::RefType& ctx, const std::string& name) {
  std::optional<int64_t> id = zem::getPlayerId(name, ctx);
  return id ? std::to_string(*id) : "-1";
}

namespace {

// Deeper replies are refused before they exhaust a stack (zem::scriptJsonMaxDepth).
void pushJsonAt(lua_State* state, const zem::Json& value, int depth) {
  // The outermost value has depth 1, so [[5]] reaches depth 3. Three slots cover a table, a key
  // and a plain value; a nested table reserves its own three when its turn comes.
  if (depth > zem::scriptJsonMaxDepth || !scripting::checkstack(state, 3)) {
    throw zem::InternalError("JSON value nested too deeply for the script stack");
  }
  switch (value.type()) {
    case zem::Json::value_t::null:
    case zem::Json::value_t::discarded:
      // Assigning nil stores nothing in a Lua table: {"a":null} becomes an empty table, and
      // [1,null,3] has a gap at 2 with 3 still at index 3.
      scripting::pushnil(state);
      return;
    case zem::Json::value_t::boolean:
      scripting::pushboolean(state, value.get<bool>());
      return;
    case zem::Json::value_t::number_integer:
    case zem::Json::value_t::number_unsigned:
    case zem::Json::value_t::number_float:
      // Integers pass through a double as well, so they are exact only up to 2^53:
      // 9007199254740993 arrives as 9007199254740992.
      scripting::pushnumber(state, value.get<double>());
      return;
    case zem::Json::value_t::string:
      scripting::pushstring(state, value.get_ref<const std::string&>());
      return;
    case zem::Json::value_t::array: {
      scripting::newtable(state);
      lua_Integer k = 1;
      for (const auto& element : value) {
        scripting::pushinteger(state, k++);
        pushJsonAt(state, element, depth + 1);
        // With key and value on top, the table sits at -3; settable pops both, leaving the table
        // on top for the next element.
        scripting::settable(state, -3);
      }
      return;
    }
    case zem::Json::value_t::object:
      scripting::newtable(state);
      for (const auto& [member, element] : value.items()) {
        scripting::pushstring(state, member);
        pushJsonAt(state, element, depth + 1);
        scripting::settable(state, -3);
      }
      return;
    case zem::Json::value_t::binary:
      break;
  }
  throw zem::InternalError("Unexpected JSON value");
}

}  // namespace

void push_json_value(lua_State* state, const zem::Json& value) { pushJsonAt(state, value, 1); }

int get_status_info(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_status_info", [&] {
    push_json_value(state, zem::getCharStatusObj(ctx));
    return 1;
  });
}

int get_inventory_counts(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_inventory_counts", [&] {
    const zem::InventoryCounts counts = zem::getInventoryCounts(ctx);
    scripting::checkstack(state, 3);
    scripting::newtable(state);
    for (const auto& [item, count] : counts) {
      // Keys are integers, not strings, and an item that is not in the counts reads as nil, not 0.
      scripting::pushinteger(state, item);
      scripting::pushinteger(state, count);
      scripting::settable(state, -3);
    }
    return 1;
  });
}

int get_api_itemid_info(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_api_itemid_info", [&] {
    std::optional<lua_Integer> id = scripting::peek<lua_Integer>(state, 1);
    // Without an integer as first argument the script gets no result at all, and no item lookup is
    // made.
    if (!id) return 0;
    push_json_value(state, zem::getItemInfoObj(*id, ctx));
    return 1;
  });
}

int pelliway_log_time_interval(const zem::RefType& ctx, lua_State* state) {
  // Missing arguments are padded with nil so that the indices below exist. A missing function then
  // fails inside pcall as a call of nil.
  if (scripting::gettop(state) < 2) scripting::settop(state, 2);
  const std::string name = scripting::tostring(state, 1);
  scripting::remove(state, 1);
  // The function is the second argument; anything after it is not passed on.
  scripting::settop(state, 1);
  // pcall removes the function and leaves only its results, from index 1 up. A stack of name, f, x
  // becomes f, x, then f, then the two results of f, so 2 is returned.
  const int status = logging::log_time_interval(
      ctx, "lua:" + name, [&] { return scripting::pcall(state, 0, scripting::multret, 0); });
  // On failure the error value is on top of the stack; raising it again lets the timed function's
  // error reach the calling script.
  if (status != 0) throw zem::IoError::user(scripting::tostring(state, -1));
  return scripting::gettop(state);
}

std::string current_pelliway_version() { return current_version_tag(); }

std::string latest_pelliway_version() { return latest_version_tag(); }

}  // namespace pelliway
