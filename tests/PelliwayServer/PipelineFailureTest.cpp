// The page handler's failure roads, the settings store before a logout, the guard
// around the special pages and the login, and the form-token check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"
#include "PelliwayServer/Responses.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::HasSubstr;
using Order = std::vector<std::string>;

// With `on`, a page is first offered to intercept.lua, and automate.lua may run on it. With `off`,
// the page is fetched and goes through the process and printer scripts only.
const zem::StateMaps on = standInState();
const zem::StateMaps off = automationSetTo("no");

class PipelineFailureTest : public PipelineWorld {
 protected:
  // The page as the game server sends it for the fake account.
  std::string gamePage(const std::string& path) {
    // Takes the fetched page from what the process script was given, so expected bodies need no
    // copy of the game's HTML. It works only after a page has reached that script, and `path`
    // serves the failure message alone. Without a run the check fails and an empty string is
    // returned.
    auto run = scripts.lastRunOf("process");
    EXPECT_TRUE(run) << "no page was fetched for " << path;
    return run ? run->page : "";
  }
};

TEST_F(PipelineFailureTest, FailingInterceptAnswersThePlaceholderAtOnce) {
  scripts.loads = {on};
  scripts.intercept = [] {
    return ScriptOutcome<std::optional<InterceptedPage>>::failure(
        "Lua intercept call error, return values = [Just \"one\"]", "");
  };
  zem::Response response = page("/main.php");

  // The shown text is the script's name, the error, a newline and then the traceback. The
  // traceback is empty here, so the text ends in the bare newline; with "broken" and "tb" it would
  // end in "broken\ntb".
  const std::string text =
      "intercept.lua error: Lua intercept call error, return values = [Just \"one\"]\n";
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, redBlock(text, "{ No page loaded. }"));
  EXPECT_EQ(printed.count(text), 1u);
  EXPECT_EQ(scripts.order(), Order{"intercept"});
  // The placeholder stands in for a page that was never asked for: a failing intercept does not
  // fall back to fetching from the game.
  EXPECT_EQ(requestsFor("/main.php"), 0u);
}

TEST_F(PipelineFailureTest, FailingProcessScriptIsAnsweredWithoutAutomateOrPrinter) {
  scripts.loads = {on};
  // A successful intercept with an empty optional means that the script supplied no page, so the
  // pipeline goes on to fetch one and the process script runs.
  scripts.intercept = [] { return ScriptOutcome<std::optional<InterceptedPage>>::success({}); };
  scripts.process = [](const std::string&) { return Scripts::fails("bad page", "at line 3"); };
  zem::Response response = page("/main.php");

  // The block is put on the page as it was fetched, without the "[process]" mark, since the
  // failing script's output is not used.
  EXPECT_EQ(response.body,
            redBlock("process-page.lua error: bad page\nat line 3", gamePage("/main.php")));
  EXPECT_EQ(scripts.order(), (Order{"intercept", "process"}));
}

TEST_F(PipelineFailureTest, FailedFetchIsAnsweredAsItsErrorPage) {
  scripts.loads = {off};
  // Every request is dropped, whatever its path. The handler still answers 200 with an error page,
  // and no script may run on that page, the printer included.
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::closeWithoutAnswer(); });
  zem::Response response = page("/main.php");

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_THAT(response.body, HasSubstr("{ Pelliway page processing. }"));
  EXPECT_THAT(response.body, HasSubstr("process-page.lua exception: "));
  EXPECT_TRUE(scripts.runs().empty());
}

TEST_F(PipelineFailureTest, FailingAutomateKeepsThePageAndSkipsThePrinter) {
  scripts.loads = {on};
  scripts.automate = [](const std::string&) { return Scripts::fails("no adventures", "tb"); };
  zem::Response response = page("/main.php");

  // The intercepted page takes the place of a fetched one, so the process script is skipped and
  // the body under the block has no "[process]" mark.
  EXPECT_EQ(response.body,
            redBlock("automate.lua error: no adventures\ntb", "<html>intercepted</html>"));
  EXPECT_EQ(printed.count("automate.lua error: no adventures\ntb"), 1u);
  EXPECT_EQ(scripts.order(), (Order{"intercept", "automate"}));
}

TEST_F(PipelineFailureTest, FailingPrinterAddsItsBlockToThePageItWasGiven) {
  scripts.loads = {off};
  scripts.printer = [](const std::string&) { return Scripts::fails("printer broke", "tb"); };
  zem::Response response = page("/main.php");

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  // The printer's input is the fetched page plus "[process]", and that is what is kept when it
  // fails. Unlike an automate error, this one appears on the page without being printed to the
  // output as well.
  EXPECT_EQ(response.body,
            redBlock("printer.lua error: printer broke\ntb", gamePage("/main.php") + "[process]"));
  EXPECT_EQ(printed.countPrefix("printer.lua error"), 0u);
}

