// The proxy's own pages through the page handler, with a logged-in session of the
// fake game: the form-token check, each page's answers and what it changes, and
// the log page's name rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "LogParser.h"
#include "LogParser/LogWorld.h"
#include "PelliwayServer/PipelineWorld.h"
#include "PelliwayServer/ServerWorld.h"
#include "PelliwayServer/SpecialPages.h"
#include "State.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using namespace testing_support;

// The whole body of a refused request. The status is 200 even then, so the tests tell a refusal by
// this text and by the missing effect.
const char* const invalidPwd = "Invalid pwd field";
const char* const rightToken = "RIGHT";  // stands for the session's form token in the tables

// Puts the session's token in for each placeholder, since the tables are built before a session
// exists. The search starts over after each replacement, so the token must not contain the
// placeholder itself, or the loop would not end.
std::string withToken(std::string text, const std::string& token) {
  for (size_t at = text.find(rightToken); at != std::string::npos; at = text.find(rightToken))
    text.replace(at, std::string(rightToken).size(), token);
  return text;
}

class SpecialPages : public PipelineWorld {
 protected:
  std::string token() const { return game.pwdOf(sessionId); }

  // Installs the scripts unless that was done before, then makes a new ref on each call. A failed
  // load is noted with EXPECT because ASSERT cannot be used in a function that returns a value.
  zem::RefType loadedRef() {
    if (!hooks) installScripts();
    zem::RefType ref = makeRef(incoming());
    EXPECT_TRUE(ref.stateloaded);
    return ref;
  }
  // Reads through a new ref, so the answer is what a later request would find and not what an
  // earlier ref held.
  std::optional<std::string> stateValue(const std::string& kind, const std::string& name) {
    return getState(loadedRef(), kind, name);
  }

  // Puts a stand-in into the session's script cache; true while the cache holds it.
  std::function<bool()> cacheSomething() {
    auto owner = std::make_shared<int>(1);
    // The aliasing constructor makes a pointer that shares ownership of the int but points to
    // null. The cache thus keeps the int alive without offering anything that could be used as a
    // script instance.
    session.scriptinstances->write(std::shared_ptr<void>(owner, nullptr));
    // `owner` ends with this function, which leaves the cache as the last holder. Once the cache
    // is cleared or overwritten the weak pointer expires and the returned function gives false.
    return [weak = std::weak_ptr<int>(owner)] { return !weak.expired(); };
  }

  size_t requestsTo(const std::string& path) const { return requestsFor(path); }

  // The arguments go into the query unescaped, so they must be plain words. The plus in
  // "set+state" is decoded to a blank, which makes the action "set state".
  zem::Response setStateThroughPage(const std::string& kind, const std::string& name,
                                    const std::string& value) {
    return page("/custom-settings?pwd=" + token() + "&action=set+state&stateset=" + kind +
                "&name=" + name + "&value=" + value);
  }
};

// ---- The form token -------------------------------------------------------------

struct TokenCase {
  const char* label;
  const char* query;
  zem::OptFormFields form;
  bool accepted;
};
// GoogleTest finds this overload by the argument's type and prints the label in its messages
// instead of the raw bytes of the struct. The other case types below have one for the same reason.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.label; }

class FormToken : public SpecialPages, public testing::WithParamInterface<TokenCase> {};

TEST_P(FormToken, TheFirstPwdOfQueryThenBodyDecides) {
  const TokenCase& c = GetParam();
  zem::OptFormFields form = c.form;
  // The row is const and shared, so the token is filled into a copy of its form.
  if (form)
    for (auto& [name, value] : *form) value = withToken(value, token());
  auto cached = cacheSomething();

  const zem::Response response =
      page(withToken(std::string("/custom-clear-lua-script-cache") + c.query, token()), form);

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, c.accepted ? "Cleared Lua script cache." : invalidPwd);
  EXPECT_EQ(cached(), !c.accepted);
}

