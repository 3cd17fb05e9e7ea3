// cache/data/items: the companion tool's item table joined with its fullness,
// drunkenness and spleen tables.
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway {
namespace {

// A table that lost its names (an error page, a changed format) would still parse;
// this item is in every real item table.
const char* const knownItem = "Orcish Frat House blueprints";

std::optional<int64_t> wholeNumber(const std::string& text) {
  return zem::readMaybe<int64_t>(text);
}

// Adds the key only when the index has the name, so a record without the key means "not in that
// table", which differs from an amount of 0.
void appendAmount(DataRecord& record, const char* key, const std::string& lowerName,
                  const ConsumptionIndex& index) {
  auto found = index.find(lowerName);
  if (found != index.end()) record.emplace_back(key, std::to_string(found->second));
}

}  // namespace

// The id is the first field and the name the fourth; the two between are ignored. A shorter row or
// an unreadable id gives nothing, and load_tabbed_data_file then leaves the row out.
std::optional<ItemEntry> itemdescs_row(const Fields& fields) {
  if (fields.size() < 4) return std::nullopt;
  std::optional<int64_t> id = wholeNumber(fields[0]);
  if (!id) return std::nullopt;
  return ItemEntry{*id, fields[3]};
}

// The name is lower-cased here because item_record looks up lower-cased names; without it, tables
// that differ in capitals would not join.
std::optional<ConsumptionEntry> consumption_row(const Fields& fields) {
  if (fields.size() < 2) return std::nullopt;
  std::optional<int64_t> amount = wholeNumber(fields[1]);
  if (!amount) return std::nullopt;
  return ConsumptionEntry{lower_case(fields[0]), *amount};
}

std::string lower_case(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes above 127 are negative and would fail the range tests, hence the
    // conversion. Byte 196 becomes 228, while 215 lies between the two ranges and stays. Each byte
    // is taken as one character.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 192 && u <= 214) || (u >= 216 && u <= 222))
      c = static_cast<char>(u + 32);
  }
  return out;
}

ConsumptionIndex index_consumption(const ConsumptionTable& table) {
  ConsumptionIndex index;
  index.reserve(table.size());
  for (const auto& [name, amount] : table) index.emplace(name, amount);  // keeps the first
  return index;
}

// The record keeps the name as the item table spells it; the lower-cased copy serves the three
// lookups only.
DataRecord item_record(const ItemEntry& item, const ConsumptionIndex& fullness,
                       const ConsumptionIndex& drunkenness, const ConsumptionIndex& spleen) {
  DataRecord record{{"name", item.second}, {"id", std::to_string(item.first)}};
  const std::string lowerName = lower_case(item.second);
  appendAmount(record, "fullness", lowerName, fullness);
  appendAmount(record, "drunkenness", lowerName, drunkenness);
  appendAmount(record, "spleen", lowerName, spleen);
  return record;
}

// When the known item is absent this prints and returns normally, so the caller gets no exception
// to tell it that the file was not replaced. An empty list ends that way too.
void write_item_file(const std::vector<DataRecord>& records) {
  const std::string text = zem::show(records);
  for (const DataRecord& record : records) {
    // The comparison is exact, capitals included, and a record without a "name" compares unequal
    // instead of failing.
    if (data_record_value(record, "name") == knownItem) {
      replace_cache_file(data_file_name(DataFile::Items), text);
      return;
    }
  }
  const char* const rule = "  ---   ";
  zem::printLine(rule);
  zem::printLine("Error parsing item names!");
  zem::printLine(rule);
  zem::printLine("  " + std::to_string(records.size()) + " items, data:");
  zem::printLine("      " + text);
  zem::printLine(rule);
  zem::printLine("Error parsing item names!");
  zem::printLine(rule);
}

}  // namespace pelliway
