// One refresh run against the fake mirror: what it writes, and what a failure at
// each step leaves behind.
#include <gtest/gtest.h>

#include <set>

#include "DataFilesWorld.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Zem/Core/Errors.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

// Used both to seed the directory and to look for changes, so a cache file missing here would
// escape the checks of what a run replaced.
const std::vector<std::string> cacheFiles = {
    "items", "recipes", "semirares", "choice-spoilers", "pulverize-groups", "copybot-monsterlist"};

// Seeds the directory, then lets each test break one source and ask which files changed. The tests
// rely on the run handling its files one after another, so the replaced set shows how far it came.
class RefreshRun : public ::testing::Test {
 protected:
  // Every cache file holds "old" before the run.
  void SetUp() override {
    for (const auto& f : cacheFiles) dir.write(f, "old");
  }
  // Compares contents with the seed, so a file that had vanished would count as replaced too.
  std::set<std::string> replaced() const {
    std::set<std::string> names;
    for (const auto& f : cacheFiles)
      if (dir.file(f) != "old") names.insert(f);
    return names;
  }
  testing_support::DataDirectory dir;
  fake::FakeMirror sites;
  fixtures::CapturedLines lines;
};

TEST_F(RefreshRun, WritesEveryFileFromTheSampleSources) {
  refresh_data_files();
  EXPECT_EQ(dir.file("items"),
            "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
            "[(\"name\",\"pickled egg\"),(\"id\",\"12\"),(\"fullness\",\"1\"),(\"spleen\",\"2\")],"
            "[(\"name\",\"Plain Rock\"),(\"id\",\"13\"),(\"drunkenness\",\"4\")]]");
  EXPECT_EQ(
      dir.file("recipes"),
      "[(\"lime cocktail\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[(1,\\\"lime\\\"),"
      "(2,\\\"rum\\\")]\")]),(\"strong "
      "rum\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"rum\\\"\")])]");
  EXPECT_EQ(dir.file("semirares"), "[\"All The Rave\",\"Another Place\"]");
  // The spoilers are a list shown as text and then quoted again inside the record. Choice 14 has
  // none and still gets its record, with "[]".
  EXPECT_EQ(
      dir.file("choice-spoilers"),
      "[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"Gain meat\\\",\\\"Gain stats\\\"]\")],"
      "[(\"choice number\",\"14\"),(\"spoilers\",\"[]\")]]");
  EXPECT_EQ(dir.file("pulverize-groups"), "[(\"Group A\",[1451,1452]),(\"Worthless\",[43,44,45])]");
  EXPECT_EQ(
      dir.file("copybot-monsterlist"),
      "[[(\"name\",\"Monster A\"),(\"command\",\"monster a\"),(\"category\",\"Group B\"),"
      "(\"description\",\"a monster\")],[(\"name\",\"Fish &amp; Chips\"),(\"command\",\"fish\"),"
      "(\"category\",\"Food\"),(\"description\",\"a fish with chips\")]]");
  EXPECT_TRUE(lines.lines().empty());
  // Each source once, in the run's order, and no temporary file left behind.
  std::vector<std::string> expected;
  for (const auto& s : fake::FakeMirror::sources())
    expected.push_back("/pelliway/files/data-mirror/" + s.name);
  // Compares the order as well as the names, so a repeated, skipped or moved download fails here.
  EXPECT_EQ(sites.mirrorPaths(), expected);
  // With the mirror answering, no source site is asked.
  EXPECT_TRUE(sites.sourcePaths().empty());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path("")))
    ++entries;
  // Counting directory entries finds leftovers of any name, which looking up the known files would
  // miss.
  EXPECT_EQ(entries, cacheFiles.size());
}

