#include <gtest/gtest.h>

#include "HardcodedGameStuff/Download.h"
#include "Zem/Errors.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeMirror.h"

namespace pelliway {
namespace {

using fixtures::FakeMirror;

TEST(LoadDataFile, TakesTheMirrorsCopyWithoutAskingTheSource) {
  FakeMirror sites;
  fixtures::CapturedLines lines;
  const std::string text =
      load_data_file(data_host_url(DataHost::UserScriptSite, "/scripts/source/68727.user.js"),
                     data_host_url(DataHost::UpdateServer, kDataMirrorPath + "68727.user.js"));
  EXPECT_EQ(text, fixtures::sampleDataFile("68727.user.js"));
  EXPECT_EQ(sites.mirrorPaths(),
            std::vector<std::string>{"/pelliway/files/data-mirror/68727.user.js"});
  EXPECT_TRUE(sites.sourcePaths().empty());
  EXPECT_TRUE(lines.lines().empty());
  const auto request = sites.mirror().requests().at(0);
  EXPECT_EQ(request.header("User-Agent"), "pelliway/3.0alpha-3");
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
      sites.takeMirrorDown();
    }
    fixtures::CapturedLines lines;
    const std::string text =
        load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                       data_host_url(DataHost::UpdateServer, kDataMirrorPath + "copybot.xml"));
    EXPECT_EQ(text, "from the source") << c.name;
    EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u) << c.name;
    EXPECT_EQ(lines.countPrefix(c.lineStart), 1u) << c.name;
    EXPECT_EQ(sites.sourcePaths(), std::vector<std::string>{"/copybot/copybot.xml"}) << c.name;
  }
}

TEST(LoadDataFile, ASourceThatFailsTooReachesTheCaller) {
  FakeMirror sites;
  sites.takeMirrorDown();
  sites.setSourceFile("copybot.xml", fake::Reply::html("<html>gone</html>", 404));
  fixtures::CapturedLines lines;
  try {
    load_data_file(data_host_url(DataHost::MonsterListService, "/copybot/copybot.xml"),
                   data_host_url(DataHost::UpdateServer, kDataMirrorPath + "copybot.xml"));
    FAIL() << "no failure";
  } catch (const zem::IoError& e) {
    EXPECT_NE(e.shown().find("answered with status 404"), std::string::npos) << e.shown();
  }
  EXPECT_EQ(lines.countPrefix("load_data_file exception: "), 1u);
}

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
  EXPECT_THROW(table_rows("t.txt", ""), zem::InternalError);
}

TEST(LoadTabbedDataFile, GivesTheRowsTheRowFunctionKeepsInLineOrder) {
  FakeMirror sites;
  sites.setBoth("fullness.txt", "1\na\t1\nb\t2\nc\t3\n");
  const std::function<std::optional<std::string>(const Fields&)> keepOdd =
      [](const Fields& f) -> std::optional<std::string> {
    if (f.at(1) == "2") return std::nullopt;
    return f[0];
  };
  EXPECT_EQ(load_tabbed_data_file<std::string>("fullness.txt", keepOdd),
            (std::vector<std::string>{"a", "c"}));
  const std::function<std::optional<int>(const Fields&)> none = [](const Fields&) {
    return std::optional<int>();
  };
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
  EXPECT_THROW(load_tabbed_data_file<int>("fullness.txt", failing), zem::InternalError);
}

TEST(DataHostUrl, ComesFromTheEnvironmentWithAPlaceholderDefault) {
  fixtures::ScopedEnv unset("PELLIWAY_USER_SCRIPT_SITE", std::nullopt);
  EXPECT_EQ(data_host_url(DataHost::UserScriptSite, "/x"), "http://userscripts.invalid/x");
  fixtures::ScopedEnv set("PELLIWAY_USER_SCRIPT_SITE", "http://127.0.0.1:9/");
  EXPECT_EQ(data_host_url(DataHost::UserScriptSite, "/x"), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace pelliway
