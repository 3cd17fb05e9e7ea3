/*
 * Checks JSON reading and writing where strings hold raw bytes, one per character, instead of
 * UTF-8. The first tests cover the conversions widenBytes and narrowUtf8 alone; the later ones
 * cover parseJson and dumpJson, often by dumping a parsed value and comparing the text. For text
 * that is not one JSON value, parseJson returns an empty optional and readJson throws an
 * InternalError.
 */
#include <gtest/gtest.h>

#include <string>

#include "Zem/Core/Errors.h"
#include "Zem/Util/Json.h"

namespace zem {
namespace {

TEST(JsonBytes, EveryByteSurvivesWideningAndNarrowing) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string wide = widenBytes(all);
  // The 128 bytes below 128 stay single and the other 128 take two bytes each, 384 in total.
  EXPECT_EQ(wide.size(), 128u + 2u * 128u);
  EXPECT_EQ(narrowUtf8(wide), all);
  EXPECT_EQ(widenBytes("\xE9"), "\xC3\xA9");
}

TEST(JsonBytes, NarrowingKeepsBytesThatAreNotUtf8) {
  // A lone continuation byte, a truncated sequence and an invalid lead byte.
  EXPECT_EQ(narrowUtf8("a\x80z"), "a\x80z");
  EXPECT_EQ(narrowUtf8("a\xC3"), "a\xC3");
  // An invalid byte does not stop the conversion: FF is kept, and the valid pair after it still
  // becomes E9.
  EXPECT_EQ(narrowUtf8("\xFF\xC3\xA9"), "\xFF\xE9");
  // Characters above 255 keep the low 8 bits of their code.
  EXPECT_EQ(narrowUtf8("\xE4\xB8\xAD"), "\x2D");  // U+4E2D
}

TEST(JsonParse, AByteInANameSurvivesARoundTrip) {
  // A lone E9 is not valid UTF-8, yet it must be accepted both in a member name and in a value,
  // and be written back as the same single byte.
  const std::string text = "{\"name\":\"Ren\xE9\",\"caf\xE9\":1}";
  std::optional<Json> value = parseJson(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["name"].get<std::string>(), "Ren\xE9");
  EXPECT_TRUE(value->contains("caf\xE9"));
  EXPECT_EQ(dumpJson(*value), text);
}

// The label becomes part of the test name, so it must be unique and use just letters, digits and
// underscores.
struct StringCase {
  const char* label;
  std::string json;
  std::string bytes;
};

class JsonStringTable : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTable, ReadsToBytes) {
  std::optional<Json> value = parseJson(GetParam().json);
  ASSERT_TRUE(value.has_value()) << GetParam().json;
  ASSERT_TRUE(value->is_string());
  EXPECT_EQ(value->get<std::string>(), GetParam().bytes);
}

// Raw bytes and escapes are treated differently. The raw bytes C3 A9 stay two bytes, because each
// input byte counts as a character, while the escape for 00e9 gives the one byte E9. The escaped
// NUL needs an explicit length in the expected string, which would otherwise end after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTable,
    testing::Values(StringCase{"plain", "\"abc\"", "abc"},
                    StringCase{"raw_latin1_byte", "\"\xE9t\xE9\"", "\xE9t\xE9"},
                    StringCase{"raw_utf8_kept_as_its_bytes", "\"\xC3\xA9\"", "\xC3\xA9"},
                    StringCase{"escape_below_256_is_one_byte", "\"\\u00e9\"", "\xE9"},
                    StringCase{"escape_above_255_low_bits", "\"\\u4e2d\"", "\x2D"},
                    StringCase{"escaped_nul", "\"a\\u0000b\"", std::string("a\0b", 3)},
                    StringCase{"ordinary_escapes", "\"\\\"\\\\\\n\\t\"", "\"\\\n\t"}),
    [](const testing::TestParamInfo<StringCase>& test) { return std::string(test.param.label); });

TEST(JsonParse, MembersKeepTheirOrderAndARepeatedNameKeepsItsPlace) {
  std::optional<Json> value = parseJson("{\"b\":1,\"a\":2,\"c\":[3,{\"z\":0,\"y\":1}],\"b\":4}");
  ASSERT_TRUE(value.has_value());
  // The name b has the value 1 and later 4: the later value wins but stays in the first position.
  EXPECT_EQ(dumpJson(*value), "{\"b\":4,\"a\":2,\"c\":[3,{\"z\":0,\"y\":1}]}");
}

