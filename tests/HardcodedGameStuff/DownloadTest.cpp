#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HardcodedGameStuff/Download.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/HttpLowlevel/ResponseReader.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

using fake::FakeMirror;

TEST(LoadDataFile, TakesTheMirrorsCopyWithoutAskingTheSource) {
  FakeMirror sites;
  fixtures::CapturedLines lines;
  // The source's address comes first and the mirror's second, though the mirror is asked first.
  const std::string text =
      load_data_file(data_host_url(DataHost::UserScriptSite, "/scripts/source/68727.user.js"),
                     data_host_url(DataHost::UpdateServer, dataMirrorPath + "68727.user.js"));
  EXPECT_EQ(text, fake::sampleDataFile("68727.user.js"));
  EXPECT_EQ(sites.mirrorPaths(),
            std::vector<std::string>{"/pelliway/files/data-mirror/68727.user.js"});
  EXPECT_TRUE(sites.sourcePaths().empty());
  EXPECT_TRUE(lines.lines().empty());
  const auto request = sites.mirror().requests().at(0);
  EXPECT_EQ(request.header("User-Agent"), "pelliway/3.0alpha-3");
  // The download names the program in its User-Agent but carries no cookie.
  EXPECT_FALSE(request.header("Cookie"));
}

// A mirror that cannot give the file, in any of these ways, hands over to the
// source with one line; what it answered never becomes data.
TEST(LoadDataFile, FallsBackToTheSourceWhenTheMirrorFails) {
  struct Case {
    const char* name;
    std::optional<fake::Reply> mirror;  // nothing: the mirror is down
    const char* lineStart;
  } cases[] = {
      {"down", std::nullopt, "load_data_file exception: "},
      {"error page", fake::Reply::html("<html>Not Found</html>", 404),
       "load_data_file exception: user error ("},
      {"server error", fake::Reply::text("oops", 500), "load_data_file exception: "},
      {"redirect", fake::Reply::redirect("http://127.0.0.1:1/elsewhere"),
       "load_data_file exception: "},
      {"closed without answer", fake::Reply::closeWithoutAnswer(), "load_data_file exception: "},
  };
  for (const Case& c : cases) {
    FakeMirror sites;
    sites.setSourceFile("copybot.xml", fake::Reply::text("from the source"));
    if (c.mirror) {
      sites.setMirrorFile("copybot.xml", *c.mirror);
    } else {
      // A mirror that is down gives no HTTP answer at all, unlike the other cases, where a
      // connection is made.
      sites.takeMirrorDown();
    }
    fixtures::CapturedLines lines;
    const std::string text =
        load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                       data_host_url(DataHost::UpdateServer, dataMirrorPath + "copybot.xml"));
    EXPECT_EQ(text, "from the source") << c.name;
    EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u) << c.name;
    // The general prefix is counted once above and the case's own start once here, so the single
    // line printed is the expected one.
    EXPECT_EQ(lines.countPrefix(c.lineStart), 1u) << c.name;
    EXPECT_EQ(sites.sourcePaths(), std::vector<std::string>{"/copybot/copybot.xml"}) << c.name;
  }
}

// Answers that end early or never end, and one too large to be a data file.
struct BadAnswer {
  const char* name;
  fake::Reply reply;
  const char* failure;  // part of the failure's text
  // The download limit, short enough for the mute ones, long enough for 64 MB.
  std::chrono::milliseconds download{300};
};

// Sends the bytes exactly as given and then closes, so a head can promise more than the body
// delivers.
fake::Reply rawThenClose(std::string bytes) {
  fake::Reply reply;
  reply.raw = std::move(bytes);
  reply.closeAfter = true;
  return reply;
}

