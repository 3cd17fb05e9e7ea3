// Questions about the game that need one of its pages rather than its JSON API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Zem/Core/UtilTypes.h"

namespace zem {

// The numeric id of the named player, from the game's "/whois" chat command: the
// id of the one player link in the answer, or nothing when there is none or more
// than one. Raises the failures of getApiInfo (for the form token) and rawGetPage.
std::optional<int64_t> getPlayerId(const std::string& playerName, const RefType& ref);

}  // namespace zem
