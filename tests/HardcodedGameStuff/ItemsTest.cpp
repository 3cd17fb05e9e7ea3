/*
 * Checks the path from split table rows to the item and recipe data. Row parsers turn a list of
 * fields into an entry or nothing, item records are joined with three consumption tables by name,
 * and the items file is written and read back. Most tests walk a table of literal fields and
 * expected results, and a failing row prints its fields through zem::show. The file-writing test
 * alone needs a directory and captured lines; the others compare plain values.
 */
#include <gtest/gtest.h>

#include "DataFilesWorld.h"
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Notation.h"
#include "fixtures/CapturedLines.h"

namespace pelliway {
namespace {

// The id is field 0 and the name field 3, counted from zero, so a row needs at least four fields
// and further ones are ignored. The whole id field has to be an integer: "007" gives 7, while
// "12a" and "1.5" drop the row. A trailing carriage return is kept as part of the name.
TEST(ItemdescsRow, TakesIdAndNameFromFieldsOneAndFour) {
  struct Case {
    Fields fields;
    std::optional<ItemEntry> entry;
  } cases[] = {
      {{"12", "x", "y", "pickled egg"}, ItemEntry{12, "pickled egg"}},
      {{"007", "", "", "Rock", "more", "fields"}, ItemEntry{7, "Rock"}},
      {{"12", "x", "y"}, std::nullopt},
      {{"12a", "x", "y", "z"}, std::nullopt},
      {{"-3", "x", "y", "neg"}, ItemEntry{-3, "neg"}},
      {{"1.5", "x", "y", "z"}, std::nullopt},
      {{"1", "x", "y", "name\r"}, ItemEntry{1, "name\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(itemdescs_row(c.fields), c.entry) << zem::show(c.fields);
}

// The amount may have a leading space but nothing after its digits, so "1 " and "1\r" drop the
// row. Lower-casing works on Latin-1 bytes: C0 becomes E0 and DE becomes FE, while D7 (the
// multiplication sign) and DF (sharp s) stay as they are.
TEST(ConsumptionRow, LowerCasesTheNameAndReadsTheAmount) {
  struct Case {
    Fields fields;
    std::optional<ConsumptionEntry> entry;
  } cases[] = {
      {{"Pickled Egg", "1"}, ConsumptionEntry{"pickled egg", 1}},
      {{"x", " 1"}, ConsumptionEntry{"x", 1}},
      {{"x", "1 "}, std::nullopt},
      {{"x", "-1", "more"}, ConsumptionEntry{"x", -1}},
      {{"x", "1.5"}, std::nullopt},
      {{"x", "1\r"}, std::nullopt},
      {{"x"}, std::nullopt},
      {{"\xC0\xD6\xD7\xDE\xDF", "2"}, ConsumptionEntry{"\xE0\xF6\xD7\xFE\xDF", 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(consumption_row(c.fields), c.entry) << zem::show(c.fields);
}

TEST(ItemRecord, AddsTheFirstMatchingAmountOfEachTable) {
  // The name occurs twice with amounts 1 and 5, and the first wins. The key with a trailing space
  // is a different name, so its 9 is not found.
  const ConsumptionIndex fullness =
      index_consumption({{"pickled egg", 1}, {"pickled egg", 5}, {"pickled egg ", 9}});
  const ConsumptionIndex drunkenness = index_consumption({{"rum", 3}});
  const ConsumptionIndex spleen = index_consumption({{"pickled egg", 2}});
  // The lookup ignores the capitals of "Pickled Egg", but the record keeps the name as written.
  // Drunkenness has no match and is left out rather than written as 0.
  EXPECT_EQ(
      item_record({12, "Pickled Egg"}, fullness, drunkenness, spleen),
      (DataRecord{{"name", "Pickled Egg"}, {"id", "12"}, {"fullness", "1"}, {"spleen", "2"}}));
  EXPECT_EQ(item_record({1, "stone"}, fullness, drunkenness, spleen),
            (DataRecord{{"name", "stone"}, {"id", "1"}}));
  EXPECT_EQ(item_record({-4, "rum"}, {}, drunkenness, {}),
            (DataRecord{{"name", "rum"}, {"id", "-4"}, {"drunkenness", "3"}}));
}

TEST(WriteItemFile, WritesOnlyWhenTheKnownItemIsThere) {
  testing_support::DataDirectory dir;
  // The first record is the known item that the check looks for. The second carries a quote and a
  // byte above ASCII to exercise the escaping: E9 is written as its decimal value, \233.
  const std::vector<DataRecord> good = {
      {{"name", "Orcish Frat House blueprints"}, {"id", "1"}},
      {{"name", "pickled \"egg\"\xE9"}, {"id", "12"}, {"fullness", "1"}, {"spleen", "2"}}};
  fixtures::CapturedLines lines;
  write_item_file(good);
  EXPECT_EQ(dir.file("items"),
            "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],[(\"name\",\"pickled "
            "\\\"egg\\\"\\233\"),(\"id\",\"12\"),(\"fullness\",\"1\"),(\"spleen\",\"2\")]]");
  // Reading has to undo the escapes exactly, or names would change on each round trip.
  EXPECT_EQ(read_item_records(), good);
  EXPECT_TRUE(lines.lines().empty());

  struct Case {
    const char* name;
    std::vector<DataRecord> records;
    std::string count;
  } cases[] = {
      {"empty", {}, "  0 items, data:"},
      {"small letters",
       {{{"name", "orcish frat house blueprints"}, {"id", "1"}}},
       "  1 items, data:"},
  };
  // These cases rely on the good file written above: each refused write must leave it in place.
  // The captured lines pile up, so they are cleared before each case.
  for (const Case& c : cases) {
    lines.clear();
    write_item_file(c.records);
    const std::string text = zem::show(c.records);
    // The heading is printed both before and after the dumped records, so one failure gives that
    // line twice.
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"  ---   ", "Error parsing item names!", "  ---   ",
                                        c.count, "      " + text, "  ---   ",
                                        "Error parsing item names!", "  ---   "}))
        << c.name;
    EXPECT_EQ(read_item_records(), good) << c.name;
  }
}

// Field 1 has to equal a known code exactly; small letters, a trailing space or a carriage return
// drop the row. Cocktails take any number of ingredients, even none, and keep an empty name as an
// ingredient. Stills need exactly one.
TEST(ConcoctionRow, KeepsCocktailsAndSingleIngredientStills) {
  using R = std::optional<RecipeEntry>;
  struct Case {
    Fields fields;
    R entry;
  } cases[] = {
      {{"lime cocktail", "ACOCK", "lime", "rum"},
       RecipeEntry{"lime cocktail",
                   {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"lime\"),(2,\"rum\")]"}}}},
      {{"shaker drink", "MIX"},
       RecipeEntry{"shaker drink", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}},
      {{"lime cocktail", "SCOCK", "lime", ""},
       RecipeEntry{"lime cocktail",
                   {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"lime\"),(2,\"\")]"}}}},
      {{"strong rum", "BSTILL", "rum"},
       RecipeEntry{"strong rum", {{"type", "still"}, {"ingredient", "\"rum\""}}}},
      {{"strong rum", "MSTILL", "r\"m"},
       RecipeEntry{"strong rum", {{"type", "still"}, {"ingredient", "\"r\\\"m\""}}}},
      {{"clear spirit", "BSTILL", "rum", "sugar"}, std::nullopt},
      {{"clear spirit", "MSTILL"}, std::nullopt},
      {{"x", "acock", "lime"}, std::nullopt},
      {{"x", "ACOCK ", "lime"}, std::nullopt},
      {{"x", "MIX\r"}, std::nullopt},
      {{"bread", "COOK", "flour"}, std::nullopt},
      {{"lonely"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(concoction_row(c.fields), c.entry) << zem::show(c.fields);
}

// The ingredient value is already notation text when concoction_row returns it. Showing the
// entries quotes that text again, so "rum" with its quotes appears as \"rum\" inside the outer
// string.
TEST(ConcoctionRow, TheFileEscapesTheIngredientTextsOnceMore) {
  // Both rows must parse, because dereferencing an empty optional is undefined.
  std::vector<RecipeEntry> entries = {*concoction_row({"lime cocktail", "ACOCK", "lime", "rum"}),
                                      *concoction_row({"strong rum", "BSTILL", "rum"})};
  EXPECT_EQ(
      zem::show(entries),
      "[(\"lime cocktail\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[(1,\\\"lime\\\"),"
      "(2,\\\"rum\\\")]\")]),(\"strong "
      "rum\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"rum\\\"\")])]");
}

}  // namespace
}  // namespace pelliway
