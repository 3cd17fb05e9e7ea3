/*
 * Reads a file into memory with open and read; readFileBytes reports a failure as a value, and
 * readWholeFile turns that into an empty optional or an exception.
 */
#include "Platform/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zem/Core/Errors.h"

namespace pelliway {

WholeFileRead readFileBytes(const std::string& path) {
  WholeFileRead got;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    got.failure = WholeFileRead::Failure::Open;
    got.error = errno;
    return got;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return got;
    } else if (errno != EINTR) {
      got.failure = WholeFileRead::Failure::Read;
      // Saved before the return, because closer's close runs afterwards and may change errno.
      got.error = errno;
      // Drops the part already read, so a failed read never passes for a short file.
      got.text.clear();
      return got;
    }
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  WholeFileRead got = readFileBytes(path);
  switch (got.failure) {
    case WholeFileRead::Failure::None:
      return std::move(got.text);
    case WholeFileRead::Failure::Open:
      // Only a missing file counts as absent; a permission error, for example, throws.
      if (got.error == ENOENT) return std::nullopt;
      throw zem::IoError::general("cannot open " + path + ": " + std::strerror(got.error));
    case WholeFileRead::Failure::Read:
      break;
  }
  throw zem::IoError::general("cannot read " + path + ": " + std::strerror(got.error));
}

}  // namespace pelliway
