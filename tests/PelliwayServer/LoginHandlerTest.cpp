// The login handler through the page handler, against the fake game in game mode:
// the form check, the answer with the game's cookie, the road without a cookie,
// the failure after a cookie came, and switching characters in one browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "PelliwayServer/PipelineWorld.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using namespace testing_support;

// The refusal test compares the whole response body with this text, so any change of wording in
// the handler has to be made here too.
const char* const refusal =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a "
    "really bad idea, especially for proxy connections. Enable javascript to use Zem's safer "
    "hash-based login system!";
// This pair and the next close the expected header lists, in this order, because the tests compare
// headers as ordered lists.
const zem::TextPair htmlType{"Content-Type", "text/html; charset=UTF-8"};
const zem::TextPair noCache{"Cache-Control", "no-cache"};

zem::HeaderPairs headersOf(const zem::Response& response) {
  return zem::headersToPairs(response.headers);
}

// Takes the list by value, so a caller can pass a literal and keep its own copy untouched. The two
// defaults go last: a test's expected headers must come before them, and an empty list leaves just
// the defaults.
zem::HeaderPairs withDefaults(zem::HeaderPairs headers) {
  headers.push_back(htmlType);
  headers.push_back(noCache);
  return headers;
}

// A hash-based login form of the game's own login page.
zem::FormFields hashedForm(const std::string& account) {
  // The password field is present but empty, which is what the form check lets through; leaving it
  // out would give the refused case no_password_field. The response value is the same for all
  // accounts, so in these tests the name alone decides how the fake game answers.
  return {{"loginname", account}, {"password", ""}, {"response", "5f4dcc3b"}};
}

class LoginHandler : public PipelineWorld {
 protected:
  // The browser has no game session yet.
  LoginHandler() { cookie = std::nullopt; }

  // Each comparison adds 0 or 1, so a GET of the login page does not count as a login sent.
  size_t loginPosts() const {
    size_t n = 0;
    for (const auto& r : game.requests()) n += r.path == "/login.php" && r.method == "POST";
    return n;
  }
  // Looks for the text anywhere in a line, so a session id or password inside a longer message is
  // found as well. An empty part would match the first line printed.
  bool printedAny(const std::string& part) const {
    for (const auto& line : printed.lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // The session id of the game's answer ("PHPSESSID=<id>; path=/").
  static std::string sessionIdOf(const zem::Response& response) {
    // From "PHPSESSID=abc; path=/" the cut at the semicolon leaves "PHPSESSID=abc", and the text
    // after the equals sign is "abc". Without a Set-Cookie header the result is empty, so callers
    // must check for that before using it.
    auto value = zem::findHeader(response.headers, zem::KnownHeader::SetCookie);
    if (!value) return "";
    std::string cookieText = value->substr(0, value->find(';'));
    return cookieText.substr(cookieText.find('=') + 1);
  }
  // Answers the login post with `reply`, every other request as the game.
  void answerLoginWith(const fake::Reply& reply) {
    // Inside the lambda, game is the handler taken from the server before it is replaced, not the
    // server itself; that is why it can be called with a request. The reply is captured by copy,
    // since callers pass temporaries that are gone when the login arrives.
    game.setHandler([game = game.gameHandler(), reply](const fake::RecordedRequest& r) {
      if (r.path == "/login.php" && r.method == "POST") return reply;
      return game(r);
    });
  }
};

// One login form and whether it must be refused. The label also becomes part of the test's name,
// so it has to be unique and made of letters, digits and underscores.
struct FormCase {
  const char* label;
  const char* uri;
  zem::FormFields form;
  bool refused;
};
// Googletest finds this overload by argument type and shows the label instead of the raw bytes of
// the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.label; }

class LoginFormCheck : public LoginHandler, public testing::WithParamInterface<FormCase> {};

TEST_P(LoginFormCheck, OnlyAnEmptyFirstPasswordFieldGoesOn) {
  const FormCase& c = GetParam();
  const zem::Response response = page(c.uri, c.form);
  if (c.refused) {
    EXPECT_EQ(zem::codeNumber(response.code), 200);
    EXPECT_EQ(response.body, refusal);
    EXPECT_EQ(headersOf(response), withDefaults({}));
    // The refusal has to come before anything is sent: the game sees no login post, and the
    // handler does not even announce one.
    EXPECT_EQ(loginPosts(), 0u);
    EXPECT_EQ(printed.count("Logging in..."), 0u);
  } else {
    EXPECT_EQ(zem::codeNumber(response.code), 302);
    EXPECT_EQ(loginPosts(), 1u);
    EXPECT_EQ(printed.count("Logging in..."), 1u);
  }
}

// The cases pin down which password counts. One given in the query is no substitute for the form
// field, and of two fields the first decides: a value followed by an empty one is refused, an
// empty one followed by a value goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFormCheck,
    testing::Values(FormCase{"no_password_field",
                             "/login.php",
                             {{"loginname", "TestChar"}, {"response", "5f4dcc3b"}},
                             true},
                    FormCase{"password_in_clear",
                             "/login.php",
                             {{"loginname", "TestChar"}, {"password", "hunter2"}},
                             true},
                    FormCase{"password_only_in_query",
                             "/login.php?password=",
                             {{"loginname", "TestChar"}, {"response", "5f4dcc3b"}},
                             true},
                    FormCase{"first_of_two_has_a_value",
                             "/login.php",
                             {{"loginname", "TestChar"}, {"password", "hunter2"}, {"password", ""}},
                             true},
                    FormCase{"first_of_two_is_empty",
                             "/login.php",
                             {{"loginname", "TestChar"},
                              {"password", ""},
                              {"password", "hunter2"},
                              {"response", "5f4dcc3b"}},
                             false},
                    FormCase{"hashed_login", "/login.php", hashedForm("TestChar"), false}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(LoginHandler, AnswersTheGameCookieWithARedirectToTheGame) {
  const zem::Response response = page("/login.php", hashedForm("TestChar"));

  ASSERT_EQ(zem::codeNumber(response.code), 302);
  const std::string id = sessionIdOf(response);
  // Has to stop the test here: with an empty id, the search for it in the printed lines at the end
  // would match any line.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(headersOf(response), withDefaults({{"Set-Cookie", "PHPSESSID=" + id + "; path=/"},
                                               {"Location", "game.php"}}));
  EXPECT_NE(response.body.find("<frameset"), std::string::npos);  // the game's final page

