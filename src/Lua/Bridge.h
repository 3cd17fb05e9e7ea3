// The script bridge below the five runners of Lua.h: script instances and their
// cache, one script run, the run levels with their script functions, and the
// functions offered to scripts. Tests and the runners use these; the pipeline uses
// Lua.h only.
//
// Failures: a failing script is a ScriptFailure value; C++ exceptions here are the
// host's own failures (an unreadable file, an unknown run level). Script functions
// raise zem errors, which the binding or the raw-function wrapper turn into script
// errors carrying their shown text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "HardcodedGameStuff.h"
#include "Lua.h"
#include "Scripting/LuaModded.h"
#include "Zem/Base/ThreadSafety.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/Util/Json.h"

namespace pelliway {

class ScriptContext;

// One loaded script file at one run level. The lock is held for a whole run.
struct ScriptInstance {
  ScriptInstance(scripting::OwnedState loaded, std::shared_ptr<ScriptContext> bound)
      : state(std::move(loaded)), context(std::move(bound)) {}

  zem::Mutex lock;
  scripting::OwnedState state GUARDED_BY(lock);
  std::shared_ptr<ScriptContext> context GUARDED_BY(lock);  // what its functions are bound to
};

// A session's cached instances by (script file, run level). The cell holding it is
// replaced whole, never changed in place; null is the empty cache.
struct ScriptInstanceCache {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ScriptInstance>> entries;
};

// The cache that a session's cell holds unopened (only this bridge writes it).
inline std::shared_ptr<ScriptInstanceCache> openedCache(std::shared_ptr<void> held) {
  return std::static_pointer_cast<ScriptInstanceCache>(std::move(held));
}

// A session's item lookups, built once from cache/data/items. A lookup that could not
// be built holds the reason, raised again at every use.
struct ItemIndex {
  std::variant<std::string, std::map<int64_t, DataRecord>> byId;
  std::variant<std::string, std::map<std::string, DataRecord>> byName;
};

// What a script function returned, in order: the bytes of a string or number, or
// nothing for any other value.
using ResultList = std::vector<std::optional<std::string>>;
using ParamList = std::vector<std::pair<std::string, std::string>>;

// ---- Instances --------------------------------------------------------------

// The source of the handler that records the traceback of every script error.
extern const std::string errorHandlerChunk;

// The context that the functions of one script state are bound to, shared by all of
// them. It is bound once, by the run that takes the state, before any script code
// runs; a function called while it is unbound raises InternalError.
class ScriptContext {
 public:
  const zem::RefType& ref() const;
  void bind(const zem::RefType& ref);
  // Before each run of a cached instance, which keeps the context of the request
  // that made it: what is the run's own request's alone (when it came, whether a
  // fetch of it ran out of time, and its work for after the answer) is taken from
  // `run`. Only while no function of
  // the state can be running (under the instance's lock).
  void useRequestOf(const zem::RefType& run);

