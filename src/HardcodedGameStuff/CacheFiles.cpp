#include "HardcodedGameStuff/CacheFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "HardcodedGameStuff.h"
#include "Zem/Errors.h"

namespace pelliway {
namespace {

std::mutex directoryMutex;
std::string& directorySetting() {
  static std::string directory = "cache/data/";
  return directory;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw zem::IoError::general("cache file: " + what + " " + path + ": " + std::strerror(err));
}

// A name no other writer in this process or another picks at the same moment;
// O_EXCL settles a clash.
std::string tempName() {
  static std::atomic<uint64_t> counter{0};
  return "temp-data-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         ".tmp";
}

// Removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void renamed() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

TempFile createTemp(const std::string& directory) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = directory + tempName();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) fail("cannot create a temporary file in", directory, errno);
  }
  fail("no free temporary file name in", directory, EEXIST);
}

void writeAll(const TempFile& file, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", file.path(), errno);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string dataFilesDirectory() {
  std::lock_guard<std::mutex> lock(directoryMutex);
  return directorySetting();
}

ScopedDataFilesDirectory::ScopedDataFilesDirectory(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  std::lock_guard<std::mutex> lock(directoryMutex);
  old_ = std::exchange(directorySetting(), std::move(directory));
}

ScopedDataFilesDirectory::~ScopedDataFilesDirectory() {
  std::lock_guard<std::mutex> lock(directoryMutex);
  directorySetting() = std::move(old_);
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
  const std::string target = directory + name;
  TempFile temp = createTemp(directory);
  writeAll(temp, text);
  if (::fsync(temp.fd()) != 0) fail("cannot sync", temp.path(), errno);
  if (temp.close() != 0) fail("cannot close", temp.path(), errno);
  if (std::rename(temp.path().c_str(), target.c_str()) != 0) fail("cannot replace", target, errno);
  temp.renamed();
}

}  // namespace pelliway
