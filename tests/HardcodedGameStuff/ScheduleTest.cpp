// When a check refreshes the data files, what it prints and the stamps it leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "DataFilesWorld.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

constexpr int64_t hour = 3600;
const zem::UtcTime now{1317472496, 0};  // 2011-10-01 12:34:56 UTC

zem::UtcTime before(int64_t seconds, int64_t picos = 0) {
  zem::UtcTime t{now.seconds - seconds, 0};
  if (picos > 0) {
    t.seconds -= 1;
    t.picos = 1'000'000'000'000 - picos;
  }
  return t;
}

std::string stamp(const zem::UtcTime& t, const std::string& agent = zem::userAgent) {
  return zem::show(std::pair<std::string, zem::UtcTime>(agent, t));
}

class Schedule : public ::testing::Test {
 protected:
  size_t downloads() { return sites.mirror().requestCount(); }
  testing_support::DataDirectory dir;
  fake::FakeMirror sites;
  fixtures::CapturedLines lines;
};

TEST_F(Schedule, TheFirstStartDownloadsEverythingAndStampsIt) {
  maybe_update_data_files(now);
  EXPECT_EQ(lines.lines(),
            (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  EXPECT_EQ(dir.file("last_attempt"), stamp(now));
  EXPECT_EQ(dir.file("last_update"), stamp(now));
  EXPECT_EQ(stamp(now), "(\"pelliway/3.0alpha-3\",2011-10-01 12:34:56 UTC)");
  EXPECT_TRUE(dir.file("copybot-monsterlist"));

  // Now current: the next check reads the stamp and does nothing.
  lines.clear();
  const size_t before = downloads();
  maybe_update_data_files({now.seconds + 23 * hour, 0});
  EXPECT_TRUE(lines.lines().empty());
  EXPECT_EQ(downloads(), before);
}

TEST_F(Schedule, DecidesFromBothStamps) {
  struct Case {
    const char* name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    std::optional<std::string> progress;  // nothing: no update
  } cases[] = {
      {"current", stamp(before(23 * hour)), std::nullopt, std::nullopt},
      {"a day old", stamp(before(24 * hour)), std::nullopt, "Updating data files... [86400s old]"},
      {"another version", stamp(before(60, 500'000'000'000), "pelliway/2.9"), std::nullopt,
       "Updating data files... [60.5s old]"},
      {"in the future", stamp({now.seconds + 30 * hour, 0}), std::nullopt, std::nullopt},
      {"another version in the future", stamp({now.seconds + 60, 0}, "pelliway/2.9"), std::nullopt,
       "Updating data files... [-60s old]"},
      {"failed, attempt an hour ago", "failed", stamp(before(hour)), std::nullopt},
      {"failed, attempt three hours ago", "failed", stamp(before(3 * hour)),
       "Downloading data files..."},
      {"old, attempt an hour ago", stamp(before(25 * hour)), stamp(before(hour)), std::nullopt},
      {"old, attempt of another version", stamp(before(25 * hour)),
       stamp(before(60), "pelliway/2.9"), "Updating data files... [90000s old]"},
      {"missing, attempt unreadable", std::nullopt, "garbage", "Downloading data files..."},
      {"update stamp with a line break", stamp(before(hour)) + "\n", std::nullopt,
       "Downloading data files..."},
      {"unreadable update stamp", "(\"pelliway/3.0alpha-3\",2011-10-01 12:34:56 UT)", std::nullopt,
       "Downloading data files..."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir.path("last_update"));
    std::filesystem::remove(dir.path("last_attempt"));
    if (c.lastUpdate) dir.write("last_update", *c.lastUpdate);
    if (c.lastAttempt) dir.write("last_attempt", *c.lastAttempt);
    lines.clear();
    const size_t before = downloads();
    maybe_update_data_files(now);
    if (!c.progress) {
      EXPECT_TRUE(lines.lines().empty()) << c.name;
      EXPECT_EQ(downloads(), before) << c.name;
      EXPECT_EQ(dir.file("last_update"), c.lastUpdate) << c.name;
      continue;
    }
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{*c.progress, "Data files updated."}))
        << c.name;
    EXPECT_EQ(dir.file("last_update"), stamp(now)) << c.name;
    EXPECT_EQ(dir.file("last_attempt"), stamp(now)) << c.name;
  }
}

// The schedule the page path asks for: held in memory from the stamps this process
// read or wrote, so that a page starts a check only when one could find work.
TEST_F(Schedule, AChecksOutcomeSaysWhenTheNextIsDue) {
  struct Case {
    const char* name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    bool mirrorDown;
    zem::UtcTime dueFrom;  // not due a picosecond before
  } cases[] = {
      {"current",
       stamp(before(23 * hour, 250)),
       std::nullopt,
       false,
       {now.seconds + hour - 1, 1'000'000'000'000 - 250}},
      {"refreshed", std::nullopt, std::nullopt, false, {now.seconds + 24 * hour, 0}},
      {"old, attempt an hour ago",
       stamp(before(25 * hour)),
       stamp(before(hour)),
       false,
       {now.seconds + hour, 0}},
      {"stamped in the future",
       stamp({now.seconds + 30 * hour, 0}),
       std::nullopt,
       false,
       {now.seconds + 54 * hour, 0}},
      // Last: the mirror stays down.
      {"refresh failed", std::nullopt, std::nullopt, true, {now.seconds + 2 * hour, 0}},
  };
  for (const Case& c : cases) {
    testing_support::DataDirectory own;
    if (c.lastUpdate) own.write("last_update", *c.lastUpdate);
    if (c.lastAttempt) own.write("last_attempt", *c.lastAttempt);
    if (c.mirrorDown) {
      sites.takeMirrorDown();
      sites.setSourceFile("itemdescs.txt", fake::Reply::closeWithoutAnswer());
    }
    EXPECT_TRUE(data_files_check_due(now)) << c.name << ": no check ran yet here";
    maybe_update_data_files(now);
    zem::UtcTime justBefore = c.dueFrom;
    if (justBefore.picos > 0) {
      justBefore.picos -= 1;
    } else {
      justBefore = {justBefore.seconds - 1, 999'999'999'999};
    }
    EXPECT_FALSE(data_files_check_due(now)) << c.name;
    EXPECT_FALSE(data_files_check_due(justBefore)) << c.name;
    EXPECT_TRUE(data_files_check_due(c.dueFrom)) << c.name;
    // The schedule belongs to the directory whose stamps it was read from.
    {
      testing_support::DataDirectory elsewhere;
      EXPECT_TRUE(data_files_check_due(now)) << c.name;
    }
  }
}

// The schedule held in memory still sees the stamp that holds the next check off
// removed or changed by hand: removing both makes the next check update at once.
TEST_F(Schedule, StampsChangedByHandAreSeenAtTheNextCheck) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(testing_support::DataDirectory&)> change;
    std::optional<std::string> progress;  // nothing: the check finds nothing to do
  } cases[] = {
      {"both removed",
       [](auto& d) {
         fs::remove(d.path("last_update"));
         fs::remove(d.path("last_attempt"));
       },
       "Downloading data files..."},
      {"update stamp made old, attempt removed",
       [](auto& d) {
         d.write("last_update", stamp(before(25 * hour)));
         fs::remove(d.path("last_attempt"));
       },
       "Updating data files... [90000s old]"},
      // The attempt just stamped still holds the update off.
      {"update stamp removed", [](auto& d) { fs::remove(d.path("last_update")); }, std::nullopt},
      // Last: the mirror stays down, so the first check fails and the attempt stamp
      // is what holds the next one off.
      {"attempt removed after a failed update", [](auto& d) { fs::remove(d.path("last_attempt")); },
       "Downloading data files..."},
  };
  for (const Case& c : cases) {
    fs::remove(dir.path("last_update"));
    fs::remove(dir.path("last_attempt"));
    if (std::string(c.name) == "attempt removed after a failed update") {
      sites.takeMirrorDown();
      sites.setSourceFile("itemdescs.txt", fake::Reply::closeWithoutAnswer());
    }
    maybe_update_data_files(now);
    ASSERT_FALSE(data_files_check_due(now)) << c.name;
    c.change(dir);
    EXPECT_TRUE(data_files_check_due(now)) << c.name;
    lines.clear();
    maybe_update_data_files(now);
    if (c.progress) {
      ASSERT_FALSE(lines.lines().empty()) << c.name;
      EXPECT_EQ(lines.lines().front(), *c.progress) << c.name;
    } else {
      EXPECT_TRUE(lines.lines().empty()) << c.name;
    }
  }
}

// Stamps that cannot be read leave nothing to go by: every page checks again, as
// before the schedule was held.
TEST_F(Schedule, AfterACheckThatCouldNotReadTheStampsTheNextIsDue) {
  dir.removeDirectory();
  maybe_update_data_files(now);
  EXPECT_TRUE(data_files_check_due(now));
}

TEST_F(Schedule, AFailedRunRecordsFailedAndWaitsTwoHours) {
  sites.takeMirrorDown();
  sites.setSourceFile("itemdescs.txt", fake::Reply::closeWithoutAnswer());
  maybe_update_data_files(now);
  std::vector<std::string> printed = lines.lines();
  ASSERT_GE(printed.size(), 3u);
  EXPECT_EQ(printed.front(), "Downloading data files...");
  EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u);
  EXPECT_EQ(printed.back().rfind("Failed to update data files: ", 0), 0u) << printed.back();
  EXPECT_EQ(dir.file("last_update"), "failed");
  EXPECT_EQ(dir.file("last_attempt"), stamp(now));
  EXPECT_FALSE(dir.file("items"));

  lines.clear();
  maybe_update_data_files({now.seconds + hour, 0});
  EXPECT_TRUE(lines.lines().empty());
}

