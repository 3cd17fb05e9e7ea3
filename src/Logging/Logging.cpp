/*
 * Builds the entries that log calls put on a context's channel, and holds the loops that take them
 * off. The calls store only clock readings and parts in a LogLine; formatting waits until a
 * LogWriter handles it. Timed intervals also share the context's nesting counter: startInterval
 * raises it, and exactly one of endInterval or failInterval must lower it again. The reader loops
 * differ mainly in when they stop.
 */
#include "Logging.h"

#include <deque>

#include "Logging/LogWriter.h"
#include "Zem/Base/Limits.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway::logging {
namespace {

void changeNesting(const zem::RefType& ctx, int64_t by) {
  if (const auto& counter = zem::getNestingCounter(ctx))
    counter->modify([by](int64_t depth) { return depth + by; });
}

LogLine lineFor(std::string_view file, LogLine::Form form, std::string text) {
  LogLine line;
  line.file = file;
  line.form = form;
  line.text = std::move(text);
  return line;
}

LogLine timedLine(std::string_view file, std::string message, const zem::UtcTime& start,
                  const zem::UtcTime& end) {
  LogLine line = lineFor(file, LogLine::Form::Timed, std::move(message));
  line.start = start;
  line.end = end;
  return line;
}

// The line of each game-server answer, for "http-log.txt".
void queueHttpLine(zem::LogChannel& chan, const std::string& message, const zem::UtcTime& start,
                   const zem::UtcTime& end) {
  // Goes straight to the given channel, with no context involved; scriptLog stays false, so a
  // failed append is reported as "writelog error: ".
  chan.write(timedLine(logFileNames().http, message, start, end));
}

// Every program that writes the text logs runs a writer of this file, so the
// game-server client's lines reach them as soon as the process starts.
[[maybe_unused]] const zem::TimedLineSink installedSink = zem::setTimedLineSink(&queueHttpLine);

}  // namespace

zem::UtcTime logClockNow() { return zem::env()->clock(); }

void queue_log_action(const zem::RefType& ctx, zem::LogAction action) {
  if (const zem::LogChannelPtr& chan = zem::getLogChan(ctx)) chan->write(std::move(action));
}

void appendLineToFile(const std::string& fileName, const std::string& line) {
  // The line only views fileName, which is enough because it runs before this call returns.
  LogLine alone = lineFor(fileName, LogLine::Form::Text, line);
  alone();
}

void append_log_line(const zem::RefType& ctx, const std::string& fileName,
                     const std::string& line) {
  const std::string_view known = knownLogFile(fileName);
  if (known.empty()) {
    // A LogLine cannot carry this name, as its view would outlive the caller's string, so the
    // lambda copies both texts. Being no LogLine, it makes the writer flush first and opens its
    // file on every run.
    queue_log_action(ctx, [fileName, line] { appendLineToFile(fileName, line); });
    return;
  }
  queue_log_action(ctx, lineFor(known, LogLine::Form::Text, line));
}

void log_debug_message(const zem::RefType&, const std::string&) {}
void log_debug_message(const std::string&) {}

void log_timing_line(const zem::RefType& ctx, const std::string& debugText,
                     const std::string& line) {
  log_debug_message(ctx, debugText);
  append_log_line(ctx, logFileNames().timing, line);
}

void log_time_url(const zem::RefType& ctx, const std::string& label, const zem::Uri& url) {
  // Leaves before the label and Uri are copied when nothing would take the line.
  if (!zem::getLogChan(ctx)) return;
  log_debug_message(ctx, "logtime url: ", url);
  LogLine line = lineFor(logFileNames().timing, LogLine::Form::Url, label);
  line.url = url;
  queue_log_action(ctx, std::move(line));
}

double elapsed_ms(const zem::UtcTime& start, const zem::UtcTime& end) {
  return zem::millisBetween(start, end);
}

