/*
 * Wraps C file streams so that a failed open, read, write or sync becomes an IoError with the path
 * and the system's reason. Input is handed out in pieces until nothing is returned. Output that
 * must survive a crash needs write, sync, close and, after a rename, syncDirectoryOf, because a
 * file's bytes and its directory entry reach the disk separately.
 */
#include "LogParser/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Zem/Core/Errors.h"

namespace pelliway::logfiles {
namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
  std::string message = what;
  message.append(" ").append(path).append(": ").append(std::strerror(error));
  throw zem::IoError::general(std::move(message));
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) fail("cannot open", path, errno);
}

InputFile::~InputFile() {
  if (file_) std::fclose(file_);
}

std::optional<std::string> InputFile::readPiece(size_t most) {
  std::string piece(most, '\0');
  size_t got = std::fread(piece.data(), 1, most, file_);
  if (got < most && std::ferror(file_)) fail("cannot read", path_, errno);
  // A `most` of zero would also look like the end of the file.
  if (got == 0) return std::nullopt;
  piece.resize(got);
  return piece;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  // What is written here is the player's own log (0600, as the databases).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open", path, errno);
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    // Saved because close may overwrite errno before the message is built.
    int error = errno;
    ::close(fd);
    fail("cannot open", path, error);
  }
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

void OutputFile::write(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    fail("cannot write", path_, errno);
  }
}

void OutputFile::sync() {
  // fsync sees only what has left the stream's own buffer, so the flush comes first.
  if (std::fflush(file_) != 0) fail("cannot write", path_, errno);
  if (::fsync(fileno(file_)) != 0) fail("cannot sync", path_, errno);
}

void OutputFile::close() {
  std::FILE* file = file_;
  // Cleared before fclose so that the destructor does not close the stream again, even when this
  // throws; a second close() does nothing.
  file_ = nullptr;
  if (file && std::fclose(file) != 0) fail("cannot write", path_, errno);
}

void syncDirectoryOf(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part and lies in the current directory.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail("cannot open", dir, errno);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) fail("cannot sync", dir, error);
}

}  // namespace pelliway::logfiles
