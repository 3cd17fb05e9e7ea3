// Game data kept by the proxy: the reference data files cached in cache/data/, their
// readers and the version tags; and the coloured message block that the page
// pipeline puts into a game page. The refresh of the data files is in
// HardcodedGameStuff/DataFiles.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelliway {

// One record of a data file: (key, value) texts in their order. A key may repeat;
// a reader takes the first pair with the key (data_record_value).
using DataRecord = std::vector<std::pair<std::string, std::string>>;

// ---- Page message block -----------------------------------------------------

// The page with a preformatted block showing `message` in `colour` (a CSS colour).
// On a page with the game's layout the block goes just above the last main content
// table; otherwise it goes in front of the whole page. The message is inserted as
// it is (HTML in it takes effect); the rest of the page is kept byte for byte.
std::string add_message_to_page(const std::string& colour, const std::string& message,
                                const std::string& page);

// add_message_to_page in red: how every failure is shown inside a page.
std::string add_error_message_to_page(const std::string& message, const std::string& page);

// ---- Cached data files ----------------------------------------------------------
//
// Every reader reads its whole file afresh at each call and may run on any thread,
// also while a refresh replaces the file: a file is replaced whole, so a reader sees
// the previous or the new content. A file that cannot be read raises IoError; a file
// that does not read back as the value described raises InternalError naming it.

enum class DataFile { Items, Recipes, Semirares, ChoiceSpoilers, PulverizeGroups, MonsterList };

// The fixed file name ("items", "recipes", "semirares", "choice-spoilers",
// "pulverize-groups", "copybot-monsterlist") and its path in dataFilesDirectory().
std::string data_file_name(DataFile file);
std::string data_file_path(DataFile file);

// The file's whole text: one value in the text notation of values, nothing after it.
std::string read_data_file(DataFile file);

// The value of the first pair with `key`, or nothing.
std::optional<std::string> data_record_value(const DataRecord& record, std::string_view key);

// cache/data/items: one record per item, with "name" and "id" (decimal) always, then
// "fullness", "drunkenness" and "spleen" (decimal) where known.
std::vector<DataRecord> read_item_records();

// cache/data/recipes as text, for scripts that read the notation themselves: a list
// of (result name, record) with ("type","cocktailcrafting"),("ingredients", list of
// (position, name) as text) or ("type","still"),("ingredient", name as quoted text).
std::string read_recipes_text();

// cache/data/semirares: the encounter names in file order.
std::vector<std::string> read_semirares();

// cache/data/choice-spoilers: records of ("choice number", digits) and ("spoilers",
// list of texts in the notation).
std::vector<DataRecord> read_choice_spoilers();
// The same by choice number, a later record of a number replacing an earlier one.
// A record without both keys, or whose values do not read as an integer and a list
// of texts, raises InternalError "Invalid choice spoiler, id: " and the record.
std::map<int64_t, std::vector<std::string>> read_choice_spoiler_table();

// cache/data/pulverize-groups: (group name, item ids) in file order.
using PulverizeGroup = std::pair<std::string, std::vector<int64_t>>;
std::vector<PulverizeGroup> read_pulverize_groups();

// cache/data/copybot-monsterlist: records of "name", "command", "category" and
// "description", in file order.
std::vector<DataRecord> read_monster_list();

// The directory of the data files, ending in "/": "cache/data/" under the working
// directory unless a test put another in force (Env::dataFilesDirectory).
// Thread-safe.
std::string dataFilesDirectory();

// ---- Version tags ----------------------------------------------------------------

// "v" followed by the running program's version; no network.
std::string current_version_tag();
// The text without its whitespace when that is "v" and 1 to 98 characters of
// digits, ASCII letters, "." and "-"; else "?". Never fails.
std::string validate_version_tag(const std::string& text);
// Downloads the update server's latest-version file at every call (no cache) and
// validates it; an answer other than 200 gives "?". Raises the download's failure
// (IoError): no whole answer within the download limit, a body cut short, one too
// large (download_url of HardcodedGameStuff/Download.h).
std::string latest_version_tag();

}  // namespace pelliway
