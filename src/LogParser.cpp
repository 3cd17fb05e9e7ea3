/*
 * Answers each request for a log page with an InternalError and compresses nothing.
 */
#include "LogParser.h"

#include "Zem/Errors.h"

namespace pelliway {

std::string custom_logs_page(const std::optional<std::string>&) {
  throw zem::InternalError("log reports are not available in this build");
}

void compress_old_logs(const std::string&, int64_t) {}

}  // namespace pelliway
