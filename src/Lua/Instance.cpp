// Script instances: loading one script file into an engine state, and choosing for a
// run between the session's cached instance and a fresh one.

#include "Logging.h"
#include "Lua/Bridge.h"
#include "Lua/FreshStates.h"
#include "Platform/WholeFile.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {

using scripting::gettop;
using scripting::tostring;

// The handler keeps debug.traceback as it was before any script code ran, so a script
// that replaces it still leaves a real traceback behind.
const std::string errorHandlerChunk =
    "local dtb = debug.traceback; return function(e) pelliway_debug_traceback = dtb(\"\", 2) "
    "return e end";

namespace {

std::string readScriptFile(const std::string& file) {
  WholeFileRead got = readFileBytes(file);
  switch (got.failure) {
    case WholeFileRead::Failure::None:
      return std::move(got.text);
    case WholeFileRead::Failure::Open:
      throw zem::IoError::general(file + ": openFile: does not exist or cannot be read");
    case WholeFileRead::Failure::Read:
      break;
  }
  throw zem::IoError::general(file + ": hGetContents: cannot be read");
}

// The value at the index as text; a value that is neither a string nor a number (a
// table raised as an error, or a traceback the handler never set) reads as "".
std::string textAt(lua_State* state, int index) { return tostring(state, index); }

}  // namespace

void prepare_script_state(const std::shared_ptr<ScriptContext>& ctx, const std::string& level,
                          lua_State* state) {
  register_script_functions(ctx, level, state);
  scripting::registerhostfunction(state, "pelliway_debug_print", [ctx](std::string message) {
    pelliway_debug_print(ctx->ref(), message);
  });
  // Its own copy: states are also prepared while the process exits.
  static const zem::NoDestructor<std::string> handler(errorHandlerChunk);
  scripting::loadstring(state, *handler);
  scripting::pcall(state, 0, 1, 0);
}

std::optional<ScriptFailure> run_loading_code(const zem::RefType& ctx, const std::string& file,
                                              lua_State* state, int status) {
  if (status != 0) {
    zem::printLine("luaload error!");
    zem::printLine("luaload error, top = " + std::to_string(gettop(state)));
    const std::string message = textAt(state, -1);
    zem::printLine("luaload error: " + message);
    return ScriptFailure{
        "error " + std::to_string(status) + " loading code (" + file + "):\n" + message, ""};
  }
  const int ran = logging::log_time_interval(ctx, "do lua loading code: " + file, [&] {
    return scripting::pcall(state, 0, scripting::multret, 1);
  });
  if (ran == 0) {
    // A chunk that returned nothing leaves the entry function unset (every run then
    // fails calling nil) instead of storing the error handler in its place.
    if (gettop(state) > 1) scripting::setglobal(state, "pelliway_stored_wrapped_function");
    return std::nullopt;
  }
  zem::printLine("lua error!");
  zem::printLine("lua error, top = " + std::to_string(gettop(state)));
  const std::string message = textAt(state, -1);
  zem::printLine("lua error: " + message);
  scripting::checkstack(state, 1);
  scripting::getglobal(state, "pelliway_debug_traceback");
  const std::string traceback = textAt(state, -1);
  zem::printLine("traceback: " + traceback);
  return ScriptFailure{"error running loading code (" + file + "):\n" + message, traceback};
}

std::variant<ScriptFailure, LoadedScript> setup_script_instance(const zem::RefType& given,
                                                                const std::string& file,
                                                                const std::string& level) {
  // The state may go into the session's cache, which must not be kept alive by the
  // very functions it holds.
  zem::RefType ctx = given;
  ctx.otherstuff.sessiondata.scriptinstances =
      given.otherstuff.sessiondata.scriptinstances.weakened();
  return logging::log_time_interval(
      ctx, "setup lua instance: " + file + "|" + level,
      [&]() -> std::variant<ScriptFailure, LoadedScript> {
        LoadedScript loaded;
        const int status = logging::log_time_interval(ctx, "setup lua: " + file, [&] {
          const std::string source = readScriptFile(file);
          // The functions are registered and the error handler set ahead of need;
          // the script itself is read and compiled here, on every run.
          PreparedState prepared = take_prepared_state(level);
          loaded.state = std::move(prepared.state);
          loaded.context = std::move(prepared.context);
          loaded.context->bind(ctx);
          return scripting::loadstring(loaded.state.get(), source);
        });
        if (auto failed = run_loading_code(ctx, file, loaded.state.get(), status)) return *failed;
        return loaded;
      });
}

