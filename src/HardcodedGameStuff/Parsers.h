// Turning each downloaded source into the value of its cache file. Each function is
// pure: it raises zem::InternalError, naming the data file and the failed match,
// when a source has a shape it does not expect, and drops rows or lines that merely
// lack what the file needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/Download.h"

namespace pelliway {

// ---- Items -------------------------------------------------------------------

using ItemEntry = std::pair<int64_t, std::string>;         // (id, name)
using ConsumptionEntry = std::pair<std::string, int64_t>;  // (lower-cased name, amount)
using ConsumptionTable = std::vector<ConsumptionEntry>;
// A table by name for the lookups of item_record; the first row of a name wins.
using ConsumptionIndex = std::unordered_map<std::string, int64_t>;
ConsumptionIndex index_consumption(const ConsumptionTable& table);

std::optional<ItemEntry> itemdescs_row(const Fields& fields);
std::optional<ConsumptionEntry> consumption_row(const Fields& fields);
// A-Z and the Latin-1 capitals (192-214, 216-222) to small letters; the rest kept.
std::string lower_case(const std::string& text);
DataRecord item_record(const ItemEntry& item, const ConsumptionIndex& fullness,
                       const ConsumptionIndex& drunkenness, const ConsumptionIndex& spleen);
// Replaces cache/data/items when some record is named "Orcish Frat House blueprints";
// otherwise prints the error block and leaves the file.
void write_item_file(const std::vector<DataRecord>& records);

// ---- Recipes -----------------------------------------------------------------

using RecipeEntry = std::pair<std::string, DataRecord>;
std::optional<RecipeEntry> concoction_row(const Fields& fields);

// ---- Semirares, choice spoilers, pulverize groups, monsters --------------------

std::vector<std::string> parse_semirares(const std::string& source);
std::vector<DataRecord> parse_choice_spoilers(const std::string& source);
std::vector<PulverizeGroup> parse_pulverize_groups(const std::string& source);

std::vector<std::string> split_monsterdata(const std::vector<std::string>& lines,
                                           std::vector<std::string> gathered);
DataRecord parse_monster_record(const std::string& block);
std::vector<DataRecord> parse_monster_list(const std::string& source);

}  // namespace pelliway
