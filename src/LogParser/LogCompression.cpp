// Compression of the logs of finished ascensions. A plain file is removed only
// after its compressed copy has been written, read back, decompressed and found
// equal to it, and has taken its final name.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "LogParser.h"
#include "LogParser/Bzip2.h"
#include "LogParser/Files.h"
#include "Zem/Errors.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

constexpr size_t kReadPiece = 32760;

// Logins that follow each other quickly start runs that must not work on the
// same files at once.
std::mutex compressionLock;

// Removes the temporary file unless it has been moved to its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Whether the decompressed bytes of `compressed` are exactly the file's bytes.
bool sameContent(const std::string& plainPath, std::string_view compressed) {
  logfiles::InputFile plain(plainPath);
  std::string pending;  // plain bytes read but not yet compared
  bool equal = true;
  bzip2::Decompressor decompressor([&](std::string_view piece) {
    while (equal && !piece.empty()) {
      if (pending.empty()) {
        std::optional<std::string> more = plain.readPiece(kReadPiece);
        if (!more) {
          equal = false;
          return;
        }
        pending = std::move(*more);
      }
      size_t n = std::min(pending.size(), piece.size());
      if (pending.compare(0, n, piece.data(), n) != 0) equal = false;
      pending.erase(0, n);
      piece.remove_prefix(n);
    }
  });
  decompressor.feed(compressed);
  decompressor.finish();
  return equal && pending.empty() && !plain.readPiece(1);
}

}  // namespace

void tenthOfASecond() { std::this_thread::sleep_for(std::chrono::microseconds(100000)); }

std::string throttle_chunks(const std::function<std::optional<std::string>()>& pull,
                            const Pause& pause) {
  std::string all;
  while (std::optional<std::string> piece = pull()) {
    pause();
    all += *piece;
  }
  return all;
}

void compress_log_file(const std::string& path, const Pause& pause) {
  const std::string target = path + ".bz2";
  if (std::filesystem::exists(target)) {
    zem::printLine("Error: " + zem::show(target) + " already exists.");
    return;
  }
  zem::printLine("compressing " + path);
  std::string compressed;
  {
    logfiles::InputFile plain(path);
    bzip2::Compressor compressor([&] { return plain.readPiece(kReadPiece); });
    compressed = throttle_chunks([&] { return compressor.nextPiece(); }, pause);
  }
  // Named after the target, so a run cut short is cleaned up by the next run of
  // the same file; the ending keeps it out of the log list.
  TemporaryFile temporary(target + ".tmp");
  {
    logfiles::OutputFile out(temporary.path());
    out.write(compressed);
    out.sync();
    out.close();
  }
  zem::printLine("compressed " + path);

  std::string readBack;
  {
    logfiles::InputFile in(temporary.path());
    readBack = throttle_chunks([&] { return in.readPiece(kReadPiece); }, pause);
  }
  if (!sameContent(path, readBack)) {
    zem::printLine("Error: compressed file is different from the original.");
    return;
  }
  std::filesystem::rename(temporary.path(), target);
  temporary.keep();
  // The copy must be on the disk under its name before the original goes.
  logfiles::syncDirectoryOf(target);
  zem::printLine("compression ok, removing file " + path);
  std::filesystem::remove(path);
}

void compress_old_logs(const std::string& charname, int64_t ascension, const Pause& pause) {
  std::lock_guard<std::mutex> hold(compressionLock);
  try {
    for (int64_t i = 1; i < ascension; ++i) {
      const std::string n = std::to_string(i);
      for (const auto& [kind, name] :
           {std::pair<const char*, std::string>{"detailed log",
                                                charname + "-" + n + "-detailed.txt"},
            {"sqlite3 log", charname + "-" + n + ".ascension-log.sqlite3"}}) {
        // The character name comes from the game: it must not reach outside the
        // log directories.
        zem::checkPlainName(name);
        const std::string path = zem::getFilePath(kind, name);
        if (std::filesystem::is_regular_file(path)) compress_log_file(path, pause);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "compress_old_logs: " << zem::shownText(e) << std::endl;
  } catch (...) {
    std::cerr << "compress_old_logs: unknown failure" << std::endl;
  }
}

}  // namespace pelliway
