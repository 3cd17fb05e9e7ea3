// Byte texts as the proxy compares them: the letters of the wire are ASCII, and no
// locale decides what a byte is.
#pragma once

#include <string>
#include <string_view>

namespace zem {

// The text with A-Z as a-z; every other byte as it is.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zem
