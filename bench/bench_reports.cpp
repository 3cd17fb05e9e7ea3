// Reports and compression: building the report of a 2000-load log (page texts
// read one query at a time), and compressing and verifying a 1 MB log with the
// throttle's pauses left out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "LogParser.h"
#include "PelliwayServer/Databases.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util/Json.h"
#include "fixtures/TemporaryDirectory.h"

namespace {

// Each benchmark prepares its files in a temporary directory and times one call on them, with
// printed output silenced. The log to be parsed is written once and read in each iteration,
// whereas the file to be compressed is made anew each time with the clock stopped.
std::string status(int turns, int day, int zone) {
  zem::Json s = {{"turnsthisrun", turns},
                 {"daysthisrun", day},
                 {"lastadv", {{"name", "Zone " + std::to_string(zone)}, {"container", "Woods"}}},
                 {"rawmuscle", 100 + turns},
                 {"rawmysticality", 100},
                 {"rawmoxie", 100}};
  return zem::dumpJson(zem::Json{{"status", s}});
}

void writeLog(const std::string& path, int loads) {
  zem::Database db(path);
  zem::dbQuery(db, pelliway::pageloadsCreateSql);
  // One transaction holds all the inserts, which spares SQLite a commit to disk for each row.
  zem::dbQuery(db, "BEGIN;");
  // The monster's name sits behind 20000 bytes of filler and before 10000 more, so a search has to
  // go deep into the page to find it.
  const std::string page = std::string(20000, 'x') +
                           ">You're fighting <span id='monname'>a bat</span><" +
                           std::string(10000, 'y');
  for (int i = 0; i < loads; ++i) {
    // Two loads share a turn, 500 a day and 40 a zone: load 41 is turn 20, day 1, zone 1, and load
    // 1999 is turn 999, day 4, zone 0.
    const int turn = i / 2, day = 1 + i / 500, zone = (i / 40) % 7;
    zem::dbQuery(db,
                 "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, "
                 "retrievedurl, pagetext) VALUES('t', ?, ?, 'k', '/fight.php', "
                 "'http://game.invalid/fight.php', ?);",
                 {status(turn, day, zone), status(turn + i % 2, day, zone), page});
  }
  zem::dbQuery(db, "COMMIT;");
}

void BM_ParseLogFile(benchmark::State& state) {
  fixtures::TemporaryDirectory dir{"bench"};
  const std::string path = dir.path() + "/log.sqlite3";
  writeLog(path, 2000);
  zem::ScopedEnvOverride quiet(&zem::Env::output, [](const std::string&) {});
  for (auto _ : state) benchmark::DoNotOptimize(pelliway::parse_log_file(path));
}
BENCHMARK(BM_ParseLogFile)->Unit(benchmark::kMillisecond);

void BM_CompressLogFile(benchmark::State& state) {
  fixtures::TemporaryDirectory dir{"bench"};
  const std::string path = dir.path() + "/Bob-1.ascension-log.sqlite3";
  std::string bytes;
  for (int i = 0; bytes.size() < 1024 * 1024; ++i) {
    // The second column jumps about (row 3 gives 757), so the text is less uniform than a plain
    // count would be.
    bytes += "<tr><td>row " + std::to_string(i) + "</td><td>" + std::to_string(i * 7919 % 1000) +
             "</td></tr>\n";
  }
  zem::ScopedEnvOverride quiet(&zem::Env::output, [](const std::string&) {});
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path + ".bz2");
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before the clock resumes.
    std::ofstream(path, std::ios::binary) << bytes;
    state.ResumeTiming();
    // The empty function stands in for the throttle's pause.
    pelliway::compress_log_file(path, [] {});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CompressLogFile)->Unit(benchmark::kMillisecond);

}  // namespace
