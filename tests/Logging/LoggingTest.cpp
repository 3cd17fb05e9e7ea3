#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logging.h"
#include "Logging/LogWriter.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/Uri.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway::logging {
namespace {

using namespace zem;
namespace fs = std::filesystem;

constexpr int64_t picosPerMs = 1'000'000'000;
// 2011-10-01 12:34:56 UTC
constexpr int64_t oct2011 = 1317472496;

// A clock that moves by a fixed step at every reading.
std::atomic<int64_t> fakeReadings{0};
std::atomic<int64_t> fakeStepPicos{0};
std::atomic<int64_t> fakeBasePicos{0};

UtcTime fakeClock() {
  const int64_t picos = fakeBasePicos.load() + fakeReadings.fetch_add(1) * fakeStepPicos.load();
  return UtcTime{oct2011 + picos / 1'000'000'000'000, picos % 1'000'000'000'000};
}

// Runs each test in a fresh working directory, with channels of its own, the
// printed lines captured and, when asked, the fake clock.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.logstuff.logchan = pageChan_;
    ctx_.logstuff.textlogchan = pageChan_;
    ctx_.otherstuff.nestingcounter = counter_;
  }

  void TearDown() override { clock_.reset(); }

  void useFakeClock(int64_t stepPicos, int64_t basePicos = 0) {
    fakeReadings = 0;
    fakeStepPicos = stepPicos;
    fakeBasePicos = basePicos;
    clock_.emplace(&Env::clock, &fakeClock);
  }

  // A light request: its own log actions go to a channel nobody runs.
  RefType lightContext() {
    RefType light = ctx_;
    light.logstuff.logchan = discardChan_;
    light.otherstuff.nestingcounter = std::make_shared<MutableCell<int64_t>>(0);
    return light;
  }

  std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<std::string> printed() {
    std::lock_guard<std::mutex> lock(printedMutex_);
    return printed_;
  }

  size_t runQueued() { return drainLogChannel(*pageChan_); }

  fixtures::ScopedWorkingDirectory dir_{"logging"};
  LogChannelPtr pageChan_ = std::make_shared<LogChannel>();
  LogChannelPtr discardChan_ = std::make_shared<LogChannel>();
  std::shared_ptr<MutableCell<int64_t>> counter_ = std::make_shared<MutableCell<int64_t>>(0);
  RefType ctx_;
  std::mutex printedMutex_;
  std::vector<std::string> printed_;
  std::optional<ScopedEnvOverride> clock_;
  ScopedEnvOverride sink_{&Env::output, [this](const std::string& line) {
                            std::lock_guard<std::mutex> lock(printedMutex_);
                            printed_.push_back(line);
                          }};
};

