// The chat script's small store of named texts: one map per file in the state
// directory, written in the text notation and replaced whole on every write.

#include "Platform/SafeWrite.h"
#include "Platform/WholeFile.h"
#include "State.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
zem::StateMap readMapFromFile(const std::string& fileName) {
  zem::checkPlainName(fileName);
  auto content = readWholeFile(zem::getFilePath("state", fileName));
  if (!content) {
    zem::printLine("State file " + fileName + " does not already exist.");
    return {};
  }
  // A file saved by a text editor ends in one line feed; anything more is not ours.
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto map = zem::readMaybe<zem::StateMap>(text);
  if (!map) throw zem::InternalError("Error parsing file: " + fileName);
  return *map;
}

void writeMapToFile(const std::string& fileName, const zem::StateMap& map) {
  zem::checkPlainName(fileName);
  safeWriteFile(zem::getFilePath("state", fileName), zem::getDirectory("state"), zem::show(map));
}

}  // namespace pelliway