// The length head promises 40 bytes and the first case sends 21. Chunk sizes are hexadecimal, so
// "20" announces 32 bytes, of which 7 come. The third case ends after a whole chunk but without
// the zero-size chunk that closes a chunked body. The trickling answer sends one byte every 30 ms,
// about ten within its 300 ms, so it is never silent for long and only the limit on the whole
// download can end it.
std::vector<BadAnswer> badAnswers() {
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  fake::Reply halfThenStall;
  halfThenStall.raw = lengthHead + std::string(40, 'h');
  // The first piece is the head and 20 of the 40 body bytes; the pause before the rest is far
  // longer than the download limit.
  halfThenStall.pieceSize = lengthHead.size() + 20;
  halfThenStall.piecePause = std::chrono::seconds(10);
  return {
      {"cut short of its length", rawThenClose(lengthHead + "only twenty bytes...."),
       "ended before its whole body came"},
      {"cut inside a chunk", rawThenClose(chunkedHead + "5\r\nhello\r\n20\r\nnot all"),
       "ended before its whole body came"},
      {"without its last chunk", rawThenClose(chunkedHead + "5\r\nhello\r\n"), "ErrorClosed"},
      {"larger than 64 MB", fake::Reply::text(std::string(zem::maxBodyBytes + 1, 'x')),
       "answer body larger than 64 MB", std::chrono::seconds(20)},
      {"mute", fake::Reply::stall(std::chrono::seconds(10), fake::Reply::text("late")),
       "no whole download within 300 ms"},
      {"half then stalled", halfThenStall, "no whole download within 300 ms"},
      {"trickling",
       fake::Reply::inPieces(1, std::chrono::milliseconds(30), fake::Reply::text("slow")),
       "no whole download within 300 ms"},
  };
}

zem::TimeLimits quickDownloads(std::chrono::milliseconds download) {
  zem::TimeLimits limits;
  // Kept well above the 300 ms download limit of the stalling cases, so those end by the download
  // limit and their failure text names it.
  limits.ioWithoutProgress = std::chrono::seconds(5);
  limits.download = download;
  return limits;
}

// A mirror copy that did not come whole is never data: the source is asked.
TEST(LoadDataFile, AMirrorCopyThatDidNotComeWholeFallsBackToTheSource) {
  for (const BadAnswer& c : badAnswers()) {
    // The limit is set anew for each answer, because the oversized one needs 20 seconds where the
    // others need 300 ms.
    zem::ScopedEnvOverride limits(&zem::Env::timeLimits, quickDownloads(c.download));
    FakeMirror sites;
    sites.setMirrorFile("copybot.xml", c.reply);
    sites.setSourceFile("copybot.xml", fake::Reply::text("from the source"));
    fixtures::CapturedLines lines;
    const auto begin = std::chrono::steady_clock::now();
    const std::string text =
        load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                       data_host_url(DataHost::UpdateServer, dataMirrorPath + "copybot.xml"));
    // The time allowed is the case's own limit plus 2 seconds for the fallback and slow machines;
    // waiting out a 10-second stall would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, c.download + std::chrono::seconds(2))
        << c.name;
    EXPECT_EQ(text, "from the source") << c.name;
    EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u) << c.name;
    bool named = false;
    // Prefix and reason must stand in the same line; found in two different lines they would not
    // show that the fallback reported its cause.
    for (const std::string& line : lines.lines())
      named = named || (line.rfind("load_data_file exception: ", 0) == 0 &&
                        line.find(c.failure) != std::string::npos);
    EXPECT_TRUE(named) << c.name << ": " << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(sites.sourcePaths(), std::vector<std::string>{"/copybot/copybot.xml"}) << c.name;
  }
}

// The source is the last word: one that did not come whole fails the download.
TEST(LoadDataFile, ASourceThatDidNotComeWholeFailsTheDownload) {
  for (const BadAnswer& c : badAnswers()) {
    zem::ScopedEnvOverride limits(&zem::Env::timeLimits, quickDownloads(c.download));
    FakeMirror sites;
    // With the mirror down every load goes straight on to the source, so the broken answer is the
    // last one there is.
    sites.takeMirrorDown();
    sites.setSourceFile("copybot.xml", c.reply);
    fixtures::CapturedLines lines;
    EXPECT_THROW(
        load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                       data_host_url(DataHost::UpdateServer, dataMirrorPath + "copybot.xml")),
        zem::IoError)
        << c.name;
  }
}

