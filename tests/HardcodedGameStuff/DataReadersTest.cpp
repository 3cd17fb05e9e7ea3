// Reading the cached files back, as the script functions do.
#include <gtest/gtest.h>

#include "DataFilesWorld.h"
#include "HardcodedGameStuff.h"
#include "HardcodedGameStuff/DataFiles.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

TEST(DataReaders, ReadBackWhatARefreshWrote) {
  testing_support::DataDirectory dir;
  fake::FakeMirror sites;
  refresh_data_files();
  const auto items = read_item_records();
  ASSERT_EQ(items.size(), 3u);
  // Item 1 has a fullness but no drunkenness: a name that is not in the record gives nothing, not
  // an empty text or a failure.
  EXPECT_EQ(data_record_value(items[1], "fullness"), "1");
  EXPECT_EQ(data_record_value(items[1], "drunkenness"), std::nullopt);
  // The first 18 characters are the opening of the list and its first pair, up to the comma after
  // the name; together with the closing bracket below they show that the text is handed out in its
  // written notation, not parsed.
  EXPECT_EQ(read_recipes_text().substr(0, 18), "[(\"lime cocktail\",");
  EXPECT_EQ(read_recipes_text().back(), ']');
  EXPECT_EQ(read_semirares(), (std::vector<std::string>{"All The Rave", "Another Place"}));
  // Choice 14 has no spoilers and still gets an entry with an empty list, so a caller can tell it
  // from a choice that is not in the table.
  EXPECT_EQ(read_choice_spoiler_table(), (std::map<int64_t, std::vector<std::string>>{
                                             {12, {"Gain meat", "Gain stats"}}, {14, {}}}));
  EXPECT_EQ(read_pulverize_groups(),
            (std::vector<PulverizeGroup>{{"Group A", {1451, 1452}}, {"Worthless", {43, 44, 45}}}));
  // The HTML entity comes back as it was stored; reading does not decode it.
  EXPECT_EQ(data_record_value(read_monster_list().at(1), "name"), "Fish &amp; Chips");
}

TEST(DataReaders, AFileWithAnythingAfterItsValueFails) {
  testing_support::DataDirectory dir;
  // Space before the value is accepted, but after it not even a line break is, as the second write
  // shows.
  dir.write("semirares", " [\"A\"]");
  EXPECT_EQ(read_semirares(), std::vector<std::string>{"A"});
  // The raw read hands back the leading space, so skipping it belongs to the parsing readers.
  EXPECT_EQ(read_data_file(DataFile::Semirares), " [\"A\"]");
  dir.write("semirares", "[\"A\"]\n");
  EXPECT_THROW(read_semirares(), zem::InternalError);
  // The kind of failure tells the causes apart: IoError for a file that is not there,
  // InternalError for one whose text does not parse.
  EXPECT_THROW(read_monster_list(), zem::IoError);  // missing
  dir.write("pulverize-groups", "[(\"A\",[1,x])]");
  EXPECT_THROW(read_pulverize_groups(), zem::InternalError);
}

// The spoilers field is itself the text of a list inside a string, hence the doubly escaped
// quotes. In the first case "5" and "005" are both number 5 and the later record wins, leaving
// only "b". The others lack the spoilers, have a number that is not one, or hold spoilers that are
// no list.
TEST(DataReaders, AChoiceSpoilerWithoutItsKeysFails) {
  testing_support::DataDirectory dir;
  struct Case {
    std::string file;
    std::optional<std::map<int64_t, std::vector<std::string>>> table;
  } cases[] = {
      {"[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"a\\\"]\")],"
       "[(\"choice number\",\"005\"),(\"spoilers\",\"[\\\"b\\\"]\")]]",
       std::map<int64_t, std::vector<std::string>>{{5, {"b"}}}},
      {"[[(\"choice number\",\"5\")]]", std::nullopt},
      {"[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]", std::nullopt},
      {"[[(\"choice number\",\"5\"),(\"spoilers\",\"oops\")]]", std::nullopt},
  };
  for (const Case& c : cases) {
    dir.write("choice-spoilers", c.file);
    if (c.table) {
      EXPECT_EQ(read_choice_spoiler_table(), *c.table) << c.file;
      continue;
    }
    try {
      read_choice_spoiler_table();
      ADD_FAILURE() << c.file;
    } catch (const zem::InternalError& e) {
      // Searching backwards from position 0 can match only at the start, so this checks how the
      // message begins: with the record itself, which lets a maintainer find the bad entry in the
      // file.
      EXPECT_EQ(e.message().rfind("Invalid choice spoiler, id: [(\"choice number\",", 0), 0u)
          << e.message();
    }
  }
}