// A pwd in the query hides one in the body, whether it is right or wrong, and of two in the query
// the first decides: "?pwd=0000&pwd=RIGHT" is refused although the right token follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormToken,
    testing::Values(
        TokenCase{"none", "", std::nullopt, false},
        TokenCase{"empty", "?pwd=", std::nullopt, false},
        TokenCase{"wrong", "?pwd=0000", std::nullopt, false},
        TokenCase{"right_in_query", "?pwd=RIGHT", std::nullopt, true},
        TokenCase{"right_in_body", "", zem::FormFields{{"pwd", "RIGHT"}}, true},
        TokenCase{"query_wins_right", "?pwd=RIGHT", zem::FormFields{{"pwd", "0000"}}, true},
        TokenCase{"query_wins_wrong", "?pwd=0000", zem::FormFields{{"pwd", "RIGHT"}}, false},
        TokenCase{"first_of_two", "?pwd=0000&pwd=RIGHT", std::nullopt, false}),
    [](const auto& test) { return std::string(test.param.label); });

class TokenRequired : public SpecialPages, public testing::WithParamInterface<const char*> {};

TEST_P(TokenRequired, WithoutTheTokenNothingHappens) {
  // A complete order to set a value, so that the settings page would have something to do if it
  // went on despite the wrong token. The other pages get the same query.
  const std::string query = "?action=set+state&stateset=character&name=colour&value=blue";
  auto cached = cacheSomething();
  // Counted beforehand, because only requests made by the page call itself matter.
  const size_t storeRequests = requestsTo("/actionbar.php");

  const zem::Response response = page(GetParam() + query, zem::FormFields{{"pwd", "0000"}});

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, invalidPwd);
  EXPECT_EQ(zem::headersToPairs(response.headers),
            (zem::HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"},
                              {"Cache-Control", "no-cache"}}));
  // One set of checks covers the effects of all five pages: the cache, the requests to the game's
  // store, the intercept script and the stored value. Each row has to leave all of them alone.
  EXPECT_TRUE(cached());
  EXPECT_EQ(requestsTo("/actionbar.php"), storeRequests);
  EXPECT_FALSE(scripts.lastRunOf("intercept"));
  EXPECT_EQ(stateValue("character", "colour"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Pages, TokenRequired,
                         testing::Values("/custom-clear-lua-script-cache", "/custom-load-settings",
                                         "/custom-settings", "/custom-store-settings",
                                         "/pelliway-automation-script"),
                         [](const auto& test) {
                           // Test names may hold only letters, digits and underscores, so the
                           // leading slash is skipped and each dash replaced: "/custom-settings"
                           // becomes "custom_settings".
                           std::string name = test.param + 1;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

struct ClosedCase {
  const char* label;
  std::function<std::string()> status;  // the session's status text, or raises
  const char* given;
  const char* printedLine;  // "" when none is expected
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class FormTokenFailsClosed : public SpecialPages, public testing::WithParamInterface<ClosedCase> {};

// The page function is called directly with a hand-made ref, since the session's status has to be
// replaced by the row's text or exception. The first row is the one a plain comparison would get
// wrong: an empty pwd equals the empty token, yet it has to be refused.
TEST_P(FormTokenFailsClosed, AnUnknownOrEmptyTokenNeverMatches) {
  const ClosedCase& c = GetParam();
  zem::RefType ref = incoming();
  ref.stateloaded = true;
  // Two layers wrap the row's function: asking the ref for the status gives an action, and the
  // action gives the reader. An exception from `status` therefore comes up when the page reads the
  // status, not while the request is built.
  ref.processingstuff.cachedstatus = [status = c.status](const zem::RefType&) {
    return zem::StatusAction([status] { return zem::StatusReader(status); });
  };
  const zem::Uri uri = zem::mkuri(std::string("/custom-clear-lua-script-cache?pwd=") + c.given);
  const PageRequest request{uri, std::nullopt, allParams(uri, std::nullopt), incoming(), ref};
  auto cached = cacheSomething();

  EXPECT_EQ(customClearLuaScriptCache(request).body, invalidPwd);
  EXPECT_TRUE(cached());
  // An unreadable status is refused and also reported on a printed line; rows with an empty text
  // skip this check.
  if (*c.printedLine) {
    EXPECT_EQ(printed.count(c.printedLine), 1u);
  }
}

// The token is pasted in as it is, so it must need no JSON escaping. The numbers are written as
// JSON strings.
std::string statusWithToken(const std::string& pwd) {
  return "{\"status\":{\"name\":\"TestChar\",\"turnsplayed\":\"1000\",\"ascensions\":\"41\","
         "\"daysthisrun\":\"3\",\"pwd\":\"" +
         pwd + "\"},\"inventory\":{}}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormTokenFailsClosed,
    testing::Values(
        ClosedCase{"empty_token_of_the_session", [] { return statusWithToken(""); }, "", ""},
        ClosedCase{"api_not_readable", []() -> std::string { throw zem::NotLoggedInException(); },
                   "abc", "pwd check error: Not logged in"},
        ClosedCase{
            "api_without_token",
            [] { return std::string("{\"status\":{\"name\":\"TestChar\"},\"inventory\":{}}"); },
            "abc", ""}),
    [](const auto& test) { return std::string(test.param.label); });

// ---- The settings pages ----------------------------------------------------------

TEST_F(SpecialPages, LoadSettingsWithoutStoredSettingsSaysSo) {
  const zem::Response response = page("/custom-load-settings?pwd=" + token());
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, "Error: No pelliway settings stored on server.");
}

TEST_F(SpecialPages, StoredSettingsComeBackWithTheirGroups) {
  game.setActionBar("TestChar", "{\"bar1\":[1,2]}");
  ASSERT_EQ(setStateThroughPage("character", "colour", "blue").body, "Empty page.[printer]");

  const zem::Response stored = page("/custom-store-settings?pwd=" + token());
  const std::string bar = game.actionBar("TestChar");
  // The count covers the whole store text, the game's own bar1 included, and not just our member.
  EXPECT_EQ(stored.body, "Stored " + std::to_string(bar.size()) + " bytes.");
  // A search backwards from position 0 can match only at the start, so this checks the prefix: the
  // game's member comes first and unchanged, ours after it.
  EXPECT_EQ(bar.rfind("{\"bar1\":[1,2],\"pelliway state\":", 0), 0u) << bar;
  EXPECT_NE(bar.find("colour"), std::string::npos);

  const zem::Response loaded = page("/custom-load-settings?pwd=" + token());
  EXPECT_EQ(loaded.body,
            "Settings loaded: [\"account\",\"skills\",\"ascension flags\",\"day flags\"].");
}

// ---- "/custom-settings" ----------------------------------------------------------

struct SettingsCase {
  const char* label;
  const char* query;  // after "?pwd=<token>&"
  zem::OptFormFields form;
  const char* kind;
  std::optional<std::string> before;
  std::optional<std::string> after;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.label; }

class CustomSettings : public SpecialPages, public testing::WithParamInterface<SettingsCase> {};

TEST_P(CustomSettings, SetsOrUnsetsOneValueAndAnswersThroughThePrinter) {
  const SettingsCase& c = GetParam();
  // The earlier value is set directly and not through the page, so a row that expects it to stay
  // does not depend on the code under test.
  if (c.before) setState(loadedRef(), c.kind, "colour", *c.before);

  // With an empty query the URI ends in "&" and the form carries the whole order; the token still
  // comes from the query.
  const std::string uri = "/custom-settings?pwd=" + token() + "&" + c.query;
  const zem::Response response = page(uri, c.form);

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, "Empty page.[printer]");
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  // The printer gets the full request URI as the page's own, query included.
  EXPECT_EQ(printer->pageUri, uri);
  EXPECT_EQ(stateValue(c.kind, "colour"), c.after);
}

// An empty value and a missing one differ: "value=" removes the stored "blue", while a request
// without any value leaves it. The same holds when the action, name or stateset is missing:
// nothing changes, yet the placeholder page is still the answer. The form row writes "set state"
// with a blank because form fields are already decoded here.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomSettings,
    testing::Values(
        SettingsCase{"set_character", "action=set+state&stateset=character&name=colour&value=blue",
                     std::nullopt, "character", std::nullopt, "blue"},
        SettingsCase{
            "set_day_from_body", "",
            zem::FormFields{
                {"action", "set state"}, {"stateset", "day"}, {"name", "colour"}, {"value", "red"}},
            "day", std::nullopt, "red"},
        SettingsCase{"empty_value_unsets", "action=set+state&stateset=ascension&name=colour&value=",
                     std::nullopt, "ascension", "blue", std::nullopt},
        SettingsCase{"query_wins_over_body",
                     "action=set+state&stateset=character&name=colour&value=red",
                     zem::FormFields{{"value", "blue"}}, "character", std::nullopt, "red"},
        SettingsCase{"no_action", "stateset=character&name=colour&value=red", std::nullopt,
                     "character", "blue", "blue"},
        SettingsCase{"no_value", "action=set+state&stateset=character&name=colour", std::nullopt,
                     "character", "blue", "blue"},
        SettingsCase{"no_name", "action=set+state&stateset=character&value=red", std::nullopt,
                     "character", "blue", "blue"},
        SettingsCase{"no_stateset", "action=set+state&name=colour&value=red", std::nullopt,
                     "character", "blue", "blue"}),
    [](const auto& test) { return std::string(test.param.label); });

struct FailingSettingsCase {
  const char* label;
  const char* query;
  const char* shown;
};
void PrintTo(const FailingSettingsCase& c, std::ostream* os) { *os << c.label; }

class CustomSettingsFailure : public SpecialPages,
                              public testing::WithParamInterface<FailingSettingsCase> {};

// The exception has to leave the page handler, so no response is made here and the printer must
// not have run. ADD_FAILURE only records and does not throw, so the handler below cannot swallow
// it.
TEST_P(CustomSettingsFailure, RaisesForTheWorkerToAnswer) {
  const FailingSettingsCase& c = GetParam();
  try {
    page("/custom-settings?pwd=" + token() + "&" + c.query);
    ADD_FAILURE() << "no failure";
  } catch (const zem::Error& e) {
    EXPECT_EQ(e.shown(), c.shown);
  }
  EXPECT_FALSE(scripts.lastRunOf("printer"));
}

// The action is compared with its case: "Set+State" is decoded to "Set State", which is not "set
// state". The message shows the decoded text. An unknown action raises, whereas a missing one is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomSettingsFailure,
    testing::Values(
        FailingSettingsCase{"action_in_other_case",
                            "action=Set+State&stateset=character&name=colour&value=red",
                            "InternalError \"Custom settings action not recognized: Set State\""},
        FailingSettingsCase{"unknown_state_kind",
                            "action=set+state&stateset=bogus&name=colour&value=red",
                            "InternalError \"Invalid state table type: bogus\""}),
    [](const auto& test) { return std::string(test.param.label); });

