/*
 * Pins down the text notation from both sides: show turns a value into text, and readMaybe<T>
 * turns text back into a value or gives nullopt. Tables of cases fix the exact spelling of
 * strings, numbers, containers, optionals and times, and the spellings the reader accepts or
 * refuses. Round trips then check that what show writes reads back as the same value. The reader
 * must use up the whole text: leading blanks and extra parentheses around a value are allowed, a
 * trailing blank is not. The last test covers read_e, which reads an integer or throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Zem/Base/Time.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"

namespace zem {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 2011-10-01 12:34:56 UTC
constexpr int64_t oct2011 = 1317472496;

// One text and what it must read as; nullopt means the text must be refused.
template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> expected;
};

// Callers name T themselves, since it cannot be deduced from a braced list of cases. The brackets
// in the failure message make leading and trailing blanks visible.
template <class T>
void expectReadings(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(readMaybe<T>(c.text), c.expected) << "text: [" << c.text << "]";
  }
}

// An escape must not run into the character after it. Byte 14 is \SO, and before an H it would
// read as \SOH, byte 1, so the empty escape \& goes between; before an x none is needed. Likewise
// byte 200 followed by the digit 5 is \200\&5, as \2005 would be one number.
TEST(NotationWrite, TextEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Texts with a zero byte carry the s suffix, because a std::string made from a plain literal
  // stops at the first zero. Adjacent literals keep a C++ hex escape from swallowing a following
  // letter such as b.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain 'quoted' text", R"("plain 'quoted' text")"},
      {"\"\\\n", R"("\"\\\n")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0ex", R"("\SOx")"},
      {"\x0e\x0e", R"("\SO\SO")"},
      {"\xc8"s + "5", R"("\200\&5")"},
      {"\xc8x", R"("\200x")"},
      {"\xc8\xc9", R"("\200\201")"},
      {"\xff", R"("\255")"},
      {"\0"s, R"("\NUL")"},
      {"\0"s + "1", R"("\NUL1")"},
      {"\t", R"("\t")"},
      {"\x1b", R"("\ESC")"},
      {"\x7f", R"("\DEL")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x01\x06\x0f\x10\x1f", R"("\SOH\ACK\SI\DLE\US")"},
      {"a\x80"
       "b",
       R"("a\128b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.text), c.written) << c.written;
}

TEST(NotationWrite, ValuesOfEveryKind) {
  std::map<std::string, std::string> ba{{"b", "2"}, {"a", "1"}};
  // A negative number gets parentheses after Just but not inside lists, tuples or map entries,
  // where commas and brackets already set it apart. Fractions count picoseconds and lose their
  // trailing zeros: 500'000'000'000 is written .5, while 1 needs all twelve digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {show(std::vector<int64_t>{1, -2, 30}), "[1,-2,30]"},
      {show(std::vector<int64_t>{}), "[]"},
      {show(std::pair<std::string, int64_t>("abc", -5)), R"(("abc",-5))"},
      {show(std::make_tuple(int64_t{1}, "x"s, true, false, int64_t{-7})),
       R"((1,"x",True,False,-7))"},
      {show(std::optional<int64_t>(-5)), "Just (-5)"},
      {show(std::optional<int64_t>(5)), "Just 5"},
      {show(std::optional<int64_t>()), "Nothing"},
      {show(std::optional<Pairs>(Pairs{{"pwd", "x"}})), R"(Just [("pwd","x")])"},
      {show(ba), R"(fromList [("a","1"),("b","2")])"},
      {show(std::map<std::string, std::string>{}), "fromList []"},
      {show(
           std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>{})),
       "Just (fromList [])"},
      {show(std::optional<std::optional<int64_t>>(std::optional<int64_t>(3))), "Just (Just 3)"},
      {show(std::optional<std::optional<int64_t>>(std::optional<int64_t>())), "Just Nothing"},
      {show(std::map<int64_t, int64_t>{{-1, -5}}), "fromList [(-1,-5)]"},
      {show(std::vector<std::optional<int64_t>>{-1, std::nullopt}), "[Just (-1),Nothing]"},
      {show(std::optional<UtcTime>(UtcTime{oct2011, 0})), "Just 2011-10-01 12:34:56 UTC"},
      {show(UtcTime{oct2011, 500'000'000'000}), "2011-10-01 12:34:56.5 UTC"},
      {show(UtcTime{oct2011, 0}), "2011-10-01 12:34:56 UTC"},
      {show(UtcTime{oct2011, 1}), "2011-10-01 12:34:56.000000000001 UTC"},
      {show(UtcTime{-62135596800, 0}), "0001-01-01 00:00:00 UTC"},
      {show(Duration{86400LL * 1'000'000'000'000}), "86400s"},
      {show(Duration{-1'500'000'000'000}), "-1.5s"},
      {show(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {show(uint16_t{65535}), "65535"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(NotationWrite, MapKeysAscendByByte) {
  std::map<std::string, std::string> m;
  for (const char* k : {"b", "\xe9", "ab", "a", "B"}) m[k] = "v";
  // Bytes compare as unsigned, so B (66) comes before a (97), and byte 233 comes last; as a signed
  // char it would be negative and come first.
  EXPECT_EQ(show(m), R"(fromList [("B","v"),("a","v"),("ab","v"),("b","v"),("\233","v")])");
}

TEST(NotationRead, Integers) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // A minus sign may be followed by blanks but not by a parenthesis or another minus. Values out
  // of range are refused, never wrapped: 9223372036854775808 is one too large, yet the same digits
  // after a minus are exactly the minimum. In octal, 21 sevens of three bits each make 63 bits,
  // the maximum.
  expectReadings<int64_t>({
      {" 5", 5},
      {"5 ", std::nullopt},
      {"(5)", 5},
      {"((5))", 5},
      {"( ( 5 ) )", 5},
      {"- 5", -5},
      {"(-5)", -5},
      {"( -\n5 )", -5},
      {"+5", std::nullopt},
      {"5.0", std::nullopt},
      {"5.", std::nullopt},
      {"1e3", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"0o8", std::nullopt},
      {"0b1", std::nullopt},
      {"-0x10", -16},
      {"007", 7},
      {"0000000000000000000000000042", 42},
      {"-0", 0},
      {"--5", std::nullopt},
      {"-(5)", std::nullopt},
      {"-", std::nullopt},
      {"(5", std::nullopt},
      {"5)", std::nullopt},
      {"()", std::nullopt},
      {"\t\n\r\f\v5", 5},
      {"\xa0"
       "5",
       std::nullopt},
      {"9223372036854775807", max},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", min},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"0x7fffffffffffffff", max},
      {"0x8000000000000000", std::nullopt},
      {"0o777777777777777777777", max},
  });
  // The limits follow the type asked for. The minimum is written as a subtraction because
  // 2147483648 alone does not fit an int.
  expectReadings<int>(
      {{"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", -2147483647 - 1}});
  expectReadings<uint16_t>({{"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt}});
}

TEST(NotationRead, IntegerLists) {
  using L = std::vector<int64_t>;
  // Blanks may stand around brackets, commas and elements, but not after the final bracket. Each
  // element is a value of its own, so it can carry parentheses or a minus sign.
  expectReadings<L>({
      {"[1, 2 ,3]", L{1, 2, 3}},
      {"[1,2,]", std::nullopt},
      {"[]", L{}},
      {"[ ]", L{}},
      {" [ 1 ] ", std::nullopt},
      {"[,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"([1])", L{1}},
      {"[(1),((2)),-3,(-4)]", L{1, 2, -3, -4}},
      {"[", std::nullopt},
      {"[1", std::nullopt},
      {"[1]]", std::nullopt},
      {"[[1]]", std::nullopt},
  });
}

TEST(NotationRead, TextEscapes) {
  // The longest name wins, so \SOH is byte 1 and \SOHH is byte 1 followed by H. Numbers may have
  // leading zeros, as in \0065 for A, but must not exceed 255. After \^ the byte is the
  // character's code less 64: A (65) gives 1 and _ (95) gives 31. Blanks between two backslashes
  // form a gap that adds nothing.
  expectReadings<std::string>({
      {R"("\"\\\n")", "\"\\\n"},
      {R"("\SOH")", "\x01"},
      {R"("\SO\&H")", "\x0eH"},
      {R"("\SOx")", "\x0ex"},
      {R"("\200\&5")",
       "\xc8"
       "5"},
      {R"("\255")", "\xff"},
      {R"("\256")", std::nullopt},
      {R"("\1234")", std::nullopt},
      {R"("\1114112")", std::nullopt},
      {R"("\99999999999999999999999")", std::nullopt},
      {R"("\0065")", "A"},
      {R"("\x41\X41\o101\O101\65")", "AAAAA"},
      {R"("\xff\xFF")", "\xff\xff"},
      {R"("\x100")", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\o8")", std::nullopt},
      {R"("\^@\^A\^Z\^[\^\\^]\^^\^_")", "\0\x01\x1a\x1b\x1c\x1d\x1e\x1f"s},
      {R"("\^a")", std::nullopt},
      {R"("\^")", std::nullopt},
      {R"("\NUL\STX\ETX\EOT\ENQ\ACK\BEL\BS\HT\LF\VT\FF\CR\SI")",
       "\0\x02\x03\x04\x05\x06\a\b\t\n\v\f\r\x0f"s},
      {R"("\DLE\DC1\DC2\DC3\DC4\NAK\SYN\ETB\CAN\EM\SUB\ESC\FS\GS\RS\US\SP\DEL")",
       "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x7f"},
      {R"("\a\b\f\n\r\t\v\'\"\\")", "\a\b\f\n\r\t\v'\"\\"},
      {R"("\SOHH")", "\x01H"},
      {R"("\DELx")", "\x7fx"},
      {R"("\q")", std::nullopt},
      {R"("\NU")", std::nullopt},
      {R"("\&")", ""},
      {R"("a\&\&b")", "ab"},
      {"\"a\\   \\b\"", "ab"},
      {"\"a\\\n\t \\b\"", "ab"},
      {"\"a\\ b\"", std::nullopt},
      {"\"raw \xe9\n\t\x01 bytes\"", "raw \xe9\n\t\x01 bytes"},
      {"\"abc", std::nullopt},
      {R"("abc\")", std::nullopt},
      {R"("\)", std::nullopt},
      {R"("a" )", std::nullopt},
      {R"( ("a"))", "a"},
      {R"("a""b")", std::nullopt},
      {"abc", std::nullopt},
      {"['a']", std::nullopt},
  });
}

// All 65,536 pairs are tried because whether \& is needed depends on a byte and its successor
// together; single bytes would miss cases such as \SO before H.
TEST(NotationRead, EveryByteAndBytePairRoundTrips) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string text{static_cast<char>(a), static_cast<char>(b)};
      const std::optional<std::string> back = readMaybe<std::string>(show(text));
      ASSERT_EQ(back, text) << "bytes " << a << "," << b << " written " << show(text);
    }
  }
}

TEST(NotationRead, Booleans) {
  // A word ends only where no letter, digit, underscore, apostrophe or high byte such as 0xe9
  // follows, so True_ and True' are other words and not True with something left over.
  expectReadings<bool>({{"True", true},
                        {"False", false},
                        {"(True)", true},
                        {" False", false},
                        {"true", std::nullopt},
                        {"Truex", std::nullopt},
                        {"True1", std::nullopt},
                        {"True_", std::nullopt},
                        {"True'", std::nullopt},
                        {"True\xe9", std::nullopt},
                        {"1", std::nullopt}});
}

TEST(NotationRead, Optionals) {
  using O = std::optional<int64_t>;
  // The value after Just must stand as a unit: 5 or (-5), but not a bare -5. A parenthesis ends
  // the word, so Just(5) needs no blank, while Just5 is a different word.
  expectReadings<O>({
      {"Nothing", O()},
      {"Just 5", O(5)},
      {"Just (-5)", O(-5)},
      {"Just -5", std::nullopt},
      {"Just - 5", std::nullopt},
      {"Just(5)", O(5)},
      {"Just((-5))", O(-5)},
      {"Just5", std::nullopt},
      {"Justx 5", std::nullopt},
      {"Nothingx", std::nullopt},
      {"(Just 5)", O(5)},
      {"(Just (5))", O(5)},
      {"Just", std::nullopt},
      {"Just Nothing", std::nullopt},
      {"Just 5 5", std::nullopt},
  });
  using OO = std::optional<std::optional<int64_t>>;
  // Nothing is a single word and needs no parentheses after Just, but an inner Just with its value
  // does.
  expectReadings<OO>({
      {"Just Nothing", OO(O())},
      {"Just (Just 5)", OO(O(5))},
      {"Just Just 5", std::nullopt},
      {"Nothing", OO()},
  });
  using M = std::map<std::string, std::string>;
  using OM = std::optional<M>;
  expectReadings<OM>({
      {"Just (fromList [])", OM(M{})},
      {"Just fromList []", std::nullopt},
      {R"(Just (fromList [("a","1")]))", OM(M{{"a", "1"}})},
  });
  using OP = std::optional<Pairs>;
  expectReadings<OP>({
      {R"(Just [("pwd","x")])", OP(Pairs{{"pwd", "x"}})},
      {R"(Just([("pwd","x")]))", OP(Pairs{{"pwd", "x"}})},
      {"Nothing", OP()},
  });
  using OT = std::optional<std::pair<int64_t, int64_t>>;
  // The tuple's own parentheses already enclose the minus sign, so no second pair is needed.
  expectReadings<OT>({{"Just (-1,2)", OT({-1, 2})}, {"Just ((-1,2))", OT({-1, 2})}});
}

TEST(NotationRead, Tuples) {
  using P = std::pair<int64_t, int64_t>;
  // An opening parenthesis may belong to the tuple or merely group, and only what follows tells
  // which. In ((((1)),2)) the outermost pair groups, the second is the tuple's, and the inner two
  // surround the 1.
  expectReadings<P>({
      {"(1,2)", P{1, 2}},        {"( 1 , 2 )", P{1, 2}},     {"((1,2))", P{1, 2}},
      {"((1),2)", P{1, 2}},      {"(1,(2))", P{1, 2}},       {"(((1)),2)", P{1, 2}},
      {"((((1)),2))", P{1, 2}},  {"((((1)),(2)))", P{1, 2}}, {"(-1,-2)", P{-1, -2}},
      {"((-1),- 2)", P{-1, -2}}, {"(1,2", std::nullopt},     {"((1,2)", std::nullopt},
      {"(1,2))", std::nullopt},  {"((1)),2)", std::nullopt}, {"(1,2,3)", std::nullopt},
      {"(1)", std::nullopt},     {"1,2", std::nullopt},      {"(1 2)", std::nullopt},
      {"(1,)", std::nullopt},
  });
  using N = std::pair<std::pair<int64_t, int64_t>, int64_t>;
  expectReadings<N>({
      {"((1,2),3)", N{{1, 2}, 3}},
      {"(((1,2)),3)", N{{1, 2}, 3}},
      {"((((1),2)),3)", N{{1, 2}, 3}},
      {"(((1,2),3))", N{{1, 2}, 3}},
      {"(1,2,3)", std::nullopt},
      {"((1,2,3))", std::nullopt},
  });
  using T5 = std::tuple<int64_t, std::string, bool, std::optional<int64_t>, std::vector<int64_t>>;
  // The member count must match exactly: the last case lacks the list and is refused.
  expectReadings<T5>({
      {R"((1,"a",True,Just (-2),[3]))", T5{1, "a", true, -2, {3}}},
      {R"((1,"a",True,Nothing,[]))", T5{1, "a", true, std::nullopt, {}}},
      {R"((1,"a",True,Nothing))", std::nullopt},
  });
}

TEST(NotationRead, MapsKeepTheLastOfARepeatedKey) {
  using M = std::map<std::string, std::string>;
  // Entries are taken in text order, whatever the keys' order, and a later one replaces an earlier
  // one: a is first "1", then "3", and ends as "3". The list after fromList may be grouped, and
  // the blank before its bracket is optional.
  expectReadings<M>({
      {R"(fromList [("b","2"),("a","1")])", M{{"a", "1"}, {"b", "2"}}},
      {R"(fromList [("a","1"),("b","2"),("a","3")])", M{{"a", "3"}, {"b", "2"}}},
      {"fromList []", M{}},
      {"fromList[]", M{}},
      {"fromList ([])", M{}},
      {R"((fromList [("a","1")]))", M{{"a", "1"}}},
      {"fromList", std::nullopt},
      {"fromListx []", std::nullopt},
      {"fromList [1]", std::nullopt},
      {"fromList ([]", std::nullopt},
      {"[]", std::nullopt},
  });
  std::map<std::string, std::string> m{{"z", "1"}, {"\xe9", "\n"}, {"", "x"}};
  EXPECT_EQ(readMaybe<M>(show(m)), m);
}

TEST(NotationRead, UtcTimes) {
  // A fraction has one to twelve digits, so thirteen are refused instead of rounded. Dates are
  // checked against the calendar: 2012 has a 29 February, while 2011 has none, nor does 1900, a
  // century not divisible by 400.
  expectReadings<UtcTime>({
      {"2011-10-01 12:34:56.5 UTC", UtcTime{oct2011, 500'000'000'000}},
      {"2011-10-01 12:34:56 UTC", UtcTime{oct2011, 0}},
      {" (2011-10-01 12:34:56 UTC)", UtcTime{oct2011, 0}},
      {"2011-10-01 12:34:56.000000000001 UTC", UtcTime{oct2011, 1}},
      {"2011-10-01 12:34:56.999999999999 UTC", UtcTime{oct2011, 999'999'999'999}},
      {"1970-01-01 00:00:00 UTC", UtcTime{0, 0}},
      {"2012-02-29 00:00:00 UTC", UtcTime{1330473600, 0}},
      {"2011-10-01 12:34:56.0000000000001 UTC", std::nullopt},
      {"2011-10-01 12:34:56. UTC", std::nullopt},
      {"2011-10-01  12:34:56 UTC", std::nullopt},
      {"2011-10-01 12:34:56  UTC", std::nullopt},
      {"2011-10-01 12:34:56", std::nullopt},
      {"2011-10-01 12:34:56 GMT", std::nullopt},
      {"2011-10-01 12:34:56 UTC ", std::nullopt},
      {"2011-13-01 12:34:56 UTC", std::nullopt},
      {"2011-02-29 12:34:56 UTC", std::nullopt},
      {"1900-02-29 12:34:56 UTC", std::nullopt},
      {"2011-10-01 24:00:00 UTC", std::nullopt},
      {"2011-10-01 12:60:00 UTC", std::nullopt},
      {"2011-1-01 12:34:56 UTC", std::nullopt},
      {"11-10-01 12:34:56 UTC", std::nullopt},
  });
  // The first and last seconds of years 1 and 9999, and one second before 1970. For -1 the
  // fraction still counts forward, giving 23:59:59.12 on the last day of 1969.
  for (int64_t seconds :
       {int64_t{-62135596800}, int64_t{-1}, int64_t{0}, oct2011, int64_t{253402300799}}) {
    const UtcTime t{seconds, 120'000'000'000};
    EXPECT_EQ(readMaybe<UtcTime>(show(t)), t) << show(t);
  }
}

TEST(NotationRead, UpdateStampKeepsTheInstantToThePicosecond) {
  using Stamp = std::pair<std::string, UtcTime>;
  const Stamp stamp{"pelliway/3.0alpha-3", UtcTime{oct2011, 123'456'789'012}};
  const std::string written = show(stamp);
  EXPECT_EQ(written, R"(("pelliway/3.0alpha-3",2011-10-01 12:34:56.123456789012 UTC))");
  EXPECT_EQ(readMaybe<Stamp>(written), stamp);
  // The current time brings whatever fraction the clock delivers, beyond the one chosen by hand
  // above.
  const Stamp now{"pelliway/3.0alpha-3", nowUtc()};
  EXPECT_EQ(readMaybe<Stamp>(show(now)), now);
}

TEST(NotationRead, ZonedTimes) {
  ZonedTime plusOne;
  plusOne.utc = UtcTime{oct2011, 250'000'000'000};
  // The instant stays in UTC and the offset only moves the written clock time: 12:34:56 plus one
  // hour is 13:34:56.
  plusOne.offsetSeconds = 3600;
  EXPECT_EQ(show(plusOne), "2011-10-01 13:34:56.25 +0100");
  EXPECT_EQ(readMaybe<ZonedTime>(show(plusOne)), plusOne);

  ZonedTime minusHalf = plusOne;
  // The sign covers hours and minutes alike: 12:34:56 less 3 h 30 min is 09:04:56, written with
  // -0330.
  minusHalf.offsetSeconds = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(show(minusHalf), "2011-10-01 09:04:56.25 -0330");
  EXPECT_EQ(readMaybe<ZonedTime>(show(minusHalf)), minusHalf);

  // A zone name stands for its offset: EST is five hours behind UTC, so 07:34:56 there is 12:34:56
  // UTC. The name itself is kept in zone.
  const std::optional<ZonedTime> est = readMaybe<ZonedTime>("2011-10-01 07:34:56 EST");
  ASSERT_TRUE(est.has_value());
  EXPECT_EQ(est->utc, (UtcTime{oct2011, 0}));
  EXPECT_EQ(est->zone, "EST");

  const ZonedTime local = nowLocal();
  const std::optional<ZonedTime> back = readMaybe<ZonedTime>(show(local));
  ASSERT_TRUE(back.has_value()) << show(local);
  EXPECT_EQ(back->utc, local.utc);
  EXPECT_EQ(show(*back), show(local));

  // An offset is a sign and exactly four digits, with hours below 24 and minutes below 60; unknown
  // names and a missing zone are refused too.
  for (const char* text :
       {"2011-10-01 12:34:56 QQQ", "2011-10-01 12:34:56 +01000", "2011-10-01 12:34:56 +2400",
        "2011-10-01 12:34:56 +0160", "2011-10-01 12:34:56 +1", "2011-10-01 12:34:56"}) {
    EXPECT_EQ(readMaybe<ZonedTime>(text), std::nullopt) << text;
  }
}

TEST(NotationRead, DeepParenthesesNeitherRecurseNorCrash) {
  // Deep enough that a reader calling itself once per parenthesis would be likely to run out of
  // stack.
  const size_t depth = 200'000;
  const std::string wrapped = std::string(depth, '(') + "5" + std::string(depth, ')');
  EXPECT_EQ(readMaybe<int64_t>(wrapped), 5);
  EXPECT_EQ(readMaybe<std::vector<int64_t>>("[" + wrapped + "]"), std::vector<int64_t>{5});
  using P = std::pair<int64_t, int64_t>;
  const std::string open(depth, '(');
  // One closing parenthesis too few, so the outermost opening one stays unmatched. The next line
  // balances them: one pair is the tuple's and the other 199,999 only group.
  EXPECT_EQ(readMaybe<P>(open + "1,2" + std::string(depth - 1, ')')), std::nullopt);
  EXPECT_EQ(readMaybe<P>(open + "1,2" + std::string(depth, ')')), (P{1, 2}));
  EXPECT_EQ(readMaybe<int64_t>(std::string(depth, '(')), std::nullopt);
  EXPECT_EQ(readMaybe<int64_t>(std::string(depth, '(') + "5"), std::nullopt);
}

// Size in breadth instead of depth: 50,000 entries, each with a negative number in its inner list,
// except the first, where -0 is 0.
TEST(NotationRead, LongListsReadBack) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> groups;
  for (int64_t i = 0; i < 50'000; ++i) groups.push_back({"group " + std::to_string(i), {i, -i}});
  EXPECT_EQ(readMaybe<decltype(groups)>(show(groups)), groups);
}

TEST(NotationReadE, ReadsOrRaisesTheUserError) {
  EXPECT_EQ(read_e("42"), 42);
  EXPECT_EQ(read_e(" (-7)"), -7);
  // The error text quotes the input as show writes it, so the quote inside a"b comes out escaped
  // and the trailing blank of "12 " stays visible.
  for (const auto& [text, shownText] : std::vector<std::pair<std::string, std::string>>{
           {"abc", R"(user error (read_e error: for type Integer: ("abc",Nothing)))"},
           {"12 ", R"(user error (read_e error: for type Integer: ("12 ",Nothing)))"},
           {"", R"(user error (read_e error: for type Integer: ("",Nothing)))"},
           {"a\"b", R"(user error (read_e error: for type Integer: ("a\"b",Nothing)))"},
       }) {
    try {
      read_e(text);
      // Reached only when read_e returns; without it, a text wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << text;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoError::Kind::User);
      EXPECT_EQ(e.shown(), shownText);
    }
  }
}

}  // namespace
}  // namespace zem
