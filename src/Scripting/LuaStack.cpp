/*
 * Moves names, strings and errors between C++ and the Lua stack for the operations that need more
 * than a bare engine call. Named access pushes the exact bytes of the key, shifts it into place
 * where a value is already waiting, then does a plain or raw table access. A dotted path is split
 * in C++ first and then walked inside a protected call, so an engine error becomes a ScriptError.
 * Errors outside every protected call reach the panic handler that newstate installs. No state is
 * kept here beyond the Lua state passed in.
 */
#include "Scripting/LuaStack.h"

#include <new>
#include <vector>

#include "Scripting/LuaErrors.h"
#include "Scripting/LuaValue.h"

namespace scripting {

namespace {

// Relative indices move while we push; pseudo-indices and positive ones do not.
int absindex(lua_State* state, int index) {
  // With three values on the stack, -1 becomes 3 and -3 becomes 1. Pseudo-indices lie at or below
  // LUA_REGISTRYINDEX, so one comparison lets them through unchanged.
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(state) + index + 1;
}

// Runs with no protected call around it, so it must not raise again: only a string error
// value is read (reading a number would allocate, and could fail the same way).
int throwPanic(lua_State* state) {
  std::string message = lua_type(state, -1) == LUA_TSTRING
                            ? tobytes(state, -1)
                            : std::string("(error object is a ") +
                                  lua_typename(state, lua_type(state, -1)) + " value)";
  // The text has to be copied out first: clearing the stack lets the collector free the engine's
  // string.
  lua_settop(state, 0);
  // Leaving by exception matters, since Lua 5.1 ends the process when a panic handler returns.
  throw LuaPanic(std::move(message));
}

// Splits at dots and skips empty names. For "a..b", start goes 0, 2, 3, 5: it yields "a", nothing,
// then "b", and stops because 5 is past the size of 4. An empty path or one made only of dots
// gives an empty vector.
std::vector<std::string> pathNames(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    if (dot > start) names.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return names;
}

// The protected half of getglobalpath: the names arrive as a light userdata.
int walkGlobalPath(lua_State* state) {
  // Borrows the caller's vector, which outlives the synchronous call and must hold at least one
  // name. No local here owns anything, so an engine error may leave at any step.
  const auto& names = *static_cast<const std::vector<std::string>*>(lua_touserdata(state, 1));
  lua_pushlstring(state, names[0].data(), names[0].size());
  // The first name is looked up raw, like getglobal; the later ones go through lua_gettable and
  // may run metamethods.
  lua_rawget(state, LUA_GLOBALSINDEX);
  for (size_t i = 1; i < names.size(); ++i) {
    lua_pushlstring(state, names[i].data(), names[i].size());
    lua_gettable(state, -2);
    // Drops the parent table, so the stack stays equally shallow however long the path is.
    lua_remove(state, -2);
  }
  return 1;
}

}  // namespace

std::string_view name(STACKKIND kind) {
  switch (kind) {
    case STACKKIND::TNONE:
      return "TNONE";
    case STACKKIND::TNIL:
      return "TNIL";
    case STACKKIND::TBOOLEAN:
      return "TBOOLEAN";
    case STACKKIND::TLIGHTUSERDATA:
      return "TLIGHTUSERDATA";
    case STACKKIND::TNUMBER:
      return "TNUMBER";
    case STACKKIND::TSTRING:
      return "TSTRING";
    case STACKKIND::TTABLE:
      return "TTABLE";
    case STACKKIND::TFUNCTION:
      return "TFUNCTION";
    case STACKKIND::TUSERDATA:
      return "TUSERDATA";
    case STACKKIND::TTHREAD:
      return "TTHREAD";
  }
  // Reached only by a value cast from a code that has no enumerator.
  return "?";
}

std::string_view name(GCCONTROL command) {
  switch (command) {
    case GCCONTROL::GCSTOP:
      return "GCSTOP";
    case GCCONTROL::GCRESTART:
      return "GCRESTART";
    case GCCONTROL::GCCOLLECT:
      return "GCCOLLECT";
    case GCCONTROL::GCCOUNT:
      return "GCCOUNT";
    case GCCONTROL::GCCOUNTB:
      return "GCCOUNTB";
    case GCCONTROL::GCSTEP:
      return "GCSTEP";
    case GCCONTROL::GCSETPAUSE:
      return "GCSETPAUSE";
    case GCCONTROL::GCSETSTEPMUL:
      return "GCSETSTEPMUL";
  }
  return "?";
}

STACKKIND kindFromCode(int code) {
  if (code < LUA_TNONE || code > LUA_TTHREAD) {
    throw BindingError("the engine reported the unknown value kind " + std::to_string(code));
  }
  return static_cast<STACKKIND>(code);
}

OwnedState newstate() {
  lua_State* state = luaL_newstate();
  if (state == nullptr) throw std::bad_alloc();
  lua_atpanic(state, throwPanic);
  return OwnedState(state);
}

std::string typename_(lua_State* state, STACKKIND kind) { return lua_typename(state, code(kind)); }

lua_Integer tointeger(lua_State* state, int index) {
  return StackValue<lua_Integer>::peek(state, index).value_or(0);
}

std::string tostring(lua_State* state, int index) { return tobytes(state, index); }

std::string tobytes(lua_State* state, int index) {
  size_t length = 0;
  const char* bytes = lua_tolstring(state, index, &length);
  if (bytes == nullptr) return {};
  return std::string(bytes, length);
}

void pushstring(lua_State* state, std::string_view text) {
  // A default-constructed view has a null data pointer, so an empty text is passed as a valid
  // pointer with length zero.
  lua_pushlstring(state, text.empty() ? "" : text.data(), text.size());
}

void getfield(lua_State* state, int index, std::string_view name) {
  index = absindex(state, index);
  pushstring(state, name);
  lua_gettable(state, index);
}

void setfield(lua_State* state, int index, std::string_view name) {
  // Must precede the push: with a table at 1 and the value at 2, index -2 means 1 now, but would
  // mean the value once the key is on top.
  index = absindex(state, index);
  pushstring(state, name);
  // lua_settable expects the key below the value, while the caller's value was pushed first.
  lua_insert(state, -2);
  lua_settable(state, index);
}

void getglobal(lua_State* state, std::string_view name) {
  pushstring(state, name);
  lua_rawget(state, LUA_GLOBALSINDEX);
}

void setglobal(lua_State* state, std::string_view name) {
  pushstring(state, name);
  lua_insert(state, -2);
  lua_rawset(state, LUA_GLOBALSINDEX);
}

void getglobalpath(lua_State* state, std::string_view path) {
  std::vector<std::string> names = pathNames(path);
  if (names.empty())
    throw BindingError("the global path \"" + std::string(path) + "\" names nothing");
  if (lua_checkstack(state, 2) == 0) throw BindingError("no stack space for a global path");
  lua_pushcclosure(state, walkGlobalPath, 0);
  lua_pushlightuserdata(state, &names);
  // On success the call has replaced the closure and its argument with the one result.
  if (lua_pcall(state, 1, 1, 0) == 0) return;
  std::string message =
      lua_type(state, -1) == LUA_TSTRING
          ? tobytes(state, -1)
          : "(error object is a " + typename_(state, kindat(state, -1)) + " value)";
  // Removes just the error value, since the failed call already took the closure and argument
  // away.
  lua_settop(state, -2);
  throw ScriptError(std::move(message));
}

std::optional<std::string> getupvalue(lua_State* state, int funcindex, int n) {
  const char* name = lua_getupvalue(state, funcindex, n);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> setupvalue(lua_State* state, int funcindex, int n) {
  const char* name = lua_setupvalue(state, funcindex, n);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

void argerror(lua_State* state, int narg, const std::string& message) {
  luaL_argerror(state, narg, message.c_str());
  // luaL_argerror raises; this only satisfies [[noreturn]] should an engine ever return.
  throw BindingError("luaL_argerror returned");
}

int loadstring(lua_State* state, std::string_view chunk) {
  // The chunk names itself, as the engine's string loader does; only the name stops at
  // a zero byte, the chunk itself is compiled whole.
  std::string source(chunk);
  return luaL_loadbuffer(state, source.data(), source.size(), source.c_str());
}

}  // namespace scripting
