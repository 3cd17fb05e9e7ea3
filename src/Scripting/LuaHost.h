// Host functions: host code offered to scripts as ordinary callable values.
//
// A host-function value is a full userdata holding one reference to a RawHostFunction;
// all such values of a state share one metatable (kept in the registry) whose "__call"
// is the call trampoline and whose "__gc" drops the reference. Every call enters the
// host through that one trampoline, which runs the host code, turns a failure into its
// text and raises the script error only after the host code's objects are gone. So a
// failing host function is an ordinary script error that the script's pcall catches,
// and the host and the engine stay intact. The binding knows the values it made by
// identity: any other value that reaches the trampoline or the finaliser (a userdata
// that a script gave the shared metatable, say) is a script error, never a call.
//
// Typed host functions take and return StackValue kinds (LuaValue.h), or return void
// (the script receives nil). Their arguments are read in order from the first one the
// script passed; the first that does not fit is reported as
//   bad argument #n to '?' (string expected, got no value)
// and the function does not run. Extra arguments are ignored.
//
// Threads: a host function runs synchronously on the thread that called into the engine,
// inside that engine call. The binding takes no lock.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Scripting/LuaStack.h"
#include "Scripting/LuaValue.h"

namespace scripting {

// Reads its own arguments (from index 1), pushes its results and returns their count,
// or returns -1 with the failure's text on top. It may instead throw a std::exception:
// the script then receives what(). It must not catch the engine's own errors: catch
// std::exception only, never (...), since a script error raised inside it (by a nested
// call or lua_error) is a C++ exception that has to unwind to the engine.
using RawHostFunction = std::function<int(lua_State*)>;

// Pushes a host-function value for the raw function; the state owns the reference from
// then on and releases it when the value is collected or the state is closed.
void pushrawhostfunction(lua_State* state, RawHostFunction raw);

namespace detail {

template <class F>
struct CallableTraits : CallableTraits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct CallableTraits<R(A...)> {
  using Result = R;
  using Arguments = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> : CallableTraits<R(A...)> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R(A...)> {};

// Leaves the engine's "bad argument #n to '?' (<expected> expected, got <actual>)" on top
// and returns -1. The engine raises it inside a protected call of its own, so nothing
// of the caller unwinds.
int importargerror(lua_State* state, int n, STACKKIND expected);

template <class T>
bool readArgument(lua_State* state, int n, std::optional<T>& slot, int& bad, STACKKIND& expected) {
  slot = StackValue<T>::peek(state, n);
  if (slot) return true;
  bad = n;
  expected = StackValue<T>::valuekind();
  return false;
}

// Reads the arguments from index n on, runs f and pushes its one result.
template <class R, class... A, size_t... I, class F>
int importfrom(lua_State* state, [[maybe_unused]] int n, F& f, std::index_sequence<I...>) {
  [[maybe_unused]] std::tuple<std::optional<A>...> arguments;
  int bad = 0;
  STACKKIND expected = STACKKIND::TNONE;
  bool complete =
      (readArgument<A>(state, n + static_cast<int>(I), std::get<I>(arguments), bad, expected) &&
       ...);
  if (!complete) return importargerror(state, bad, expected);
  if constexpr (std::is_void_v<R>) {
    f(std::move(*std::get<I>(arguments))...);
    lua_pushnil(state);
  } else {
    StackValue<std::remove_cvref_t<R>>::push(state, f(std::move(*std::get<I>(arguments))...));
  }
  return 1;
}

template <class R, class Arguments>
struct Importer;
template <class R, class... A>
struct Importer<R, std::tuple<A...>> {
  static_assert((StackKind<A> && ...), "every parameter must be a StackValue kind");
  static_assert(std::is_void_v<R> || StackKind<std::remove_cvref_t<R>>,
                "the result must be void or a StackValue kind");
  template <class F>
  static int run(lua_State* state, F& f) {
    return importfrom<R, A...>(state, 1, f, std::index_sequence_for<A...>{});
  }
};

}  // namespace detail

// The raw function that reads f's arguments, runs f and pushes its result.
template <class F>
RawHostFunction importhostfunction(F f) {
  using Traits = detail::CallableTraits<F>;
  using Import = detail::Importer<typename Traits::Result, typename Traits::Arguments>;
  return [f = std::move(f)](lua_State* state) mutable { return Import::run(state, f); };
}

template <class F>
void pushhostfunction(lua_State* state, F f) {
  pushrawhostfunction(state, importhostfunction(std::move(f)));
}

// Stores a host-function value for f in the global of that exact name.
template <class F>
void registerhostfunction(lua_State* state, std::string_view name, F f) {
  pushhostfunction(state, std::move(f));
  setglobal(state, name);
}

}  // namespace scripting
