// Whole-file handles for the report and compression code: read in pieces, write
// with every failure raised. Each closes its file on destruction.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace pelliway::logfiles {

// A file open for reading. Raises IoError naming the path when it cannot be
// opened or read.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The next piece of at most `most` bytes, or nothing at the end of the file.
  std::optional<std::string> readPiece(size_t most);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// A file open for writing, created or emptied. Raises IoError naming the path on
// any failure; close() reports what the destructor would swallow.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  // Flushes and forces the bytes to the disk.
  void sync();
  void close();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// Forces the directory's entries (a rename into it) to the disk; raises IoError.
void syncDirectoryOf(const std::string& path);

}  // namespace pelliway::logfiles