TEST_F(LoggingTest, TimedLinesRoundToOneDecimalInTheirFieldWidth) {
  struct Case {
    int64_t picos;
    std::string httpLine;
    std::string endSuffix;  // of the interval's end line
  };
  const std::vector<Case> cases = {
      {1'234'560'000'000 / 1000, "[     1.2ms] m", "(    1.2ms)"},
      {1'234'560'000'000, "[  1234.6ms] m", "( 1234.6ms)"},
      {0, "[     0.0ms] m", "(    0.0ms)"},
      {99'999'940 * picosPerMs / 1000, "[ 99999.9ms] m", "(99999.9ms)"},
      {100'000 * picosPerMs, "[100000.0ms] m", "(100000.0ms)"},
      {1'000'000 * picosPerMs, "[1000000.0ms] m", "(1000000.0ms)"},
  };
  for (const Case& c : cases) {
    fs::remove("http-log.txt");
    fs::remove("timing-log.txt");
    http_log_line(ctx_, "m", UtcTime{oct2011, 0},
                  UtcTime{oct2011 + c.picos / 1'000'000'000'000, c.picos % 1'000'000'000'000});
    useFakeClock(c.picos);
    log_time_interval(ctx_, "m", [] {});
    runQueued();
    EXPECT_EQ(lines("http-log.txt"), std::vector<std::string>{c.httpLine});
    const std::vector<std::string> timing = lines("timing-log.txt");
    ASSERT_EQ(timing.size(), 2u);
    EXPECT_TRUE(timing[1].ends_with("<] m " + c.endSuffix)) << timing[1];
  }
}

TEST_F(LoggingTest, ElapsedMillisecondsAcrossSecondBoundaries) {
  EXPECT_DOUBLE_EQ(elapsed_ms(UtcTime{10, 900'000'000'000}, UtcTime{11, 100'000'000'000}), 200.0);
  EXPECT_DOUBLE_EQ(elapsed_ms(UtcTime{11, 100'000'000'000}, UtcTime{10, 900'000'000'000}), -200.0);
  EXPECT_DOUBLE_EQ(elapsed_ms(UtcTime{0, 0}, UtcTime{0, 1}), 1e-9);
  EXPECT_DOUBLE_EQ(elapsed_ms(UtcTime{0, 0}, UtcTime{86400, 500'000'000}), 86400000.5);
}

TEST_F(LoggingTest, NestedIntervalsShowTheirDepth) {
  useFakeClock(1'234'560'000'000);
  const int result = log_time_interval(ctx_, "outer", [&] {
    log_time_interval(ctx_, "inner", [] {});
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(counter_->read(), 0);
  runQueued();
  const std::vector<std::string> expected = {
      "  [2011-10-01 12:34:56 UTC             >] outer",
      "  [2011-10-01 12:34:57.23456 UTC       :>] inner",
      "  [2011-10-01 12:34:58.46912 UTC       :<] inner ( 1234.6ms)",
      "  [2011-10-01 12:34:59.70368 UTC       <] outer ( 3703.7ms)",
  };
  EXPECT_EQ(lines("timing-log.txt"), expected);
}

TEST_F(LoggingTest, AnInstantWiderThanItsFieldIsWrittenWhole) {
  useFakeClock(0, 123'456'789'012);
  log_time_interval(ctx_, "x", [] {});
  runQueued();
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_EQ(timing[0], "  [2011-10-01 12:34:56.123456789012 UTC >] x");
  EXPECT_EQ(timing[1], "  [2011-10-01 12:34:56.123456789012 UTC <] x (    0.0ms)");
}

TEST_F(LoggingTest, RealClockInstantsReadBack) {
  log_time_interval(ctx_, "x", [] {});
  runQueued();
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 2u);
  for (const std::string& line : timing) {
    ASSERT_GE(line.size(), 3u + 35u);
    std::string instant = line.substr(3, 35);
    instant.erase(instant.find_last_not_of(' ') + 1);
    EXPECT_TRUE(readMaybe<UtcTime>(instant).has_value()) << line;
  }
}

TEST_F(LoggingTest, AFailingIntervalPrintsRestoresTheCounterAndRethrows) {
  counter_->write(2);
  try {
    log_time_interval(ctx_, "fetchpage: /main.php",
                      []() -> int { throw InternalError("boom \"x\""); });
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "boom \"x\"");
  }
  EXPECT_EQ(counter_->read(), 2);
  EXPECT_EQ(printed(), std::vector<std::string>{
                           "log:fetchpage: /main.php exception: InternalError \"boom \\\"x\\\"\""});
  runQueued();
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_TRUE(timing[0].ends_with(" ::>] fetchpage: /main.php")) << timing[0];

  // The next interval on the same counter is marked as before the failure.
  log_time_interval(ctx_, "after", [] {});
  runQueued();
  EXPECT_TRUE(lines("timing-log.txt").back().find(" ::<] after (") != std::string::npos);
}

TEST_F(LoggingTest, AFailureInsideAnIntervalLeavesTheOuterMarksIntact) {
  log_time_interval(ctx_, "outer", [&] {
    EXPECT_THROW(log_time_interval(ctx_, "inner", [] { throw std::runtime_error("bad"); }),
                 std::runtime_error);
    log_time_interval(ctx_, "sibling", [] {});
  });
  runQueued();
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 5u);
  EXPECT_TRUE(timing[0].ends_with(" >] outer"));
  EXPECT_TRUE(timing[1].ends_with(" :>] inner"));
  EXPECT_TRUE(timing[2].ends_with(" :>] sibling"));
  EXPECT_NE(timing[3].find(" :<] sibling ("), std::string::npos);
  EXPECT_NE(timing[4].find(" <] outer ("), std::string::npos);
  EXPECT_EQ(printed(), std::vector<std::string>{"log:inner exception: bad"});
}

TEST_F(LoggingTest, ACounterBelowZeroGivesNoMarks) {
  counter_->write(-3);
  log_time_interval(ctx_, "x", [] {});
  runQueued();
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_TRUE(timing[0].ends_with(" >] x")) << timing[0];
  EXPECT_EQ(counter_->read(), -3);
}

TEST_F(LoggingTest, IntervalsHandBackValuesReferencesAndMoveOnlyResults) {
  int held = 1;
  int& ref = log_time_interval(ctx_, "ref", [&]() -> int& { return held; });
  EXPECT_EQ(&ref, &held);
  std::unique_ptr<int> owned =
      log_time_interval(ctx_, "own", [] { return std::make_unique<int>(5); });
  EXPECT_EQ(*owned, 5);
  std::string text = lua_log_line(ctx_, "lua", [] { return std::string("page"); });
  EXPECT_EQ(text, "page");
  EXPECT_EQ(log_http(ctx_, "HTTP head", [] { return 3; }), 3);
}

TEST_F(LoggingTest, DownloadLinesQuoteTextLabelsAndHideSecrets) {
  log_file_download(ctx_, std::string("proxy:/main.php"), OptFormFields());
  log_file_download(ctx_, mkuri("http://game.invalid/login.php"),
                    OptFormFields(FormFields{{"loginname", "Hero \"1\""},
                                             {"password", "hunter2"},
                                             {"PASSWORDHASH", "abc"},
                                             {"secure", "1"}}));
  log_file_download(ctx_, mkuri("/fight.php?action=attack"), OptFormFields(FormFields{}));
  log_file_download(ctx_, mkuri("/account.php?password=hunter2&x=1"), OptFormFields());
  runQueued();
  EXPECT_EQ(
      lines("files-downloaded.txt"),
      (std::vector<std::string>{
          R"("proxy:/main.php"  Nothing)",
          R"(http://game.invalid/login.php  Just [("loginname","Hero \"1\""),("password","..."),("PASSWORDHASH","..."),("secure","1")])",
          R"(/fight.php?action=attack  Just [])",
          R"(/account.php?password=...&x=1  Nothing)",
      }));
  EXPECT_EQ(redactFormFields(std::nullopt), std::nullopt);
}

