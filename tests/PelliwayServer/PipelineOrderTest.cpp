// The page handler's script points in order, per mode: automation on (intercept is
// the page), intercept declining, automation off, state not loaded, state loaded by
// the context made again after the fetch, and the afterlife.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"
#include "PelliwayServer/Responses.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::EndsWith;
using Order = std::vector<std::string>;

struct OrderCase {
  const char* name;
  const char* path;
  // An empty optional makes that load throw, and the last entry repeats if more loads happen than
  // are listed.
  std::vector<std::optional<zem::StateMaps>> loads;  // per state load
  bool interceptDeclines;
  Order expected;
  size_t expectedLoads;
};

// Has no automation setting at all, so the cases using it show that a missing setting leaves
// automation on. Both constants must stay above orderCases, which copies them during static
// initialisation.
const zem::StateMaps on = standInState();
const zem::StateMaps off = automationSetTo("no");

// The first load decides whether intercept runs; a second follows a failed first load or an
// afterlife page and decides about automate. With {on, off} on /afterlife.php, intercept runs and
// declines, the page is fetched, and the second state leaves automate out.
const OrderCase orderCases[] = {
    {"InterceptIsThePage", "/main.php", {on}, false, {"intercept", "automate", "printer"}, 1},
    {"InterceptDeclines",
     "/main.php",
     {on},
     true,
     {"intercept", "process", "automate", "printer"},
     1},
    {"AutomationOff", "/main.php", {off}, false, {"process", "printer"}, 1},
    {"OnlyLowerCaseNoSwitchesOff",
     "/main.php",
     {automationSetTo("No")},
     false,
     {"intercept", "automate", "printer"},
     1},
    {"AnyOtherValueLeavesItOn",
     "/main.php",
     {automationSetTo("NO")},
     false,
     {"intercept", "automate", "printer"},
     1},
    {"StateNotLoaded", "/main.php", {std::nullopt, std::nullopt}, false, {"process", "printer"}, 2},
    {"StateLoadedByTheRemake",
     "/main.php",
     {std::nullopt, on},
     false,
     {"process", "automate", "printer"},
     2},
    {"AfterlifeRemakesTheContext",
     "/afterlife.php",
     {on, off},
     true,
     {"intercept", "process", "printer"},
     2},
    {"AfterlifeAutomatesOnTheNewContext",
     "/afterlife.php",
     {off, on},
     false,
     {"process", "automate", "printer"},
     2},
};

class PipelineOrderTest : public PipelineWorld, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(PipelineOrderTest, ScriptsRunInOrder) {
  const OrderCase& c = GetParam();
  scripts.loads = c.loads;
  if (c.interceptDeclines) {
    // A success holding no page is how intercept declines; it is not a script failure.
    scripts.intercept = [] { return ScriptOutcome<std::optional<InterceptedPage>>::success({}); };
  }
  zem::Response response = page(c.path);

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(scripts.order(), c.expected);
  EXPECT_EQ(scripts.loadCalls(), c.expectedLoads);
  EXPECT_THAT(response.body, EndsWith("[printer]"));
  bool fetched = std::find(c.expected.begin(), c.expected.end(), "process") != c.expected.end();
  EXPECT_EQ(requestsFor(c.path), fetched ? 1u : 0u);
  // automate.lua and printer.lua see the page that the step before them made.
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  if (auto automate = scripts.lastRunOf("automate")) {
    EXPECT_EQ(printer->page, automate->page + "[automate]");
    EXPECT_TRUE(automate->stateloaded);
  }
}

// The case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, PipelineOrderTest, ::testing::ValuesIn(orderCases),
                         [](const auto& test) { return std::string(test.param.name); });

class PipelineHandlerTest : public PipelineWorld {};

TEST_F(PipelineHandlerTest, InterceptedPageIsUsedWithItsUri) {
  scripts.loads = {on};
  zem::Response response = page("/main.php?a=1", zem::FormFields{{"b", "2"}});

  auto intercept = scripts.lastRunOf("intercept");
  ASSERT_TRUE(intercept);
  EXPECT_EQ(intercept->requestUri, "/main.php?a=1");
  // Query and form fields arrive together: a from the query, b from the form.
  EXPECT_EQ(intercept->params, (zem::FormFields{{"a", "1"}, {"b", "2"}}));
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  EXPECT_EQ(printer->pageUri, "/intercepted.php");
  EXPECT_EQ(printer->page, "<html>intercepted</html>[automate]");
  EXPECT_EQ(response.body, "<html>intercepted</html>[automate][printer]");
}

struct RequestTypeCase {
  const char* name;
  zem::OptFormFields form;
  const char* expected;
};

class InterceptRequestTypeTest : public PipelineWorld,
                                 public ::testing::WithParamInterface<RequestTypeCase> {};

TEST_P(InterceptRequestTypeTest, PostExactlyWhenThereAreFormFields) {
  scripts.loads = {on};
  page("/main.php", GetParam().form);
  auto intercept = scripts.lastRunOf("intercept");
  ASSERT_TRUE(intercept);
  EXPECT_EQ(intercept->requestType, GetParam().expected);
}

// A single field with empty name and value still counts as a form, so it gives POST.
INSTANTIATE_TEST_SUITE_P(
    Forms, InterceptRequestTypeTest,
    ::testing::Values(RequestTypeCase{"NoForm", std::nullopt, "GET"},
                      RequestTypeCase{"Form", zem::FormFields{{"a", "1"}}, "POST"},
                      RequestTypeCase{"EmptyNameField", zem::FormFields{{"", ""}}, "POST"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PipelineHandlerTest, NoDataFileCheckStartsWhileTheScheduleSaysNoneIsDue) {
  // With automation off the pages are fetched from the game, which lets the request count prove
  // that both went through.
  scripts.loads = {off};
  scripts.dataFilesDue = false;
  page("/main.php");
  page("/main.php");
  EXPECT_EQ(requestsFor("/main.php"), 2u);
  EXPECT_EQ(scripts.dataFileChecks(), 0u);
}

TEST_F(PipelineHandlerTest, OnlyOneDataFileCheckRunsAtATime) {
  scripts.loads = {off};
  // Shared with the check's thread, which may outlive this test.
  auto release = std::make_shared<zem::OneShot<zem::Unit>>();
  scripts.dataFiles = [release] { release->waitFor(waitLimit); };
  page("/main.php");
  // The counter rises before the work begins, so a count of 1 means the check is running and held
  // by release.
  ASSERT_TRUE(eventually([&] { return scripts.dataFileChecks() == 1; }));
  page("/main.php");
  EXPECT_EQ(scripts.dataFileChecks(), 1u);

  release->put(zem::Unit{});
  // Once the running check ends, the next page starts a new one. (Each page may
  // start one as soon as the last has ended, so the count can pass 2 between looks.)
  EXPECT_TRUE(eventually([&] {
    page("/main.php");
    return scripts.dataFileChecks() >= 2;
  }));
}

}  // namespace
}  // namespace pelliway
