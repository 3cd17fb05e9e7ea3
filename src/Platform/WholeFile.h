// Reading a whole file with plain system calls: for the small files read often (a
// script on every run, a cached data file, a chat state file), a stream and its
// buffers cost more than the read itself.
#pragma once

#include <optional>
#include <string>

namespace pelliway {

// What reading a whole file gave: its bytes, or the step that failed and its errno.
struct WholeFileRead {
  enum class Failure { None, Open, Read };
  Failure failure = Failure::None;
  int error = 0;     // errno of the failure
  std::string text;  // the whole content when nothing failed
};

WholeFileRead readFileBytes(const std::string& path);

// The whole file, or nothing when it does not exist; any other failure raises
// IoError "cannot open <path>: <reason>" or "cannot read <path>: <reason>".
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace pelliway
