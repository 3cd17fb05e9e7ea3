// cache/data/pulverize-groups: the named groups of pulverizable items, from the
// groupNames, groupList and worthless tables of a user script.
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

bool contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

// The lines from the first that holds `start` up to, not including, the first from
// there on that holds "});", joined with nothing between them.
std::string joinedWindow(const std::vector<std::string>& lines, const char* start) {
  // When no line holds `start`, this runs to the end and the result is empty.
  size_t line = 0;
  while (line < lines.size() && !contains(lines[line], start)) ++line;
  std::string joined;
  // An entry split over two lines can match again, because the break between its halves is gone.
  for (; line < lines.size() && !contains(lines[line], "});"); ++line) joined += lines[line];
  return joined;
}

}  // namespace

// Builds the groups in the order of the quoted names, since that position is the index groupList
// uses, then adds item ids in two passes: groupList first, worthless last.
std::vector<PulverizeGroup> parse_pulverize_groups(const std::string& source) {
  const std::vector<std::string> lines = split_lines(source);

  std::vector<const std::string*> namesLines;
  for (const std::string& line : lines)
    if (contains(line, "var groupNames")) namesLines.push_back(&line);
  if (namesLines.size() != 1)
    throw zem::InternalError("pulverize-groups: not exactly one groupnamesline (" +
                             std::to_string(namesLines.size()) + " lines hold var groupNames)");

  std::vector<PulverizeGroup> groups;
  for (const auto& m : zem::getMatches("\"([^\"]+)\"", *namesLines[0]))
    groups.emplace_back(m.at(0), std::vector<int64_t>{});
  // With no names there is nothing to index, so the other two tables are not searched.
  if (groups.empty()) return groups;

  for (const auto& entry :
       zem::getMatches("([0-9]+:\\[[0-9,]+\\])", joinedWindow(lines, "var groupList"))) {
    // Only the first number in the brackets counts: 1234:[2,5] puts item 1234 in the group at
    // index 2, the third name, and ignores the 5.
    const auto parts = zem::getMatches("([0-9]+):\\[([0-9]+)", entry.at(0));
    if (parts.size() != 1 || parts[0].size() != 2)
      throw zem::InternalError("Error parsing pulverize data");
    std::optional<int64_t> id = zem::readMaybe<int64_t>(parts[0][0]);
    std::optional<int64_t> group = zem::readMaybe<int64_t>(parts[0][1]);
    if (!id || !group)
      throw zem::InternalError("pulverize-groups: unreadable number in entry " + entry[0]);
    // An index past the last name is skipped without an error, and the entry's item with it.
    if (*group >= 0 && static_cast<uint64_t>(*group) < groups.size())
      groups[static_cast<size_t>(*group)].second.push_back(*id);
  }

  std::vector<int64_t> worthless;
  for (const auto& m : zem::getMatches("([0-9]+):1", joinedWindow(lines, "var worthless")))
    worthless.push_back(zem::read_e(m.at(0)));
  // These ids go after the ones groupList gave; without a group of exactly this name they are
  // dropped.
  for (PulverizeGroup& group : groups)
    if (group.first == "Worthless")
      group.second.insert(group.second.end(), worthless.begin(), worthless.end());
  return groups;
}

}  // namespace pelliway
