// Value marshalling: how each host kind crosses the engine's stack. StackValue<T> has
//   push(state, value)  adds exactly one slot;
//   peek(state, index)  the value when the slot holds one of this kind, else nothing;
//                       never raises, never changes the stack (except that reading a
//                       number as text turns the slot into its string, as the engine does);
//   valuekind()         the engine kind of values of this kind, for error messages.
// Kinds: lua_Integer, int, double (= lua_Number), std::string (bytes, exact), bool,
// lua_CFunction, void* (full or light userdata), lua_State* (a thread) and Unit (nil).
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "Scripting/LuaStack.h"

namespace scripting {

// The absence of a value: pushes nil, and reads as present exactly when the slot is nil.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
struct StackValue;

template <class T>
concept StackKind = requires {
  StackValue<T>::valuekind();
};

namespace detail {
// The number at the slot truncated toward zero, when it lies within [lo, hi]; nothing
// for NaN, infinities and numbers out of range, whose conversion would be undefined.
template <class I>
std::optional<I> integerAt(lua_State* state, int index, double lo, double hi) {
  if (lua_isnumber(state, index) == 0) return std::nullopt;
  double n = std::trunc(lua_tonumber(state, index));
  if (!(n >= lo && n <= hi)) return std::nullopt;
  return static_cast<I>(n);
}
}  // namespace detail

template <>
struct StackValue<lua_Integer> {
  static void push(lua_State* s, lua_Integer v) { lua_pushinteger(s, v); }
  static std::optional<lua_Integer> peek(lua_State* s, int i) {
    // 2^63 is not representable, so the upper bound is the largest double below it.
    return detail::integerAt<lua_Integer>(s, i, -9223372036854775808.0, 9223372036854774784.0);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TNUMBER; }
};

template <>
struct StackValue<int> {
  static void push(lua_State* s, int v) { lua_pushinteger(s, v); }
  static std::optional<int> peek(lua_State* s, int i) {
    return detail::integerAt<int>(s, i, -2147483648.0, 2147483647.0);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TNUMBER; }
};

template <>
struct StackValue<double> {
  static void push(lua_State* s, double v) { lua_pushnumber(s, v); }
  static std::optional<double> peek(lua_State* s, int i) {
    if (lua_isnumber(s, i) == 0) return std::nullopt;
    return lua_tonumber(s, i);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TNUMBER; }
};

template <>
struct StackValue<std::string> {
  static void push(lua_State* s, const std::string& v) { pushstring(s, v); }
  // Strings and numbers; the bytes exactly as the engine holds them.
  static std::optional<std::string> peek(lua_State* s, int i) {
    if (lua_isstring(s, i) == 0) return std::nullopt;
    return tobytes(s, i);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TSTRING; }
};

template <>
struct StackValue<bool> {
  static void push(lua_State* s, bool v) { lua_pushboolean(s, v ? 1 : 0); }
  // Only true and false: 0 and nil are not booleans.
  static std::optional<bool> peek(lua_State* s, int i) {
    if (lua_type(s, i) != LUA_TBOOLEAN) return std::nullopt;
    return lua_toboolean(s, i) != 0;
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TBOOLEAN; }
};

template <>
struct StackValue<lua_CFunction> {
  static void push(lua_State* s, lua_CFunction v) { lua_pushcclosure(s, v, 0); }
  // Native functions only; a script function reads as nothing.
  static std::optional<lua_CFunction> peek(lua_State* s, int i) {
    if (lua_iscfunction(s, i) == 0) return std::nullopt;
    return lua_tocfunction(s, i);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TFUNCTION; }
};

template <>
struct StackValue<void*> {
  static void push(lua_State* s, void* v) { lua_pushlightuserdata(s, v); }
  // A full userdata gives its block's address, a light one its pointer.
  static std::optional<void*> peek(lua_State* s, int i) {
    if (lua_isuserdata(s, i) == 0) return std::nullopt;
    return lua_touserdata(s, i);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TUSERDATA; }
};

template <>
struct StackValue<lua_State*> {
  // Pushes the thread of the state it is given; the value is not consulted.
  static void push(lua_State* s, lua_State* /*ignored*/) { lua_pushthread(s); }
  static std::optional<lua_State*> peek(lua_State* s, int i) {
    if (lua_type(s, i) != LUA_TTHREAD) return std::nullopt;
    return lua_tothread(s, i);
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TTHREAD; }
};

template <>
struct StackValue<Unit> {
  static void push(lua_State* s, Unit) { lua_pushnil(s); }
  // Present for nil only: false and a slot above the top are not nil.
  static std::optional<Unit> peek(lua_State* s, int i) {
    if (lua_type(s, i) != LUA_TNIL) return std::nullopt;
    return Unit{};
  }
  static constexpr STACKKIND valuekind() { return STACKKIND::TNIL; }
};

template <StackKind T>
void push(lua_State* state, const T& value) {
  StackValue<T>::push(state, value);
}
template <StackKind T>
std::optional<T> peek(lua_State* state, int index) {
  return StackValue<T>::peek(state, index);
}
template <StackKind T>
constexpr STACKKIND valuekind() {
  return StackValue<T>::valuekind();
}

}  // namespace scripting
