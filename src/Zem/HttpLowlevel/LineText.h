// Small scanners of head lines shared by the codec's readers (not for other users).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zem::linetext {

inline bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

inline std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isWhite(s[b])) ++b;
  while (e > b && isWhite(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The words of a line, split at white space.
inline std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isWhite(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isWhite(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal number at the very start of a chunk-size line; 0 when there is
// none. Saturates instead of overflowing: no reader trusts the size for memory.
inline uint64_t chunkSizeOf(std::string_view line) {
  uint64_t size = 0;
  for (char c : line) {
    int v = hexValue(c);
    if (v < 0) break;
    if (size > (UINT64_MAX >> 4)) return UINT64_MAX;
    size = size * 16 + static_cast<uint64_t>(v);
  }
  return size;
}

// A size as a byte count to read; the stream's end stops the read long before.
inline size_t readableSize(uint64_t size) {
  return size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size);
}

}  // namespace zem::linetext