// A source that neither place gives ends the run at its step.
TEST_F(RefreshRun, AFailedDownloadKeepsTheFilesOfItsStepAndAllLaterOnes) {
  // The replaced set lists what was written before the failing step. A missing spleenhit.txt
  // leaves even the items file old, because the item records need every consumption table before
  // they are written.
  struct Case {
    const char* source;
    std::set<std::string> replaced;
  } cases[] = {
      {"itemdescs.txt", {}},
      {"spleenhit.txt", {}},
      {"concoctions.txt", {"items"}},
      {"EncounterDatabase.java", {"items", "recipes"}},
      {"copybot.xml", {"items", "recipes", "semirares", "choice-spoilers", "pulverize-groups"}},
  };
  for (const Case& c : cases) {
    // Called again by hand because the previous case may have replaced files; without it they
    // would be counted for this case.
    SetUp();
    // A fresh mirror for each case, so the broken replies of one case do not reach the next.
    fake::FakeMirror broken;
    broken.setMirrorFile(c.source, fake::Reply::closeWithoutAnswer());
    // The mirror's failure alone would be made good by the source, so both have to fail.
    broken.setSourceFile(c.source, fake::Reply::html("<html>gone</html>", 404));
    EXPECT_THROW(refresh_data_files(), zem::IoError) << c.source;
    EXPECT_EQ(replaced(), c.replaced) << c.source;
  }
}

TEST_F(RefreshRun, AFailedParseKeepsItsFileWholeAndDownloadsNothingAfter) {
  // The list "[,1]" has no first element, which the parser refuses by throwing instead of skipping
  // the group.
  sites.setBoth("67792.user.js", "var groupNames = [\"A\"];\nvar groupList = ({\n5:[,1]\n});\n");
  EXPECT_THROW(refresh_data_files(), zem::InternalError);
  EXPECT_EQ(replaced(),
            (std::set<std::string>{"items", "recipes", "semirares", "choice-spoilers"}));
  // The copybot source comes after the failing step, so it must not have been requested.
  for (const auto& path : sites.mirrorPaths()) EXPECT_EQ(path.find("copybot"), std::string::npos);
}

// A failed check differs from a failed download or parse: it prints a report, keeps the old file
// and does not throw, so the later files are still refreshed.
TEST_F(RefreshRun, FailedChecksKeepTheirFilesAndTheRunGoesOn) {
  // The row parses, but the known item is in small letters, so the check on names fails.
  sites.setBoth("itemdescs.txt", "1\n1\tx\ty\torcish frat house blueprints\n");
  sites.setBoth("EncounterDatabase.java", "{ \"All the Rave\", SEMIRARE },\n");
  refresh_data_files();
  EXPECT_EQ(replaced(), (std::set<std::string>{"recipes", "choice-spoilers", "pulverize-groups",
                                               "copybot-monsterlist"}));
  // Two lines mean one failure, as the report prints its heading at both ends.
  EXPECT_EQ(lines.count("Error parsing item names!"), 2u);
  EXPECT_EQ(lines.lines().back(), "Error parsing semirares!");
}

// A mirror error page is no data: the file comes from its source.
TEST_F(RefreshRun, AnErrorPageOfTheMirrorIsNeverParsed) {
  sites.setMirrorFile("concoctions.txt", fake::Reply::html("<html>Not Found</html>", 404));
  // Differs from the sample file, so the recipes below prove that the source's copy was used. The
  // first line has a single field and yields no recipe.
  sites.setSourceFile("concoctions.txt", fake::Reply::text("1\nshaker drink\tMIX\n"));
  refresh_data_files();
  EXPECT_EQ(dir.file("recipes"),
            "[(\"shaker drink\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[]\")])]");
  // The mirror's failure is reported once, and the run still goes on to replace all the files.
  EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u);
  EXPECT_EQ(replaced().size(), cacheFiles.size());
}

// The downloads succeed here, so the exception comes from writing.
TEST_F(RefreshRun, WithoutTheDirectoryTheFirstWriteFails) {
  dir.removeDirectory();
  EXPECT_THROW(refresh_data_files(), zem::IoError);
}

}  // namespace
}  // namespace pelliway
