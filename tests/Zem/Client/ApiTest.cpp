/*
 * Checks how the game's status and item answers are read, without a server: texts built by
 * statusWith go to the parsers, and the cached readers get theirs through a context whose reader
 * is replaced. Wrong shapes and values must end in the right exception type and message, as
 * callers see them. The rejection tests also capture the output, since a refused answer is printed
 * before it is raised.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Zem/Client/Api.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

// A status answer whose "status" object has the given member texts (JSON as written).
std::string statusWith(const std::string& name, const std::string& turnsplayed,
                       const std::string& ascensions, const std::string& daysthisrun,
                       const std::string& pwd, const std::string& inventory = "{}") {
  std::string members;
  // Values are put in as raw JSON, so a string brings its own quotes and a test can give a member
  // the wrong type. An empty text drops the member, which is how a missing one is tested.
  auto add = [&](const char* key, const std::string& json) {
    if (json.empty()) return;  // left out
    if (!members.empty()) members += ",";
    members += "\"" + std::string(key) + "\":" + json;
  };
  add("name", name);
  add("turnsplayed", turnsplayed);
  add("ascensions", ascensions);
  add("daysthisrun", daysthisrun);
  add("pwd", pwd);
  // "level" and "extra" are members that ApiInfo has no field for, so each parse also shows that
  // they do no harm. At least one of the five values must be given, or two commas would meet.
  return "{\"status\":{\"level\":\"3\"," + members +
         ",\"extra\":[1,2]},\"inventory\":" + inventory + "}";
}

// Only InternalError is caught; another exception type leaves the function and fails the test. The
// text for no failure differs from every expected message, so a wrongly accepted status shows in
// the comparison.
std::string messageOf(const std::string& statusText) {
  try {
    parseApiInfo(statusText);
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

// A context whose cached status reader yields `text` (or throws `failure`).
RefType refWithStatus(std::string text, std::exception_ptr failure = nullptr) {
  // The reader is reached in three calls: the context gives an action, the action gives a reader,
  // the reader gives the text. Each lambda holds copies, as the parameters are gone when the
  // reader runs. A failure is thrown by the last call only, when the text is read.
  RefType ref;
  ref.processingstuff.cachedstatus = [text, failure](const RefType&) -> StatusAction {
    return [text, failure]() -> StatusReader {
      return [text, failure]() -> std::string {
        if (failure) std::rethrow_exception(failure);
        return text;
      };
    };
  };
  return ref;
}

TEST(ApiInfoParse, ARealisticStatus) {
  // \xE9 is a single byte that is not valid UTF-8 by itself; the name must come through with that
  // byte unchanged. The 41 ascensions give number 42.
  const std::string text = statusWith("\"Ren\xE9\"", "1234", "41", "3", "\"0123abcd\"");
  const ApiInfo info = parseApiInfo(text);
  EXPECT_EQ(info, (ApiInfo{"Ren\xE9", 1234, 42, 3, "0123abcd"}));
}

TEST(ApiInfoParse, ASecondReadingOfAStatusGivesWhatTheFirstGave) {
  const std::string one = statusWith("\"A\"", "1", "0", "1", "\"p\"");
  const std::string two = statusWith("\"B\"", "2", "0", "1", "\"q\"");
  const std::string bad = statusWith("\"C\"", "", "0", "1", "\"r\"");
  // The texts alternate and repeat, so a result kept from an earlier text and handed out for
  // another would show, and so would a failure that is not repeated on a second reading.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(parseApiInfo(one).charname, "A");
    EXPECT_EQ(parseApiInfo(one).turnsplayed, 1);
    EXPECT_EQ(messageOf(bad), "Error parsing API number turnsplayed");
    EXPECT_EQ(messageOf(bad), "Error parsing API number turnsplayed");
    EXPECT_EQ(parseApiInfo(two), (ApiInfo{"B", 2, 1, 1, "q"}));
    EXPECT_EQ(parseApiInfo(one), (ApiInfo{"A", 1, 1, 1, "p"}));
  }
}

struct NumberCase {
  const char* label;
  std::string json;              // the value of "turnsplayed"; "" leaves it out
  std::optional<int64_t> value;  // nothing: "Error parsing API number turnsplayed"
};

class NumberRule : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberRule, TurnsPlayed) {
  const NumberCase& c = GetParam();
  const std::string text = statusWith("\"A\"", c.json, "0", "1", "\"p\"");
  if (c.value) {
    EXPECT_EQ(parseApiInfo(text).turnsplayed, *c.value);
  } else {
    EXPECT_EQ(messageOf(text), "Error parsing API number turnsplayed");
  }
}

// Fractions round to the nearest integer and halves to the even one: 12.5 gives 12, 13.5 gives 14.
// A string must be a whole integer, so "1.5" in quotes fails where 2.5001 as a number gives 3.
// Null counts as 0, but a missing member fails. One above INT64_MAX fails both as a number and as
// a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberRule,
    testing::Values(
        NumberCase{"integer", "1234", 1234}, NumberCase{"numeric_string", "\"1234\"", 1234},
        NumberCase{"negative_string", "\"-7\"", -7},
        NumberCase{"half_rounds_down_to_even", "12.5", 12},
        NumberCase{"half_rounds_up_to_even", "13.5", 14},
        NumberCase{"negative_half_to_even", "-2.5", -2}, NumberCase{"below_half", "2.4999", 2},
        NumberCase{"above_half", "2.5001", 3}, NumberCase{"exponent", "1.5e3", 1500},
        NumberCase{"null_is_zero", "null", 0},
        NumberCase{"largest", "9223372036854775807", INT64_MAX},
        NumberCase{"smallest", "-9223372036854775808", INT64_MIN},
        NumberCase{"true", "true", std::nullopt}, NumberCase{"false", "false", std::nullopt},
        NumberCase{"array", "[1]", std::nullopt}, NumberCase{"object", "{}", std::nullopt},
        NumberCase{"missing", "", std::nullopt},
        NumberCase{"unreadable_string", "\"12abc\"", std::nullopt},
        NumberCase{"decimal_string", "\"1.5\"", std::nullopt},
        NumberCase{"empty_string", "\"\"", std::nullopt},
        NumberCase{"too_large", "9223372036854775808", std::nullopt},
        NumberCase{"too_large_float", "1e30", std::nullopt},
        NumberCase{"too_large_string", "\"9223372036854775808\"", std::nullopt}),
    [](const testing::TestParamInfo<NumberCase>& test) { return std::string(test.param.label); });

// The count follows the same number rule before one is added: null gives 0 + 1, the string "7"
// gives 8.
TEST(ApiInfoParse, AscensionNumberIsTheCountPlusOne) {
  EXPECT_EQ(parseApiInfo(statusWith("\"A\"", "0", "41", "1", "\"p\"")).ascensionnumber, 42);
  EXPECT_EQ(parseApiInfo(statusWith("\"A\"", "0", "null", "1", "\"p\"")).ascensionnumber, 1);
  EXPECT_EQ(parseApiInfo(statusWith("\"A\"", "0", "\"7\"", "1", "\"p\"")).ascensionnumber, 8);
  // One more than the largest count does not fit.
  EXPECT_EQ(messageOf(statusWith("\"A\"", "0", "9223372036854775807", "1", "\"p\"")),
            "Error parsing API number ascensions");
}

// Text members must be JSON strings: a number, an array or a missing member fails, and so does
// null, which the number rule takes as 0. The message names the member, and says "number" or
// "text" by the rule that failed.
TEST(ApiInfoParse, TextRuleFailures) {
  EXPECT_EQ(messageOf(statusWith("42", "0", "0", "1", "\"p\"")), "Error parsing API text name");
  EXPECT_EQ(messageOf(statusWith("null", "0", "0", "1", "\"p\"")), "Error parsing API text name");
  EXPECT_EQ(messageOf(statusWith("\"A\"", "0", "0", "1", "")), "Error parsing API text pwd");
  EXPECT_EQ(messageOf(statusWith("\"A\"", "0", "0", "1", "[\"p\"]")), "Error parsing API text pwd");
  EXPECT_EQ(messageOf(statusWith("\"A\"", "0", "0", "true", "\"p\"")),
            "Error parsing API number daysthisrun");
}

// Text that is no JSON, a top level that is no object, and a "status" that is missing or no object
// all end in the same exception type.
TEST(ApiInfoParse, StatusTextsOfTheWrongShape) {
  for (const char* text : {"<html>Not logged in</html>", "[]", "{}", "{\"status\":[]}",
                           "{\"status\":\"x\"}", "{\"inventory\":{}}"}) {
    EXPECT_THROW(parseApiInfo(text), InternalError) << text;
  }
}

TEST(InventoryCounts, KeepTheOrderOfTheText) {
  const std::string text =
      statusWith("\"A\"", "0", "0", "1", "\"p\"", "{\"123\":\"2\",\"45\":1,\"7\":2.5,\"900\":3.5}");
  // Counts may be strings or numbers and round halves to even, 2.5 to 2 and 3.5 to 4. Sorting the
  // ids as numbers would put 7 first.
  EXPECT_EQ(parseInventoryCounts(text), (InventoryCounts{{123, 2}, {45, 1}, {7, 2}, {900, 4}}));
  EXPECT_EQ(parseInventoryCounts(statusWith("\"A\"", "0", "0", "1", "\"p\"", "{}")),
            InventoryCounts{});
  const Json inventory = inventoryObjOf(text);
  ASSERT_TRUE(inventory.is_object());
  EXPECT_EQ(inventory.begin().key(), "123");
}

TEST(InventoryCounts, Failures) {
  auto inventoryText = [](const std::string& inventory) {
    return statusWith("\"A\"", "0", "0", "1", "\"p\"", inventory);
  };
  // The type tells the failures apart: an id or a count given as unreadable text raises IoError,
  // while a count of the wrong JSON type or out of range raises InternalError. Null is refused
  // here, unlike in the status numbers.
  try {
    parseInventoryCounts(inventoryText("{\"abc\":1}"));
    ADD_FAILURE() << "an item id that is not a number was accepted";
  } catch (const IoError& e) {
    EXPECT_EQ(e.message().rfind("read_e error: for type ", 0), 0u) << e.message();
  }
  EXPECT_THROW(parseInventoryCounts(inventoryText("{\"1\":\"x\"}")), IoError);
  for (const char* bad : {"{\"1\":true}", "{\"1\":null}", "{\"1\":[2]}", "{\"1\":1e30}"}) {
    EXPECT_THROW(parseInventoryCounts(inventoryText(bad)), InternalError) << bad;
  }
  // Not an object at all: the named member failure.
  EXPECT_THROW(parseInventoryCounts(inventoryText("[]")), InternalError);
}

TEST(ApiQueryPaths, CarryTheToolIdentification) {
  EXPECT_EQ(statusQueryPath(), "/api.php?what=status,inventory&for=pelliway+" + programVersion +
                                   "+by+Quenby&format=json");
  EXPECT_EQ(itemQueryPath(25),
            "/api.php?what=item&for=pelliway+" + programVersion + "+by+Quenby&format=json&id=25");
}

TEST(CheckStatusText, AcceptsAnObjectSilently) {
  std::vector<std::string> lines;
  // The sink replaces the output until it goes out of scope. It refers to `lines`, which is
  // declared first and so outlives it.
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_NO_THROW(checkStatusText("{\"status\":{\"name\":\"Ren\xE9\"},\"inventory\":{}}"));
  EXPECT_TRUE(lines.empty());
}

struct RejectCase {
  const char* label;
  std::string text;
  bool item;
};

class RejectedAnswer : public testing::TestWithParam<RejectCase> {};

// The exception carries the page unchanged, and its shown text puts a prefix before it. An empty
// answer is handled like any other page.
TEST_P(RejectedAnswer, PrintsTheBannersAndRaises) {
  const RejectCase& c = GetParam();
  std::vector<std::string> lines;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { lines.push_back(line); });
  try {
    if (c.item) {
      checkItemText(c.text);
    } else {
      checkStatusText(c.text);
    }
    ADD_FAILURE() << "accepted " << c.text;
  } catch (const ApiPageException& e) {
    EXPECT_EQ(e.page(), c.text);
    EXPECT_EQ(e.shown(), "Error loading API, page returned: " + c.text);
  }
  const std::string banner = c.item ? "API item returned:" : "API status,inventory returned:";
  // The banners and the page must arrive as one output line, and nothing else may be printed.
  EXPECT_EQ(lines, std::vector<std::string>{banner + "\n  ===\n\n" + c.text + "\n\n  ===\n\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedAnswer,
    testing::Values(RejectCase{"status_html", "<html><body>Please log in</body></html>", false},
                    RejectCase{"status_array", "[1,2]", false},
                    RejectCase{"status_empty", "", false},
                    RejectCase{"item_html", "<html>maintenance</html>", true},
                    RejectCase{"item_truncated", "{\"name\":", true}),
    [](const testing::TestParamInfo<RejectCase>& test) { return std::string(test.param.label); });

// An array and null are accepted here, while a status answer must be an object.
TEST(CheckItemText, AnyJsonValueIsTheAnswer) {
  EXPECT_EQ(checkItemText("{\"name\":\"seal-clubbing club\",\"power\":\"100\"}")["power"], "100");
  EXPECT_EQ(checkItemText("[1,2]").size(), 2u);
  EXPECT_TRUE(checkItemText("null").is_null());
}

TEST(CachedStatusReaders, ReadTheSessionsStatusText) {
  const std::string text =
      statusWith("\"Zed\"", "\"10\"", "2", "5", "\"tok\"", "{\"5\":1,\"3\":\"4\"}");
  const RefType ref = refWithStatus(text);
  EXPECT_EQ(getApiInfo(ref), (ApiInfo{"Zed", 10, 3, 5, "tok"}));
  // Id 5 comes before 3, as in the text; sorting would turn them round. The count "4" is read from
  // a string.
  EXPECT_EQ(getInventoryCounts(ref), (InventoryCounts{{5, 1}, {3, 4}}));
  EXPECT_EQ(getCharStatusObj(ref)["level"], "3");
  EXPECT_EQ(getInventoryObj(ref).size(), 2u);
}

TEST(CachedStatusReaders, PassTheReadersFailureOn) {
  // The failure must reach the caller with its own type, not turned into a parsing error over the
  // empty text.
  const RefType ref = refWithStatus("", std::make_exception_ptr(NotLoggedInException()));
  EXPECT_THROW(getApiInfo(ref), NotLoggedInException);
  EXPECT_THROW(getInventoryCounts(ref), NotLoggedInException);
}

}  // namespace
}  // namespace zem
