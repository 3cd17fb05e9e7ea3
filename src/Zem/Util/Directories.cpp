/*
 * Reads environment variables and turns a kind of data into a directory path, creating the
 * directories on the way. getFilePath builds on getDirectory, so merely asking for a path can
 * create directories or throw.
 */
#include "Zem/Util/Directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"

namespace zem {

// A variable that is set but empty gives an empty string, not nothing.
std::optional<std::string> getEnvVar(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// The data directory holds the player's session, state and logs: only the player
// may look in. Directories that exist already keep their mode.
void makePrivateDirectories(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // Each round takes a longer prefix, so parents are made before children: "/a/b/" gives "",
    // which is skipped, then "/a" and "/a/b".
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    // A directory that exists already is no failure, which lets getDirectory run this on every
    // call.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw IoError::general("cannot create the directory " + partial + ": " +
                             std::strerror(errno));
    }
  }
}

}  // namespace

std::string getDirectory(const std::string& kind) {
  std::string base;
  if (auto configured = getEnvVar("PELLIWAY_DIRECTORY")) {
    base = *configured;
  } else {
    auto home = getEnvVar("HOME");
    if (!home) throw IoError::general("HOME is not set, and neither is PELLIWAY_DIRECTORY");
    base = *home + "/.pelliway";
  }
  if (base.empty() || base.back() != '/') base += '/';

  static const std::pair<const char*, const char*> kinds[] = {
      {"detailed log", "logs/detailed/"},
      {"log", "logs/"},
      {"sqlite3 log", "logs/raw/"},
      {"state", "state/"},
  };
  // The kind must match exactly: with the base "/x/", "log" gives "/x/logs/", and an unlisted kind
  // creates nothing and ends in the throw below.
  for (const auto& [name, subdirectory] : kinds) {
    if (kind == name) {
      std::string path = base + subdirectory;
      makePrivateDirectories(path);
      return path;
    }
  }
  throw InternalError("Invalid directory path type: " + kind);
}

// The file name is appended as it is, so a name from outside goes through checkPlainName first, as
// openDatabase does.
std::string getFilePath(const std::string& kind, const std::string& fileName) {
  return getDirectory(kind) + fileName;
}

// A NUL is refused because C calls stop reading there: "ab", NUL, "c" would open the file "ab".
void checkPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw InternalError("Not a plain file name: " + show(name));
  }
}

}  // namespace zem