// A bound over a run of downloads ends each of them by it, however long their own
// limit; past it nothing is even connected to.
TEST(DownloadUrl, ARunsBoundEndsItsDownloadsAndOnlyOnItsThread) {
  // The three times are chosen to differ: the answer takes 600 ms, the download's own limit is 5
  // seconds and the bound is 200 ms. The same download therefore fails under the bound and
  // succeeds without it.
  zem::ScopedEnvOverride quick(&zem::Env::timeLimits, quickDownloads(std::chrono::seconds(5)));
  FakeMirror sites;
  sites.setMirrorFile(
      "copybot.xml", fake::Reply::stall(std::chrono::milliseconds(600), fake::Reply::text("slow")));
  const std::string url = data_host_url(DataHost::UpdateServer, dataMirrorPath + "copybot.xml");
  fixtures::CapturedLines lines;
  {
    // The bound holds for this thread from here to the end of the block, and its text becomes the
    // reason in the failures.
    ScopedDownloadBound bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                              "the run passed its bound");
    const auto begin = std::chrono::steady_clock::now();
    try {
      download_url(url);
      ADD_FAILURE() << "no failure";
    } catch (const zem::IoError& e) {
      EXPECT_NE(e.shown().find("the run passed its bound"), std::string::npos) << e.shown();
    }
    // Less than the 600 ms the answer takes, so the call did not wait for it and fail afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(550));
    // Taken after the first download, which did reach the mirror; an unchanged count below shows
    // that the second was refused before any request.
    const size_t asked = sites.mirror().requestCount();
    try {
      download_url(url);
      ADD_FAILURE() << "no failure";
    } catch (const zem::IoError& e) {
      // Here the reason is the whole text, whereas the download cut off midway only has to contain
      // it.
      EXPECT_EQ(e.shown(), "the run passed its bound");
    }
    EXPECT_EQ(sites.mirror().requestCount(), asked);
    // Another thread's downloads know nothing of this bound.
    std::thread other([&] { EXPECT_EQ(download_url(url).body, "slow"); });
    // Joined while the bound still stands and has already passed, so the other thread's success
    // cannot come from the bound being gone.
    other.join();
  }
  // Leaving the block lifts the bound, and this thread downloads normally again.
  EXPECT_EQ(download_url(url).body, "slow");
}

TEST(LoadDataFile, ASourceThatFailsTooReachesTheCaller) {
  FakeMirror sites;
  sites.takeMirrorDown();
  sites.setSourceFile("copybot.xml", fake::Reply::html("<html>gone</html>", 404));
  fixtures::CapturedLines lines;
  try {
    load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                   data_host_url(DataHost::UpdateServer, dataMirrorPath + "copybot.xml"));
    FAIL() << "no failure";
  } catch (const zem::IoError& e) {
    EXPECT_NE(e.shown().find("answered with status 404"), std::string::npos) << e.shown();
  }
  // The one line is for the mirror; the source's failure is thrown, not printed as a second line.
  EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u);
}

