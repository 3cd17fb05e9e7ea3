// Pages that scripts request through the page pipeline, against the fake game server;
// also the chat-level lookups and the item query that go to the game.
#include "PelliwayServer/PipelineWorld.h"
#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

// Runs submit_page and its relatives from Lua against the fake game. The process hook marks each
// page with "[process]", so an answer shows both what the game received and that the page was
// processed.
class SubmitPage : public PipelineWorld {
 protected:
  SubmitPage() {
    // The former handler is captured and still answers other paths. /inv.php echoes its request as
    // method, path with query, and body, which lets a test read the sent request from the page;
    // with no body, the echo ends in a space.
    game.setHandler([game = game.gameHandler()](const fake::RecordedRequest& r) {
      if (r.path == "/inv.php")
        return fake::Reply::html("inv " + r.method + " " + r.pathQuery + " " + r.body);
      return game(r);
    });
    installScripts();  // process-page.lua marks each page it ran on
  }

  // Each fetched page is recorded by a thread of its own after the script got the
  // page; the test waits for those rows so that none is still writing at exit.
  void TearDown() override {
    size_t fetched = 0;
    // Each fetched page has one "process" run, so the number of those runs is the number of rows
    // to wait for.
    for (const auto& run : scripts.runs()) fetched += run.script == "process";
    EXPECT_TRUE(rows.waitFor(fetched));
  }

  zem::RefType handler() { return makeRef(incoming()); }

  std::vector<std::string> luaLog() { return scriptLogLines(*logchan); }

  // Builds a chunk that calls submit_page under pcall. On success it gives "page @ url"; on
  // failure pcall's second result is the error value, so the variable named page then holds the
  // message.
  static std::string submit(const std::string& args) {
    return "local ok, page, url = pcall(submit_page, " + args +
           ") if not ok then return 'error: ' .. page end return page .. ' @ ' .. url";
  }

  ScriptDirectory cwd;
};

// The filtered lines pin the order of the steps: the call is entered, the request is announced,
// the results arrive, and the closing line names the final URL.
TEST_F(SubmitPage, AGetReturnsTheProcessedPageAndLogsItsSteps) {
  LevelState s(handler(), "automate");
  const std::string answer = s.eval(submit("'GET', '/main.php'"));
  EXPECT_NE(answer.find("[process] @ "), std::string::npos) << answer;
  EXPECT_NE(answer.find("/main.php"), std::string::npos) << answer;
  std::vector<std::string> steps;
  for (const auto& line : luaLog()) {
    if (line.find("submit_page") != std::string::npos) steps.push_back(line);
  }
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], "> submit_page_func");
  EXPECT_EQ(steps[1], "submit_page GET");
  EXPECT_EQ(steps[2], "submit_page results");
  EXPECT_EQ(steps[3], "submit_page");
  EXPECT_EQ(steps[4].rfind("< submit_page_func ", 0), 0u);
  EXPECT_NE(steps[4].find("/main.php"), std::string::npos);
}

// GET parameters go into the query and POST parameters into the body. An empty table on a GET
// still adds a bare "?", while leaving the table out adds nothing. A fragment is dropped, and a
// foreign host is ignored: only the path is used, so the request still goes to the game.
TEST_F(SubmitPage, ParametersBecomeTheQueryOfAGetOrTheFormOfAPost) {
  LevelState s(handler(), "intercept");
  const std::string which = "{{key='which', value='2'}}";
  const std::pair<std::string, std::string> cases[] = {
      {"'GET', '/inv.php', " + which, "inv GET /inv.php?which=2 [process]"},
      {"'GET', '/inv.php', {}", "inv GET /inv.php? [process]"},
      {"'GET', '/inv.php#top'", "inv GET /inv.php [process]"},
      {"'GET', 'http://elsewhere.invalid/inv.php'", "inv GET /inv.php [process]"},
      {"'POST', '/inv.php', " + which, "inv POST /inv.php which=2[process]"},
      {"'POST', '/inv.php', {}", "inv POST /inv.php [process]"},
  };
  for (const auto& [args, page] : cases) {
    const std::string answer = s.eval(submit(args));
    // Cuts off " @ " and the URL, which holds the game server's address and is not the subject
    // here.
    EXPECT_EQ(answer.substr(0, answer.find(" @ ")), page) << args;
  }
}

