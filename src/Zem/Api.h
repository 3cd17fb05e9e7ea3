// The game's JSON API: the character status with inventory, item descriptions,
// and the character summary derived from the cached status text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Zem/UtilTypes.h"

namespace zem {

// The character summary of the status answer.
struct ApiInfo {
  std::string charname;
  int64_t turnsplayed = 0;
  int64_t ascensionnumber = 0;  // the API's ascension count plus one
  int64_t daysthisrun = 0;
  std::string pwd;  // the session's form token
  bool operator==(const ApiInfo&) const = default;
};

// The character summary of the session's cached status (getStatusText).
ApiInfo getApiInfo(const RefType& ref);
// The same, from a status text directly (no I/O).
ApiInfo parseApiInfo(const std::string& statusText);

}  // namespace zem