namespace detail {

void queueDownloadLine(const zem::RefType& ctx, LogLine line) {
  if (!zem::getLogChan(ctx)) return;
  log_debug_message(ctx, "retrieve file: ", line);
  // log_file_download fills in only the label and parameters; the file and form are set here.
  line.file = logFileNames().downloads;
  line.form = LogLine::Form::Download;
  queue_log_action(ctx, std::move(line));
}

Interval startInterval(const zem::RefType& ctx, const std::string& label) {
  Interval interval;
  interval.start = logClockNow();
  const auto& counter = zem::getNestingCounter(ctx);
  // Read before the counter is raised, so an outermost interval has depth 0 and no mark, and one
  // inside it has depth 1 and a single ":".
  interval.depth = counter ? counter->read() : 0;
  if (zem::getLogChan(ctx)) {
    log_debug_message(ctx, "logtime interval start: ", label);
    LogLine line = lineFor(logFileNames().timing, LogLine::Form::Start, label);
    line.start = interval.start;
    line.depth = interval.depth;
    queue_log_action(ctx, std::move(line));
  }
  // Raised even without a channel, because endInterval and failInterval lower it without checking
  // for one.
  changeNesting(ctx, +1);
  return interval;
}

void endInterval(const zem::RefType& ctx, const std::string& label, const Interval& interval) {
  changeNesting(ctx, -1);
  // Read before the line is built, so that work is not counted in the duration.
  const zem::UtcTime end = logClockNow();
  if (!zem::getLogChan(ctx)) return;
  log_debug_message(ctx, "logtime interval end: ", label);
  LogLine line = lineFor(logFileNames().timing, LogLine::Form::End, label);
  line.start = interval.start;
  line.end = end;
  // The depth kept from the start gives both lines the same marks, whatever the counter holds by
  // now.
  line.depth = interval.depth;
  queue_log_action(ctx, std::move(line));
}

void failInterval(const zem::RefType& ctx, const std::string& label, std::exception_ptr error) {
  // The level goes back first: a failing print must not leave later marks one too deep.
  changeNesting(ctx, -1);
  // A print error stops here so that log_time_interval can still rethrow the action's own
  // exception.
  try {
    zem::printLine("log:" + label + " exception: " + zem::shownText(error));
  } catch (...) {
  }
}

void queueLuaLine(const zem::RefType& ctx, const std::string& message, const zem::UtcTime& start,
                  const zem::UtcTime& end) {
  if (!zem::getLogChan(ctx)) return;
  log_debug_message(ctx, "lua-log: ", message);
  LogLine line = timedLine(logFileNames().lua, message, start, end);
  line.scriptLog = true;
  queue_log_action(ctx, std::move(line));
}

}  // namespace detail

void runLogAction(const zem::LogAction& action) noexcept {
  try {
    action();
  } catch (...) {
    // An exception leaving this noexcept function would end the process, so a failing print is
    // dropped as well.
    try {
      zem::printLine("writelog error: " + zem::shownText(std::current_exception()));
    } catch (...) {
    }
  }
}

void runLogWriter(const zem::LogChannelPtr& chan) {
  // Lives outside the loop, so its files stay open from one batch to the next.
  LogWriter writer;
  while (true) {
    std::deque<zem::LogAction> actions = chan->readAllGathered(zem::textLogGather);
    writer.run(actions, false);
  }
}

void runLogWriterUntilEnd(zem::LogChannel& chan) {
  LogWriter writer;
  while (true) {
    std::deque<zem::LogAction> actions = chan.readAllGathered(zem::textLogGather);
    // On the stop marker the writer is destroyed on return, which closes its files.
    if (!writer.run(actions, true)) return;
  }
}

void runLogDiscarder(const zem::LogChannelPtr& chan) {
  while (true) (void)chan->read();
}

size_t drainLogChannel(zem::LogChannel& chan) {
  std::deque<zem::LogAction> actions;
  while (std::optional<zem::LogAction> action = chan.tryRead())
    actions.push_back(std::move(*action));
  LogWriter writer;
  // Passing false means an empty action does not stop the run, so everything taken from the
  // channel is handled.
  writer.run(actions, false);
  // run leaves the deque's size alone, so the count includes actions that failed.
  return actions.size();
}

}  // namespace pelliway::logging