 private:
  std::shared_ptr<const zem::RefType> ref_;
};

// Registers the level's functions and pelliway_debug_print bound to `ctx` and puts
// the error handler at index 1 of a fresh state: all a state needs before its
// script's chunk is compiled. Raises InternalError for an unknown level.
void prepare_script_state(const std::shared_ptr<ScriptContext>& ctx, const std::string& level,
                          lua_State* state);
// Runs the compiled chunk and stores its last result as the entry function. Nothing
// on success; otherwise the failure, with its lines printed.
std::optional<ScriptFailure> run_loading_code(const zem::RefType& ctx, const std::string& file,
                                              lua_State* state, int status);

// A state with its script loaded, and the context its functions are bound to.
struct LoadedScript {
  scripting::OwnedState state;
  std::shared_ptr<ScriptContext> context;
};

// Reads the file (raises when it cannot), makes a new state, registers the level's
// functions bound to ctx (raises InternalError for an unknown level) and loads it.
std::variant<ScriptFailure, LoadedScript> setup_script_instance(const zem::RefType& ctx,
                                                                const std::string& file,
                                                                const std::string& level);

using InstanceRun = std::function<ScriptOutcome<ResultList>(lua_State*)>;
// Runs `run` on the session's cached instance of (file, level), under its lock, or on
// a fresh instance closed afterwards (level "whenever", or the state not loaded). A
// failed creation is returned without running and is not cached.
ScriptOutcome<ResultList> with_script_instance(const zem::RefType& ctx, const std::string& file,
                                               const std::string& level, const InstanceRun& run);

// Empties the session's instance cache; runs holding an instance keep it to their end.
void clear_script_cache(const zem::RefType& ctx);

// ---- Runs -------------------------------------------------------------------

// A full collection of the state (after inputs of zem::collectAfterInputBytes or
// more); a finaliser of the script's that fails leaves its garbage for a later step.
void collectGarbage(lua_State* state);

// Calls the instance's entry function with the table of `params` and "text" = page.
// The list is dropped once it is in the script's table: its parameter text may hold
// a whole form, which the script state has its own copy of.
ScriptOutcome<ResultList> run_lua_code(const zem::RefType& ctx, const std::string& file,
                                       ParamList params, const std::string& text, lua_State* state);
ScriptOutcome<ResultList> run_script(const std::string& level, const std::string& file,
                                     const zem::RefType& ctx, ParamList params,
                                     const std::string& text);

// Push one new table: key -> value for each pair (a later key wins), or 1..n.
void push_string_map(lua_State* state, const ParamList& pairs);
void push_string_list(lua_State* state, const std::vector<std::string>& texts);

// ---- Run levels and the wrapper of raw functions ------------------------------

// The common functions, then those of the level ("automate", "intercept", "printer",
// "process", "whenever"); InternalError "Invalid Lua run level: <level>" otherwise.
void register_script_functions(const zem::RefType& ctx, const std::string& level, lua_State* state);
void register_script_functions(const std::shared_ptr<ScriptContext>& ctx, const std::string& level,
                               lua_State* state);
// Pushes `raw` wrapped so that any failure prints "lua error in <name>: <text>" and
// becomes a script error whose value is that text.
void push_wrapped_function(lua_State* state, scripting::RawHostFunction raw,
                           const std::string& name);
void register_wrapped_function(lua_State* state, const std::string& name,
                               scripting::RawHostFunction raw);
void pelliway_debug_print(const zem::RefType& ctx, const std::string& message);

// ---- State functions ----------------------------------------------------------

std::string get_state_func(const zem::RefType& ctx, const std::string& stateset,
                           const std::string& name);
void set_state_func(const zem::RefType& ctx, const std::string& stateset, const std::string& name,
                    const std::string& value);
std::string can_read_state(const zem::RefType& ctx);
std::string get_chat_state(const zem::RefType& ctx, const std::string& name);
void set_chat_state(const zem::RefType& ctx, const std::string& name, const std::string& value);

// ---- Request parameters and URLs ----------------------------------------------

// The parameter table at the absolute index: its elements 1, 2, ... up to the first
// nil, each a table of strings with "key" and "value". Raises IoError::user.
zem::FormFields read_param_table(lua_State* state, int index);
// application/x-www-form-urlencoded, keeping the characters a link may hold as they are.
std::string formEncode(const zem::FormFields& fields);
// The request URL the script function `name` was given, checked: it parses, its path
// starts with "/" and it has no query. Raises IoError::user.
zem::Uri checkRequestUrl(const std::string& name, const std::string& url);
// The URL's path with the parameters as its query ("[" and "]" percent-encoded).
std::string requestWithParameters(const std::string& name, const zem::Uri& url,
                                  const zem::FormFields& fields);
int make_href(lua_State* state);

// ---- Game data ---------------------------------------------------------------

std::string parse_table_string(const std::string& text);
std::string get_recipes(const zem::RefType& ctx);
int get_copybot_monsterlist(const zem::RefType& ctx, lua_State* state);
int get_pulverize_groups(const zem::RefType& ctx, lua_State* state);
int get_fallback_choicespoilers(const zem::RefType& ctx, lua_State* state);
int get_item_data_by_id(const zem::RefType& ctx, lua_State* state);
int get_item_data_by_name(const zem::RefType& ctx, lua_State* state);
int get_semirare_encounters(const zem::RefType& ctx, lua_State* state);
// The session's index, built from cache/data/items on first use.
std::shared_ptr<const ItemIndex> get_item_index(const zem::RefType& ctx);

// ---- Game API and character ----------------------------------------------------

std::string getcharname(const zem::RefType& ctx);
std::string get_player_id(const zem::RefType& ctx, const std::string& name);
// Pushes exactly one value; InternalError for a value nested over 1000 levels deep.
void push_json_value(lua_State* state, const zem::Json& value);
int get_status_info(const zem::RefType& ctx, lua_State* state);
int get_inventory_counts(const zem::RefType& ctx, lua_State* state);
int get_api_itemid_info(const zem::RefType& ctx, lua_State* state);
int pelliway_log_time_interval(const zem::RefType& ctx, lua_State* state);
std::string current_pelliway_version();
std::string latest_pelliway_version();

// ---- Page submission -----------------------------------------------------------

int submit_page_func(const zem::RefType& ctx, lua_State* state);
int async_submit_page_func(const zem::RefType& ctx, lua_State* state);

}  // namespace pelliway
