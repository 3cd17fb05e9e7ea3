// The refresh of the game's reference data files in cache/data/ and its schedule:
// the files are downloaded again when the last update is a day old or was made by
// another program version, never within two hours of the last attempt. The stamps
// cache/data/last_update and cache/data/last_attempt keep the schedule.
#pragma once

#include <vector>

#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Base/Time.h"

namespace pelliway {

// maybe_update_data_files with the system clock's time.
void update_data_files();

// update_data_files with every download of the refresh ending within
// timeLimits().startupRefresh of the call: past it the refresh fails like any
// failed update, so the proxy starts serving with the data files it has.
void update_data_files_at_startup();

// Runs the refresh when the data files are due and no attempt is recent, printing
// its progress and outcome. Never raises: every failure is printed. Safe to call
// from several threads at once: of checks that start together at most one claims
// the refresh, and none claims it while a refresh of this process runs.
void maybe_update_data_files(const zem::UtcTime& now);

// Whether a check at `now` could find anything to do, judged from the stamps as this
// process last read or wrote them: false while a refresh of this process runs and
// until the stamps make a check due again, or the stamp that holds the check off
// was removed or changed meanwhile (by hand); true before any check in the current
// data directory and after one that could not read or write them. Costs at most
// one stat of a stamp file and reads none, so it may be asked for every page.
bool data_files_check_due(const zem::UtcTime& now);

// Downloads, parses and replaces every data file, in a fixed order, on the calling
// thread. Raises the first failure; the files replaced before it stay replaced.
void refresh_data_files();
// Every step after the item table: the consumption tables, the item file and the
// files after it.
void download_data_files(const std::vector<ItemEntry>& items);

}  // namespace pelliway