// ---- Logout ----------------------------------------------------------------------

TEST_F(PipelineFailureTest, LogoutStoresTheSettingsBeforeTheGameSeesIt) {
  scripts.loads = {off};
  zem::Response response = page("/logout.php");

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  std::vector<fake::RecordedRequest> all = game.requests();
  // The list's size stands for "not found", which the two ASSERT_LT checks below turn into a
  // failure before the positions are compared.
  size_t setAt = all.size(), logoutAt = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    // This keeps the last store, while the next line keeps the first logout. Comparing the two
    // therefore proves that no store came after the logout had begun.
    if (all[i].path == "/actionbar.php" && all[i].method == "POST") setAt = i;
    if (all[i].path == "/logout.php" && logoutAt == all.size()) logoutAt = i;
  }
  ASSERT_LT(setAt, all.size());
  ASSERT_LT(logoutAt, all.size());
  EXPECT_LT(setAt, logoutAt);
  // The printed byte count is compared with what the fake game holds after the store, so it must
  // describe the data that arrived.
  std::string stored = game.actionBar("TestChar");
  EXPECT_EQ(
      printed.count("stored settings on server (" + std::to_string(stored.size()) + " bytes.)"),
      1u);
}

TEST_F(PipelineFailureTest, FailingStoreStopsTheLogout) {
  scripts.loads = {off};
  // The action bar is valid JSON but an array, where the store needs an object. It must raise
  // rather than overwrite the value, and the logout must not be sent, since the settings would
  // then be left unstored.
  game.setActionBar("TestChar", "[\"not an object\"]");
  installScripts();
  EXPECT_THROW(page("/logout.php"), zem::InternalError);
  EXPECT_EQ(requestsFor("/logout.php"), 0u);
  EXPECT_EQ(game.actionBar("TestChar"), "[\"not an object\"]");
}

// Missing state is not a failure of the store: the step is skipped and the logout goes through,
// unlike the case above where a store was tried and failed.
TEST_F(PipelineFailureTest, LogoutWithoutStateStoresNothing) {
  scripts.loads = {std::nullopt};
  page("/logout.php");
  EXPECT_EQ(requestsFor("/actionbar.php"), 0u);
  EXPECT_EQ(requestsFor("/logout.php"), 1u);
  EXPECT_EQ(printed.countPrefix("stored settings on server"), 0u);
}

// ---- Special pages and the login -------------------------------------------------

const std::string cantReadState =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or "
    "choice noncombat, and don't log in while in valhalla!";

// The special action needs state, so the request falls through to the ordinary page road. The game
// does not know the path, and its own "No such page" answer goes through the process and printer
// scripts.
TEST_F(PipelineFailureTest, SpecialPageWithoutStateGoesToTheGame) {
  scripts.loads = {std::nullopt};
  zem::Response response = page("/custom-settings?action=set+state");

  EXPECT_EQ(printed.count(cantReadState), 1u);
  EXPECT_EQ(requestsFor("/custom-settings"), 1u);
  EXPECT_EQ(scripts.order(), (Order{"process", "printer"}));
  EXPECT_THAT(response.body, HasSubstr("No such page: /custom-settings"));
}

TEST_F(PipelineFailureTest, SpecialPageWithoutStateOnAFightGetsTheRedBlockAndNoPrinter) {
  scripts.loads = {std::nullopt};
  // The capture takes the current handler before setHandler replaces it, so all other paths keep
  // the normal game's answers.
  game.setHandler([real = game.gameHandler()](const fake::RecordedRequest& r) {
    if (r.path == "/custom-logs") return fake::Reply::redirect("/fight.php");
    return real(r);
  });
  zem::Response response = page("/custom-logs");

  auto fight = scripts.lastRunOf("process");
  ASSERT_TRUE(fight);
  // What decides is where the fetch ended, not what was asked for: /custom-logs was redirected to
  // the fight page. That page has been processed when the block is added, hence the "[process]"
  // mark, but the printer is left out.
  EXPECT_EQ(response.body,
            redBlock("Error: pelliway can't read state!", fight->page + "[process]"));
  EXPECT_EQ(scripts.order(), Order{"process"});
}

TEST_F(PipelineFailureTest, SpecialPageWithStateRunsItsActionWithoutTheGame) {
  scripts.loads = {on};
  page("/custom-settings");
  EXPECT_EQ(requestsFor("/custom-settings"), 0u);
  EXPECT_TRUE(scripts.order().empty());
  EXPECT_EQ(printed.count(cantReadState), 0u);
}