fake::Reply rawThenClose(std::string bytes) {
  fake::Reply reply;
  reply.raw = std::move(bytes);
  reply.closeAfter = true;
  return reply;
}

// A file that comes cut short from both places fails the run: nothing cut is
// written and the update is not recorded as made. Cut short at the mirror only,
// the file comes from its source and the update is made.
TEST_F(Schedule, AFileCutShortIsNeverWrittenAndFailsTheUpdate) {
  const std::string text = fake::sampleDataFile("concoctions.txt");
  const std::string lengthHead =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  struct Case {
    const char* name;
    fake::Reply cut;
  } cases[] = {
      {"short of its length", rawThenClose(lengthHead + text.substr(0, text.size() / 2))},
      {"inside a chunk", rawThenClose(chunkedHead + size + text.substr(0, text.size() / 2))},
      {"without its last chunk", rawThenClose(chunkedHead + size + text + "\r\n")},
  };
  for (const Case& c : cases) {
    for (bool sourceWhole : {false, true}) {
      const std::string name = std::string(c.name) + (sourceWhole ? ", source whole" : "");
      std::filesystem::remove(dir.path("last_update"));
      std::filesystem::remove(dir.path("last_attempt"));
      dir.write("recipes", "old");
      fake::FakeMirror cutting;
      cutting.setMirrorFile("concoctions.txt", c.cut);
      cutting.setSourceFile("concoctions.txt", sourceWhole ? fake::Reply::text(text) : c.cut);
      lines.clear();
      maybe_update_data_files(now);
      EXPECT_EQ(cutting.sourcePaths(),
                std::vector<std::string>{"/svnroot/tallyman/src/data/concoctions.txt"})
          << name;
      if (sourceWhole) {
        EXPECT_EQ(lines.lines().back(), "Data files updated.") << name;
        EXPECT_EQ(dir.file("last_update"), stamp(now)) << name;
        EXPECT_NE(dir.file("recipes"), "old") << name;
        continue;
      }
      EXPECT_EQ(lines.count("Data files updated."), 0u) << name;
      EXPECT_EQ(lines.lines().back().rfind("Failed to update data files: ", 0), 0u) << name;
      EXPECT_EQ(dir.file("last_update"), "failed") << name;
      EXPECT_EQ(dir.file("recipes"), "old") << name;
    }
  }
}