TEST(RedactUri, HidesTheValuesOfQueryParametersThatNameAPassword) {
  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"/main.php", "/main.php"},
      {"/main.php?", "/main.php?"},
      {"/a.php?x=1&y", "/a.php?x=1&y"},
      {"/login.php?password=hunter2", "/login.php?password=..."},
      {"/a.php?x=1&PassWord=s3cret&y=2#top", "/a.php?x=1&PassWord=...&y=2#top"},
      {"/a.php?newpassword=&passes=3", "/a.php?newpassword=...&passes=..."},
      {"/a.php?pass%77ord=s3cret&p%61ss+x=y", "/a.php?pass%77ord=...&p%61ss+x=..."},
      {"/a.php?password", "/a.php?password"},  // no value to hide
      {"/a.php?password=a=b&&x=1", "/a.php?password=...&&x=1"},
      {"/a.php?bypass=1", "/a.php?bypass=..."},
      {"http://u:pw@game.invalid/a.php?passwd=x", "http://u:...@game.invalid/a.php?passwd=..."},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUri(mkuri(c.uri)), c.shown) << c.uri;
  // The URI itself keeps the value for the wire.
  EXPECT_EQ(mkuri("/login.php?password=hunter2").pathAndQuery(), "/login.php?password=hunter2");
}

TEST_F(LoggingTest, RequestUrlsGoToTheTimingLog) {
  log_time_url(ctx_, "request", mkuri("/main.php"));
  log_time_url(ctx_, "request", mkuri("/inv.php?which=2"));
  log_time_url(ctx_, "request", mkuri("/inv.php?pass=2"));
  runQueued();
  EXPECT_EQ(lines("timing-log.txt"),
            (std::vector<std::string>{"request: /main.php", "request: /inv.php?which=2",
                                      "request: /inv.php?pass=..."}));
}

TEST_F(LoggingTest, LightRequestsWriteOnlyTheirHttpLines) {
  RefType light = lightContext();
  log_time_url(light, "request", mkuri("/newchatmessages.php"));
  log_file_download(light, std::string("proxy:/favicon.ico"), OptFormFields());
  EXPECT_EQ(log_time_interval(light, "x", [] { return 1; }), 1);
  EXPECT_EQ(lua_log_line(light, "lua", [] { return 2; }), 2);
  http_log_line(light, "/newchatmessages.php", UtcTime{0, 0}, UtcTime{0, 0});
  EXPECT_EQ(runQueued(), 1u);
  EXPECT_EQ(lines("http-log.txt"), std::vector<std::string>{"[     0.0ms] /newchatmessages.php"});
  for (const char* file : {"timing-log.txt", "files-downloaded.txt", "lua-log.txt"})
    EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_GT(discardChan_->size(), 0u);
}