TEST(DataReaders, FileNamesAreFixed) {
  testing_support::DataDirectory dir;
  EXPECT_EQ(data_file_name(DataFile::MonsterList), "copybot-monsterlist");
  EXPECT_EQ(data_file_path(DataFile::ChoiceSpoilers), dir.path("choice-spoilers"));
}

TEST(VersionTag, CurrentIsTheProgramVersion) { EXPECT_EQ(current_version_tag(), "v3.0alpha-3"); }

// White space goes first, wherever it stands, including the byte A0: " v 3.1-beta\r\n" becomes
// "v3.1-beta". What is left must start with a small "v" and have something after it; an
// underscore, a plus sign or the byte E9 turns the whole answer into "?". Length counts too: 99
// characters pass and 120 do not.
TEST(VersionTag, ValidatesTheAnnouncedTag) {
  struct Case {
    std::string body;
    std::string tag;
  } cases[] = {
      {"v3.1\n", "v3.1"},
      {" v 3.1-beta\r\n", "v3.1-beta"},
      {"v\xA0"
       "3.1",
       "v3.1"},
      {"3.1", "?"},
      {"V3.1", "?"},
      {"v", "?"},
      {"v3_1", "?"},
      {"v3+1", "?"},
      {"", "?"},
      {"v3.\xE9", "?"},
      {"<html>v3</html>", "?"},
      {"v" + std::string(98, '1'), "v" + std::string(98, '1')},
      {"v" + std::string(119, '1'), "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_version_tag(c.body), c.tag) << c.body;
}

TEST(VersionTag, LatestIsDownloadedAtEveryCall) {
  fake::FakeMirror sites;
  sites.setUpdatePath("/pelliway/latest-version", fake::Reply::text("v3.1\n"));
  EXPECT_EQ(latest_version_tag(), "v3.1");
  sites.setUpdatePath("/pelliway/latest-version", fake::Reply::text("v3.2"));
  EXPECT_EQ(latest_version_tag(), "v3.2");
  // Two calls leave two requests, so the first answer was not kept for the second.
  EXPECT_EQ(sites.mirrorPaths(),
            (std::vector<std::string>{"/pelliway/latest-version", "/pelliway/latest-version"}));
  EXPECT_EQ(sites.mirror().requests().at(0).header("User-Agent"), "pelliway/3.0alpha-3");
  // The body would pass as a tag, but the status 404 makes it "?"; only a download that fails
  // altogether, as with the mirror down below, throws.
  sites.setUpdatePath("/pelliway/latest-version", fake::Reply::text("v9.9", 404));
  EXPECT_EQ(latest_version_tag(), "?");
  sites.takeMirrorDown();
  fixtures::CapturedLines lines;
  EXPECT_THROW(latest_version_tag(), zem::IoError);
}

// A version file that did not come whole is a failed download, not "?" nor a tag.
TEST(VersionTag, ALatestVersionThatDidNotComeWholeFails) {
  zem::TimeLimits quick;
  // The limit on silence is far longer than the 300 ms for the whole download, so the latter is
  // what ends the stalled answer.
  quick.ioWithoutProgress = std::chrono::seconds(5);
  quick.download = std::chrono::milliseconds(300);
  zem::ScopedEnvOverride limits(&zem::Env::timeLimits, quick);
  fake::FakeMirror sites;
  fixtures::CapturedLines lines;
  fake::Reply cut;
  // The head announces 10 body bytes and 4 come. Those 4 would make a valid tag, so without the
  // length check a cut answer would pass for a version.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nv3.9";
  cut.closeAfter = true;
  sites.setUpdatePath("/pelliway/latest-version", cut);
  EXPECT_THROW(latest_version_tag(), zem::IoError);
  sites.setUpdatePath("/pelliway/latest-version",
                      fake::Reply::stall(std::chrono::seconds(10), fake::Reply::text("v3.9")));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(latest_version_tag(), zem::IoError);
  // Ending within 2 seconds rules out both the 5-second silence limit and the 10-second stall as
  // what ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelliway
