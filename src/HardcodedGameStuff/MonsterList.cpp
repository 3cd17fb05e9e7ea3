// cache/data/copybot-monsterlist: one record per monsterdata block of the monster
// list service's XML document.
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Errors.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

// Each pattern has one group, whose text becomes the value under `key`. An element with no text
// matches and gives an empty value.
struct MonsterField {
  const char* key;
  const char* pattern;
};

// The record's "name" is the element actual_name; its "description" the element name.
const MonsterField monsterFields[] = {
    {"name", "<actual_name>([^<]*)</actual_name>"},
    {"command", "<command>([^<]*)</command>"},
    {"category", "<category>([^<]*)</category>"},
    {"description", "<name>([^<]*)</name>"},
};

}  // namespace

// `gathered` holds the lines of the block so far. An opening line discards what came before it,
// such as the document's head, and lines after the last closing line are dropped. The tags must be
// the whole line: with a space or "\r" beside it, a tag is gathered like other text.
std::vector<std::string> split_monsterdata(const std::vector<std::string>& lines,
                                           std::vector<std::string> gathered) {
  std::vector<std::string> blocks;
  for (const std::string& line : lines) {
    if (line == "</monsterdata>") {
      // Lines are joined without a separator, so "<name>a" followed by "b</name>" reads as "ab".
      std::string block;
      for (const std::string& g : gathered) block += g;
      blocks.push_back(block + line);
      gathered.clear();
    } else if (line == "<monsterdata>") {
      gathered.assign(1, line);
    } else {
      gathered.push_back(line);
    }
  }
  return blocks;
}

DataRecord parse_monster_record(const std::string& block) {
  DataRecord record;
  for (const MonsterField& field : monsterFields) {
    // The pattern for <name> does not also match inside <actual_name>, as it needs "<" right
    // before "name"; each element is therefore counted by itself.
    const auto matches = zem::getMatches(field.pattern, block);
    if (matches.size() != 1 || matches[0].size() != 1)
      throw zem::InternalError("copybot-monsterlist: the field " + std::string(field.key) +
                               " matched " + std::to_string(matches.size()) +
                               " times in a monsterdata block, not once");
    record.emplace_back(field.key, matches[0][0]);
  }
  return record;
}

// One block with a missing or repeated field fails the whole list, whereas a source without blocks
// gives an empty list and raises nothing.
std::vector<DataRecord> parse_monster_list(const std::string& source) {
  std::vector<DataRecord> records;
  for (const std::string& block : split_monsterdata(split_lines(source), {}))
    records.push_back(parse_monster_record(block));
  return records;
}

}  // namespace pelliway
