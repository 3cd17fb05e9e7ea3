// Reading and replacing whole files in the data-file directory, shared by the
// readers, the refresh run and the update stamps.
#pragma once

#include <optional>
#include <string>

namespace pelliway {

// The path of the fixed `name` in dataFilesDirectory().
std::string cache_file_path(const std::string& name);

// The whole text of the file, without the one line feed that replace_cache_file
// puts at its end; nothing when the file does not exist. Raises IoError when it
// exists and cannot be read.
std::optional<std::string> read_cache_file(const std::string& name);

// Replaces the file whole with `text` through a temporary file in the same
// directory (safeWriteFile). Raises IoError; the old file then stays as it was.
void replace_cache_file(const std::string& name, const std::string& text);

}  // namespace pelliway
