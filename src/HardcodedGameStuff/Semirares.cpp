// cache/data/semirares: the encounters that the companion tool's main source file
// marks SEMIRARE.
#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Errors.h"
#include "Zem/Util.h"

namespace pelliway {

std::vector<std::string> parse_semirares(const std::string& source) {
  std::vector<std::string> names;
  for (const std::string& line : split_lines(source)) {
    // Only a line with the word can match; the rest need no regular expression.
    if (line.find("SEMIRARE") == std::string::npos) continue;
    const auto matches = zem::getMatches("{ *\"(.*)\", *SEMIRARE *}", line);
    if (matches.empty()) continue;
    if (matches.size() != 1 || matches[0].size() != 1)
      throw zem::InternalError("Error parsing semirare data");
    names.push_back(matches[0][0]);
  }
  return names;
}

}  // namespace pelliway
