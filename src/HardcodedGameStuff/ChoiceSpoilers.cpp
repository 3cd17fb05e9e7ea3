// cache/data/choice-spoilers: the option texts of each choice adventure, from the
// advOptions table of a user script.
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

bool contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

}  // namespace

std::vector<DataRecord> parse_choice_spoilers(const std::string& source) {
  const std::vector<std::string> lines = split_lines(source);
  size_t line = 0;
  while (line < lines.size() && !contains(lines[line], "var advOptions")) ++line;
  std::vector<DataRecord> records;
  for (; line < lines.size() && !contains(lines[line], "};"); ++line) {
    const auto matches = zem::getMatches("([0-9]+):(\\[.*\\]),", lines[line]);
    if (matches.empty()) continue;
    if (matches.size() != 1 || matches[0].size() != 2)
      throw zem::InternalError("Error parsing choice spoiler data");
    std::optional<std::vector<std::string>> texts =
        zem::readMaybe<std::vector<std::string>>(matches[0][1]);
    if (!texts || texts->empty()) continue;
    // The first text names the adventure; the options follow it.
    const std::vector<std::string> spoilers(texts->begin() + 1, texts->end());
    records.push_back({{"choice number", matches[0][0]}, {"spoilers", zem::show(spoilers)}});
  }
  return records;
}

}  // namespace pelliway