// ---- "/pelliway-automation-script" -------------------------------------------------

struct AutomationCase {
  const char* label;
  std::optional<std::string> setting;
  bool withForm;
  bool runs;
};
void PrintTo(const AutomationCase& c, std::ostream* os) { *os << c.label; }

class AutomationScriptPage : public SpecialPages,
                             public testing::WithParamInterface<AutomationCase> {};

TEST_P(AutomationScriptPage, RunsTheInterceptScriptUnlessSwitchedOff) {
  const AutomationCase& c = GetParam();
  // Without a setting in the row the state is left untouched, which tests the default: the script
  // runs.
  if (c.setting) setState(loadedRef(), "character", "run automation scripts", *c.setting);
  const std::string uri = "/pelliway-automation-script?pwd=" + token() + "&go=1";
  const zem::OptFormFields form =
      c.withForm ? zem::OptFormFields(zem::FormFields{{"step", "2"}}) : std::nullopt;

  const zem::Response response = page(uri, form);

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  auto intercept = scripts.lastRunOf("intercept");
  if (!c.runs) {
    EXPECT_EQ(response.body,
              "Automation is currently disabled (scripts are not allowed to download pages). Go "
              "to the pelliway settings to change it.");
    EXPECT_FALSE(intercept);
    return;
  }
  ASSERT_TRUE(intercept);
  // The script learns the method from the presence of a form: POST with one, GET without.
  EXPECT_EQ(intercept->requestType, c.withForm ? "POST" : "GET");
  EXPECT_EQ(intercept->params, allParams(zem::mkuri(uri), form));
  EXPECT_EQ(response.body, "<html>intercepted</html>[printer]");
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  // The printer is told both addresses: the one the browser asked for and the one of the page the
  // script gave. Mixing them up would make it treat the page as the automation address.
  EXPECT_EQ(printer->requestUri, uri);
  EXPECT_EQ(printer->pageUri, "/intercepted.php");
}