namespace {

std::shared_ptr<zem::ScriptInstanceCell> cacheCell(const zem::RefType& ctx) {
  return zem::getSessionData(ctx).scriptinstances.lock();
}

std::shared_ptr<ScriptInstance> cachedInstance(const zem::RefType& ctx,
                                               const std::pair<std::string, std::string>& key) {
  auto cell = cacheCell(ctx);
  if (!cell) return nullptr;
  auto cache = openedCache(cell->read());
  if (!cache) return nullptr;
  auto found = cache->entries.find(key);
  return found == cache->entries.end() ? nullptr : found->second;
}

// One atomic step on the cell: an entry or a clearing made by another thread while
// this instance was created is kept.
void addInstance(const zem::RefType& ctx, const std::pair<std::string, std::string>& key,
                 std::shared_ptr<ScriptInstance> instance) {
  auto cell = cacheCell(ctx);
  if (!cell) return;
  cell->modify([&](std::shared_ptr<void> held) -> std::shared_ptr<void> {
    auto old = openedCache(std::move(held));
    auto next = std::make_shared<ScriptInstanceCache>();
    if (old) next->entries = old->entries;
    next->entries[key] = instance;
    return next;
  });
}

// A panic has emptied the instance's stack, error handler included, so the instance
// can serve no further run: it leaves the cache, and the next run loads the file anew.
void dropInstance(const zem::RefType& ctx, const std::pair<std::string, std::string>& key,
                  const std::shared_ptr<ScriptInstance>& instance) {
  auto cell = cacheCell(ctx);
  if (!cell) return;
  cell->modify([&](std::shared_ptr<void> held) -> std::shared_ptr<void> {
    auto old = openedCache(std::move(held));
    if (!old) return old;
    auto found = old->entries.find(key);
    if (found == old->entries.end() || found->second != instance) return old;
    auto next = std::make_shared<ScriptInstanceCache>(*old);
    next->entries.erase(key);
    return next;
  });
}

ScriptOutcome<ResultList> runLocked(const zem::RefType& ctx,
                                    const std::pair<std::string, std::string>& key,
                                    const std::shared_ptr<ScriptInstance>& instance,
                                    const InstanceRun& run) {
  zem::MutexLock held(instance->lock);
  try {
    // The instance keeps the context of the request that made it, but waits for the
    // game server with this run's own bounds: an old request's arrival or time-out
    // would cut short or fail every later run.
    instance->context->useRequestOf(ctx);
    return run(instance->state.get());
  } catch (const scripting::LuaPanic&) {
    dropInstance(ctx, key, instance);
    throw;
  }
}

}  // namespace

ScriptOutcome<ResultList> with_script_instance(const zem::RefType& ctx, const std::string& file,
                                               const std::string& level, const InstanceRun& run) {
  if (level == "whenever" || !zem::stateAvailable(ctx)) {
    auto created = setup_script_instance(ctx, file, level);
    if (auto* failed = std::get_if<ScriptFailure>(&created)) {
      return ScriptOutcome<ResultList>::failure(failed->message, failed->traceback);
    }
    auto& owned = std::get<LoadedScript>(created).state;
    // Closing a used state takes longer than making one: it is closed off the
    // page's path, by the thread that makes fresh ones.
    auto closeLua = [&] {
      logging::log_time_interval(ctx, "close lua", [&] { close_used_state(std::move(owned)); });
    };
    try {
      ScriptOutcome<ResultList> result = run(owned.get());
      closeLua();
      return result;
    } catch (...) {
      closeLua();
      throw;
    }
  }

  const std::pair<std::string, std::string> key{file, level};
  if (auto instance = cachedInstance(ctx, key)) return runLocked(ctx, key, instance, run);

  auto created = setup_script_instance(ctx, file, level);
  if (auto* failed = std::get_if<ScriptFailure>(&created)) {
    return ScriptOutcome<ResultList>::failure(failed->message, failed->traceback);
  }
  LoadedScript& loaded = std::get<LoadedScript>(created);
  auto instance =
      std::make_shared<ScriptInstance>(std::move(loaded.state), std::move(loaded.context));
  addInstance(ctx, key, instance);
  return runLocked(ctx, key, instance, run);
}

void clear_script_cache(const zem::RefType& ctx) {
  if (auto cell = cacheCell(ctx)) cell->write(nullptr);
}

}  // namespace pelliway
