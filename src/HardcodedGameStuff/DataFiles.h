// The game's reference data files in cache/data/ and their refresh schedule. In
// this build nothing is downloaded: the update returns at once.
#pragma once

namespace pelliway {

// Brings the cached data files up to date when they are due. Returns at once here.
// Safe to call from several threads at the same time.
void update_data_files();

}  // namespace pelliway