// Only the exact text "no" switches automation off; "NO" still lets the script run.
INSTANTIATE_TEST_SUITE_P(Cases, AutomationScriptPage,
                         testing::Values(AutomationCase{"unset", std::nullopt, false, true},
                                         AutomationCase{"capital_no", "NO", false, true},
                                         AutomationCase{"yes_with_form", "yes", true, true},
                                         AutomationCase{"no", "no", false, false}),
                         [](const auto& test) { return std::string(test.param.label); });

TEST_F(SpecialPages, FailingAutomationScriptIsShownOnThePlaceholderPage) {
  scripts.intercept = [] {
    return ScriptOutcome<std::optional<InterceptedPage>>::failure("boom", "stack traceback: x");
  };
  const zem::Response response = page("/pelliway-automation-script?pwd=" + token());

  // The error and its traceback are joined by a line break, and the same text has to appear on the
  // printed line and in the red block on the page.
  const std::string text = "intercept.lua error: boom\nstack traceback: x";
  EXPECT_EQ(printed.count(text), 1u);
  EXPECT_EQ(response.body, redBlock(text, "{ Pelliway automation script. }") + "[printer]");
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  // The printer still runs on the failure page, under the address "/error" and not that of the
  // automation page.
  EXPECT_EQ(printer->pageUri, "/error");
}

