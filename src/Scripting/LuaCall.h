// Protected calls and chunk transfer: the binding's road into script code. Every call
// of script code offered here is protected, so a script error comes back as a status
// code (or, for the typed calls, as a thrown ScriptError), never as an unwinding of the
// host's stack.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "Scripting/LuaErrors.h"
#include "Scripting/LuaStack.h"
#include "Scripting/LuaValue.h"

namespace scripting {

// lua_pcall: status 0, or the engine's error code with the error value (as the handler
// at errfunc returned it; 0 means no handler) in place of the function and arguments.
inline int pcall(lua_State* s, int nargs, int nresults, int errfunc) {
  return lua_pcall(s, nargs, nresults, errfunc);
}
inline int call(lua_State* s, int nargs, int nresults) { return lua_pcall(s, nargs, nresults, 0); }
// Runs a native function in protected mode; its results are dropped.
inline int cpcall(lua_State* s, lua_CFunction f, void* ud) { return lua_cpcall(s, f, ud); }
// Replaces the panic function and gives the previous one. The one newstate installs
// throws LuaPanic; a panic function that returns lets the engine end the process.
inline lua_CFunction atpanic(lua_State* s, lua_CFunction f) { return lua_atpanic(s, f); }
// Stores the native function in the global of that exact name (dots included).
// (Named with a trailing underscore because `register` is a C++ keyword.)
void register_(lua_State* state, std::string_view name, lua_CFunction f);

// Compiles the chunk's bytes, handed to the engine in one piece, under the given name,
// and pushes the function (status 0) or the engine's message. Never raises.
int load(lua_State* state, std::string_view chunk, const std::string& chunkname);
// Reads the whole file and loads it with the path as chunk name. Throws
// std::system_error when the file cannot be read; nothing is pushed then.
int loadfile(lua_State* state, const std::string& path);
// The compiled bytes of the function on top of the stack, which stays there; empty for
// a native function. load() of the result gives the function back.
std::string dump(lua_State* state);

namespace detail {
// getglobalpath, then room for the arguments; throws with the stack unchanged.
void prepareCall(lua_State* state, std::string_view path, int nargs);
// pcall without handler; on failure throws ScriptError for a text error value (popped)
// or BindingError for any other (left on top).
void finishCall(lua_State* state, int nargs, int nresults);
[[noreturn]] void throwResultType(lua_State* state, STACKKIND expected, STACKKIND got);

template <class A>
void pushArgument(lua_State* state, const A& argument) {
  if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    pushstring(state, std::string_view(argument));
  } else {
    StackValue<std::remove_cvref_t<A>>::push(state, argument);
  }
}
}  // namespace detail

// Calls the global script function at the dotted path with the arguments (StackValue
// kinds, or text in any form), first argument first, and keeps no result. Throws
// ScriptError with the script's message when the call fails, BindingError for an error
// value that is not text (which then stays on top) or a path without a name. Otherwise
// the stack is left as it was.
template <class... A>
void callprocedure(lua_State* state, std::string_view path, const A&... arguments) {
  detail::prepareCall(state, path, static_cast<int>(sizeof...(A)));
  (detail::pushArgument(state, arguments), ...);
  detail::finishCall(state, static_cast<int>(sizeof...(A)), 0);
}

// As callprocedure, keeping one result of kind R. A result of another kind throws
// ScriptError "Incorrect result type (number expected, got string)".
template <StackKind R, class... A>
R callfunction(lua_State* state, std::string_view path, const A&... arguments) {
  detail::prepareCall(state, path, static_cast<int>(sizeof...(A)));
  (detail::pushArgument(state, arguments), ...);
  detail::finishCall(state, static_cast<int>(sizeof...(A)), 1);
  std::optional<R> result = StackValue<R>::peek(state, -1);
  STACKKIND got = kindat(state, -1);
  lua_settop(state, -2);
  if (!result) detail::throwResultType(state, StackValue<R>::valuekind(), got);
  return std::move(*result);
}

}  // namespace scripting
