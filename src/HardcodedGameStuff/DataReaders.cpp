// The readers of the cached data files, for the script functions.
#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"

namespace pelliway {
namespace {

// Takes the text through read_data_file, so a missing file raises IoError there, while a text that
// does not parse as T raises InternalError here. Callers never get a default value in place of a
// bad file.
template <class T>
T readBack(DataFile file) {
  std::optional<T> value = zem::readMaybe<T>(read_data_file(file));
  if (!value) throw zem::InternalError("Unreadable data file " + data_file_path(file));
  return std::move(*value);
}

}  // namespace

// The name is shared by both directions: the readers open it through read_data_file and
// write_item_file replaces the file under it. Changing one leaves files already on disk unfound. A
// value outside the enumerators passes the switch and raises.
std::string data_file_name(DataFile file) {
  switch (file) {
    case DataFile::Items:
      return "items";
    case DataFile::Recipes:
      return "recipes";
    case DataFile::Semirares:
      return "semirares";
    case DataFile::ChoiceSpoilers:
      return "choice-spoilers";
    case DataFile::PulverizeGroups:
      return "pulverize-groups";
    case DataFile::MonsterList:
      return "copybot-monsterlist";
  }
  throw zem::InternalError("Unknown data file");
}

std::string data_file_path(DataFile file) { return cache_file_path(data_file_name(file)); }

std::string read_data_file(DataFile file) {
  std::optional<std::string> text = read_cache_file(data_file_name(file));
  if (!text) throw zem::IoError::general("Missing data file " + data_file_path(file));
  return std::move(*text);
}

// A linear search: the first pair with the key wins, and a key that is absent is told apart from
// one with an empty value.
std::optional<std::string> data_record_value(const DataRecord& record, std::string_view key) {
  for (const auto& [k, v] : record)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<DataRecord> read_item_records() {
  return readBack<std::vector<DataRecord>>(DataFile::Items);
}

std::string read_recipes_text() { return read_data_file(DataFile::Recipes); }

std::vector<std::string> read_semirares() {
  return readBack<std::vector<std::string>>(DataFile::Semirares);
}

std::vector<DataRecord> read_choice_spoilers() {
  return readBack<std::vector<DataRecord>>(DataFile::ChoiceSpoilers);
}

// Builds the lookup by choice number from the list of records. A number that occurs twice keeps
// the texts of its later record.
std::map<int64_t, std::vector<std::string>> read_choice_spoiler_table() {
  std::map<int64_t, std::vector<std::string>> table;
  for (const DataRecord& record : read_choice_spoilers()) {
    const std::optional<std::string> number = data_record_value(record, "choice number");
    const std::optional<std::string> spoilers = data_record_value(record, "spoilers");
    std::optional<int64_t> id = number ? zem::readMaybe<int64_t>(*number) : std::nullopt;
    // The texts are notation inside notation: parse_choice_spoilers stores the list as shown text
    // in a string field, so it has to be parsed a second time after the record itself.
    std::optional<std::vector<std::string>> texts =
        spoilers ? zem::readMaybe<std::vector<std::string>>(*spoilers) : std::nullopt;
    // One record with a missing or unreadable field fails the whole table; no record is skipped.
    if (!id || !texts) throw zem::InternalError("Invalid choice spoiler, id: " + zem::show(record));
    table[*id] = std::move(*texts);
  }
  return table;
}

std::vector<PulverizeGroup> read_pulverize_groups() {
  return readBack<std::vector<PulverizeGroup>>(DataFile::PulverizeGroups);
}

std::vector<DataRecord> read_monster_list() {
  return readBack<std::vector<DataRecord>>(DataFile::MonsterList);
}

}  // namespace pelliway