// A line feed ends a line and does not start another, so "a\n" is one line and the empty text has
// none, while an empty line in the middle is kept. Carriage returns stay at the end of their
// lines.
TEST(SplitLines, CutsAtLineFeedsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

// There is always one field more than there are tabs. An empty line therefore gives one empty
// field, where an empty text gives no lines at all.
TEST(SplitFields, KeepsEveryFieldBetweenTabs) {
  struct Case {
    std::string line;
    Fields fields;
  } cases[] = {
      {"a\t\tb", {"a", "", "b"}}, {"a\t", {"a", ""}},       {"abc", {"abc"}},
      {"\t\t", {"", "", ""}},     {"a\tb\r", {"a", "b\r"}}, {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_fields(c.line), c.fields) << c.line;
}

// The first line goes whatever it holds, even data or a comment, so a table without a heading line
// loses its first row. After it a comment is a line whose very first character is "#": " #x" has a
// blank before it and stays a row.
TEST(TableRows, DropsTheFirstLineAndEmptyAndCommentLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Fields> rows;
  } cases[] = {
      {"one line", "1\tdata\n", {}},
      {"only comments after the first", "1\n# x\n\n#\ty\n", {}},
      {"first line dropped though it is data", "a\tb\nc\td\n", {{"c", "d"}}},
      {"first line dropped though it is a comment", "# a\nc\n", {{"c"}}},
      {"blank before #", "1\n #x\n", {{" #x"}}},
      {"carriage returns", "1\r\na\tb\r\n", {{"a", "b\r"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(table_rows("t.txt", c.text), c.rows) << c.name;
  // An empty text has no first line to drop and fails, whereas a table of one line is valid and
  // has no rows.
  EXPECT_THROW(table_rows("t.txt", ""), zem::InternalError);
}

TEST(LoadTabbedDataFile, GivesTheRowsTheRowFunctionKeepsInLineOrder) {
  FakeMirror sites;
  sites.setBoth("fullness.txt", "1\na\t1\nb\t2\nc\t3\n");
  const std::function<std::optional<std::string>(const Fields&)> keepOdd =
      [](const Fields& f) -> std::optional<std::string> {
    // Returning nothing drops the row: from (a, 1), (b, 2) and (c, 3) the middle one goes, and "a"
    // and "c" keep their order.
    if (f.at(1) == "2") return std::nullopt;
    return f[0];
  };
  EXPECT_EQ(load_tabbed_data_file<std::string>("fullness.txt", keepOdd),
            (std::vector<std::string>{"a", "c"}));
  const std::function<std::optional<int>(const Fields&)> none = [](const Fields&) {
    return std::optional<int>();
  };
  // A row function that drops everything gives an empty list, which is not a failure; only an
  // empty file is, as the next test shows.
  EXPECT_TRUE(load_tabbed_data_file<int>("fullness.txt", none).empty());
  EXPECT_EQ(sites.mirrorPaths().at(0), "/pelliway/files/data-mirror/fullness.txt");
}

TEST(LoadTabbedDataFile, AnEmptyTableFailsAndRowFailuresPassOn) {
  FakeMirror sites;
  sites.setBoth("fullness.txt", "");
  const std::function<std::optional<int>(const Fields&)> row = [](const Fields&) {
    return std::optional<int>(1);
  };
  EXPECT_THROW(load_tabbed_data_file<int>("fullness.txt", row), zem::InternalError);
  sites.setBoth("fullness.txt", "1\nx\n");
  const std::function<std::optional<int>(const Fields&)> failing =
      [](const Fields&) -> std::optional<int> { throw zem::InternalError("row failed"); };
  // What the row function throws passes through unchanged; a failing row is not treated as one to
  // skip, so a bad file cannot yield a shortened table.
  EXPECT_THROW(load_tabbed_data_file<int>("fullness.txt", failing), zem::InternalError);
}

TEST(DataHostUrl, ComesFromTheEnvironmentWithAPlaceholderDefault) {
  fixtures::ScopedEnv unset("PELLIWAY_USER_SCRIPT_SITE", std::nullopt);
  EXPECT_EQ(data_host_url(DataHost::UserScriptSite, "/x"), "http://userscripts.invalid/x");
  fixtures::ScopedEnv set("PELLIWAY_USER_SCRIPT_SITE", "http://127.0.0.1:9/");
  // The variable ends in a slash and the path starts with one, yet the result has a single slash
  // between them, so either way of writing the variable's end must be allowed for when the joining
  // is changed.
  EXPECT_EQ(data_host_url(DataHost::UserScriptSite, "/x"), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace pelliway