// At start-up every download of the run together has one bound: a mirror that never
// answers holds the start for that bound, not for a download limit per file.
TEST_F(Schedule, TheStartUpRefreshEndsAtItsBoundAndCountsAsFailed) {
  zem::TimeLimits quick;
  quick.ioWithoutProgress = std::chrono::seconds(5);
  quick.download = std::chrono::milliseconds(300);
  quick.startupRefresh = std::chrono::milliseconds(700);
  zem::ScopedEnvOverride limits(&zem::Env::timeLimits, quick);
  for (const auto& source : fake::FakeMirror::sources())
    sites.setMirrorFile(source.name,
                        fake::Reply::stall(std::chrono::seconds(10), fake::Reply::text("late")));
  const auto begin = std::chrono::steady_clock::now();
  update_data_files_at_startup();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  const std::string last = lines.lines().back();
  EXPECT_EQ(last,
            "Failed to update data files: the data-file refresh at start-up passed its 700 ms");
  EXPECT_EQ(dir.file("last_update"), "failed");
  EXPECT_EQ(lines.count("Data files updated."), 0u);
}

TEST_F(Schedule, WithoutTheDirectoryTheCheckPrintsTheFailureAndEnds) {
  dir.removeDirectory();
  maybe_update_data_files(now);
  std::vector<std::string> printed = lines.lines();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0], "Downloading data files...");
  EXPECT_EQ(printed[1].rfind("Failed to update data files: ", 0), 0u) << printed[1];
  EXPECT_EQ(downloads(), 0u);
}

// Checks that start while a refresh runs stop at once, even when their clock makes
// the attempt stamp look old.
TEST_F(Schedule, NoTwoRefreshRunsOverlap) {
  sites.setMirrorFile("itemdescs.txt",
                      fake::Reply::stall(std::chrono::milliseconds(400),
                                         fake::Reply::text(fake::sampleDataFile("itemdescs.txt"))));
  std::thread first([] { maybe_update_data_files(now); });
  ASSERT_TRUE(sites.mirror().waitForRequests(1, std::chrono::seconds(5)));
  EXPECT_FALSE(data_files_check_due({now.seconds + 3 * hour, 0}));
  maybe_update_data_files(now);
  maybe_update_data_files({now.seconds + 3 * hour, 0});
  first.join();
  EXPECT_EQ(lines.count("Downloading data files..."), 1u);
  EXPECT_EQ(lines.count("Data files updated."), 1u);
  EXPECT_EQ(sites.mirror().requests().size(), fake::FakeMirror::sources().size());
}

TEST_F(Schedule, ChecksStartedTogetherRunOneRefresh) {
  std::vector<std::thread> checks;
  for (int i = 0; i < 4; ++i) checks.emplace_back([] { maybe_update_data_files(now); });
  for (auto& t : checks) t.join();
  EXPECT_EQ(lines.count("Downloading data files..."), 1u);
  EXPECT_EQ(sites.mirror().requests().size(), fake::FakeMirror::sources().size());
}

}  // namespace
}  // namespace pelliway
