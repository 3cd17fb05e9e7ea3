// Reports of past ascensions from their page-load logs, and compression of the
// logs of finished ascensions. Not part of this build: the report page fails with
// a clear message and compression does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelliway {

// The log list (no name) or the report of one log. Raises InternalError
// "log reports are not available in this build".
std::string custom_logs_page(const std::optional<std::string>& logName);

// Compresses the logs of the character's ascensions before `ascension`. Does nothing.
void compress_old_logs(const std::string& charname, int64_t ascension);

}  // namespace pelliway
