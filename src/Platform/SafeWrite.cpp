/*
 * Replaces a file's content through a temporary file that is written, synced, closed and then
 * renamed over the target. replaceFileAtomically drives these steps, and safeWriteFile only adds a
 * line feed before calling it. A TempFile owns the descriptor and the name throughout, so an
 * exception from fail cleans both up on the way out. removeLeftoverTempFiles matches the name
 * pattern that createTemp builds, so the two must change together.
 */
#include "Platform/SafeWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

std::string withSlash(const std::string& directory) {
  if (directory.empty()) return "./";
  return directory.back() == '/' ? directory : directory + "/";
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw zem::IoError::general("safeWriteFile: " + what + " " + path + ": " + std::strerror(err));
}

// A number that no other process or thread is likely to pick at the same moment;
// O_EXCL settles the rare clash.
uint64_t nextTempNumber() {
  static std::atomic<uint64_t> counter{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(getpid());
  }()};
  // Concurrent callers get different counter values; the remainder, ten digits at most, may still
  // repeat.
  return counter.fetch_add(0x9E3779B97F4A7C15ull) % 10'000'000'000ull;
}

// Removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // This rules out moving too, so createTemp has to return a TempFile built in the return
  // statement itself.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the descriptor by then, and another thread
    // may already have the same number.
    fd_ = -1;
    return rc;
  }
  void renamed() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

TempFile createTemp(const std::string& directory) {
  const std::string dir = withSlash(directory);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "temp-file" + std::to_string(nextTempNumber()) + ".tmp";
    // The mode goes along with the rename, so the replaced target is open to its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) fail("cannot create a temporary file in", dir, errno);
  }
  fail("no free temporary file name in", dir, EEXIST);
}

void writeAll(const TempFile& file, const std::string& data) {
  size_t done = 0;
  // A write may take only part: if 6 of 10 bytes go out, the next call starts at offset 6 with 4
  // left.
  while (done < data.size()) {
    ssize_t n = ::write(file.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", file.path(), errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Makes the rename itself durable; a directory that cannot be synced costs only that.
void syncDirectory(const std::string& directory) {
  int fd = ::open(withSlash(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

size_t removeLeftoverTempFiles(const std::string& directory) {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code error;
  // A directory that cannot be opened or read further ends the loop with the count so far.
  for (fs::directory_iterator it(withSlash(directory), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string_view digits =
        std::string_view(name).substr(std::min(name.size(), sizeof "temp-file" - 1));
    // "temp-file42.tmp" leaves "42.tmp" and passes; "temp-file.tmp" leaves just the four
    // characters ".tmp" and is skipped for having no number.
    if (name.rfind("temp-file", 0) != 0 || digits.size() <= 4 ||
        digits.substr(digits.size() - 4) != ".tmp")
      continue;
    const std::string_view number = digits.substr(0, digits.size() - 4);
    if (number.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

void safeWriteFile(const std::string& target, const std::string& directory,
                   const std::string& text) {
  replaceFileAtomically(target, directory, text + "\n");
}

void replaceFileAtomically(const std::string& target, const std::string& directory,
                           const std::string& bytes) {
  TempFile temp = createTemp(directory);
  writeAll(temp, bytes);
  // Sync and close come before the rename, so their errors surface while the old target still
  // stands.
  if (::fsync(temp.fd()) != 0) fail("cannot sync", temp.path(), errno);
  if (temp.close() != 0) fail("cannot close", temp.path(), errno);
  if (std::rename(temp.path().c_str(), target.c_str()) != 0) fail("cannot replace", target, errno);
  temp.renamed();
  syncDirectory(directory);
}

}  // namespace pelliway
