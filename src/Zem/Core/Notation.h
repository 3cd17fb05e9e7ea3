// The text notation of values: the one textual form in which the proxy writes and
// reads back numbers, texts, lists, tuples, optionals, maps, times and URIs.
// `show` writes a value; `readMaybe<T>` reads one back (nothing unless the whole text
// is exactly one value of T); `read_e` reads a whole number or raises.
//
// Texts are bytes: one character per byte, codes 0-255, never re-encoded. Whole
// numbers are read into their C++ type; a number that does not fit reads as nothing.
// Both directions are pure functions, safe on any thread; neither throws except
// `read_e` and std::bad_alloc.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Zem/Base/Time.h"

namespace zem {

// ---- Writing -------------------------------------------------------------

namespace notation {

template <class T>
concept WholeNumber = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

// The writers append to one buffer, so that a long list costs no temporaries.
void appendText(std::string& out, std::string_view text);
void appendNumber(std::string& out, int64_t n);
void appendNumber(std::string& out, uint64_t n);

template <class T>
void appendShown(std::string& out, const T& value);

// A value in argument position (after "Just ").
template <class T>
void appendArg(std::string& out, const T& value) {
  const bool parens = [&] {
    if constexpr (WholeNumber<T>)
      return value < 0;
    else if constexpr (IsOptional<T>::value)
      return value.has_value();
    else
      return IsMap<T>::value;
  }();
  if (parens) out += '(';
  appendShown(out, value);
  if (parens) out += ')';
}

}  // namespace notation

std::string show(const std::string& text);
inline std::string show(std::string_view text) {
  std::string out;
  notation::appendText(out, text);
  return out;
}
inline std::string show(const char* text) { return show(std::string_view(text)); }
template <notation::WholeNumber T>
std::string show(T n) {
  return std::to_string(n);
}
std::string show(bool b);

// Lists, tuples, optionals and maps; their elements are written by the overload of
// `show` for their kind (found where the element's type is declared).
template <class T>
std::string show(const std::vector<T>& list);
template <class A, class B>
std::string show(const std::pair<A, B>& p);
template <class... Ts>
std::string show(const std::tuple<Ts...>& t);
template <class T>
std::string show(const std::optional<T>& o);
// Keys come out in the map's order: for text keys, byte by byte as unsigned codes,
// a shorter text before its extensions.
template <class K, class V>
std::string show(const std::map<K, V>& m);

// A value in argument position (after "Just "): negative numbers, present
// optionals and maps are parenthesized; every other kind is written unchanged.
template <class T>
std::string showArg(const T& value) {
  std::string out;
  notation::appendArg(out, value);
  return out;
}

namespace notation {

template <class T>
void appendShown(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    appendText(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "True" : "False";
  } else if constexpr (WholeNumber<T> && std::is_signed_v<T>) {
    appendNumber(out, static_cast<int64_t>(value));
  } else if constexpr (WholeNumber<T>) {
    appendNumber(out, static_cast<uint64_t>(value));
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ',';
      first = false;
      appendShown(out, e);
    }
    out += ']';
  } else if constexpr (IsTuple<T>::value) {
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... member) {
          ((out += (first ? "" : ","), appendShown(out, member), first = false), ...);
        },
        value);
    out += ')';
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "Nothing";
    } else {
      out += "Just ";
      appendArg(out, *value);
    }
  } else if constexpr (IsMap<T>::value) {
    out += "fromList [";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ',';
      first = false;
      out += '(';
      appendShown(out, k);
      out += ',';
      appendShown(out, v);
      out += ')';
    }
    out += ']';
  } else {
    out += show(value);
  }
}

}  // namespace notation

template <class T>
std::string show(const std::vector<T>& list) {
  std::string out;
  notation::appendShown(out, list);
  return out;
}

template <class A, class B>
std::string show(const std::pair<A, B>& p) {
  std::string out;
  notation::appendShown(out, p);
  return out;
}

template <class... Ts>
std::string show(const std::tuple<Ts...>& t) {
  std::string out;
  notation::appendShown(out, t);
  return out;
}

template <class T>
std::string show(const std::optional<T>& o) {
  std::string out;
  notation::appendShown(out, o);
  return out;
}

template <class K, class V>
std::string show(const std::map<K, V>& m) {
  std::string out;
  notation::appendShown(out, m);
  return out;
}

// ---- Reading -------------------------------------------------------------
//
// The grammar has no ambiguity for the kinds below, so one deterministic pass
// decides "exactly one reading": the reader never backtracks over more than one
// token, costs time linear in the text, and recurses only as deep as the type
// nests (never per list element or per parenthesis).