TEST_F(SpecialPages, AutomationScriptWithoutAPageSaysSo) {
  // The script succeeds here but returns no page, which is a different path from a script that
  // raises. Both end on the error page.
  scripts.intercept = [] {
    return ScriptOutcome<std::optional<InterceptedPage>>::success(std::nullopt);
  };
  const zem::Response response = page("/pelliway-automation-script?pwd=" + token());

  EXPECT_NE(response.body.find("intercept.lua error: the script gave no page"), std::string::npos);
  EXPECT_EQ(scripts.lastRunOf("printer")->pageUri, "/error");
  // The address belongs to the proxy, so a script without a page must not lead to the request
  // being passed on to the game.
  for (const auto& r : game.requests())
    EXPECT_NE(r.path, "/pelliway-automation-script") << "sent to the game";
}

// ---- "/custom-logs" ---------------------------------------------------------------

// The page text, or the shown text of the failure.
template <class F>
std::string outcomeOf(F&& f) {
  // Success and failure get different prefixes, so a page can never compare equal to an exception
  // with the same text. This lets a test compare two outcomes without knowing which kind they are.
  try {
    return "page: " + f();
  } catch (const std::exception& e) {
    return "failure: " + zem::shownText(e);
  }
}

struct LogsCase {
  const char* label;
  const char* query;
  std::optional<std::string> name;  // what the log page is asked for
  bool refused;                     // the name is no plain file name
};
void PrintTo(const LogsCase& c, std::ostream* os) { *os << c.label; }

class LogsPage : public SpecialPages {
 protected:
  // Relative paths lead into this empty directory during a test, so a file made by the log page
  // would show up here.
  fixtures::ScopedWorkingDirectory work;
};

class CustomLogs : public LogsPage, public testing::WithParamInterface<LogsCase> {};

