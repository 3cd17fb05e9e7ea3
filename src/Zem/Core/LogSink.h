// What the game-server client puts into the text logs, which lie above it: the line
// of each answer for "http-log.txt", queued on the context's channel through a sink
// that the text logs (Logging) install, as printLine's sink is installed, and the
// trace of the pool's reads, which only prints.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "Zem/Base/Time.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// Queues on `chan` the timed line of `message` from `start` to `end`, formatted
// "[%8.1fms] message", for "http-log.txt", and returns at once.
using TimedLineSink = void (*)(LogChannel& chan, const std::string& message, const UtcTime& start,
                               const UtcTime& end);

// Installs the sink and returns the one it replaced; null leaves the lines unqueued.
// The text logs install theirs as the process starts. Thread-safe.
TimedLineSink setTimedLineSink(TimedLineSink sink);

// Hands the line to the sink for the context's `textlogchan` (the server-wide
// channel, also for light requests); nothing without a channel or a sink.
void http_log_line(const RefType& ctx, const std::string& message, const UtcTime& start,
                   const UtcTime& end);

// Prints "log_http:" + label + " exception: " + the error's shown text.
void printHttpFailure(const std::string& label, std::exception_ptr error);

// Runs `action`; when it throws, prints "log_http:" + label + " exception: " + the
// error's shown text and rethrows the same exception. Times nothing, writes no file;
// the context and the threshold play no part.
template <class F>
std::invoke_result_t<F&> log_http(const RefType& ctx, int64_t thresholdMs, const std::string& label,
                                  F&& action) {
  (void)ctx;
  (void)thresholdMs;
  try {
    return action();
  } catch (...) {
    printHttpFailure(label, std::current_exception());
    throw;
  }
}
template <class F>
std::invoke_result_t<F&> log_http(const RefType& ctx, const std::string& label, F&& action) {
  return log_http(ctx, 10, label, std::forward<F>(action));
}

}  // namespace zem
