// One refresh run: every source downloaded, parsed and written before the next one
// is downloaded, so that a failure leaves the files of the earlier steps new and
// the rest as they were.
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "HardcodedGameStuff/Download.h"
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway {
namespace {

// The companion tool's main source file, which lists the encounters with their kinds.
const std::string mainSourceName = "EncounterDatabase.java";
// Must stay below mainSourceName, which it reads at start-up: such constants of one file are
// initialized in the order of their definitions.
const std::string mainSourcePath = "/svnroot/tallyman/src/net/tallyman/" + mainSourceName;

std::vector<ItemEntry> itemdescs_items() {
  return load_tabbed_data_file<ItemEntry>("itemdescs.txt", itemdescs_row);
}

ConsumptionIndex consumption_table(const std::string& name) {
  return index_consumption(load_tabbed_data_file<ConsumptionEntry>(name, consumption_row));
}

std::string mirrored(const std::string& name) {
  return data_host_url(DataHost::UpdateServer, dataMirrorPath + name);
}

void replace(DataFile file, const std::string& text) {
  replace_cache_file(data_file_name(file), text);
}

}  // namespace

// The item list is loaded as the argument, so if that throws, no step has written a file yet.
void refresh_data_files() { download_data_files(itemdescs_items()); }

// Runs the steps in a fixed order: items, recipes, semirares, choice spoilers, pulverize groups,
// monster list. Nothing is caught here, so an exception from one step skips those after it.
void download_data_files(const std::vector<ItemEntry>& items) {
  // All three tables must load before write_item_file runs, so a failure in one leaves the item
  // file as it was.
  const ConsumptionIndex fullness = consumption_table("fullness.txt");
  const ConsumptionIndex drunkenness = consumption_table("inebriety.txt");
  const ConsumptionIndex spleen = consumption_table("spleenhit.txt");
  std::vector<DataRecord> records;
  records.reserve(items.size());
  for (const ItemEntry& item : items)
    records.push_back(item_record(item, fullness, drunkenness, spleen));
  write_item_file(records);

  replace(DataFile::Recipes,
          zem::show(load_tabbed_data_file<RecipeEntry>("concoctions.txt", concoction_row)));

  const std::string mainSource =
      load_data_file(data_host_url(DataHost::Repository, mainSourcePath), mirrored(mainSourceName));
  const std::vector<std::string> semirares = parse_semirares(mainSource);
  // One known name serves as a check on the parse: a list without it, an empty one included, is
  // not written. The earlier semirares file stays, a message is printed and the run goes on.
  bool known = false;
  for (const std::string& name : semirares) known = known || name == "All The Rave";
  if (known) {
    replace(DataFile::Semirares, zem::show(semirares));
  } else {
    zem::printLine("Error parsing semirares!");
  }

  const std::string spoilers =
      load_data_file(data_host_url(DataHost::UserScriptSite, "/scripts/source/68727.user.js"),
                     mirrored("68727.user.js"));
  replace(DataFile::ChoiceSpoilers, zem::show(parse_choice_spoilers(spoilers)));

  const std::string pulverize =
      load_data_file(data_host_url(DataHost::UserScriptSite, "/scripts/source/67792.user.js"),
                     mirrored("67792.user.js"));
  // The parser runs before replace is entered, so its InternalError for a script without exactly
  // one groupNames line leaves the previous file in place.
  replace(DataFile::PulverizeGroups, zem::show(parse_pulverize_groups(pulverize)));

  const std::string monsters = load_data_file(
      data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"), mirrored("copybot.xml"));
  replace(DataFile::MonsterList, zem::show(parse_monster_list(monsters)));
}

}  // namespace pelliway
