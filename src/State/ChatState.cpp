// The chat script's small store of named texts: one map per file in the state
// directory, written in the text notation and replaced whole on every write.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/SafeWrite.h"
#include "State.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

[[noreturn]] void ioFailure(const std::string& what, const std::string& path, int err) {
  throw zem::IoError::general(what + " " + path + ": " + std::strerror(err));
}

// The whole file, or nothing when it does not exist.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ioFailure("cannot open", path, errno);
  }
  std::string content;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ioFailure("cannot read", path, err);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

zem::StateMap readMapFromFile(const std::string& fileName) {
  zem::checkPlainName(fileName);
  auto content = readWholeFile(zem::getFilePath("state", fileName));
  if (!content) {
    zem::printLine("State file " + fileName + " does not already exist.");
    return {};
  }
  // A file saved by a text editor ends in one line feed; anything more is not ours.
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto map = zem::readMaybe<zem::StateMap>(text);
  if (!map) throw zem::InternalError("Error parsing file: " + fileName);
  return *map;
}

void writeMapToFile(const std::string& fileName, const zem::StateMap& map) {
  zem::checkPlainName(fileName);
  safeWriteFile(zem::getFilePath("state", fileName), zem::getDirectory("state"), zem::show(map));
}

}  // namespace pelliway