  // The lines in the order they must appear. The cookie's value is shown as withheld, and the
  // session is named by the MD5 of its id, so neither line gives the id away.
  const std::vector<std::string> expected = {
      "Logging in...",
      "Login fetch \"/login.php\", gave \"/game.php\"",
      "new_cookie: Just \"PHPSESSID=(withheld)\"",
      "login.php getting state",
      "New login: (Just \"" + zem::md5String(id) + "\"," + game.baseUrl() + ",\"TestChar\",42)",
      "Logging in as TestChar (ascension 42)",
      "loaded settings: nothing",
      "login.php redirect",
  };
  // Keeps the printed lines that are expected and drops the rest, so other output may come in
  // between, while a missing, repeated or misplaced line makes the lists differ. The expected
  // lines must differ from each other, or one printed line would be added twice.
  std::vector<std::string> seen;
  for (const auto& line : printed.lines()) {
    for (const auto& want : expected)
      if (line == want) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(printedAny(id)) << "a printed line shows the session cookie";
}

// The browser's request target may name a host, as sent to a proxy: the login form
// (and any page) still goes only to the game server, at the target's path and query.
struct TargetCase {
  const char* label;
  const char* target;  // {G}: the game's host:port, {E}: the other's
  bool login;          // with the hashed form, else a page without form
  // The request line the game must receive, with the same marks as the target.
  const char* requestLine;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class LoginTarget : public LoginHandler, public testing::WithParamInterface<TargetCase> {
 protected:
  std::string filled(std::string text, const std::string& other) const {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{G}", game.hostPort()}, {"{E}", other}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, value);
    return text;
  }
};

TEST_P(LoginTarget, GoesOnlyToTheGameServer) {
  const TargetCase& c = GetParam();
  fake::Options options;
  options.address = "127.0.0.2";
  // A real second server, so that a request sent to the wrong host would arrive and be counted at
  // the end of the test.
  fake::FakeGameServer elsewhere(options);
  const std::string target = filled(c.target, elsewhere.hostPort());
  const zem::Response response =
      page(target, c.login ? zem::OptFormFields(hashedForm("TestChar")) : std::nullopt);

  if (c.login) {
    EXPECT_EQ(zem::codeNumber(response.code), 302);
  }
  const std::string path = c.login ? "/login.php" : "/main.php";
  const std::string method = c.login ? "POST" : "GET";
  std::optional<fake::RecordedRequest> sent;
  // A login causes further requests to the game, so the one to check is picked by path and method,
  // and the first match is kept.
  for (const auto& r : game.requests()) {
    if (r.path == path && r.method == method && !sent) sent = r;
  }
  ASSERT_TRUE(sent);
  // The request line carries a full URL. A foreign host is replaced by the game's, while the path,
  // the query and even a scheme in capitals stay as the browser sent them.
  EXPECT_EQ(sent->requestLine, filled(c.requestLine, elsewhere.hostPort()));
  EXPECT_EQ(sent->header("Host"), game.hostPort());
  EXPECT_EQ(sent->header("Cookie"), std::nullopt);
  if (c.login) {
    const zem::FormFields form = hashedForm("TestChar");
    // The form must arrive with its fields in order, including the empty password.
    EXPECT_EQ(sent->formPairs(), (fake::Pairs{form.begin(), form.end()}));
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LoginTarget,
    testing::Values(TargetCase{"login_elsewhere", "http://{E}/login.php", true,
                               "POST http://{G}/login.php HTTP/1.1"},
                    TargetCase{"login_elsewhere_with_query", "http://{E}/login.php?loggingin=Yup",
                               true, "POST http://{G}/login.php?loggingin=Yup HTTP/1.1"},
                    TargetCase{"login_at_the_game_in_capitals", "HTTP://{G}/login.php", true,
                               "POST HTTP://{G}/login.php HTTP/1.1"},
                    TargetCase{"login_by_path", "/login.php", true,
                               "POST http://{G}/login.php HTTP/1.1"},
                    TargetCase{"page_elsewhere", "http://{E}/main.php?a=1", false,
                               "GET http://{G}/main.php?a=1 HTTP/1.1"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(LoginHandler, KeepsTheGameHeadersInTheirOrderBeforeItsOwnLocation) {
  // The id must belong to an open session, because the handler reads the character's state with it
  // after the login; a made-up id ends in the failure tested further down.
  const std::string id = game.openSession("TestChar");
  answerLoginWith(fake::Reply::html("<html>welcome</html>")
                      .withHeader("Set-Cookie", "PHPSESSID=" + id + "; path=/")
                      .withHeader("X-Other", "1")
                      .withHeader("Location", "/elsewhere.php")
                      .withHeader("Set-Cookie", "extra=1"));

  const zem::Response response = page("/login.php", hashedForm("TestChar"));

  EXPECT_EQ(zem::codeNumber(response.code), 302);
  // The game's Location stays in its place between the two cookies, and the handler adds its own
  // after them instead of replacing it, so the answer holds two.
  EXPECT_EQ(headersOf(response), withDefaults({{"Set-Cookie", "PHPSESSID=" + id + "; path=/"},
                                               {"Location", "/elsewhere.php"},
                                               {"Set-Cookie", "extra=1"},
                                               {"Location", "game.php"}}));
  EXPECT_EQ(response.body, "<html>welcome</html>");
  EXPECT_EQ(printed.count("Logging in as TestChar (ascension 42)"), 1u);
  EXPECT_FALSE(printedAny(id));
}

TEST_F(LoginHandler, LoadsTheSettingsKeptOnTheGameServer) {
  // Store the settings from a logged-in session first.
  const std::string first = game.openSession("TestChar");
  cookie = "PHPSESSID=" + first;
  // rfind with position 0 matches at the start of the body only, so 0 means that the body begins
  // with "Stored ". The rest of the test needs settings to be stored, hence the ASSERT.
  ASSERT_EQ(page("/custom-store-settings?pwd=" + game.pwdOf(first)).body.rfind("Stored ", 0), 0u);
  // The settings are kept inside the character's action bar on the game server, which is where the
  // login has to find them.
  ASSERT_NE(game.actionBar("TestChar").find("pelliway state"), std::string::npos);

  // Drops the cookie again, so that the login comes from a browser without a session.
  cookie = std::nullopt;
  const zem::Response response = page("/login.php", hashedForm("TestChar"));

  EXPECT_EQ(zem::codeNumber(response.code), 302);
  EXPECT_EQ(printed.count("loaded settings: nothing"), 0u);
  EXPECT_EQ(printed.countPrefix("loaded settings: [\"account\""), 1u);
}

struct NoCookieCase {
  const char* label;
  const char* target;                     // the login form's own URL
  const char* shownQuery;                 // its query as the printed lines show it
  std::optional<fake::Reply> loginReply;  // nothing: the game's own answer
  // The game's headers as the error report prints them; extraHeaders holds those that must also
  // reach the browser, ahead of the defaults.
  const char* headersLine;
  zem::HeaderPairs extraHeaders;
};
void PrintTo(const NoCookieCase& c, std::ostream* os) { *os << c.label; }

class LoginWithoutCookie : public LoginHandler, public testing::WithParamInterface<NoCookieCase> {};

TEST_P(LoginWithoutCookie, ShowsTheGamePageThroughThePrinter) {
  const NoCookieCase& c = GetParam();
  // Without a reply of its own, a case relies on the fake game giving the account "Nobody" no
  // cookie.
  if (c.loginReply) answerLoginWith(*c.loginReply);

  const zem::Response response = page(c.target, hashedForm("Nobody"));

  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(headersOf(response), withDefaults(c.extraHeaders));
  auto printer = scripts.lastRunOf("printer");
  ASSERT_TRUE(printer);
  // baseUrl ends in a slash, so the target's leading one is cut off. The printer gets the query in
  // full, unlike the printed url line, where the value of pass is shown as dots.
  EXPECT_EQ(printer->pageUri, game.baseUrl() + std::string(c.target).substr(1));
  // The body is what the printer script made of the page, ending in its mark, so the page went
  // through the script and was not passed on raw.
  EXPECT_EQ(response.body, printer->page + "[printer]");
  EXPECT_EQ(printed.count("new_cookie: Nothing"), 1u);
  EXPECT_EQ(printed.count("Error: No cookie from logging in!"), 1u);
  EXPECT_EQ(printed.count(std::string("  headers: ") + c.headersLine), 1u);
  EXPECT_EQ(printed.count("  url: " + game.baseUrl() + "login.php" + c.shownQuery), 1u);
  EXPECT_FALSE(printedAny("hunter2"));
  // Without a cookie there is no session to read, so the handler must stop before it asks for the
  // state.
  EXPECT_EQ(printed.count("login.php getting state"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginWithoutCookie,
    testing::Values(NoCookieCase{"login_failed", "/login.php", "", std::nullopt, "[]", {}},
                    NoCookieCase{"password_in_query",
                                 "/login.php?x=1&pass=hunter2",
                                 "?x=1&pass=...",
                                 std::nullopt,
                                 "[]",
                                 {}},
                    NoCookieCase{"location_only",
                                 "/login.php",
                                 "",
                                 fake::Reply::html("<html>try again</html>")
                                     .withHeader("Location", "/again.php"),
                                 "[(\"Location\",\"/again.php\")]",
                                 {{"Location", "/again.php"}}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(LoginHandler, CookieWithoutReadableStatusAnswersTheGameHeadersAlone) {
  // The fake game has opened no session with this id, so the login yields a cookie but reading the
  // state fails with "Not logged in".
  answerLoginWith(fake::Reply::redirect("/game.php")
                      .withHeader("Set-Cookie", "PHPSESSID=0123456789abcdef; path=/"));

  const zem::Response response = page("/login.php", hashedForm("TestChar"));

  EXPECT_EQ(zem::codeNumber(response.code), 302);
  // The game's cookie is passed on, but neither the Location of its redirect nor the handler's own
  // game.php is in the list.
  EXPECT_EQ(headersOf(response),
            withDefaults({{"Set-Cookie", "PHPSESSID=0123456789abcdef; path=/"}}));
  EXPECT_EQ(printed.count("Error: Failed to read state. This can happen if you try to log in for "
                          "the first time in a day while in combat, in a choice adventure or in "
                          "valhalla."),
            1u);
  EXPECT_EQ(printed.count("Login error: Not logged in"), 1u);
  EXPECT_EQ(printed.count("login.php redirect"), 0u);
  EXPECT_FALSE(printedAny("0123456789abcdef"));
}

TEST_F(LoginHandler, SwitchingCharactersNeverReadsThePreviousStatus) {
  fake::Account other;
  other.name = "OtherChar";
  other.playerId = 77;
  // The count is of ascensions already done, and the printed number is one higher: 4 here gives
  // "ascension 5" below.
  other.ascensions = 4;
  game.addAccount(other);
  // The browser is still logged in as TestChar: its session's status cell holds
  // TestChar's status by the time the login runs.
  cookie = "PHPSESSID=" + sessionId;

  const zem::Response response = page("/login.php", hashedForm("OtherChar"));

  EXPECT_EQ(zem::codeNumber(response.code), 302);
  EXPECT_EQ(printed.count("Logging in as OtherChar (ascension 5)"), 1u);
  // Matches by prefix, so a line naming the previous character fails the test whatever ascension
  // it shows.
  EXPECT_EQ(printed.countPrefix("Logging in as TestChar"), 0u);
  // The state file is named after the character, so this one shows that the login opened the new
  // character's state.
  EXPECT_TRUE(std::filesystem::exists(dir.root() + "/state/character-OtherChar.state.sqlite3"));
  // The old cookie's next request reads its own status again, not OtherChar's.
  EXPECT_EQ(session.statuscache->read()->read(), std::nullopt);
}

}  // namespace
}  // namespace pelliway
