// The environment, the data directories and the one check of a plain file name.
#pragma once

#include <optional>
#include <string>

namespace zem {

// The variable's value read afresh, or nothing when unset.
std::optional<std::string> getEnvVar(const std::string& name);

// The data directory of a kind ("detailed log", "log", "sqlite3 log", "state"),
// ending in "/", created when missing with mode 0700 (and so are its parents).
// Raises InternalError for another kind, IoError when it cannot be created.
std::string getDirectory(const std::string& kind);
std::string getFilePath(const std::string& kind, const std::string& fileName);

// Raises InternalError unless `name` is a plain file name: not empty, no "/",
// no NUL, not "." or "..". Every file name built from outside input passes here.
void checkPlainName(const std::string& name);

}  // namespace zem