TEST_F(LoggingTest, ScriptTimingsGoToTheScriptLog) {
  useFakeClock(1'234'560'000'000);
  lua_log_line(ctx_, "run lua code: scripts/printer.lua", [] {});
  EXPECT_THROW(lua_log_line(ctx_, "failing", []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  runQueued();
  EXPECT_EQ(lines("lua-log.txt"),
            std::vector<std::string>{"[  1234.6ms] run lua code: scripts/printer.lua"});
  EXPECT_TRUE(printed().empty());
}

TEST_F(LoggingTest, FailingAppendsArePrintedAndTheWriterGoesOn) {
  fs::create_directory("timing-log.txt");
  fs::create_directory("lua-log.txt");
  log_time_url(ctx_, "request", mkuri("/a.php"));
  lua_log_line(ctx_, "lua", [] {});
  log_file_download(ctx_, std::string("proxy:/a.php"), OptFormFields());
  EXPECT_EQ(runQueued(), 3u);
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "writelog error: timing-log.txt: openFile: Is a directory",
                           "lua_log_line error:lua-log.txt: openFile: Is a directory",
                       }));
  EXPECT_EQ(lines("files-downloaded.txt"), std::vector<std::string>{R"("proxy:/a.php"  Nothing)"});
}

TEST_F(LoggingTest, LinesAreAppendedToWhatIsThere) {
  {
    std::ofstream out("http-log.txt", std::ios::binary);
    out << "old line\n";
  }
  http_log_line(ctx_, "new line", UtcTime{0, 0}, UtcTime{0, 0});
  runQueued();
  EXPECT_EQ(lines("http-log.txt"), (std::vector<std::string>{"old line", "[     0.0ms] new line"}));
}

TEST_F(LoggingTest, HttpTraceReportsFailuresAndRethrows) {
  EXPECT_THROW(log_http(ctx_, 10, "HTTP body", []() -> int { throw IoError::general("reset"); }),
               IoError);
  EXPECT_THROW(log_http(ctx_, "HTTP head", [] { throw InternalError("short"); }), InternalError);
  EXPECT_EQ(printed(),
            (std::vector<std::string>{"log_http:HTTP body exception: reset",
                                      "log_http:HTTP head exception: InternalError \"short\""}));
  EXPECT_EQ(runQueued(), 0u);
}

TEST_F(LoggingTest, AContextWithoutChannelsLogsNothing) {
  RefType bare;
  log_time_url(bare, "request", mkuri("/main.php"));
  http_log_line(bare, "x", UtcTime{0, 0}, UtcTime{0, 0});
  EXPECT_EQ(log_time_interval(bare, "x", [] { return 4; }), 4);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LoggingTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int threadCount = 4;
  constexpr int lineCount = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < lineCount; ++i)
        log_time_url(ctx_, "thread " + std::to_string(t),
                     mkuri("/page" + std::to_string(i) + ".php"));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(runQueued(), static_cast<size_t>(threadCount * lineCount));
  const std::vector<std::string> timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), static_cast<size_t>(threadCount * lineCount));
  std::vector<int> next(threadCount, 0);
  for (const std::string& line : timing) {
    const int t = line[7] - '0';
    ASSERT_TRUE(t >= 0 && t < threadCount) << line;
    // Each thread's lines come out in the order it queued them.
    EXPECT_EQ(line, "thread " + std::to_string(t) + ": /page" + std::to_string(next[t]++) + ".php");
  }
}

TEST_F(LoggingTest, TheWriterThreadRunsActionsInOrderAndSurvivesFailures) {
  auto chan = std::make_shared<LogChannel>();
  auto done = makePending<Unit>();
  std::vector<int> order;
  chan->write([&] { order.push_back(1); });
  chan->write([] { throw InternalError("broken action"); });
  chan->write(LogAction());
  chan->write([&, done] {
    order.push_back(2);
    done->put(Unit{});
  });
  // The writer never ends; it stays blocked on its own channel once the test is over.
  spawn([chan] { runLogWriter(chan); }, "log writer");
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  const std::vector<std::string> out = printed();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "writelog error: InternalError \"broken action\"");
  EXPECT_TRUE(out[1].starts_with("writelog error: ")) << out[1];
}

