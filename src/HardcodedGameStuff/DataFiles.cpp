// The schedule of the data-file refresh and its two stamps.
#include "HardcodedGameStuff/DataFiles.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/CacheFiles.h"
#include "HardcodedGameStuff/Download.h"
#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Base/ThreadSafety.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using UpdateStamp = std::pair<std::string, zem::UtcTime>;

const char* const lastUpdate = "last_update";
const char* const lastAttempt = "last_attempt";

using zem::Picos;
using zem::picosBetween;
using zem::picosPerSecond;

// "90061.25s", "-60s": the seconds with the fraction's trailing zeros removed.
std::string showAge(Picos age) { return zem::show(zem::Duration{age}); }

// The stamp in the file, or nothing when the file is missing or holds no stamp
// ("failed" among them). Raises when the file exists and cannot be read.
std::optional<UpdateStamp> readStamp(const char* name) {
  std::optional<std::string> text = read_cache_file(name);
  if (!text) return std::nullopt;
  return zem::readMaybe<UpdateStamp>(*text);
}

bool ofThisVersion(const UpdateStamp& stamp) { return stamp.first == zem::userAgent; }

zem::UtcTime secondsAfter(const zem::UtcTime& t, int64_t seconds) {
  if (t.seconds > std::numeric_limits<int64_t>::max() - seconds)
    return {std::numeric_limits<int64_t>::max(), 0};
  return {t.seconds + seconds, t.picos};
}

// A file as the file system has it now; two marks differ once it was removed,
// replaced or written.
struct FileMark {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t modified;  // ns
  int64_t changed;   // ns
  bool operator==(const FileMark&) const = default;
};

std::optional<FileMark> markOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileMark{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// When the stamps that this process last read or wrote make a check find work
// again, for the data directory they are in: until then a check would read them
// only to find nothing to do, unless the player removed or changed by hand the one
// stamp that holds it off, which one look at that file tells. Unknown (no check
// yet, or the stamps could not be read or written): a check is due.
struct Schedule {
  std::string directory;
  zem::UtcTime nextCheck;
  std::string watched;  // the path of the stamp that holds the check off
  FileMark mark;        // that stamp as it was read or written
};

// The check's claim of a refresh: whether one is running in this process, and the
// schedule. Never destroyed: a check's thread may still end while the process exits.
struct Claim {
  zem::Mutex mutex;
  bool refreshRunning GUARDED_BY(mutex) = false;
  std::optional<Schedule> schedule GUARDED_BY(mutex);
};
Claim& claim() {
  static zem::NoDestructor<Claim> held;
  return *held;
}

void scheduleNextCheck(const zem::UtcTime& at, const char* stamp) REQUIRES(claim().mutex) {
  const std::string path = cache_file_path(stamp);
  std::optional<FileMark> mark = markOf(path);
  if (!mark) {
    claim().schedule.reset();
    return;
  }
  claim().schedule = Schedule{dataFilesDirectory(), at, path, *mark};
}

struct Due {
  std::optional<Picos> age;  // nothing: no usable stamp of the last update
};

// Nothing when the data files are current; the next check is then due when the
// last update turns a day old.
std::optional<Due> dueUpdate(const zem::UtcTime& now) REQUIRES(claim().mutex) {
  std::optional<UpdateStamp> last = readStamp(lastUpdate);
  if (!last) return Due{};
  const Picos age = picosBetween(last->second, now);
  if (ofThisVersion(*last) &&
      age < static_cast<Picos>(zem::dataFilesCurrentForSeconds) * picosPerSecond) {
    scheduleNextCheck(secondsAfter(last->second, zem::dataFilesCurrentForSeconds), lastUpdate);
    return std::nullopt;
  }
  return Due{age};
}

// While an attempt is recent the next check is due when it stops being so: the
// update stays due meanwhile, as only time passes.
bool recentAttempt(const zem::UtcTime& now) REQUIRES(claim().mutex) {
  std::optional<UpdateStamp> attempt = readStamp(lastAttempt);
  const bool recent = attempt && ofThisVersion(*attempt) &&
                      picosBetween(attempt->second, now) <
                          static_cast<Picos>(zem::dataFileAttemptBlocksSeconds) * picosPerSecond;
  if (recent)
    scheduleNextCheck(secondsAfter(attempt->second, zem::dataFileAttemptBlocksSeconds),
                      lastAttempt);
  return recent;
}

// Claims the refresh when it is due and free: prints the progress line and writes
// the attempt stamp. False when there is nothing to do.
bool claimRefresh(const zem::UtcTime& now, const std::string& stamp) {
  zem::MutexLock lock(claim().mutex);
  // A running refresh sets the schedule when it ends.
  if (!claim().refreshRunning) claim().schedule.reset();
  std::optional<Due> due = dueUpdate(now);
  if (!due) return false;
  if (claim().refreshRunning || recentAttempt(now)) return false;
  zem::printLine(due->age ? "Updating data files... [" + showAge(*due->age) + " old]"
                          : "Downloading data files...");
  replace_cache_file(lastAttempt, stamp);
  claim().refreshRunning = true;
  return true;
}

// The refresh ended and left `lastUpdate` written: a success is current for a day,
// a failure waits out the attempt just stamped.
void refreshEnded(const zem::UtcTime& now, bool updated) {
  zem::MutexLock lock(claim().mutex);
  if (updated) {
    scheduleNextCheck(secondsAfter(now, zem::dataFilesCurrentForSeconds), lastUpdate);
  } else {
    scheduleNextCheck(secondsAfter(now, zem::dataFileAttemptBlocksSeconds), lastAttempt);
  }
}

void failed(std::exception_ptr e) {
  zem::printLine("Failed to update data files: " + zem::shownText(e));
}

}  // namespace

void update_data_files() { maybe_update_data_files(zem::nowUtc()); }

void update_data_files_at_startup() {
  const std::chrono::milliseconds limit = zem::timeLimits().startupRefresh;
  ScopedDownloadBound bound(
      std::chrono::steady_clock::now() + limit,
      "the data-file refresh at start-up passed its " + zem::showLimit(limit));
  update_data_files();
}

bool data_files_check_due(const zem::UtcTime& now) {
  std::optional<Schedule> held;
  {
    zem::MutexLock lock(claim().mutex);
    if (claim().refreshRunning) return false;
    held = claim().schedule;
  }
  if (!held || now >= held->nextCheck || held->directory != dataFilesDirectory()) return true;
  return markOf(held->watched) != held->mark;
}

void maybe_update_data_files(const zem::UtcTime& now) {
  try {
    const std::string stamp = zem::show(UpdateStamp{zem::userAgent, now});
    if (!claimRefresh(now, stamp)) return;
    struct Release {
      ~Release() {
        zem::MutexLock lock(claim().mutex);
        claim().refreshRunning = false;
      }
    } release;
    try {
      refresh_data_files();
      replace_cache_file(lastUpdate, stamp);
      refreshEnded(now, true);
      zem::printLine("Data files updated.");
    } catch (...) {
      failed(std::current_exception());
      replace_cache_file(lastUpdate, "failed");
      refreshEnded(now, false);
    }
  } catch (...) {
    // The start-up goes on to serve whatever happens here.
    failed(std::current_exception());
  }
}

}  // namespace pelliway