namespace notation {

// A cursor over the text being read. A parser that fails leaves the position
// anywhere; readers give up on the whole text when a parser fails.
struct Cursor {
  std::string_view text;
  size_t pos = 0;
};

// The six white-space characters that may stand before any token.
void skipSpace(Cursor& c);
// Consumes `tok` after optional white space; on failure the position is unchanged.
// A word ("Just", "True", ...) matches only when no identifier character follows.
bool token(Cursor& c, std::string_view tok);

// Each reads one bare token after optional white space.
bool parseInteger(Cursor& c, int64_t& out);   // decimal, 0x, 0o, "-" with white space
bool parseText(Cursor& c, std::string& out);  // quoted text with its escapes
bool parseBool(Cursor& c, bool& out);
bool parseUtc(Cursor& c, UtcTime& out);  // "2011-10-01 12:34:56.5 UTC"
// A local date-time: the zone is "+HHMM"/"-HHMM", "+HH", a well-known name (UTC, GMT,
// EST, ...) or a name the local system's zone uses near that time; any other name
// does not read, since its offset is unknown.
bool parseZoned(Cursor& c, ZonedTime& out);

// Consumes as many "(" as there are; returns how many.
size_t countOpen(Cursor& c);
// Consumes up to `most` ")"; returns how many.
size_t closeUpTo(Cursor& c, size_t most);

// How one kind is read. `bare` reads the value without parentheses around it.
// Tuples read their own opening parenthesis and are handled apart (see parseValue).
template <class T>
struct Reader;

template <class T>
bool parseValue(Cursor& c, T& out, size_t& open);

// Reads one complete value with any parentheses around it.
template <class T>
bool parse(Cursor& c, T& out) {
  size_t open = 0;
  return parseValue(c, out, open);
}

// Members of a tuple: the first may own some of the parentheses that the tuple
// counted before it (as in "((1),2)"); it closes as many as follow it, and the
// innermost one left open is the tuple's own.
template <class First, class... Rest>
bool parseTuple(Cursor& c, size_t& open, First& first, Rest&... rest) {
  static_assert(sizeof...(Rest) >= 1, "a tuple has two members or more");
  const size_t pending = open;
  size_t remaining = pending + countOpen(c);
  if (remaining == 0) return false;
  if (!parseValue(c, first, remaining) || remaining == 0) return false;
  --remaining;
  const bool members = ((token(c, ",") && parse(c, rest)) && ...);
  if (!members || !token(c, ")")) return false;
  remaining -= closeUpTo(c, remaining);
  if (remaining > pending) return false;
  open = remaining;
  return true;
}

// `open` counts the "(" that the caller consumed and that are not closed yet; on
// success it holds how many of them are still open. Only the first member of a
// tuple is ever called with open > 0.
template <class T>
bool parseValue(Cursor& c, T& out, size_t& open) {
  if constexpr (IsTuple<T>::value) {
    return std::apply([&](auto&... members) { return parseTuple(c, open, members...); }, out);
  } else {
    const size_t pending = open;
    size_t remaining = pending + countOpen(c);
    if (!Reader<T>::bare(c, out)) return false;
    remaining -= closeUpTo(c, remaining);
    if (remaining > pending) return false;
    open = remaining;
    return true;
  }
}

template <WholeNumber T>
struct Reader<T> {
  static bool bare(Cursor& c, T& out) {
    int64_t n = 0;
    if (!parseInteger(c, n) || !std::in_range<T>(n)) return false;
    out = static_cast<T>(n);
    return true;
  }
};

template <>
struct Reader<std::string> {
  static bool bare(Cursor& c, std::string& out) { return parseText(c, out); }
};

template <>
struct Reader<bool> {
  static bool bare(Cursor& c, bool& out) { return parseBool(c, out); }
};

template <>
struct Reader<UtcTime> {
  static bool bare(Cursor& c, UtcTime& out) { return parseUtc(c, out); }
};

template <>
struct Reader<ZonedTime> {
  static bool bare(Cursor& c, ZonedTime& out) { return parseZoned(c, out); }
};

// "[", then "]" at once or elements separated by single commas and "]". Each
// element is handed to `take`.
template <class T, class Take>
bool parseListWith(Cursor& c, Take&& take) {
  if (!token(c, "[")) return false;
  if (token(c, "]")) return true;
  while (true) {
    T element{};
    if (!parse(c, element)) return false;
    take(std::move(element));
    if (token(c, "]")) return true;
    if (!token(c, ",")) return false;
  }
}

template <class T>
struct Reader<std::vector<T>> {
  static bool bare(Cursor& c, std::vector<T>& out) {
    out.clear();
    return parseListWith<T>(c, [&](T&& e) { out.push_back(std::move(e)); });
  }
};

// The pairs may come in any order; a key given twice keeps its last value.
template <class K, class V>
struct Reader<std::map<K, V>> {
  static bool bare(Cursor& c, std::map<K, V>& out) {
    out.clear();
    if (!token(c, "fromList")) return false;
    size_t open = countOpen(c);
    const bool ok = parseListWith<std::pair<K, V>>(c, [&](std::pair<K, V>&& kv) {
      out.insert_or_assign(std::move(kv.first), std::move(kv.second));
    });
    return ok && closeUpTo(c, open) == open;
  }
};

// After "Just", a negative number, a present optional and a map must stand in
// parentheses, as the writer puts them.
template <class T>
struct Reader<std::optional<T>> {
  static bool bare(Cursor& c, std::optional<T>& out) {
    if (token(c, "Nothing")) {
      out.reset();
      return true;
    }
    if (!token(c, "Just")) return false;
    Cursor peek = c;
    skipSpace(peek);
    const bool inParens = peek.pos < peek.text.size() && peek.text[peek.pos] == '(';
    if constexpr (WholeNumber<T>) {
      if (!inParens && peek.pos < peek.text.size() && peek.text[peek.pos] == '-') return false;
    } else if constexpr (IsMap<T>::value) {
      if (!inParens) return false;
    }
    T value{};
    if (!parse(c, value)) return false;
    if constexpr (IsOptional<T>::value) {
      if (!inParens && value) return false;
    }
    out = std::move(value);
    return true;
  }
};

}  // namespace notation

// The value when the whole of `text` is exactly one value of T in the notation
// (white space may stand before tokens, never after the last one); else nothing.
template <class T>
std::optional<T> readMaybe(std::string_view text) {
  notation::Cursor c{text, 0};
  T value{};
  if (!notation::parse(c, value) || c.pos != text.size()) return std::nullopt;
  return value;
}

// Reads a whole number as readMaybe does. Raises IoError::user with the message
// "read_e error: for type Integer: " and the notation of (text, Nothing).
int64_t read_e(std::string_view text);

}  // namespace zem
