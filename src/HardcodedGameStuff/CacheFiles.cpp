#include "HardcodedGameStuff/CacheFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HardcodedGameStuff.h"
#include "Platform/SafeWrite.h"
#include "Zem/Env.h"
#include "Zem/Errors.h"

namespace pelliway {

std::string dataFilesDirectory() {
  std::string directory = zem::env()->dataFilesDirectory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

std::string cache_file_path(const std::string& name) { return dataFilesDirectory() + name; }

std::optional<std::string> read_cache_file(const std::string& name) {
  const std::string path = cache_file_path(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw zem::IoError::general("cannot open " + path + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string whole;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zem::IoError::general("cannot read " + path + ": " + std::strerror(errno));
    }
    whole.append(buffer, static_cast<size_t>(n));
  }
  return whole;
}

void replace_cache_file(const std::string& name, const std::string& text) {
  const std::string directory = dataFilesDirectory();
  replaceFileAtomically(directory + name, directory, text);
}

}  // namespace pelliway
