// The text notation of values: the one textual form in which the proxy writes and
// reads back numbers, texts, lists, tuples, optionals, maps, times and URIs.
// `show` writes a value; `readMaybe<T>` reads one back (nothing unless the text has
// exactly one complete reading); `read_e` reads a whole number or raises.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Zem/Time.h"

namespace zem {

// ---- Writing -------------------------------------------------------------

std::string show(const std::string& text);
inline std::string show(const char* text) { return show(std::string(text)); }
std::string show(int64_t n);
inline std::string show(int n) { return show(static_cast<int64_t>(n)); }
inline std::string show(long long n) { return show(static_cast<int64_t>(n)); }
std::string show(bool b);

template <class T>
std::string show(const std::vector<T>& list);
template <class A, class B>
std::string show(const std::pair<A, B>& p);
template <class... Ts>
std::string show(const std::tuple<Ts...>& t);
template <class T>
std::string show(const std::optional<T>& o);
template <class K, class V>
std::string show(const std::map<K, V>& m);

// A value in argument position (after "Just "): negative numbers, present
// optionals and maps are parenthesized.
template <class T>
std::string showArg(const T& value) {
  return show(value);
}
inline std::string showArg(int64_t n) { return n < 0 ? "(" + show(n) + ")" : show(n); }
inline std::string showArg(int n) { return showArg(static_cast<int64_t>(n)); }
template <class T>
std::string showArg(const std::optional<T>& o) {
  return o ? "(" + show(o) + ")" : show(o);
}
template <class K, class V>
std::string showArg(const std::map<K, V>& m) {
  return "(" + show(m) + ")";
}

template <class T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ',';
    first = false;
    out += show(e);
  }
  out += ']';
  return out;
}

template <class A, class B>
std::string show(const std::pair<A, B>& p) {
  return "(" + show(p.first) + "," + show(p.second) + ")";
}

template <class... Ts>
std::string show(const std::tuple<Ts...>& t) {
  std::string out = "(";
  bool first = true;
  std::apply(
      [&](const auto&... member) {
        ((out += (first ? "" : ","), out += show(member), first = false), ...);
      },
      t);
  out += ')';
  return out;
}

template <class T>
std::string show(const std::optional<T>& o) {
  if (!o) return "Nothing";
  return "Just " + showArg(*o);
}

template <class K, class V>
std::string show(const std::map<K, V>& m) {
  std::string out = "fromList [";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += "(" + show(k) + "," + show(v) + ")";
  }
  out += ']';
  return out;
}

// ---- Reading -------------------------------------------------------------

namespace notation {

// A cursor over the text being read. Parsers advance it; on failure they return
// false and the caller restores the position it saved.
struct Cursor {
  std::string_view text;
  size_t pos = 0;
};

void skipSpace(Cursor& c);
// Consumes the punctuation or word `token` after optional white space.
bool token(Cursor& c, std::string_view tok);

bool parseInteger(Cursor& c, int64_t& out);
bool parseText(Cursor& c, std::string& out);
bool parseBool(Cursor& c, bool& out);
bool parseUtc(Cursor& c, UtcTime& out);

// One parser per kind, found by overload. Each accepts any number of enclosing
// parentheses around the value.
bool parse(Cursor& c, int64_t& out);
bool parse(Cursor& c, int& out);
bool parse(Cursor& c, std::string& out);
bool parse(Cursor& c, bool& out);
bool parse(Cursor& c, UtcTime& out);

template <class T>
bool parse(Cursor& c, std::vector<T>& out);
template <class A, class B>
bool parse(Cursor& c, std::pair<A, B>& out);
template <class... Ts>
bool parse(Cursor& c, std::tuple<Ts...>& out);
template <class T>
bool parse(Cursor& c, std::optional<T>& out);
template <class K, class V>
bool parse(Cursor& c, std::map<K, V>& out);

// Runs `inner` on the value, allowing any number of parentheses around it.
template <class F>
bool parenthesized(Cursor& c, F&& inner) {
  size_t start = c.pos;
  if (inner(c)) return true;
  c.pos = start;
  if (!token(c, "(")) return false;
  if (parenthesized(c, inner) && token(c, ")")) return true;
  c.pos = start;
  return false;
}

template <class T>
bool parseListBody(Cursor& c, std::vector<T>& out) {
  out.clear();
  if (!token(c, "[")) return false;
  if (token(c, "]")) return true;
  while (true) {
    T element{};
    if (!parse(c, element)) return false;
    out.push_back(std::move(element));
    if (token(c, "]")) return true;
    if (!token(c, ",")) return false;
  }
}

template <class T>
bool parse(Cursor& c, std::vector<T>& out) {
  return parenthesized(c, [&](Cursor& cc) { return parseListBody(cc, out); });
}

template <class Tuple, size_t... I>
bool parseTupleMembers(Cursor& c, Tuple& t, std::index_sequence<I...>) {
  bool ok = true;
  ((ok = ok && (I == 0 || token(c, ",")) && parse(c, std::get<I>(t))), ...);
  return ok;
}

template <class... Ts>
bool parse(Cursor& c, std::tuple<Ts...>& out) {
  return parenthesized(c, [&](Cursor& cc) {
    return token(cc, "(") && parseTupleMembers(cc, out, std::index_sequence_for<Ts...>{}) &&
           token(cc, ")");
  });
}

template <class A, class B>
bool parse(Cursor& c, std::pair<A, B>& out) {
  std::tuple<A, B> t;
  if (!parse(c, t)) return false;
  out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
  return true;
}

// True when the value after "Just" must be written in parentheses.
template <class T>
struct NeedsParens : std::false_type {};
template <class T>
struct NeedsParens<std::optional<T>> : std::true_type {};
template <class K, class V>
struct NeedsParens<std::map<K, V>> : std::true_type {};

template <class T>
bool parse(Cursor& c, std::optional<T>& out) {
  return parenthesized(c, [&](Cursor& cc) {
    if (token(cc, "Nothing")) {
      out.reset();
      return true;
    }
    if (!token(cc, "Just")) return false;
    T value{};
    if constexpr (NeedsParens<T>::value) {
      if (!(token(cc, "(") && parse(cc, value) && token(cc, ")"))) return false;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // A negative number after "Just" is read only in its parentheses.
      size_t save = cc.pos;
      skipSpace(cc);
      if (cc.pos < cc.text.size() && cc.text[cc.pos] == '-') return false;
      cc.pos = save;
      if (!parse(cc, value)) return false;
    } else {
      if (!parse(cc, value)) return false;
    }
    out = std::move(value);
    return true;
  });
}

template <class K, class V>
bool parse(Cursor& c, std::map<K, V>& out) {
  return parenthesized(c, [&](Cursor& cc) {
    if (!token(cc, "fromList")) return false;
    std::vector<std::pair<K, V>> pairs;
    if (!parse(cc, pairs)) return false;
    out.clear();
    for (auto& [k, v] : pairs) out.insert_or_assign(std::move(k), std::move(v));
    return true;
  });
}

}  // namespace notation

// The value when `text` has exactly one complete reading as a T, else nothing.
// No white space may follow the value.
template <class T>
std::optional<T> readMaybe(std::string_view text) {
  notation::Cursor c{text, 0};
  T value{};
  if (!notation::parse(c, value)) return std::nullopt;
  if (c.pos != text.size()) return std::nullopt;
  return value;
}

// Reads a whole number; raises IoError (user error) "read_e error: for type Integer: ..."
int64_t read_e(std::string_view text);

}  // namespace zem
