// The text logs of the working directory and the timers that feed them:
// "timing-log.txt" (requests and nested timed intervals), "lua-log.txt" (script-side
// timings), "http-log.txt" (game-server requests) and "files-downloaded.txt".
//
// No caller writes a file: every line is queued, as its clock readings and parts,
// on a channel of the request context; the channel's reader thread (runLogWriter)
// formats the lines and appends them to their files, which it keeps open (see
// Logging/LogWriter.h). Every operation here may be called from any thread and returns
// without touching the disk. A context without a channel (a bare RefType) logs
// nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Logging/LogWriter.h"
#include "Zem/Base/Time.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/LogSink.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Redaction.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway::logging {

// A reading of the clock of the timed lines (Env::clock: nowUtc unless a test put
// another in force). Thread-safe.
zem::UtcTime logClockNow();

// Puts the action on the context's `logchan` and returns at once.
void queue_log_action(const zem::RefType& ctx, zem::LogAction action);

// Queues on `logchan` the appending of `line` and a line feed to the file
// `fileName` of the working directory, created (mode 0600) when missing. A failure
// to open or write it is printed by the writer as "writelog error: " and its text.
void append_log_line(const zem::RefType& ctx, const std::string& fileName, const std::string& line);
// Appends one line at once, opening and closing the file. Raises IoError on failure.
void appendLineToFile(const std::string& fileName, const std::string& line);

// A debug hook for progress texts; it writes nothing anywhere. The form with two
// parts takes the text in its pieces, so that the logs' own calls cost nothing.
void log_debug_message(const zem::RefType& ctx, const std::string& text);
void log_debug_message(const std::string& text);
template <class Prefix, class Part>
inline void log_debug_message(const zem::RefType&, const Prefix&, const Part&) {}

// Passes `debugText` to the hook and appends `line` to "timing-log.txt".
void log_timing_line(const zem::RefType& ctx, const std::string& debugText,
                     const std::string& line);

// Appends "label: url" to "timing-log.txt".
void log_time_url(const zem::RefType& ctx, const std::string& label, const zem::Uri& url);

// End minus start in milliseconds.
double elapsed_ms(const zem::UtcTime& start, const zem::UtcTime& end);

namespace detail {

// Download lines carry their label and form fields to the writer, which shows them
// (hiding secrets); parameters of any other type are shown here.
inline void setDownloadLabel(LogLine& line, const zem::Uri& label) {
  line.url = label;
  line.labelIsUri = true;
}
inline void setDownloadLabel(LogLine& line, const std::string& label) { line.text = label; }
inline void setDownloadLabel(LogLine& line, const char* label) { line.text = label; }
template <class L>
void setDownloadLabel(LogLine& line, const L& label) {
  line.text = zem::show(label);
  line.labelShown = true;
}
inline void setDownloadParameters(LogLine& line, const zem::OptFormFields& fields) {
  line.parameters = zem::formFieldsForLines(fields);
}
template <class P>
void setDownloadParameters(LogLine& line, const P& params) {
  line.shownParameters = zem::show(params);
  line.parametersShown = true;
}

void queueDownloadLine(const zem::RefType& ctx, LogLine line);

// What an open interval remembers between its start and end lines.
struct Interval {
  zem::UtcTime start;
  int64_t depth;  // of the nesting counter when the interval began
};
Interval startInterval(const zem::RefType& ctx, const std::string& label);
void endInterval(const zem::RefType& ctx, const std::string& label, const Interval& interval);
// Prints "log:" + label + " exception: " + the error's text and closes the
// interval's nesting level again; writes no end line.
void failInterval(const zem::RefType& ctx, const std::string& label, std::exception_ptr error);

void queueLuaLine(const zem::RefType& ctx, const std::string& message, const zem::UtcTime& start,
                  const zem::UtcTime& end);

// What the timed action returns.
template <class F>
using ResultOf = std::invoke_result_t<F&>;

}  // namespace detail

