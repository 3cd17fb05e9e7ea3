// What the start-up needs of log compression (the compression itself is in
// LogParser.h).
#pragma once

#include <cstddef>

namespace pelliway {

// Removes the temporary copies ("<log>.bz2.tmp") that compressions killed before
// they were done left beside the detailed logs and the page-load logs, and nothing
// else; returns how many. For the start-up, before any compression runs. Raises
// what getDirectory raises.
size_t remove_compression_leftovers();

}  // namespace pelliway