TEST(JsonParse, ARepeatedNameCanKeepItsFirstValueInstead) {
  // The later value is read in full and dropped, whatever it holds.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"b\":1,\"a\":2,\"b\":4}", "{\"b\":1,\"a\":2}"},
      {"{\"b\":{\"x\":1},\"b\":{\"x\":2,\"b\":[{\"b\":3}]},\"c\":5}", "{\"b\":{\"x\":1},\"c\":5}"},
      {"{\"b\":[1],\"b\":[[2,{\"y\":[]}],3],\"c\":{\"d\":1,\"d\":2}}",
       "{\"b\":[1],\"c\":{\"d\":1}}"},
      {"[{\"a\":1,\"a\":null},{\"a\":2}]", "[{\"a\":1},{\"a\":2}]"},
  };
  // Repeats are judged within each object separately. A "b" nested in a dropped value does not
  // disturb the outer object, the inner "d" keeps its first value 1, and equal names in two array
  // elements are no repeat.
  for (const auto& [text, kept] : cases) {
    SCOPED_TRACE(text);
    std::optional<Json> value = parseJson(text, RepeatedMember::FirstValue);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(dumpJson(*value), kept);
  }
  // Nesting inside a dropped value still counts towards the limit.
  EXPECT_FALSE(parseJson("{\"a\":1,\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
                         RepeatedMember::FirstValue));
}

TEST(JsonParse, NumbersStayExactUntilRounded) {
  // The two integers are the limits of int64_t. A double has 53 bits of precision and could not
  // hold the larger one exactly.
  std::optional<Json> value = parseJson("[9223372036854775807,-9223372036854775808,12.5,1e2]");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)[0].get<int64_t>(), INT64_MAX);
  EXPECT_EQ((*value)[1].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_EQ((*value)[2].get<double>(), 12.5);
  EXPECT_EQ((*value)[3].get<double>(), 100.0);
}

TEST(JsonParse, TextsThatAreNotOneJsonValue) {
  for (const char* text : {"", " ", "<html><body>Not logged in</body></html>", "{", "{\"a\":1} x",
                           "1 2", "{\"a\":}", "[1,]", "\"unterminated", "{'a':1}"}) {
    EXPECT_FALSE(parseJson(text).has_value()) << text;
    try {
      readJson(text);
      // Unlike FAIL, this does not leave the test, so the remaining texts are still tried.
      ADD_FAILURE() << "readJson accepted " << text;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message().rfind("Error parsing JSON: ", 0), 0u) << e.message();
    }
  }
}

TEST(JsonParse, SurroundingWhiteSpaceIsAllowed) {
  std::optional<Json> value = parseJson(" \n{\"a\":null}\r\n ");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE((*value)["a"].is_null());
}

TEST(JsonParse, VeryDeepNestingIsRefusedWithoutCrashing) {
  // A parser that recurses for each bracket without a limit could exhaust the stack here. Six
  // hundred levels are refused in the test above and 100 must pass below, so the limit lies
  // between the two.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(parseJson(deep).has_value());
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  std::optional<Json> value = parseJson(fine);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dumpJson(*value), fine);
}

TEST(JsonDump, ProgramBuiltValuesWithBytes) {
  Json value = Json::object();
  value["name"] = "Caf\xE9";
  value["z first"] = Json::array({1, "x\n\"y\"", nullptr, true});
  value["\xFF"] = 2.5;
  // The newline and the quotes are escaped, while bytes above 127 are written as they are, in
  // names as well as in values.
  EXPECT_EQ(dumpJson(value),
            "{\"name\":\"Caf\xE9\",\"z first\":[1,\"x\\n\\\"y\\\"\",null,true],\"\xFF\":2.5}");
  // What is dumped reads back to the same value.
  std::optional<Json> back = parseJson(dumpJson(value));
  ASSERT_TRUE(back.has_value());
  // Comparing the values, not the texts, also shows that the number, null and boolean members are
  // read back as equal values.
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace zem
