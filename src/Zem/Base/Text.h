// Byte texts as the proxy compares and shows them: the letters of the wire are
// ASCII, and no locale decides what a byte is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zem {

// The text with A-Z as a-z; every other byte as it is.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first `shown` of `names` for a line: "a, b, c and 4 more", "a and b", "a";
// empty for none.
inline std::string shortList(const std::vector<std::string>& names, size_t shown) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

}  // namespace zem