TEST_F(LogsPage, EveryLinkOfTheListLeadsToItsReport) {
  // Names with a blank, "%", "&", "." and "+", which a link must carry unchanged.
  const std::vector<std::string> names = {"Bob Smith", "A&B 100%", "Mr. X+Y"};
  std::filesystem::create_directories(dir.root() + "/logs/raw");
  for (const std::string& name : names) {
    // Each log holds one fight whose monster carries the log's name, so a report can be matched to
    // its log by its text.
    testing_support::writeLog(
        dir.root() + "/logs/raw/" + name + "-1.ascension-log.sqlite3",
        {{testing_support::Status{}.text(), testing_support::Status{.turns = 1}.text(),
          "/fight.php", "http://game.invalid/fight.php",
          ">You're fighting <span id='monname'>the monster of " + name + "</span><"}});
  }
  const std::string list = page("/custom-logs").body;
  std::vector<std::string> links;
  for (size_t at = list.find("href=\""); at != std::string::npos;
       at = list.find("href=\"", at + 1)) {
    // The 6 is the length of href=" and moves the start to the first character of the link; the
    // text then runs up to the closing quote.
    links.push_back(list.substr(at + 6, list.find('"', at + 6) - at - 6));
  }
  ASSERT_EQ(links.size(), names.size()) << list;
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // The links are relative, so the slash makes them a path of the server. They are otherwise
    // used just as the list gives them, which tests the list's escaping together with the page's
    // decoding.
    const zem::Response report = page("/" + link);
    size_t found = 0;
    for (const std::string& name : names) {
      if (report.body.find("the monster of " + name + "<br>") != std::string::npos) ++found;
    }
    // None would mean that the link led to no known log, more than one that reports were mixed.
    EXPECT_EQ(found, 1u) << report.body;
  }
}

TEST_P(CustomLogs, TakesThePlainNameAfterWhichUpToTheFirstDot) {
  const LogsCase& c = GetParam();
  const std::string uri = std::string("/custom-logs") + c.query;  // no form token needed
  const std::string answer = outcomeOf([&] { return page(uri).body; });

  if (c.refused) {
    // A refusal is an ordinary page with a red block, not an exception.
    EXPECT_EQ(answer, "page: " + redBlock("Error: invalid log name.", "{ Pelliway logs. }"));
    EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "a file was touched";
    // The refusal has to come before any work on the logs, so not even their directory may appear.
    EXPECT_FALSE(std::filesystem::exists(dir.root() + "/logs/raw"));
    return;
  }
  // The expected answer comes from the log page itself, called with the name the row gives. No log
  // needs to exist: if the page raises for that name, the request has to fail with the same text.
  EXPECT_EQ(answer, outcomeOf([&] { return custom_logs_page(c.name); }));
}

// The name is cut at the first dot before it is decoded. So "Tester-3.html" gives "Tester-3", but
// "a%2Eb-1" keeps its dot as "a.b-1", and "%2525" is decoded once to "%25". The check for a plain
// file name comes after decoding, which is why "%2Fetc" and "%2E%2E" are refused. In "ok.a/b" the
// slash lies behind the cut and does no harm, while in "x&y=a/b" it belongs to the name, since "&"
// does not end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomLogs,
    testing::Values(
        LogsCase{"no_query", "", std::nullopt, false},
        LogsCase{"other_pairs_only", "?x=1", std::nullopt, false},
        LogsCase{"a_name", "?which=Tester-3", "Tester-3", false},
        LogsCase{"name_runs_past_ampersand", "?which=Tester-3&x=1", "Tester-3&x=1", false},
        LogsCase{"name_ends_at_dot", "?which=Tester-3.html", "Tester-3", false},
        LogsCase{"which_twice", "?which=a.which=b", std::nullopt, false},
        LogsCase{"escapes_are_decoded_once", "?which=Bob%20Smith%2525-1", "Bob Smith%25-1", false},
        LogsCase{"plus_is_a_blank", "?which=Bob+Smith-1", "Bob Smith-1", false},
        LogsCase{"an_escaped_dot_is_part_of_the_name", "?which=a%2Eb-1", "a.b-1", false},
        LogsCase{"an_escaped_ampersand", "?which=A%26B-1", "A&B-1", false},
        LogsCase{"an_escaped_slash", "?which=%2Fetc", std::nullopt, true},
        LogsCase{"escaped_dots", "?which=%2E%2E", std::nullopt, true},
        LogsCase{"an_escaped_nul", "?which=a%00b", std::nullopt, true},
        LogsCase{"slash_after_dot_is_not_taken", "?which=ok.a/b", "ok", false},
        LogsCase{"slash", "?which=a/b", std::nullopt, true},
        LogsCase{"absolute_path", "?x=1&which=/etc/passwd", std::nullopt, true},
        LogsCase{"slash_after_ampersand", "?which=x&y=a/b", std::nullopt, true}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace pelliway
