/*
 * Checks how timed log lines travel: http_log_line hands its message, start and end to whichever
 * sink setTimedLineSink installed last, together with a channel taken from the RefType. The
 * fixture swaps in a sink that appends to a shared list, which the assertions then read. A
 * separate test covers log_http, which runs a callable and either returns its value or prints the
 * failure and throws it again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Zem/Core/Errors.h"
#include "Zem/Core/LogSink.h"
#include "fixtures/CapturedLines.h"

namespace zem {
namespace {

struct SeenLine {
  LogChannel* chan;
  std::string message;
  UtcTime start, end;
};
// Global because the sink is a plain function with nowhere to keep state; the fixture's
// constructor empties it so one test's lines don't reach the next.
std::vector<SeenLine> seen;

void recordingSink(LogChannel& chan, const std::string& message, const UtcTime& start,
                   const UtcTime& end) {
  seen.push_back({&chan, message, start, end});
}

// Installs the recording sink for one test and puts back what was there.
class LogSinkTest : public ::testing::Test {
 protected:
  LogSinkTest() : old_(setTimedLineSink(&recordingSink)) { seen.clear(); }
  ~LogSinkTest() override { setTimedLineSink(old_); }

 private:
  TimedLineSink old_;
};

TEST_F(LogSinkTest, TheAnswerLineGoesToTheServerWideChannelThroughTheSink) {
  RefType ref;
  ref.logstuff.logchan = std::make_shared<LogChannel>();
  ref.logstuff.textlogchan = std::make_shared<LogChannel>();
  http_log_line(ref, "/main.php", UtcTime{10, 5}, UtcTime{11, 0});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].chan, ref.logstuff.textlogchan.get());
  EXPECT_EQ(seen[0].message, "/main.php");
  EXPECT_EQ(seen[0].start, (UtcTime{10, 5}));
  EXPECT_EQ(seen[0].end, (UtcTime{11, 0}));

  // No channel, or no sink: nothing, and no failure.
  ref.logstuff.textlogchan = nullptr;
  http_log_line(ref, "/other.php", UtcTime{}, UtcTime{});
  ref.logstuff.textlogchan = std::make_shared<LogChannel>();
  // The return value shows which sink was in force until this call; the destructor still restores
  // the earlier one.
  EXPECT_EQ(setTimedLineSink(nullptr), &recordingSink);
  http_log_line(ref, "/other.php", UtcTime{}, UtcTime{});
  EXPECT_EQ(seen.size(), 1u);
}

TEST(LogHttp, PassesTheValueOnAndPrintsAFailureBeforeRaisingItAgain) {
  fixtures::CapturedLines printed;
  RefType ref;
  EXPECT_EQ(log_http(ref, "HTTP head", [] { return 7; }), 7);
  EXPECT_TRUE(printed.lines().empty());
  EXPECT_THROW(log_http(ref, "HTTP body", []() -> int { throw InternalError("cut short"); }),
               InternalError);
  EXPECT_EQ(
      printed.lines(),
      (std::vector<std::string>{"log_http:HTTP body exception: " +
                                shownText(std::make_exception_ptr(InternalError("cut short")))}));
}

}  // namespace
}  // namespace zem