// Appends to "files-downloaded.txt" the label in the text notation (a text comes out
// quoted, a Uri as its written form with its secrets hidden, redactUri), two
// blanks, and the parameters in the text notation; form-field parameters have
// their secrets hidden and long names and values cut (formFieldsForLines).
template <class Label, class Params = zem::OptFormFields>
void log_file_download(const zem::RefType& ctx, const Label& label, const Params& params) {
  if (!zem::getLogChan(ctx)) return;
  LogLine line;
  detail::setDownloadLabel(line, label);
  detail::setDownloadParameters(line, params);
  detail::queueDownloadLine(ctx, std::move(line));
}

// Runs `action` as a timed interval of "timing-log.txt": a start line
// "  [<instant, 35 wide> <marks>>] label" before it and an end line
// "  [<instant> <marks><] label (<ms, %7.1f>ms)" after it, the marks being one ":"
// per interval already open under the context's nesting counter. Returns what the
// action returns. When the action throws, prints "log:" + label + " exception: " +
// the error's shown text, puts the nesting counter back where it was, writes no end
// line and rethrows the same exception.
template <class F>
detail::ResultOf<F> log_time_interval(const zem::RefType& ctx, const std::string& label,
                                      F&& action) {
  using R = detail::ResultOf<F>;
  static_assert(!std::is_rvalue_reference_v<R>, "the action must return a value or an lvalue");
  const detail::Interval interval = detail::startInterval(ctx, label);
  if constexpr (std::is_void_v<R>) {
    try {
      action();
    } catch (...) {
      detail::failInterval(ctx, label, std::current_exception());
      throw;
    }
    detail::endInterval(ctx, label, interval);
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* result = nullptr;
    try {
      result = &action();
    } catch (...) {
      detail::failInterval(ctx, label, std::current_exception());
      throw;
    }
    detail::endInterval(ctx, label, interval);
    return static_cast<R>(*result);
  } else {
    std::optional<R> result;
    try {
      result.emplace(action());
    } catch (...) {
      detail::failInterval(ctx, label, std::current_exception());
      throw;
    }
    detail::endInterval(ctx, label, interval);
    return std::move(*result);
  }
}

// Runs `action`, then queues "[%8.1fms] message" for "lua-log.txt" with its duration.
// A failing action passes its exception on and logs nothing. A failing append is
// printed as "lua_log_line error:" + its text by the writer and ends normally.
template <class F>
detail::ResultOf<F> lua_log_line(const zem::RefType& ctx, const std::string& message, F&& action) {
  using R = detail::ResultOf<F>;
  const zem::UtcTime start = logClockNow();
  if constexpr (std::is_void_v<R>) {
    action();
    detail::queueLuaLine(ctx, message, start, logClockNow());
  } else {
    R result = action();
    detail::queueLuaLine(ctx, message, start, logClockNow());
    return std::forward<R>(result);
  }
}

// Runs one log action as the writer does: a failure is printed as
// "writelog error: " + its shown text and goes no further.
void runLogAction(const zem::LogAction& action) noexcept;
// The body of the log-writer thread: takes what piled up on `chan`, for ever, and
// hands it to a LogWriter, which keeps the files open. Never returns.
[[noreturn]] void runLogWriter(const zem::LogChannelPtr& chan);
// The same, returning once it takes an empty action (the stop marker), after
// writing everything queued before it.
void runLogWriterUntilEnd(zem::LogChannel& chan);
// The body of the discarding reader: takes actions for ever and drops them unrun.
[[noreturn]] void runLogDiscarder(const zem::LogChannelPtr& chan);
// Runs every action queued on `chan` now, as the writer would (its files opened
// for this call only); returns how many ran. For tests and for a final flush;
// never blocks on the channel.
size_t drainLogChannel(zem::LogChannel& chan);

}  // namespace pelliway::logging