// The messages also show the order of the checks: "PUT" with "inv.php" fails on the URL, before
// the method is looked at. A missing argument and an explicit nil give different messages. A URL
// that already has a query is refused on a GET without a table, and a POST must bring its
// parameter table, even an empty one.
TEST_F(SubmitPage, BadCallsFailBeforeAnyRequest) {
  LevelState s(handler(), "automate");
  game.clearRequests();
  const std::pair<const char*, const char*> cases[] = {
      {"'GET'", "error: user error (Not enough parameters to submit_page)"},
      {"'GET', nil", "error: user error (Wrong parameters to submit_page)"},
      {"'GET', '/inv.php', 3", "error: user error (submit_page parameter 3 is not a table)"},
      {"'POST', '/inv.php'",
       "error: user error (submit_page error: parameters Nothing not recognized.)"},
      {"'get', '/inv.php'",
       "error: user error (submit_page error: unknown method \"get\", should be GET or POST)"},
      {"'PUT', 'inv.php'", "error: user error (submit_page error: unknown url inv.php)"},
      {"'GET', '/inv.php?which=2'",
       "error: user error (submit_page error: unknown url /inv.php?which=2)"},
      {"'GET', '/inv.php', {{key='a', value={}}}",
       "error: user error (Table keys/values are not strings: (TSTRING,TTABLE))"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(s.eval(submit(args)), expected) << args;
  // Rejection has to come before sending, so the game must have seen none of these calls.
  EXPECT_EQ(requestsFor("/inv.php"), 0u);
  EXPECT_TRUE(
      printed.has("lua error in submit_page: user error (Not enough parameters to submit_page)"));
}

// "http://game//elsewhere/x" has the path "//elsewhere/x"; sent on alone, that path
// would name the host "elsewhere", with the session's cookie.
struct NetworkPathCase {
  // Becomes the test's name suffix through the generator at the suite's instantiation, so it must
  // be unique and use only letters, digits and underscores.
  const char* label;
  const char* function;
  const char* rest;  // the arguments after the URL
};
// GoogleTest finds this overload by argument-dependent lookup and prints the label where it would
// otherwise dump the struct's bytes.
void PrintTo(const NetworkPathCase& c, std::ostream* os) { *os << c.label; }

class SubmitPageNetworkPath : public SubmitPage,
                              public testing::WithParamInterface<NetworkPathCase> {};

// Builds a URL with the game's own host whose path begins with "//" and a second server's host and
// port. All five call forms must refuse it with the same message, and neither server may receive
// /steal.php.
TEST_P(SubmitPageNetworkPath, IsRefusedBeforeAnyRequest) {
  const NetworkPathCase& c = GetParam();
  fake::Options options;
  // A second loopback address gives the other server a host of its own, so it differs from the
  // game by more than the port.
  options.address = "127.0.0.2";
  fake::FakeGameServer elsewhere(options);
  const std::string url = "http://" + game.hostPort() + "//" + elsewhere.hostPort() + "/steal.php";
  LevelState s(handler(), "automate");
  const std::string call = "local ok, r = pcall(" + std::string(c.function) + ", " + c.rest +
                           ") if ok then return 'sent' end return 'error: ' .. r";
  // Puts the quoted URL in place of the first "URL" in the call, on a copy of the text. The
  // expected message names the function that was called, so the async form reports itself as
  // async_submit_page.
  EXPECT_EQ(s.eval(std::string(call).replace(call.find("URL"), 3, "'" + url + "'")),
            "error: user error (" + std::string(c.function) + " error: unknown url " + url + ")");
  // Anything sent would reach the game before this page.
  s.eval(submit("'GET', '/inv.php'"));
  EXPECT_EQ(requestsFor("/steal.php"), 0u);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SubmitPageNetworkPath,
    testing::Values(
        NetworkPathCase{"get", "submit_page", "'GET', URL"},
        NetworkPathCase{"get_with_parameters", "submit_page", "'GET', URL, {{key='a', value='1'}}"},
        NetworkPathCase{"post", "submit_page", "'POST', URL, {{key='a', value='1'}}"},
        NetworkPathCase{"async_get", "async_submit_page", "'GET', URL"},
        NetworkPathCase{"async_post", "async_submit_page", "'POST', URL, {{key='a', value='1'}}"}),
    [](const auto& test) { return std::string(test.param.label); });

// A failing process script raises no Lua error in the submitting script. The call succeeds, and
// the page begins with the error block followed by what the game sent.
TEST_F(SubmitPage, AFailingProcessScriptGivesThePageWithItsRedBlock) {
  scripts.process = [](const std::string&) {
    return testing_support::Scripts::fails("no good", "");
  };
  // The hooks are installed again after scripts.process was replaced, so that the failing version
  // is the one in effect.
  installScripts();
  LevelState s(handler(), "automate");
  const std::string answer = s.eval(submit("'GET', '/inv.php'"));
  EXPECT_EQ(answer.rfind(redBlock("process-page.lua error: no good\n", "inv GET /inv.php "), 0), 0u)
      << answer;
}

// The callbacks are called in the opposite order of the requests, and the first one twice. Each
// must still give its own page, so a1 and a2 are equal and b belongs to the POST. Two requests
// reach the game, but three result lines are logged, one per callback call.
TEST_F(SubmitPage, AnAsyncRequestIsSentOnceAndItsCallbackGivesTheSameAnswerEveryTime) {
  LevelState s(handler(), "automate");
  const std::string answer = s.eval(
      "local first = async_submit_page('GET', '/inv.php', {{key='n', value='1'}}) "
      "local second = async_submit_page('POST', '/inv.php', {{key='n', value='2'}}) "
      "local b = second() local a1 = first() local a2 = first() "
      "return a1 .. '|' .. a2 .. '|' .. b");
  EXPECT_EQ(answer,
            "inv GET /inv.php?n=1 [process]|inv GET /inv.php?n=1 [process]|inv POST /inv.php "
            "n=2[process]");
  EXPECT_EQ(requestsFor("/inv.php"), 2u);
  size_t results = 0;
  for (const auto& line : luaLog())
    results += line.rfind("< async_submit_page_func result ", 0) == 0;
  EXPECT_EQ(results, 3u);
}

// The returned callback is a userdata and not a Lua function, so a script testing type(f) ==
// "function" would miss it. Nothing waits for the page here, hence the polling until the process
// script has run.
TEST_F(SubmitPage, AnUncalledCallbackStillHasItsPageFetchedAndProcessed) {
  LevelState s(handler(), "automate");
  EXPECT_EQ(s.eval("return type(async_submit_page('GET', '/inv.php'))"), "userdata");
  EXPECT_TRUE(
      testing_support::eventually([&] { return scripts.lastRunOf("process").has_value(); }));
  EXPECT_EQ(requestsFor("/inv.php"), 1u);
}

// An unknown player gives the text "-1" and not nil or an error.
TEST_F(SubmitPage, TheChatLevelLooksUpPlayersAndTheCharacter) {
  LevelState s(handler(), "whenever");
  EXPECT_EQ(s.eval("return get_player_id('TestChar')"), "1234");
  EXPECT_EQ(s.eval("return get_player_id('Nobody Known')"), "-1");
  EXPECT_EQ(s.eval("return get_character_name()"), "TestChar");
}

// The JSON object arrives as a Lua table with the same keys; the number 5 joins the name as "5",
// without a decimal part.
TEST_F(SubmitPage, AnItemQueryGoesToTheGamesApi) {
  game.setItemJson(12, "{\"name\":\"pail\",\"power\":5}");
  LevelState s(handler(), "intercept");
  EXPECT_EQ(s.eval("local t = get_api_itemid_info(12) return t.name .. t.power"), "pail5");
}

}  // namespace
}  // namespace pelliway
