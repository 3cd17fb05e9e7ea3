// Reports of past ascensions built from their page-load logs, the list of logs
// that leads to them, and bzip2 compression of the logs of finished ascensions.
//
// The pages run on the page worker, one at a time; compression runs on a thread
// of its own, its runs ordered by one process-wide lock. Failures are the
// system's errors (zem::Error) or standard ones; nothing here catches a failure
// of the report page, which goes to the page worker's error reply.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Zem/Core/Uri.h"

struct sqlite3_stmt;

namespace zem {
class Database;
}

namespace pelliway {

// ---- The two entry points ---------------------------------------------------

// Without a name: the HTML list of every page-load log in the log directory.
// With a log name ("<character>-<ascension>"): copies that log (decompressing a
// ".bz2" one) to the working file "temp-logparse-file.sqlite3", builds its
// report, saves it as "parsed-log-<name>.html" in the working directory and
// returns it. Raises InternalError for a name that is no plain file name.
std::string custom_logs_page(const std::optional<std::string>& logName);

// Called after each pause of the compressor's throttle; the default sleeps a
// tenth of a second. Tests pass one that only counts.
using Pause = std::function<void()>;
void tenthOfASecond();

// Compresses, verifies and then removes the detailed log and the page-load log
// of each of the character's ascensions 1 .. ascension-1 that exist as plain
// files. Prints progress; never throws: a failure ends the run, is printed on
// standard error and leaves every plain file whose copy was not verified.
// Runs one at a time under a process-wide lock.
void compress_old_logs(const std::string& charname, int64_t ascension,
                       const Pause& pause = tenthOfASecond);

// ---- Page-load records --------------------------------------------------------

// One logged page load, read back from its row. Integers are 64-bit.
struct LogPageload {
  int64_t logidx = 0;
  zem::Uri uri;     // the requested URL
  zem::Uri effuri;  // the URL the page finally came from
  int64_t turn_before = 0;
  int64_t turn_after = 0;
  int64_t ascensionday = 0;
  std::string zonename;
  std::string zonecontainer;
  std::array<int64_t, 3> stats_before{};  // muscle, mysticality, moxie
  std::array<int64_t, 3> stats_after{};
  bool trail_before = false;
  bool trail_after = false;
};

// The row query over the pageloads table; its rows come in idx order.
extern const char* const pageloadRowQuery;

// Steps `statement` (prepared from pageloadRowQuery, not yet stepped) to its end
// and returns the records of the accepted rows, last row first, followed by
// `accumulator`. Rows whose fields cannot be computed are printed and skipped;
// a row that is not an integer and four texts, or a status text that is not an
// object with an object "status", ends the reading with a failure. The caller
// finalizes the statement.
std::vector<LogPageload> read_pageloads(sqlite3_stmt* statement,
                                        std::vector<LogPageload> accumulator);

// One row as texts: a record, or nothing for a skipped row (see read_pageloads).
std::optional<LogPageload> go_build_thing(const std::string& idx, const std::string& requestedurl,
                                          const std::string& retrievedurl,
                                          const std::string& statusbefore,
                                          const std::string& statusafter);

// ---- Report lines -------------------------------------------------------------

using Run = std::span<const LogPageload>;  // never empty, in log order

// The turns spent from `first` up to before `end`: "#", "12" or "12-14".
std::string format_number_range(int64_t first, int64_t end);
// The turn range of the run as an HTML span; `format` holds one "%s".
std::string turnrange_span(const std::string& format, Run run);
// "(%+d mus, %+d mys, %+d mox)" from the first record's stats to the last's.
std::string stats_change_text(Run run);
// The title of a page: a monster's name, the first bold text of a results box
// or the heading of its one blue box; nothing when none is found.
std::optional<std::string> page_title(const std::string& pagetext);
// What the turns of the records (newest first) were spent on. Reads page texts
// from `db`; raises IoError when a page text cannot be read.
std::string page_description(zem::Database& db, std::span<const LogPageload> newestFirst,
                             const std::optional<std::string>& previousPath);
// The line of a turn group, or nothing when the group spent no turn.
std::vector<std::string> turn_line(zem::Database& db, Run group);

// Text made safe inside HTML text and double-quoted attribute values.
std::string htmlEscape(const std::string& text);

// ---- The report ---------------------------------------------------------------

// The report of the page-load log database at `path`, as texts to be joined with
// line feeds. Prints the number of records kept.
std::vector<std::string> parse_log_file(const std::string& path);

// ---- Compression pieces -------------------------------------------------------

// Pulls every piece from `pull` (nothing ends the stream), pausing after each,
// and returns them joined.
std::string throttle_chunks(const std::function<std::optional<std::string>()>& pull,
                            const Pause& pause);

// Compresses the plain file at `path` to `path`.bz2, verifies the copy by
// decompressing it and removes the plain file only when it matches. Raises on
// failures other than an existing copy or a mismatch (both printed).
void compress_log_file(const std::string& path, const Pause& pause = tenthOfASecond);

}  // namespace pelliway
