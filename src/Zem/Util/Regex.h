// Regular expressions in the POSIX extended form, matched over bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zem {

// Every non-overlapping match of a POSIX extended expression (leftmost-longest,
// case-sensitive, line breaks ordinary), each as the texts of its capture groups
// (an unmatched group gives ""). Each pattern is compiled once and kept (a bounded
// number of them). Thread-safe. Never fails: an expression that does not compile
// gives no matches and prints one line.
std::vector<std::vector<std::string>> getMatches(std::string_view pattern,
                                                 std::string_view subject);

}  // namespace zem
