/*
 * Turns log lines into text and appends them to their files by one of two routes. A LogLine run on
 * its own opens, writes and closes its file. LogWriter::run instead collects neighbouring lines in
 * a pending buffer per file, and flush writes each buffer through a descriptor that stays open in
 * files_. Both routes share format, openForAppending and writeAll, so their text and error wording
 * agree.
 */
#include "Logging/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Logging.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway::logging {
namespace {

// Only the player reads the logs; they hold the pages asked for and their forms.
constexpr mode_t logFileMode = 0600;

std::string errnoText(int err) { return std::generic_category().message(err); }

// printf's "%*.1f", never cut however wide the number is.
std::string fixedOneDecimal(double value, int width) {
  // The buffer holds ordinary durations. For 1e40 snprintf cuts its output but still returns the
  // full length, 43, so a second pass prints into a string of 44 bytes, one for the closing zero,
  // which is then trimmed to 43.
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%*.1f", width, value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%*.1f", width, value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// printf's "%-35s": padded on the right, never cut.
std::string padRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A depth of zero or less gives no marks; a negative one cast to size_t would ask for an enormous
// string.
std::string nestingMarks(int64_t depth) {
  return depth > 0 ? std::string(static_cast<size_t>(depth), ':') : std::string();
}

int openForAppending(const std::string& name) {
  // O_APPEND puts each write at the file's current end, even when something else appends too. The
  // mode counts only when the file is created.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, logFileMode);
  if (fd < 0) throw zem::IoError::general(name + ": openFile: " + errnoText(errno));
  return fd;
}

// write may take only part of the data: if 60 of 100 bytes go out, the next turn starts at offset
// 60 with 40 left. A call interrupted by a signal is repeated.
void writeAll(int fd, const std::string& name, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zem::IoError::general(name + ": hPutStr: " + errnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
}

// Callers are already handling a failure, so an error while printing is swallowed here.
void printFailure(bool scriptLog, const std::string& text) noexcept {
  try {
    zem::printLine(scriptLog ? "lua_log_line error:" + text : "writelog error: " + text);
  } catch (...) {
  }
}

}  // namespace

const LogFileNames& logFileNames() {
  static const LogFileNames names{"timing-log.txt", "lua-log.txt", "http-log.txt",
                                  "files-downloaded.txt"};
  return names;
}

// Returns a view of the static name, not of the argument, so a queued line can keep it after the
// caller's string is gone.
std::string_view knownLogFile(std::string_view fileName) {
  const LogFileNames& names = logFileNames();
  for (const std::string* name : {&names.timing, &names.lua, &names.http, &names.downloads})
    if (*name == fileName) return *name;
  return {};
}

std::string LogLine::format() const {
  switch (form) {
    case Form::Text:
      return text;
    case Form::Url:
      return text + ": " + zem::redactUri(url.value_or(zem::Uri()));
    case Form::Start:
      return "  [" + padRight(zem::show(start), 35) + " " + nestingMarks(depth) + ">] " + text;
    case Form::End:
      // With depth 2 and 12.34 ms, label "load" ends as "::<] load (   12.3ms)".
      return "  [" + padRight(zem::show(end), 35) + " " + nestingMarks(depth) + "<] " + text +
             " (" + fixedOneDecimal(elapsed_ms(start, end), 7) + "ms)";
    case Form::Timed:
      return "[" + fixedOneDecimal(elapsed_ms(start, end), 8) + "ms] " + text;
    case Form::Download:
      return (labelIsUri   ? zem::redactUri(url.value_or(zem::Uri()))
              : labelShown ? text
                           : zem::show(text)) +
             "  " +
             (parametersShown ? shownParameters : zem::show(zem::redactFormFields(parameters)));
  }
  return text;
}

void LogLine::operator()() const {
  const std::string name(file);
  try {
    const int fd = openForAppending(name);
    try {
      writeAll(fd, name, format() + '\n');
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A delayed write error shows at the close.
    if (::close(fd) != 0) throw zem::IoError::general(name + ": hClose: " + errnoText(errno));
  } catch (...) {
    // Other lines leave the printing to whoever ran the action, such as runLogAction.
    if (!scriptLog) throw;
    printFailure(true, zem::shownText(std::current_exception()));
  }
}

LogWriter::~LogWriter() {
  for (auto& [name, file] : files_)
    if (file.fd >= 0) ::close(file.fd);
}

bool LogWriter::run(std::deque<zem::LogAction>& actions, bool emptyEnds) {
  for (zem::LogAction& action : actions) {
    if (const LogLine* line = action.target<LogLine>()) {
      gather(*line);
      continue;
    }
    // Any action that is not a LogLine may depend on the earlier lines being in their files, so
    // they are written first.
    flush();
    if (!action && emptyEnds) return false;
    runLogAction(action);
  }
  flush();
  return true;
}

void LogWriter::gather(const LogLine& line) {
  auto found = files_.find(line.file);
  if (found == files_.end()) found = files_.emplace(std::string(line.file), OpenFile{}).first;
  try {
    found->second.pending += line.format();
    found->second.pending += '\n';
  } catch (...) {
    printFailure(line.scriptLog, zem::shownText(std::current_exception()));
    return;
  }
  // Map entries do not move when others are added, so this pointer stays valid while more files
  // join.
  gathered_.push_back(Gathered{&found->second, line.scriptLog});
}

int LogWriter::descriptorFor(const std::string& name, OpenFile& file) {
  if (file.fd >= 0) {
    struct stat now {};
    if (::stat(name.c_str(), &now) == 0 && now.st_dev == file.device && now.st_ino == file.inode)
      return file.fd;
    // Removed or renamed meanwhile (or the working directory changed): the lines go
    // to a file of that name, made anew when missing, as a fresh open would do.
    ::close(file.fd);
    // Reset before reopening: if the open throws, flush and the destructor must not close the old
    // number again.
    file.fd = -1;
  }
  const int fd = openForAppending(name);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    throw zem::IoError::general(name + ": openFile: " + errnoText(err));
  }
  file.fd = fd;
  file.device = opened.st_dev;
  file.inode = opened.st_ino;
  ++opens_;
  return fd;
}

void LogWriter::flush() {
  if (gathered_.empty()) return;
  // Failures are printed once per line, in queue order, as when each line was an
  // append of its own.
  std::map<const OpenFile*, std::string> failures;
  for (auto& [name, file] : files_) {
    if (file.pending.empty()) continue;
    try {
      writeAll(descriptorFor(name, file), name, file.pending);
    } catch (...) {
      // One file's failure is noted and the loop goes on to the other files.
      failures.emplace(&file, zem::shownText(std::current_exception()));
      if (file.fd >= 0) ::close(file.fd);
      file.fd = -1;  // opened afresh next time
    }
    // Cleared after a failure too: the lines are dropped, since part of them may already be
    // written and a retry could repeat it.
    file.pending.clear();
  }
  if (!failures.empty()) {
    for (const Gathered& line : gathered_) {
      auto failed = failures.find(line.file);
      if (failed != failures.end()) printFailure(line.scriptLog, failed->second);
    }
  }
  gathered_.clear();
}

}  // namespace pelliway::logging
