// Fixed-seed random tests of the notation: random values round trip through
// show and readMaybe, and mangled texts never crash the reader nor read as a value
// that does not write and read back to itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Zem/Base/Time.h"
#include "Zem/Core/Notation.h"

namespace zem {
namespace {

using Deep = std::vector<std::pair<std::string, std::optional<std::vector<int64_t>>>>;
using Keyed =
    std::map<std::string, std::tuple<int64_t, bool, std::optional<std::optional<int64_t>>>>;
using Stamp = std::pair<std::pair<int64_t, std::string>, UtcTime>;
using Grouped = std::optional<std::map<int64_t, std::vector<std::string>>>;

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Bytes biased towards those the escapes care about.
  std::string bytes(size_t maxLen) {
    static const std::string tricky = "\\\"H&^0123456789xo \n\t\x0e\x7f\xc8";
    std::string s(below(maxLen + 1), '\0');
    for (char& ch : s) ch = coin() ? tricky[below(tricky.size())] : static_cast<char>(below(256));
    return s;
  }

  int64_t number() {
    switch (below(4)) {
      case 0:
        return static_cast<int64_t>(below(20)) - 10;
      case 1:
        return coin() ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      default:
        return static_cast<int64_t>(rng_());
    }
  }

  UtcTime time() {
    const int64_t first = -62135596800;  // 0001-01-01
    const int64_t last = 253402300799;   // 9999-12-31 23:59:59
    const int64_t seconds = first + static_cast<int64_t>(below(static_cast<size_t>(last - first)));
    int64_t picos = static_cast<int64_t>(below(1'000'000'000'000));
    // Fractions of every length, from picoseconds to whole seconds.
    int64_t unit = 1;
    for (size_t zeros = below(13); zeros > 0; --zeros) unit *= 10;
    picos = picos / unit * unit;
    return UtcTime{seconds, picos};
  }

  template <class T>
  std::optional<T> maybe(T value) {
    return coin() ? std::optional<T>(std::move(value)) : std::nullopt;
  }

  Deep deep() {
    Deep d(below(6));
    for (auto& [name, list] : d) {
      name = bytes(12);
      if (coin()) {
        std::vector<int64_t> xs(below(5));
        for (int64_t& x : xs) x = number();
        list = xs;
      }
    }
    return d;
  }

  Keyed keyed() {
    Keyed k;
    for (size_t n = below(6); n > 0; --n) {
      std::optional<std::optional<int64_t>> nested;
      if (coin()) nested = maybe(number());
      k[bytes(8)] = {number(), coin(), nested};
    }
    return k;
  }

  Stamp stamp() { return {{number(), bytes(20)}, time()}; }

  Grouped grouped() {
    if (coin()) return std::nullopt;
    std::map<int64_t, std::vector<std::string>> m;
    for (size_t n = below(4); n > 0; --n) {
      std::vector<std::string> texts(below(3));
      for (auto& t : texts) t = bytes(6);
      m[number()] = texts;
    }
    return m;
  }

  // A text with a few bytes deleted, inserted, replaced or cut off.
  std::string mangle(std::string text) {
    static const std::string noise = "()[],-\" \\&^0x9JNf";
    for (size_t edits = 1 + below(3); edits > 0; --edits) {
      const size_t at = text.empty() ? 0 : below(text.size() + 1);
      switch (below(4)) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, noise[below(noise.size())]);
          break;
        case 2:
          if (at < text.size()) text[at] = static_cast<char>(below(256));
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

template <class T>
void expectRoundTrip(const T& value) {
  const std::string text = show(value);
  ASSERT_EQ(readMaybe<T>(text), std::optional<T>(value)) << text;
  // Parentheses and leading blanks around any value change nothing; a trailing
  // blank makes it unreadable.
  ASSERT_EQ(readMaybe<T>(" ( (" + text + ") )"), std::optional<T>(value)) << text;
  ASSERT_EQ(readMaybe<T>(text + " "), std::nullopt) << text;
}

TEST(NotationFuzz, RandomBytesRoundTrip) {
  Gen gen(0x9e11a7e5);
  for (int i = 0; i < 5000; ++i) expectRoundTrip(gen.bytes(40));
}

TEST(NotationFuzz, RandomNestedValuesRoundTrip) {
  Gen gen(20111001);
  for (int i = 0; i < 600; ++i) {
    expectRoundTrip(gen.deep());
    expectRoundTrip(gen.keyed());
    expectRoundTrip(gen.stamp());
    expectRoundTrip(gen.grouped());
    expectRoundTrip(gen.number());
  }
}

// Whatever a mangled text reads as must be a value in its own right: written out
// and read again it is the same value.
// Returns whether the text was readable.
template <class T>
bool readWithoutHarm(const std::string& text) {
  const std::optional<T> value = readMaybe<T>(text);
  if (!value) return false;
  EXPECT_EQ(readMaybe<T>(show(*value)), value) << "read from: " << text;
  EXPECT_EQ(readMaybe<T>("(" + text + ")"), value) << "read from: " << text;
  return true;
}

// How many of the kinds the text reads as.
int readAsEveryKind(const std::string& text) {
  return readWithoutHarm<int64_t>(text) + readWithoutHarm<std::string>(text) +
         readWithoutHarm<std::vector<std::string>>(text) + readWithoutHarm<Deep>(text) +
         readWithoutHarm<Keyed>(text) + readWithoutHarm<Stamp>(text) +
         readWithoutHarm<Grouped>(text) +
         readWithoutHarm<std::optional<std::vector<std::pair<std::string, std::string>>>>(text);
}

TEST(NotationFuzz, MangledTextsNeverCrashTheReader) {
  Gen gen(0xc0ffee);
  std::vector<std::string> corpus = {"",           "(",
                                     ")",          "[",
                                     "\"",         "\\",
                                     "-",          "Just",
                                     "Just (",     "fromList",
                                     "fromList [", "((((",
                                     "0x",         "\"\\",
                                     "\"\\^",      "\"\\SO",
                                     "\"\\1234\"", "[1,2,]",
                                     "(1,2,3)",    "Just -5",
                                     "Nothing",    "2011-10-01 12:34:56.5 UTC",
                                     "((1),(2))",  "Just Nothing"};
  for (int i = 0; i < 60; ++i) {
    corpus.push_back(show(gen.deep()));
    corpus.push_back(show(gen.keyed()));
    corpus.push_back(show(gen.stamp()));
    corpus.push_back(show(gen.grouped()));
  }
  for (const std::string& text : corpus) readAsEveryKind(text);
  int readable = 0;
  for (int i = 0; i < 3000; ++i)
    readable += readAsEveryKind(gen.mangle(corpus[gen.below(corpus.size())]));
  for (int i = 0; i < 1000; ++i) readAsEveryKind(gen.bytes(30));
  // Some mangled texts must still read, or the checks above tested nothing.
  EXPECT_GT(readable, 50);
}

}  // namespace
}  // namespace zem
