// The player's text of the limits (the "//> " lines of Zem/Base/Limits.h, which the
// README's "Limits" section is made from) names the values in force: a limit
// changed without its text, or its text without the limit, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Zem/Base/Limits.h"

namespace zem {
namespace {

// The "//> " lines of the header beside the tests' sources, joined by blanks so
// that where a sentence breaks its line plays no part.
std::string playersText() {
  // Three steps up from this source's own directory reach the root that holds "src". The path is
  // the one given to the compiler, so the sources must still be there when the test runs.
  const auto header = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "src" /
                      "Zem" / "Base" / "Limits.h";
  std::ifstream in(header);
  // An unreadable header is reported here with its path, but the function goes on and returns an
  // empty text, at which the caller's ASSERT_FALSE stops.
  EXPECT_TRUE(in) << header;
  std::string text, line;
  while (std::getline(in, line)) {
    // Looking backwards from position 0 can match at the line's start only, so an indented mark
    // does not count.
    if (line.rfind("//>", 0) != 0) continue;
    // The search starts behind the three characters of the mark. A bare mark gives npos and adds
    // nothing; substr would throw on it.
    size_t start = line.find_first_not_of(' ', 3);
    if (start != std::string::npos) text += line.substr(start) + " ";
  }
  return text;
}

// The remainder is checked because the division would drop it: 1536 bytes in units of 1024 would
// read as "1 KB".
std::string whole(size_t n, size_t unit, const char* name) {
  EXPECT_EQ(n % unit, 0u) << n << " is no whole number of " << name;
  return std::to_string(n / unit) + " " + name;
}
std::string kb(size_t n) { return whole(n, 1024, "KB"); }
std::string mb(size_t n) { return whole(n, 1024 * 1024, "MB"); }
std::string seconds(std::chrono::milliseconds limit) {
  return whole(static_cast<size_t>(limit.count()), 1000, "s");
}
// "1,000": a count as the text writes it.
std::string count(size_t n) {
  std::string digits = std::to_string(n);
  // Commas go in from the right, so an insertion does not move the places still to come: "1234567"
  // becomes "1234,567" at 4, then "1,234,567" at 1. Three digits or fewer stay as they are.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}
// Counts from 0 to 6 are written as words, larger ones as digits.
std::string word(size_t n) {
  const char* const words[] = {"zero", "one", "two", "three", "four", "five", "six"};
  return n < std::size(words) ? words[n] : std::to_string(n);
}

TEST(Limits, ThePlayersTextNamesEveryValueInForce) {
  const std::string text = playersText();
  ASSERT_FALSE(text.empty());
  // The numbers in the phrases come from the constants themselves, so a changed constant changes
  // the phrase looked for. The words around a number tie it to its own limit; a limit that the
  // text states in two places has a case for each.
  const struct {
    const char* limit;
    std::string phrase;
  } cases[] = {
      {"maxInterimHeads", "at most " + std::to_string(maxInterimHeads) + " interim (1xx) heads"},
      {"maxHeadBytes, maxHeadLines",
       "a head of " + mb(maxHeadBytes) + " with at most " + count(maxHeadLines) + " header lines"},
      {"maxBodyBytes", "and a body of " + mb(maxBodyBytes) + "; more is a reading failure"},
      {"gameWholeAnswer", "must be whole within " + seconds(gameWholeAnswer) + " of its request's"},
      {"gameWholeAnswer", "stalled game server about " + seconds(gameWholeAnswer) + " at most"},
      {"dataFileDownload", "download must be whole within " + seconds(dataFileDownload)},
      {"startupRefresh", "start-up refresh within " + seconds(startupRefresh)},
      {"maxBodyBytes", "cut short or over " + mb(maxBodyBytes) + " counts as failed"},
      {"quotedInputBytes", "shows at most " + std::to_string(quotedInputBytes) + " bytes"},
      {"browserHeadBytes, browserLineBytes, browserBodyBytes",
       "may have a head of " + kb(browserHeadBytes) + " (" + kb(browserLineBytes) +
           " a line) and a body of " + mb(browserBodyBytes)},
      {"browserRequestRead, browserAnswerTake",
       "gets " + seconds(browserRequestRead) + " to send its request and " +
           seconds(browserAnswerTake) + " to take its answer"},
      {"heldBodyBytes", "come to " + mb(heldBodyBytes) + " at most, " +
                            word(heldBodyBytes / browserBodyBytes) + " at the body limit"},
      {"lineExcerptBytes", "show at most " + kb(lineExcerptBytes) + " of any one form name"},
      {"stopBudget", "about " + std::to_string(stopBudget.count() / 1000) + " seconds in all"},
      {"sessionIdleSpan",
       "silent for " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::minutes>(sessionIdleSpan).count()) +
           " minutes"},
      {"pageLogGather",
       "reach the disk within about " + std::to_string(pageLogGather.count()) + " ms of being"},
      {"textLogGather",
       "reach the disk within about " + std::to_string(textLogGather.count()) + " ms of being"},
  };
  // EXPECT rather than ASSERT, so that one run names every phrase that is not found.
  for (const auto& c : cases) {
    EXPECT_NE(text.find(c.phrase), std::string::npos)
        << c.limit << ": the text does not say \"" << c.phrase << "\"";
  }
}

}  // namespace
}  // namespace zem
