// Compression of the logs of finished ascensions. A plain file is removed only
// after its compressed copy has been written, read back, decompressed and found
// equal to it, and has taken its final name.
#include "LogParser/LogCompression.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "LogParser.h"
#include "LogParser/Bzip2.h"
#include "LogParser/Files.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

constexpr size_t readPieceSize = 32760;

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

// Texts without destructors: a compression runs on a thread that nobody waits for,
// which may still use them while the process ends.
constexpr const char* detailedLogSuffix = "-detailed.txt";
constexpr const char* ascensionLogSuffix = ".ascension-log.sqlite3";

// Where the compressed copy of a log waits until it is verified: named after the
// log, so a run cut short is cleaned up by the next run of the same file (or the
// next start), and with an ending that keeps it out of the log list.
constexpr const char* temporarySuffix = ".bz2.tmp";
std::string temporaryCopyOf(const std::string& plainPath) { return plainPath + temporarySuffix; }

// True for "<name>-<ascension><log suffix>.bz2.tmp": the temporary copy that a
// compression of a log of that kind leaves when it is killed.
bool isTemporaryCopy(const std::string& fileName, const char* logSuffix) {
  const std::string suffix = std::string(logSuffix) + temporarySuffix;
  if (fileName.size() <= suffix.size() ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string stem = fileName.substr(0, fileName.size() - suffix.size());
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == stem.size()) return false;
  const std::string digits = stem.substr(dash + 1);
  return digits[0] != '0' && digits.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the decompressed bytes of `compressed` are exactly the file's bytes.
bool sameContent(const std::string& plainPath, std::string_view compressed) {
  logfiles::InputFile plain(plainPath);
  std::string pending;  // plain bytes read but not yet compared
  bool equal = true;
  bzip2::Decompressor decompressor([&](std::string_view piece) {
    while (equal && !piece.empty()) {
      if (pending.empty()) {
        std::optional<std::string> more = plain.readPiece(readPieceSize);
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

// A rollback journal that still holds a transaction's pages begins with SQLite's
// journal magic. The page logs keep their journal between commits with its header
// zeroed: such a journal is not hot.
bool hotJournal(const std::string& journal) {
  static constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::FILE* file = std::fopen(journal.c_str(), "rb");
  if (!file) return std::filesystem::exists(journal);  // there, but not readable: say so
  unsigned char head[sizeof magic] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return got == sizeof head && std::memcmp(head, magic, sizeof head) == 0;
}

// Whether no writer is in the middle of a transaction on the log: taking the write
// lock at once (no waiting) also rolls a hot journal back first.
bool noWriterAt(const std::string& path) {
  try {
    zem::Database db(path);
    zem::dbQuery(db, "PRAGMA busy_timeout=0;");
    zem::dbQuery(db, "BEGIN IMMEDIATE;");
    zem::dbQuery(db, "ROLLBACK;");
    return true;
  } catch (const std::exception&) {
    return false;  // its lines are printed: a writer holds it, or it cannot be read
  }
}

// A log whose last commit was cut short has a hot rollback journal beside it, and only
// the journal makes the file whole again; a journal beside a log that a writer is in
// the middle of a transaction on may not be hot yet. The log is finished when no
// journal is there, or when no writer holds it and its journal, after SQLite had the
// chance to roll it back, is not hot.
bool finishedAfterRecovery(const std::string& path) {
  const std::string journal = path + "-journal";
  if (!std::filesystem::exists(journal)) return true;
  if (noWriterAt(path) && !hotJournal(journal)) return true;
  zem::printLine("Error: " + zem::show(journal) + " is still there; " + path +
                 " is left uncompressed.");
  return false;
}

// Gives the temporary file the final name unless a file has that name already; false
// then. The check before the compression cannot see a file that appears meanwhile.
bool moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the flag: a hard link is made only where no file is.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    error = errno;
  }
  if (error == EEXIST) return false;
  throw zem::IoError::general("cannot rename " + from + " to " + to + ": " + std::strerror(error));
}

// The ascension numbers 1 .. below-1 for which the directory holds a file named
// prefix, the number in decimal (no leading zero) and suffix.
std::set<int64_t> ascensionsIn(const std::string& directory, const std::string& prefix,
                               const std::string& suffix, int64_t below) {
  std::set<int64_t> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits[0] == '0') continue;
    int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) continue;
    if (number < below) found.insert(number);
  }
  return found;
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
  if (!finishedAfterRecovery(path)) return;
  zem::printLine("compressing " + path);
  std::string compressed;
  {
    logfiles::InputFile plain(path);
    bzip2::Compressor compressor([&] { return plain.readPiece(readPieceSize); });
    compressed = throttle_chunks([&] { return compressor.nextPiece(); }, pause);
  }
  TemporaryFile temporary(temporaryCopyOf(path));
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
    readBack = throttle_chunks([&] { return in.readPiece(readPieceSize); }, pause);
  }
  if (!sameContent(path, readBack)) {
    zem::printLine("Error: compressed file is different from the original.");
    return;
  }
  if (!moveWithoutReplacing(temporary.path(), target)) {
    zem::printLine("Error: " + zem::show(target) + " already exists.");
    return;
  }
  temporary.keep();
  // The copy must be on the disk under its name before the original goes.
  logfiles::syncDirectoryOf(target);
  zem::printLine("compression ok, removing file " + path);
  std::filesystem::remove(path);
  // The journal the log kept between commits holds nothing of it (it was not hot).
  std::error_code ignored;
  std::filesystem::remove(path + "-journal", ignored);
}

size_t remove_compression_leftovers() {
  std::lock_guard<std::mutex> hold(compressionLock);
  size_t removed = 0;
  for (const auto& [kind, logSuffix] : {std::pair{"detailed log", detailedLogSuffix},
                                        std::pair{"sqlite3 log", ascensionLogSuffix}}) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(zem::getDirectory(kind), error), end;
         !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (isTemporaryCopy(it->path().filename().string(), logSuffix) &&
          it->is_regular_file(ignored) && std::filesystem::remove(it->path(), ignored)) {
        ++removed;
      }
    }
  }
  return removed;
}

void compress_old_logs(const std::string& charname, int64_t ascension, const Pause& pause) {
  std::lock_guard<std::mutex> hold(compressionLock);
  if (ascension <= 1) return;
  try {
    const std::string detailedSuffix = detailedLogSuffix;
    const std::string logSuffix = ascensionLogSuffix;
    // The character name comes from the game: it must not reach outside the log
    // directories.
    for (const std::string* suffix : {&detailedSuffix, &logSuffix}) {
      zem::checkPlainName(charname + "-1" + *suffix);
    }
    // Only the files that are there: the game's ascension number can be far larger
    // than the number of logs.
    const std::string prefix = charname + "-";
    const std::set<int64_t> detailed =
        ascensionsIn(zem::getDirectory("detailed log"), prefix, detailedSuffix, ascension);
    const std::set<int64_t> logs =
        ascensionsIn(zem::getDirectory("sqlite3 log"), prefix, logSuffix, ascension);
    std::set<int64_t> numbers = detailed;
    numbers.insert(logs.begin(), logs.end());
    for (int64_t i : numbers) {
      const std::string n = std::to_string(i);
      for (const auto& [kind, name] :
           {std::pair<const char*, std::string>{"detailed log", prefix + n + detailedSuffix},
            {"sqlite3 log", prefix + n + logSuffix}}) {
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
