#include "Zem/Core/LogSink.h"

#include <atomic>

#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"

namespace zem {
namespace {

// Constant-initialized, so a sink installed while the program starts is never lost
// to the order in which its files start.
std::atomic<TimedLineSink> timedLineSink{nullptr};

}  // namespace

TimedLineSink setTimedLineSink(TimedLineSink sink) { return timedLineSink.exchange(sink); }

void http_log_line(const RefType& ctx, const std::string& message, const UtcTime& start,
                   const UtcTime& end) {
  const LogChannelPtr& chan = ctx.logstuff.textlogchan;
  if (!chan) return;
  if (TimedLineSink sink = timedLineSink.load()) sink(*chan, message, start, end);
}

void printHttpFailure(const std::string& label, std::exception_ptr error) {
  try {
    printLine("log_http:" + label + " exception: " + shownText(error));
  } catch (...) {
  }
}

}  // namespace zem
