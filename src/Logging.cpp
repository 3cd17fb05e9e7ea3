/*
 * Formats log lines on the calling side and leaves the file writing to whoever reads the log
 * channel. Most lines go through queue_log_action, which wraps an append in an action and puts it
 * on the context's channel; runLogWriter or drainLogChannel later takes the actions off and runs
 * them, and a failing action is reported without stopping the rest. Timed intervals share a
 * nesting counter in the context, so each startInterval needs exactly one endInterval or
 * failInterval. The redaction functions replace password values in form fields and URLs before
 * these are shown.
 */
#include "Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Zem/Errors.h"
#include "Zem/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

const std::string kTimingLog = "timing-log.txt";
const std::string kLuaLog = "lua-log.txt";
const std::string kHttpLog = "http-log.txt";
const std::string kDownloadLog = "files-downloaded.txt";

// A millisecond is 10^9 picoseconds, the unit of UtcTime's fraction.
constexpr int64_t kPicosPerMilli = 1'000'000'000;

// Atomic, so the clock can be exchanged while other threads read it. It never holds null, because
// setLogClock puts nowUtc in place of a null argument.
std::atomic<LogClock> logClock{&nowUtc};

std::string errnoText(int err) { return std::generic_category().message(err); }

// Sole owner of the descriptor: copying is forbidden, since two owners would close the same number
// twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close says (a delayed write error shows here).
  int release() {
    const int rc = ::close(fd_);
    // Cleared even if close failed, so that the destructor does not close the number again after
    // another thread may have been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// printf's "%*.1f", never cut however wide the number is.
std::string fixedOneDecimal(double value, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%*.1f", width, value);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<size_t>(n));
  // snprintf returned the full length without the terminator. 1e40 needs 43 characters: 44 are
  // allocated for the second pass, and the resize then drops the terminator.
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

// Depth 3 gives ":::"; zero or a negative depth gives no marks, which also keeps the cast from
// producing a huge length.
std::string nestingMarks(int64_t depth) {
  return depth > 0 ? std::string(static_cast<size_t>(depth), ':') : std::string();
}

void changeNesting(const RefType& ctx, int64_t by) {
  if (const auto& counter = getNestingCounter(ctx))
    counter->modify([by](int64_t depth) { return depth + by; });
}

// "[%8.1fms] %s"
std::string timedLine(double ms, const std::string& message) {
  return "[" + fixedOneDecimal(ms, 8) + "ms] " + message;
}

}  // namespace

// Returns the clock used until now, so the caller can put it back later.
LogClock setLogClock(LogClock clock) { return logClock.exchange(clock ? clock : &nowUtc); }

UtcTime logClockNow() { return logClock.load()(); }

// Without a channel in the context the action is dropped unrun.
void queue_log_action(const RefType& ctx, LogAction action) {
  if (const LogChannelPtr& chan = getLogChan(ctx)) chan->write(std::move(action));
}

// Opens and closes the file for each line, so a file removed in between is created again. O_APPEND
// makes each write land at the current end, even with other writers on the same file.
void appendLineToFile(const std::string& fileName, const std::string& line) {
  FileDescriptor fd(::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw IoError::general(fileName + ": openFile: " + errnoText(errno));
  std::string data = line;
  data += '\n';
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interruption by a signal before any byte was written is simply retried.
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::general(fileName + ": hPutStr: " + errnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (fd.release() != 0) throw IoError::general(fileName + ": hClose: " + errnoText(errno));
}

void append_log_line(const RefType& ctx, const std::string& fileName, const std::string& line) {
  // Captured by value, because the action may run long after the caller's strings are gone.
  queue_log_action(ctx, [fileName, line] { appendLineToFile(fileName, line); });
}

// Debug messages are discarded, though callers still build their texts.
void log_debug_message(const RefType&, const std::string&) {}
void log_debug_message(const std::string&) {}

void log_timing_line(const RefType& ctx, const std::string& debugText, const std::string& line) {
  log_debug_message(ctx, debugText);
  append_log_line(ctx, kTimingLog, line);
}

void log_time_url(const RefType& ctx, const std::string& label, const Uri& url) {
  const std::string shown = redactUri(url);
  log_timing_line(ctx, "logtime url: " + shown, label + ": " + shown);
}

double elapsed_ms(const UtcTime& start, const UtcTime& end) {
  // Whole milliseconds and the rest apart, so that each part converts exactly and
  // only the final sum rounds.
  const int64_t seconds = end.seconds - start.seconds;
  // May be negative, and the sum still holds because division and remainder both round toward
  // zero. From 1.9 s to 3.1 s, seconds is 2 and picos is -8 * 10^11, giving 2000 - 800 = 1200 ms.
  const int64_t picos = end.picos - start.picos;
  const int64_t wholeMs = seconds * 1000 + picos / kPicosPerMilli;
  const int64_t restPicos = picos % kPicosPerMilli;
  return static_cast<double>(wholeMs) + static_cast<double>(restPicos) / 1e9;
}

void http_log_line(const RefType& ctx, const std::string& message, const UtcTime& start,
                   const UtcTime& end) {
  const LogChannelPtr& chan = ctx.logstuff.textlogchan;
  // Tested before formatting, so a context without a channel costs no work.
  if (!chan) return;
  std::string line = timedLine(elapsed_ms(start, end), message);
  chan->write([line = std::move(line)] { appendLineToFile(kHttpLog, line); });
}

// Ignores ASCII case and matches anywhere in the name: "oldPassword" counts, and so does
// "compass".
bool namesASecret(std::string_view name) {
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower.find("pass") != std::string::npos;
}

OptFormFields redactFormFields(const OptFormFields& fields) {
  if (!fields) return fields;
  // Changes a copy, so the fields to be sent keep their real values. Names stay readable.
  FormFields shown = *fields;
  for (auto& [name, value] : shown) {
    if (namesASecret(name)) value = "...";
  }
  return shown;
}

// The query includes its leading "?", so a size of 1 or less means there are no parameters.
// "?user=a&password=b%20c&x" becomes "?user=a&password=...&x"; a piece without "=" is kept as it
// is.
std::string redactUri(const Uri& uri) {
  const std::string& query = uri.query();
  if (query.size() <= 1) return show(uri);
  // Only the values change; every other byte of the query stays as written.
  std::string shown = "?";
  size_t start = 1;
  while (true) {
    const size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // The name is decoded before the test, so a percent-encoded spelling such as "p%61ss" is
      // recognised too.
      FormFields decoded = decodeForm(std::string_view(piece).substr(0, eq));
      if (!decoded.empty() && namesASecret(decoded.front().first)) piece.replace(eq + 1, piece.npos, "...");
    }
    shown += piece;
    if (amp == std::string::npos) break;
    shown += '&';
    start = amp + 1;
  }
  return show(uri.withQuery(shown));
}

namespace logging_detail {

// Writes both texts as given; whatever must not appear in the log has to be replaced before the
// call.
void queueDownloadLine(const RefType& ctx, const std::string& shownLabel,
                       const std::string& shownParameters) {
  log_debug_message(ctx, "retrieve file: " + shownLabel);
  append_log_line(ctx, kDownloadLog, shownLabel + "  " + shownParameters);
}

Interval startInterval(const RefType& ctx, const std::string& label) {
  Interval interval;
  interval.start = logClockNow();
  const auto& counter = getNestingCounter(ctx);
  // Read before the level goes up, and kept in the interval so that the start and end lines carry
  // the same marks. An interval begun at depth 2 shows "::>" and later "::<".
  interval.marks = nestingMarks(counter ? counter->read() : 0);
  log_timing_line(
      ctx, "logtime interval start: " + label,
      "  [" + padRight(show(interval.start), 35) + " " + interval.marks + ">] " + label);
  changeNesting(ctx, +1);
  return interval;
}

void endInterval(const RefType& ctx, const std::string& label, const Interval& interval) {
  changeNesting(ctx, -1);
  const UtcTime end = logClockNow();
  const std::string ms = fixedOneDecimal(elapsed_ms(interval.start, end), 7);
  log_timing_line(
      ctx, "logtime interval end: " + label + " [" + ms + "ms]",
      "  [" + padRight(show(end), 35) + " " + interval.marks + "<] " + label + " (" + ms + "ms)");
}

// Prints the failure instead of writing an end line to the timing log. An error in printing is
// swallowed, so it cannot take the place of the one being reported.
void failInterval(const RefType& ctx, const std::string& label, std::exception_ptr error) {
  // The level goes back first: a failing print must not leave later marks one too deep.
  changeNesting(ctx, -1);
  try {
    printLine("log:" + label + " exception: " + shownText(error));
  } catch (...) {
  }
}

void queueLuaLine(const RefType& ctx, const std::string& message, const UtcTime& start,
                  const UtcTime& end) {
  std::string line = timedLine(elapsed_ms(start, end), message);
  log_debug_message(ctx, "lua-log: " + line);
  // The line is already complete, so the time it shows does not depend on when the action runs.
  // The catch inside gives a failure its own label; otherwise runLogAction would report it as a
  // general writelog error.
  queue_log_action(ctx, [line = std::move(line)] {
    try {
      appendLineToFile(kLuaLog, line);
    } catch (...) {
      printLine("lua_log_line error:" + shownText(std::current_exception()));
    }
  });
}

void printHttpFailure(const std::string& label, std::exception_ptr error) {
  try {
    printLine("log_http:" + label + " exception: " + shownText(error));
  } catch (...) {
  }
}

}  // namespace logging_detail

// The inner try matters because printLine can throw as well, and an exception leaving a noexcept
// function ends the process.
void runLogAction(const LogAction& action) noexcept {
  try {
    action();
  } catch (...) {
    try {
      printLine("writelog error: " + shownText(std::current_exception()));
    } catch (...) {
    }
  }
}

// Has no exit of its own, so it needs a thread to itself.
void runLogWriter(const LogChannelPtr& chan) {
  while (true) runLogAction(chan->read());
}

// Takes actions off the channel without running them, so they do not pile up when no log is
// wanted.
void runLogDiscarder(const LogChannelPtr& chan) {
  while (true) (void)chan->read();
}

// Stops as soon as tryRead has nothing to give. The count includes actions that failed, since
// runLogAction does not pass failures on.
size_t drainLogChannel(LogChannel& chan) {
  size_t ran = 0;
  while (std::optional<LogAction> action = chan.tryRead()) {
    runLogAction(*action);
    ++ran;
  }
  return ran;
}

}  // namespace zem
