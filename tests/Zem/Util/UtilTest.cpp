/*
 * Checks the utility helpers against fixed inputs with known answers: pattern matching, digests,
 * the key taken from a cookie header, directory lookup, name checks and form decoding. Most tests
 * pass a table of cases straight to a helper and compare the returned value. Tests that depend on
 * process-wide state, such as environment variables or the output hook, put a scoped object in
 * place first, and it has to stay in scope for as long as the helper is called. Compiled patterns
 * are shared between calls, so some tests repeat the same call or run it from several threads to
 * show that reuse does not change the answer.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"
#include "fixtures/ScopedDataDirectory.h"

namespace zem {
namespace {

using fixtures::ScopedDataDirectory;
using fixtures::ScopedEnv;
using Matches = std::vector<std::vector<std::string>>;

TEST(Util, IdentificationTexts) {
  EXPECT_EQ(programVersion, "3.0alpha-3");
  // The user agent ends with the version text, so a version change has to update both
  // expectations.
  EXPECT_EQ(userAgent, "pelliway/3.0alpha-3");
}

// ---- getMatches -------------------------------------------------------------

struct MatchCase {
  // Becomes the last part of the generated test name, so it has to be unique in the table and hold
  // only letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string pattern;
  std::string subject;
  // One inner list per match, holding the captured groups without the whole match. A pattern
  // without groups therefore gives an empty inner list for each match, while no match at all gives
  // an empty outer list.
  Matches expected;
};

class GetMatches : public testing::TestWithParam<MatchCase> {};

// A pattern that fails to compile also returns an empty result, but it prints a line. Requiring
// that nothing was printed keeps the cases that expect no match from passing for the wrong reason.
TEST_P(GetMatches, Gives) {
  std::vector<std::string> printed;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { printed.push_back(line); });
  EXPECT_EQ(getMatches(GetParam().pattern, GetParam().subject), GetParam().expected);
  EXPECT_TRUE(printed.empty());
}

// The table pins leftmost-longest matching: for "(a|ab)(c|bcd)" on "abcd", taking "ab" first
// covers three characters and taking "a" first covers four, so the groups are "a" and "bcd". The
// search resumes where the last match ended: "44:1" leaves "2 7:1 8:2 9:11", which then yields 7
// and 9. An empty match moves on by one character, so "(x*)" on "ab" matches at offsets 0, 1 and
// 2. Some literals are split after a hex escape, because a following "b" or "c" would be read as
// another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Semantics, GetMatches,
    testing::Values(
        MatchCase{"LineBreakInsideFirstGroup", "^(.+)(b)$", "a\nb", {{"a\n", "b"}}},
        MatchCase{"UntakenAlternativeGivesEmpty", "(a)|(b)", "a", {{"a", ""}}},
        MatchCase{"UntakenAlternativeSecondMatch", "(x)(y)?(z|(w))", "xz", {{"x", "", "z", ""}}},
        MatchCase{"EarlierGroupTakesLongest", "^(.+)(x)(.*)$", "axbxc", {{"axb", "x", "c"}}},
        MatchCase{"LongestAlternativeWins", "(a|ab)(c|bcd)", "abcd", {{"a", "bcd"}}},
        MatchCase{"SuccessiveMatchesResumeAtEnd",
                  "([0-9]+):1",
                  "44:12 7:1 8:2 9:11",
                  {{"44"}, {"7"}, {"9"}}},
        MatchCase{"NoMatchIsEmpty", "PHPSESSID=([0-9a-z]+)", "nothing here", {}},
        MatchCase{"WholeMatchNotIncluded", "ab", "abab", {{}, {}}},
        MatchCase{"CaretOnlyAtStartOfSubject", "^a", "aaa\na", {{}}},
        MatchCase{"DollarOnlyAtEndOfSubject", "(a)$", "a\na", {{"a"}}},
        MatchCase{"DotMatchesLineBreak", "x(.)y", "x\ny", {{"\n"}}},
        MatchCase{"NegatedBracketMatchesLineBreak",
                  "<b>([^<]*)</b>",
                  "<b>two\nlines</b>",
                  {{"two\nlines"}}},
        MatchCase{"CaseSensitive", "(Safari)", "safari SAFARI Safari", {{"Safari"}}},
        MatchCase{"BackslashMakesSpecialLiteral", "a\\.b\\?", "axb a.b?", {{}}},
        MatchCase{"BackslashWordIsLetter", "(\\w+)", "w ww a", {{"w"}, {"ww"}}},
        MatchCase{"BackslashDigitIsDigit", "(a)\\1", "aa a1", {{"a"}}},
        MatchCase{"BackslashAngleIsAngle", "\\<(b)\\>", "<b> b", {{"b"}}},
        MatchCase{"BackslashBIsLetter", "\\b(x)", "x bx", {{"x"}}},
        MatchCase{"BackslashParensAreLiteral", "}\\);", "x}); y", {{}}},
        MatchCase{"TrailingBackslashIsLiteral", "a\\", "a\\", {{}}},
        MatchCase{
            "StrayBracesAreLiteral", "{ *\"(.*)\", *SEMIRARE *}", "{ \"A\", SEMIRARE },", {{"A"}}},
        MatchCase{"BraceAfterAlternationIsLiteral", "(a|{)", "{a", {{"{"}, {"a"}}},
        MatchCase{"BraceWithoutNumberIsLiteral", "a{x}", "a{x}", {{}}},
        MatchCase{"IntervalStillCounts", "(a{2})", "aaaaa", {{"aa"}, {"aa"}}},
        MatchCase{"OpenIntervalStillCounts", "(b{2,})c", "bbbbc bc", {{"bbbb"}}},
        MatchCase{"BracketKeepsItsMembers", "([{}\\]+)", "a{\\}b", {{"{\\}"}}},
        MatchCase{"BracketWithLeadingCloser", "([]x]+)", "a]x]b", {{"]x]"}}},
        MatchCase{"BracketWithClass", "([[:digit:]]+)", "ab12c", {{"12"}}},
        MatchCase{"HighBytesAreSingleCharacters",
                  "a(.)b([^x])c",
                  "a\xe9"
                  "b\xff"
                  "c",
                  {{"\xe9", "\xff"}}},
        MatchCase{"HighByteRange", "([\x80-\xff]+)", "ab\xc3\xa9\x80z", {{"\xc3\xa9\x80"}}},
        MatchCase{"NulBytesInSubject", "(b+)", std::string("a\0bb\0b", 6), {{"bb"}, {"b"}}},
        MatchCase{"EmptyMatchesStepForward", "(x*)", "ab", {{""}, {""}, {""}}}),
    [](const testing::TestParamInfo<MatchCase>& test) { return test.param.name; });

TEST(GetMatchesFailure, PatternThatDoesNotCompileGivesNothingAndOneLine) {
  std::vector<std::string> printed;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { printed.push_back(line); });
  EXPECT_TRUE(getMatches("(a", "aaa").empty());
  EXPECT_TRUE(getMatches("[a", "aaa").empty());
  // Not kept as compiled: the second use fails and says so again.
  EXPECT_TRUE(getMatches("(a", "aaa").empty());
  // Fatal on purpose, since the lines below index into the vector.
  ASSERT_EQ(printed.size(), 3u);
  // Searching backwards from position 0 can only succeed at the very start, so this is a prefix
  // test that leaves the rest of the error text open.
  EXPECT_EQ(printed[0].rfind("getMatches: cannot compile \"(a\": ", 0), 0u) << printed[0];
  EXPECT_EQ(printed[2], printed[0]);
}

// Patterns are compiled once and shared: many threads matching with one pattern, and
// more patterns than are kept, all give the same matches as a first use.
TEST(GetMatchesShared, ManyThreadsAndManyPatterns) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread searches for its own value, "s0x" to "s7x", so a result leaking over from
      // another thread would be counted as wrong.
      const std::string id = "s" + std::to_string(t) + "x";
      for (int i = 0; i < 200; ++i) {
        if (getMatches("PHPSESSID=([0-9a-z]+)", "a=1; PHPSESSID=" + id + "; b=2") != Matches{{id}})
          ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must finish before the counter is
  // read and before the scope ends.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // The pattern and the subject both carry the number, so a compiled pattern handed out for the
  // wrong text would not match. The second round asks again for patterns that may have been
  // dropped in the meantime.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 600; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(getMatches("<" + n + ">([a-z]*)", "<a>x<" + n + ">abc"), (Matches{{"abc"}}))
          << "pattern " << i << ", round " << round;
    }
  }
}

TEST(GetMatchesLocale, ThreadLocaleDoesNotChangeMatchingAndIsRestored) {
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) GTEST_SKIP() << "no C.UTF-8 locale here";
  // Switches the locale of this thread only and returns the previous one, which is needed for the
  // restore at the end.
  locale_t before = uselocale(utf8);
  // Under UTF-8 the two bytes would be one character and a lone 0xe9 none at all.
  EXPECT_EQ(getMatches("^(.)(.)$", "\xc3\xa9"), (Matches{{"\xc3", "\xa9"}}));
  EXPECT_EQ(getMatches("a(.)b",
                       "a\xe9"
                       "b"),
            (Matches{{"\xe9"}}));
  // A null argument only queries the current locale, so this shows that getMatches left the
  // caller's setting in place.
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), utf8);
  // The locale must no longer be in use when it is freed, so the switch back comes first.
  uselocale(before);
  freelocale(utf8);
}

// ---- Digests and the session key ------------------------------------------------

TEST(Md5String, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc123", "e99a18c428cb38d5f260853678922e03"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"\xe9", "3406877694691ddd1dfb0aca54681407"},  // one byte, not its UTF-8 form
      {",", "c0cb5f0fcf239ab3d9c1fcd31fff1efc"},     // 44, what code 300 keeps
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(md5String(text), digest) << show(text);
  // Holds every byte value once, starting with NUL, so the digest matches only if the length comes
  // from the string and not from a terminator.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(md5String(all), "e2c865db4162bed963bfaa9ef6ac18f0");
}

TEST(GetSessionHash, FromCookieHeader) {
  const std::string abc123 = "e99a18c428cb38d5f260853678922e03";
  // The key is the MD5 digest of the cookie value, not the value itself. The value is a run of
  // digits and lower-case letters directly after "PHPSESSID=", so "Abc123" gives no key, while
  // "abc123_x" is cut to "abc123". Two such cookies in one header also give no key.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"a=1; PHPSESSID=abc123; b=2", abc123}, {"PHPSESSID=abc123", abc123},
      {"PHPSESSID=abc123XYZ", abc123},  // an upper-case letter ends the value
      {"PHPSESSID=abc123_x", abc123},         {"PHPSESSID=abc; PHPSESSID=def", std::nullopt},
      {"PHPSESSID=Abc123", std::nullopt},     {"PHPSESSID=", std::nullopt},
      {"phpsessid=abc123", std::nullopt},     {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Each asked twice in a row, and the whole table twice: a repeated cookie gives
  // the same answer as a new one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [cookie, key] : cases) {
      EXPECT_EQ(getSessionHash(cookie), key) << show(cookie.value_or("<absent>"));
      EXPECT_EQ(getSessionHash(cookie), key) << show(cookie.value_or("<absent>"));
    }
  }
}

// ---- Environment and data directories ------------------------------------------

TEST(GetEnvVar, ReadsAfreshEveryCall) {
  const std::string name = "PELLIWAY_UTIL_TEST_VARIABLE";
  ScopedEnv unset(name, std::nullopt);
  EXPECT_EQ(getEnvVar(name), std::nullopt);
  setenv(name.c_str(), "one", 1);
  EXPECT_EQ(getEnvVar(name), "one");
  // A variable set to the empty string is still set and must not be reported as absent.
  setenv(name.c_str(), "", 1);
  EXPECT_EQ(getEnvVar(name), "");
  unsetenv(name.c_str());
  EXPECT_EQ(getEnvVar(name), std::nullopt);
}

TEST(GetDirectory, EveryKindUnderTheConfiguredBase) {
  ScopedDataDirectory dir;
  const std::pair<std::string, std::string> kinds[] = {
      {"detailed log", "/logs/detailed/"},
      {"log", "/logs/"},
      {"sqlite3 log", "/logs/raw/"},
      {"state", "/state/"},
  };
  // The base is tried with and without a closing slash, and both must give the same path, with no
  // doubled slash.
  for (const std::string& base : {dir.root(), dir.root() + "/"}) {
    ScopedEnv env("PELLIWAY_DIRECTORY", base);
    for (const auto& [kind, sub] : kinds) {
      SCOPED_TRACE(base + " " + kind);
      std::string path = getDirectory(kind);
      EXPECT_EQ(path, dir.root() + sub);
      EXPECT_TRUE(std::filesystem::is_directory(path));
      EXPECT_EQ(getFilePath(kind, "x.txt"), dir.root() + sub + "x.txt");
    }
  }
}

TEST(GetDirectory, CreatesMissingParentsAndKeepsExistingContents) {
  ScopedDataDirectory dir;
  ScopedEnv env("PELLIWAY_DIRECTORY", dir.root() + "/deeper/still");
  std::string path = getDirectory("state");
  EXPECT_EQ(path, dir.root() + "/deeper/still/state/");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // directory is requested again.
  std::ofstream(path + "keep.txt") << "kept";
  getDirectory("state");
  EXPECT_TRUE(std::filesystem::exists(path + "keep.txt"));
}

TEST(GetDirectory, FallsBackToHiddenDirectoryInHome) {
  ScopedDataDirectory home;
  ScopedEnv noData("PELLIWAY_DIRECTORY", std::nullopt);
  ScopedEnv env("HOME", home.root());
  EXPECT_EQ(getDirectory("log"), home.root() + "/.pelliway/logs/");
  EXPECT_TRUE(std::filesystem::is_directory(home.root() + "/.pelliway/logs"));
}

TEST(GetDirectory, WithoutHomeOrDataDirectoryIsAnIoError) {
  ScopedEnv noData("PELLIWAY_DIRECTORY", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_THROW(getDirectory("log"), IoError);
}

TEST(GetDirectory, UnknownKindIsInternalError) {
  ScopedDataDirectory dir;
  // Kinds are compared exactly: a different case, a trailing blank or a plural is already unknown.
  for (const char* kind : {"Log", "log ", "logs", "", "sqlite3-log"}) {
    try {
      getDirectory(kind);
      FAIL() << "no error for " << kind;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), std::string("Invalid directory path type: ") + kind);
    }
    EXPECT_THROW(getFilePath(kind, "x"), InternalError);
  }
}

TEST(GetDirectory, DirectoryThatCannotBeCreatedIsAnIoError) {
  ScopedDataDirectory dir;
  // A regular file stands where the base directory should be, so no directory can be created
  // beneath it.
  std::ofstream(dir.root() + "/plainfile") << "x";
  ScopedEnv env("PELLIWAY_DIRECTORY", dir.root() + "/plainfile");
  try {
    getDirectory("log");
    FAIL() << "no error";
  } catch (...) {
    // The current exception is available only inside the handler, so it is classified here.
    EXPECT_TRUE(isIoError(std::current_exception()));
  }
}

TEST(CheckPlainName, AcceptsPlainNamesOnly) {
  // "..." passes because only the complete names "." and ".." are refused, not names that begin
  // with dots.
  for (const char* name :
       {"character-Someone.state.sqlite3", "a", "...", ".hidden", "with space"}) {
    EXPECT_NO_THROW(checkPlainName(name)) << name;
  }
  // Built as strings with a length where needed: as a plain C string, "a\0b" would shrink to "a"
  // and be accepted.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../x"),
        std::string("a/b"), std::string("/abs"), std::string("dir/"), std::string("a\0b", 3)}) {
    EXPECT_THROW(checkPlainName(name), InternalError) << show(name);
  }
}

// ---- Form decoding and query parameters -----------------------------------------

struct FormCase {
  std::string text;
  FormFields expected;
};

TEST(DecodeForm, Pieces) {
  // Text is split at "&" and then at the first "=" before anything is decoded, so "a%3Db=c%26d"
  // stays one field, "a=b" with value "c&d". A closing "&" ends a field without opening another,
  // which is why "&" alone gives one empty field. Incomplete or invalid escapes stay as written.
  const FormCase cases[] = {
      {"", {}},
      {"a=1&b=x+y%21&c", {{"a", "1"}, {"b", "x y!"}, {"c", ""}}},
      {"a=1&", {{"a", "1"}}},
      {"&", {{"", ""}}},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"p=%2B+", {{"p", "+ "}}},  // "+" becomes a blank before escapes are decoded
      {"x=%e9%C3%a9", {{"x", "\xe9\xc3\xa9"}}},
      {"x=%00", {{"x", std::string(1, '\0')}}},
      {"bad=%zz%4%", {{"bad", "%zz%4%"}}},
      {"x=%252", {{"x", "%2"}}},  // decoded once
      {"pwd=ab%2&y", {{"pwd", "ab%2"}, {"y", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeForm(c.text), c.expected) << show(c.text);
}

TEST(GetQueryParams, OfUris) {
  EXPECT_EQ(getQueryParams(mkuri("/p?a=1&b=x+y%21&c")),
            (FormFields{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  // A "?" with nothing after it gives an empty list, whereas a URI without "?" gives no value at
  // all.
  EXPECT_EQ(getQueryParams(mkuri("/p?")), FormFields{});
  EXPECT_EQ(getQueryParams(mkuri("/p")), std::nullopt);
  EXPECT_EQ(getQueryParams(mkuri("http://h.invalid/p?which=a.b#f")),
            (FormFields{{"which", "a.b"}}));
  // The "?" comes after "#" and so belongs to the fragment, not to a query.
  EXPECT_EQ(getQueryParams(mkuri("http://h.invalid/p#f?x=1")), std::nullopt);
}

TEST(StateAvailable, IsTheContextFlag) {
  // A newly made context must start with the flag off.
  RefType ref;
  EXPECT_FALSE(stateAvailable(ref));
  ref.stateloaded = true;
  EXPECT_TRUE(stateAvailable(ref));
}

}  // namespace
}  // namespace zem
