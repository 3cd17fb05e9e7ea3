/*
 * Turns a bare cache file name into a path by prefixing the environment's data directory, looked
 * up afresh at each call, and reads or replaces the whole file there.
 */
#include "HardcodedGameStuff/CacheFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HardcodedGameStuff.h"
#include "Platform/SafeWrite.h"
#include "Platform/WholeFile.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"

namespace pelliway {

std::string dataFilesDirectory() {
  std::string directory = zem::env()->dataFilesDirectory;
  // Callers append names directly, so "cache/data" must become "cache/data/"; the empty test comes
  // first because back() on an empty string is undefined.
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

std::string cache_file_path(const std::string& name) { return dataFilesDirectory() + name; }

std::optional<std::string> read_cache_file(const std::string& name) {
  return readWholeFile(cache_file_path(name));
}

void replace_cache_file(const std::string& name, const std::string& text) {
  // Looked up once, so the target path and the directory argument agree even if the environment's
  // setting changes meanwhile.
  const std::string directory = dataFilesDirectory();
  replaceFileAtomically(directory + name, directory, text);
}

}  // namespace pelliway