// Runs what is queued on `chan` as one wake-up of `writer`.
size_t wakeUp(LogWriter& writer, LogChannel& chan) {
  std::deque<LogAction> actions;
  while (std::optional<LogAction> action = chan.tryRead()) actions.push_back(std::move(*action));
  writer.run(actions, false);
  return actions.size();
}

unsigned modeOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(LoggingTest, TheWriterKeepsItsFilesOpenAndReopensOneRemovedOrRenamed) {
  LogWriter writer;
  auto page = [&](const std::string& name) {
    log_time_url(ctx_, "request", mkuri("/" + name + ".php"));
    http_log_line(ctx_, name, UtcTime{0, 0}, UtcTime{0, 0});
    lua_log_line(ctx_, name, [] {});
    log_file_download(ctx_, mkuri("/" + name + ".php"), OptFormFields());
  };
  for (const char* name : {"a", "b", "c"}) {
    page(name);
    EXPECT_EQ(wakeUp(writer, *pageChan_), 4u);
  }
  EXPECT_EQ(writer.opens(), 4u) << "a file was opened again in steady state";
  for (const char* file : {"timing-log.txt", "http-log.txt", "lua-log.txt", "files-downloaded.txt"})
    EXPECT_EQ(modeOf(file), 0600u) << file;

  fs::remove("timing-log.txt");
  fs::rename("http-log.txt", "http-log.old");
  page("d");
  wakeUp(writer, *pageChan_);
  EXPECT_EQ(writer.opens(), 6u);
  EXPECT_EQ(lines("timing-log.txt"), std::vector<std::string>{"request: /d.php"});
  EXPECT_EQ(lines("http-log.txt"), std::vector<std::string>{"[     0.0ms] d"});
  EXPECT_EQ(lines("http-log.old"),
            (std::vector<std::string>{"[     0.0ms] a", "[     0.0ms] b", "[     0.0ms] c"}));
  EXPECT_EQ(lines("lua-log.txt").size(), 4u);
  EXPECT_EQ(lines("files-downloaded.txt").back(), "/d.php  Nothing");
  EXPECT_EQ(modeOf("timing-log.txt"), 0600u);
}

// A file that is there already keeps its mode; only a new one is made private.
TEST_F(LoggingTest, AnExistingLogKeepsItsMode) {
  { std::ofstream("timing-log.txt") << "old\n"; }
  ::chmod("timing-log.txt", 0640);
  log_time_url(ctx_, "request", mkuri("/a.php"));
  runQueued();
  EXPECT_EQ(lines("timing-log.txt"), (std::vector<std::string>{"old", "request: /a.php"}));
  EXPECT_EQ(modeOf("timing-log.txt"), 0640u);
}

// Any other action sees every line queued before it on disk: the stop's marker
// relies on it.
TEST_F(LoggingTest, AnActionAfterLinesFindsThemWritten) {
  LogWriter writer;
  std::vector<size_t> seen;
  for (int i = 0; i < 3; ++i) {
    log_time_url(ctx_, "request", mkuri("/p" + std::to_string(i) + ".php"));
    queue_log_action(ctx_, [&] { seen.push_back(lines("timing-log.txt").size()); });
  }
  EXPECT_EQ(wakeUp(writer, *pageChan_), 6u);
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3}));
}

// The stop's end marker ends the writer only once every line queued before it is
// written, the last one right before the marker included; nothing after it runs.
TEST_F(LoggingTest, TheEndMarkerEndsTheWriterAfterTheLinesBeforeIt) {
  log_time_url(ctx_, "request", mkuri("/first.php"));
  log_time_url(ctx_, "request", mkuri("/last.php"));
  pageChan_->write(LogAction());
  log_time_url(ctx_, "request", mkuri("/after.php"));
  runLogWriterUntilEnd(*pageChan_);
  EXPECT_EQ(lines("timing-log.txt"),
            (std::vector<std::string>{"request: /first.php", "request: /last.php"}));
}

TEST_F(LoggingTest, TheDiscarderDropsActionsUnrun) {
  auto chan = std::make_shared<LogChannel>();
  std::atomic<bool> ran{false};
  chan->write([&] { ran = true; });
  spawn([chan] { runLogDiscarder(chan); }, "log discarder");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (chan->size() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(chan->size(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelliway::logging