struct DispatchCase {
  const char* name;
  const char* uri;
  zem::OptFormFields form;
  // True expects exactly one request for the path at the fake game, false expects none.
  bool reachesGame;
};

class DispatchTest : public PipelineWorld, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, OnlyExactSpecialPathsAreSpecial) {
  scripts.loads = {off};
  const DispatchCase& c = GetParam();
  page(c.uri, c.form);
  // The query is cut off before counting, so "/custom-clear-lua-script-cache?pwd=x" is looked up
  // by its path alone.
  std::string path = zem::mkuri(c.uri).path();
  EXPECT_EQ(requestsFor(path), c.reachesGame ? 1u : 0u) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DispatchTest,
    ::testing::Values(DispatchCase{"Special", "/custom-store-settings", std::nullopt, false},
                      DispatchCase{"SpecialWithQuery", "/custom-clear-lua-script-cache?pwd=x",
                                   std::nullopt, false},
                      DispatchCase{"OtherCase", "/Custom-Logs", std::nullopt, true},
                      DispatchCase{"TrailingSlash", "/custom-logs/", std::nullopt, true},
                      DispatchCase{"AddedEnding", "/custom-logs.php", std::nullopt, true},
                      DispatchCase{"LoginForm", "/login.php", zem::FormFields{{"loginname", "x"}},
                                   false},
                      DispatchCase{"LoginPageGet", "/login.php", std::nullopt, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PipelineFailureTest, LoginRunsEvenWithoutState) {
  scripts.loads = {std::nullopt};
  page("/login.php", zem::FormFields{{"loginname", "TestChar"}, {"password", ""}});
  // The process script's silence below confirms it, since a page fetched by the pipeline would
  // have run through that script.
  EXPECT_EQ(printed.count(cantReadState), 0u);
  // The login handler forwarded the form rather than the pipeline fetching the page.
  std::vector<fake::RecordedRequest> all = game.requests();
  auto login =
      std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/login.php"; });
  // Guards the dereference that follows, as find_if gives the end iterator when no login request
  // was made.
  ASSERT_NE(login, all.end());
  EXPECT_EQ(login->method, "POST");
  EXPECT_EQ(scripts.lastRunOf("process"), std::nullopt);
}

// ---- The form token ----------------------------------------------------------------

struct PwdCase {
  const char* name;
  std::string query;  // "pwd" in the query, or nothing
  zem::OptFormFields form;
  bool good;
};

class PwdCheckTest : public PipelineWorld, public ::testing::WithParamInterface<PwdCase> {};

TEST_P(PwdCheckTest, FirstPwdOfQueryThenBodyDecides) {
  scripts.loads = {on};
  installScripts();
  const std::string token = game.pwdOf(sessionId);
  // The test parameters are built without a fixture, so they cannot hold the fake session's token.
  // They carry the word TOKEN, which is replaced here at run time. The search starts over after
  // each replacement, so the token itself must not contain that word.
  auto fill = [&](std::string text) {
    for (size_t at; (at = text.find("TOKEN")) != std::string::npos;) text.replace(at, 5, token);
    return text;
  };
  // A copy, because the parameter is shared and constant while the values are filled in.
  zem::OptFormFields form = GetParam().form;
  if (form)
    for (auto& [name, value] : *form) value = fill(value);
  zem::Uri uri = zem::mkuri("/custom-settings" + fill(GetParam().query));
  // The query parameters come before the body's, and the first "pwd" settles the check. With
  // "?pwd=wrong" and a correct token in the body, "wrong" is met first and the request is refused;
  // a later match does not rescue it.
  PageRequest request{uri, form, allParams(uri, form), incoming(), makeRef(incoming())};
  EXPECT_EQ(pwdcheck(request), GetParam().good);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, PwdCheckTest,
    ::testing::Values(
        PwdCase{"QueryGood", "?pwd=TOKEN", std::nullopt, true},
        PwdCase{"QueryWins", "?pwd=TOKEN", zem::FormFields{{"pwd", "wrong"}}, true},
        PwdCase{"QueryWrongBodyGood", "?pwd=wrong", zem::FormFields{{"pwd", "TOKEN"}}, false},
        PwdCase{"BodyOnly", "", zem::FormFields{{"pwd", "TOKEN"}}, true},
        PwdCase{"FirstOfTwoInBody", "", zem::FormFields{{"pwd", "wrong"}, {"pwd", "TOKEN"}}, false},
        PwdCase{"None", "?x=1", zem::FormFields{{"pw", "TOKEN"}}, false},
        PwdCase{"Empty", "?pwd=", std::nullopt, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace pelliway
