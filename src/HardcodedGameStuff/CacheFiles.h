// Reading and replacing whole files in the data-file directory, shared by the
// readers, the refresh run and the update stamps.
#pragma once

#include <optional>
#include <string>

namespace pelliway {

// The path of the fixed `name` in dataFilesDirectory().
std::string cache_file_path(const std::string& name);

// The whole text of the file; nothing when the file does not exist. Raises IoError
// when it exists and cannot be read.
std::optional<std::string> read_cache_file(const std::string& name);

// Replaces the file whole with exactly `text` (no line feed is added: the files hold
// one value each, and their readers accept nothing after it). The text goes to a
// new temporary file in the same directory, is synced and renamed over the file, so
// a reader sees the old content or the new. Raises IoError; the old file then stays
// as it was and the temporary file is removed. Safe to call from several threads.
void replace_cache_file(const std::string& name, const std::string& text);

}  // namespace pelliway
