// Which script functions each run level offers, and the wrapper every raw function
// gets. The tables below are the whole answer to "what can this script call".
#include <functional>
#include <memory>

#include "Logging.h"
#include "Lua/Bridge.h"
#include "State.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Print.h"

namespace pelliway {

// Each function a script can call becomes a global of its Lua state here. A table entry is a
// closure that registers one function when given a context slot and a state;
// register_script_functions runs the common entries, then those of the run level. The registered
// functions hold the shared ScriptContext and ask it for ref() when called, so bind may follow
// registration but must precede the first call that needs the context. For a cached instance,
// useRequestOf later swaps in the current request's bounds. Exceptions from raw functions end in
// the wrapper below, which pushes the message and returns -1.
void push_wrapped_function(lua_State* state, scripting::RawHostFunction raw,
                           const std::string& name) {
  scripting::pushrawhostfunction(state, [raw = std::move(raw), name](lua_State* call) -> int {
    // Filled in the handler but used after it, so the pushes below run once the exception object
    // is gone.
    std::string failure;
    try {
      return raw(call);
    } catch (const scripting::LuaPanic&) {
      // A panic has to reach runLocked, which drops the instance from the cache. Reported as an
      // ordinary script error, it would leave an instance with an emptied stack in use.
      throw;
    } catch (const std::exception& e) {
      // The engine's own errors are no std::exception and unwind on untouched.
      failure = zem::shownText(e);
    }
    zem::printLine("lua error in " + name + ": " + failure);
    // The raw function may have thrown with its own values still on the stack, as read_param_table
    // can, so room for one more is asked for and the message ends up on top.
    scripting::checkstack(call, 1);
    scripting::pushstring(call, failure);
    return -1;
  });
}

// The push and the setglobal cancel out, so the stack keeps its height. Registering a name a
// second time replaces the earlier function.
void register_wrapped_function(lua_State* state, const std::string& name,
                               scripting::RawHostFunction raw) {
  push_wrapped_function(state, std::move(raw), name);
  scripting::setglobal(state, name);
}

void pelliway_debug_print(const zem::RefType& ctx, const std::string& message) {
  // The log label carries the whole message; the timed action is empty.
  logging::lua_log_line(ctx, "pelliway_debug_print: " + zem::excerptForLines(message), [] {});
}

namespace {

// Every function of one script state shares its context through one slot: a
// context holds a dozen shared cells and operations, too many to copy twenty times
// for every fresh state, and a state prepared ahead of need gets its context only
// when a run takes it.
using Ctx = std::shared_ptr<ScriptContext>;
using Registrar = std::function<void(const Ctx&, lua_State*)>;

// A raw function bound to the instance's context.
Registrar raw(std::string name, int (*f)(const zem::RefType&, lua_State*)) {
  // The context is captured as a shared pointer and read at call time, so a function registered
  // before bind, or before a later useRequestOf, still sees the current one.
  return [name = std::move(name), f](const Ctx& ctx, lua_State* state) {
    register_wrapped_function(state, name,
                              [ctx, f](lua_State* call) { return f(ctx->ref(), call); });
  };
}

// A typed function built from the context.
template <class Make>
Registrar typed(std::string name, Make make) {
  // make runs at registration, when the context may not be bound yet. It may capture ctx, but
  // calling ctx->ref() outside the function it returns would throw for a state prepared ahead of
  // need.
  return [name = std::move(name), make](const Ctx& ctx, lua_State* state) {
    scripting::registerhostfunction(state, name, make(ctx));
  };
}

// The tables are never destroyed: the thread that prepares states ahead of need
// may still register functions while the process exits.
const std::vector<Registrar>& commonFunctions() {
  // Built once, on the first call, even when two threads arrive together. make_href is registered
  // directly because it takes no context.
  static const zem::NoDestructor<std::vector<Registrar>> table(std::vector<Registrar>{
      [](const Ctx&, lua_State* s) { register_wrapped_function(s, "make_href", make_href); },
      raw("get_semirare_encounters", get_semirare_encounters),
      raw("get_inventory_counts", get_inventory_counts),
      raw("get_status_info", get_status_info),
      raw("get_item_data_by_id", get_item_data_by_id),
      raw("get_item_data_by_name", get_item_data_by_name),
      raw("get_fallback_choicespoilers", get_fallback_choicespoilers),
      raw("get_pulverize_groups", get_pulverize_groups),
      raw("get_copybot_monsterlist", get_copybot_monsterlist),
      typed("get_current_pelliway_version",
            [](const Ctx&) { return [] { return current_pelliway_version(); }; }),
      typed("get_latest_pelliway_version",
            [](const Ctx&) { return [] { return latest_pelliway_version(); }; }),
      raw("pelliway_log_time_interval", pelliway_log_time_interval),
      typed("can_read_state",
            [](const Ctx& ctx) { return [ctx] { return can_read_state(ctx->ref()); }; }),
      typed("parse_table_string",
            [](const Ctx&) { return [](std::string text) { return parse_table_string(text); }; }),
      typed("get_recipes",
            [](const Ctx& ctx) { return [ctx] { return get_recipes(ctx->ref()); }; }),
  });
  return *table;
}

// Offered to automate, intercept and process. The printer level gets getState without it.
Registrar setState() {
  return typed("set_state", [](const Ctx& ctx) {
    return [ctx](std::string stateset, std::string name, std::string value) {
      set_state_func(ctx->ref(), stateset, name, value);
    };
  });
}
Registrar getState() {
  return typed("get_state", [](const Ctx& ctx) {
    return [ctx](std::string stateset, std::string name) {
      return get_state_func(ctx->ref(), stateset, name);
    };
  });
}
Registrar resetFightState() {
  return typed("reset_fight_state",
               [](const Ctx& ctx) { return [ctx] { uglyhack_resetFightState(ctx->ref()); }; });
}

// automate.lua and intercept.lua drive the game: they may request further pages.
std::vector<Registrar> drivingFunctions() {
  return {setState(), getState(), raw("submit_page", submit_page_func),
          raw("async_submit_page", async_submit_page_func),
          raw("get_api_itemid_info", get_api_itemid_info)};
}

// Level names are matched exactly. A new level needs an entry here, even an empty one, or
// registration throws for it.
const std::vector<std::pair<std::string, std::vector<Registrar>>>& levelFunctions() {
  using Levels = std::vector<std::pair<std::string, std::vector<Registrar>>>;
  static const zem::NoDestructor<Levels> table(Levels{
      {"automate", drivingFunctions()},
      {"intercept", drivingFunctions()},
      {"printer", {getState(), resetFightState()}},
      {"process", {setState(), getState(), resetFightState()}},
      {"whenever",
       {typed("get_character_name",
              [](const Ctx& ctx) { return [ctx] { return getcharname(ctx->ref()); }; }),
        typed("get_player_id",
              [](const Ctx& ctx) {
                return [ctx](std::string name) { return get_player_id(ctx->ref(), name); };
              }),
        typed("set_chat_state",
              [](const Ctx& ctx) {
                return [ctx](std::string name, std::string value) {
                  set_chat_state(ctx->ref(), name, value);
                };
              }),
        typed("get_chat_state",
              [](const Ctx& ctx) {
                return [ctx](std::string name) { return get_chat_state(ctx->ref(), name); };
              })}},
  });
  return *table;
}

}  // namespace

// The reference points into the object ref_ holds, so it must not be kept across bind or
// useRequestOf, which replace that object. runLocked holds the instance's lock over both the
// replacement and the run.
const zem::RefType& ScriptContext::ref() const {
  if (!ref_) throw zem::InternalError("script function called before its state was taken");
  return *ref_;
}

// Stores a copy, so the caller's object may go away afterwards. setup_script_instance passes one
// whose link to the instance cache is already weakened, and the copy keeps it so.
void ScriptContext::bind(const zem::RefType& ref) {
  ref_ = std::make_shared<const zem::RefType>(ref);
}

// Needs an earlier bind, since ref() throws without one. Just the time-out, the arrival and
// afteranswer are taken from the run; the rest stays as the creating request left it.
void ScriptContext::useRequestOf(const zem::RefType& run) {
  const zem::OtherRefStuff& mine = ref().otherstuff;
  const zem::OtherRefStuff& theirs = run.otherstuff;
  // An instance run straight after its creation has the same three values, so this spares it a
  // copy of the whole context.
  if (mine.gameservertimeout == theirs.gameservertimeout &&
      mine.requestarrived == theirs.requestarrived && mine.afteranswer == theirs.afteranswer) {
    return;
  }
  // Starting from the old context keeps its weakened cache link. Copying the run's context whole
  // could bring in a strong one, and the cache would then be kept alive by its own functions.
  auto next = std::make_shared<zem::RefType>(*ref_);
  next->otherstuff.gameservertimeout = theirs.gameservertimeout;
  next->otherstuff.requestarrived = theirs.requestarrived;
  next->otherstuff.afteranswer = theirs.afteranswer;
  // This may free the old object, so `mine` must not be read after it.
  ref_ = std::move(next);
}

void register_script_functions(const std::shared_ptr<ScriptContext>& ctx, const std::string& level,
                               lua_State* state) {
  // Points into the static table, or is null for an unknown level.
  const auto* functions = [&]() -> const std::vector<Registrar>* {
    for (const auto& [name, registrars] : levelFunctions()) {
      if (name == level) return &registrars;
    }
    return nullptr;
  }();
  for (const auto& add : commonFunctions()) add(ctx, state);
  // The common functions are already registered when this throws, so the caller is left with a
  // partly filled state.
  if (!functions) throw zem::InternalError("Invalid Lua run level: " + level);
  for (const auto& add : *functions) add(ctx, state);
}

// For a caller that already has its context: it is bound first, so the functions work at once.
// Their captures keep the context alive after this returns.
void register_script_functions(const zem::RefType& ctx, const std::string& level,
                               lua_State* state) {
  auto shared = std::make_shared<ScriptContext>();
  shared->bind(ctx);
  register_script_functions(shared, level, state);
}

}  // namespace pelliway
