// One script run: the entry function of a loaded instance called with the parameter
// table, its return values taken as bytes. A run leaves the handler alone on the stack.
#include "Logging.h"
#include "Lua/Bridge.h"
#include "Zem/Base/Limits.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway {

using scripting::gettop;

// A run passes text to the script and back over the engine's stack. run_script obtains a loaded
// state from with_script_instance, and run_lua_code calls the stored entry function with one table
// and copies out what it returns. Slot 1 holds the error handler throughout, so the call and its
// results start at slot 2. A Lua error becomes a failure outcome with message and traceback. The
// two push helpers, also used for the game data, each leave one new table on top.
void push_string_map(lua_State* state, const ParamList& pairs) {
  scripting::checkstack(state, 3);
  scripting::newtable(state);
  // When a name occurs twice, the later value overwrites the earlier one.
  for (const auto& [key, value] : pairs) {
    scripting::pushstring(state, key);
    scripting::pushstring(state, value);
    scripting::settable(state, -3);
  }
}

// Keys count from 1 as Lua lists do: "a", "b" become t[1] and t[2]. An empty list still pushes a
// table, so the caller can count on one value.
void push_string_list(lua_State* state, const std::vector<std::string>& texts) {
  scripting::checkstack(state, 3);
  scripting::newtable(state);
  lua_Integer i = 1;
  for (const auto& text : texts) {
    scripting::pushinteger(state, i++);
    scripting::pushstring(state, text);
    scripting::settable(state, -3);
  }
}

namespace {

int collectAll(lua_State* state) {
  scripting::gc(state, scripting::GCCONTROL::GCCOLLECT, 0);
  return 0;
}

}  // namespace

// Without stack room it returns with nothing collected, which changes no result of the run.
void collectGarbage(lua_State* state) {
  // Protected, so a finaliser that raises ends only the collection and leaves the
  // state (and any call it runs inside) as it was.
  if (!scripting::checkstack(state, 2)) return;
  // A failed call leaves its error value on the stack; popping it restores the height the caller
  // had.
  if (scripting::cpcall(state, collectAll, nullptr) != 0) scripting::pop(state, 1);
}

namespace {

size_t inputBytes(const ParamList& params, const std::string& text) {
  size_t bytes = text.size();
  for (const auto& [name, value] : params) bytes += name.size() + value.size();
  return bytes;
}

// Takes the first "path" and the first "raw_input_params". A missing path is still shown, but
// missing raw_input_params throw; run_lua_code catches that, so it costs the log line and not the
// run.
std::string runHeader(const std::string& file, const ParamList& params) {
  std::optional<std::string> path;
  std::optional<size_t> paramLength;
  for (const auto& [name, value] : params) {
    if (name == "path" && !path) path = value;
    if (name == "raw_input_params" && !paramLength) paramLength = value.size();
  }
  if (!paramLength) throw zem::InternalError("run_lua_code: no raw_input_params");
  return "run_lua_code:" + file + " [" + zem::show(path) + ", param length " +
         std::to_string(*paramLength) + ", no text]";
}

}  // namespace

ScriptOutcome<ResultList> run_lua_code(const zem::RefType& ctx, const std::string& file,
                                       ParamList params, const std::string& text,
                                       lua_State* state) {
  // Measured now because params is emptied before the script runs.
  const bool large = inputBytes(params, text) >= zem::collectAfterInputBytes;
  try {
    logging::lua_log_line(ctx, runHeader(file, params), [] {});
  } catch (const std::exception& e) {
    zem::printLine("run_lua_code error: " + zem::shownText(e));
  }

  logging::log_time_interval(ctx, "prepare for lua code", [&] {
    const int top = gettop(state);
    if (top > 1) {
      zem::printLine("Warning: Lua top is " + std::to_string(top));
      // With a top of 4, three values go and the handler stays in slot 1, where the pcall below
      // expects it.
      scripting::pop(state, top - 1);
    }
    // Function, table, key and value are on the stack together.
    scripting::checkstack(state, 4);
    scripting::getglobal(state, "pelliway_stored_wrapped_function");
    push_string_map(state, params);
    // Swapping frees the memory at once, so a large form is not held here as well as in Lua during
    // the run.
    ParamList().swap(params);
    // Set after the parameters, so it replaces any parameter that is itself named "text".
    scripting::pushstring(state, "text");
    scripting::pushbytes(state, text);
    scripting::settable(state, -3);
  });

  const int status = logging::log_time_interval(ctx, "run lua code: " + file, [&] {
    // One argument, any number of results, and the handler at index 1.
    return scripting::pcall(state, 1, scripting::multret, 1);
  });

  ScriptOutcome<ResultList> outcome = logging::log_time_interval(ctx, "retrieving results", [&] {
    if (status == 0) {
      ResultList results;
      const int top = gettop(state);
      for (int i = 2; i <= top; ++i) {
        if (scripting::isstring(state, i)) {
          results.emplace_back(scripting::tobytes(state, i));
        } else {
          // An empty entry keeps the later results in position: returning "a", nil, "b" gives
          // three entries with the middle one empty.
          results.emplace_back(std::nullopt);
        }
      }
      scripting::settop(state, 1);
      return ScriptOutcome<ResultList>::success(std::move(results));
    }
    zem::printLine("lua-call error!");
    zem::printLine("lua-call error, top = " + std::to_string(gettop(state)));
    // Has to be read before the traceback is pushed, since -1 then names the traceback.
    const std::string message = scripting::tostring(state, -1);
    zem::printLine("lua-call error: " + message);
    scripting::checkstack(state, 1);
    scripting::getglobal(state, "pelliway_debug_traceback");
    const std::string traceback = scripting::tostring(state, -1);
    zem::printLine("call-traceback: " + traceback);
    scripting::settop(state, 1);
    return ScriptOutcome<ResultList>::failure("error running code (" + file + "):\n" + message,
                                              traceback);
  });
  // Comes after the stack is cut back to the handler, so the parameter table and the results no
  // longer count as in use there.
  if (large) collectGarbage(state);
  return outcome;
}

ScriptOutcome<ResultList> run_script(const std::string& level, const std::string& file,
                                     const zem::RefType& ctx, ParamList params,
                                     const std::string& text) {
  return with_script_instance(ctx, file, level, [&](lua_State* state) {
    // The parameters are moved out, so this function can serve one call; with_script_instance
    // makes no more than one on each of its paths.
    return run_lua_code(ctx, file, std::move(params), text, state);
  });
}

}  // namespace pelliway
