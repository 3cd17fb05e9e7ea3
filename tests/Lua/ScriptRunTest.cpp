// One script run through each runner: the call table the script gets, and how each
// runner judges what the script returned.
#include "Lua.h"
#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

using PageRunner = ScriptOutcome<std::string> (*)(const zem::RefType&, const zem::Uri&,
                                                  const zem::Uri&, const std::string&,
                                                  const zem::FormFields&);
// Ties a script file to its runner and to the word that runner uses in its messages. The two names
// can differ: process-page.lua reports itself as "process".
struct Runner {
  const char* file;
  const char* word;
  PageRunner run;
};
// Tests pick entries by position: runners[0] must stay process-page.lua and runners[3]
// automate.lua, because expected log lines and messages name those files.
const Runner runners[] = {
    {"process-page.lua", "process", run_process_script},
    {"printer.lua", "printer", run_printer_script},
    {"chat.lua", "chat", run_chat_script},
    {"automate.lua", "automate", run_automate_script},
};

class ScriptRuns : public ScriptWorld {
 protected:
  // Writes the body as the runner's script file and runs it once. The request URI (/inv.php) and
  // the page's own URI (/inventory.php) differ on purpose, so a test can tell which of them filled
  // a field of the call table.
  ScriptOutcome<std::string> page(const Runner& runner, const std::string& body,
                                  const std::string& text = "the page") {
    script(runner.file, body);
    const zem::RefType r = scriptRef();
    clear_script_cache(r);  // the cached instance would keep the previous body
    return runner.run(r, zem::mkuri("/inv.php?which=2"), zem::mkuri("/inventory.php?which=2&x=1"),
                      text, {{"which", "2"}});
  }
};

// The number of returned values decides, and a trailing nil counts: "return p.text, nil" is two
// values and is refused, while "return 5" is one value that converts to the text "5". A table is
// one value but no text, so it is listed as Nothing.
TEST_F(ScriptRuns, EveryPageRunnerTakesExactlyOneTextAndNamesItselfOtherwise) {
  struct Case {
    const char* body;
    std::optional<std::string> page;  // nothing: the runner's message with this list
    const char* shownList;
  };
  const Case cases[] = {
      {"return function(p) return p.text .. '!' end", "the page!", ""},
      {"return function(p) return 5 end", "5", ""},
      {"return function(p) end", std::nullopt, "[]"},
      {"return function(p) return p.text, nil end", std::nullopt, "[Just \"the page\",Nothing]"},
      {"return function(p) return nil, 'x' end", std::nullopt, "[Nothing,Just \"x\"]"},
      {"return function(p) return {} end", std::nullopt, "[Nothing]"},
  };
  for (const Runner& runner : runners) {
    for (const Case& c : cases) {
      auto outcome = page(runner, c.body);
      if (c.page) {
        ASSERT_TRUE(outcome.ok()) << runner.word << ": " << outcome.failed().message;
        EXPECT_EQ(outcome.value(), *c.page) << runner.word;
      } else {
        ASSERT_FALSE(outcome.ok()) << runner.word << " " << c.body;
        // For process-page.lua and an empty return this is "Lua process call error, return values
        // = []".
        EXPECT_EQ(outcome.failed().message, std::string("Lua ") + runner.word +
                                                " call error, return values = " + c.shownList);
        // The script itself ran without an error here, so there is no traceback to hand on.
        EXPECT_EQ(outcome.failed().traceback, "");
      }
    }
  }
}

TEST_F(ScriptRuns, ThePageCrossesByteForByte) {
  // The explicit length 6 keeps the bytes after the embedded zero, which would otherwise end the
  // literal. The bytes 0xff and 0xe9 do not form valid UTF-8 here, so any re-encoding on the way
  // in or out would show.
  const std::string bytes("a\0b\xff\xe9\n", 6);
  auto outcome = page(runners[0], "return function(p) return p.text end", bytes);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), bytes);
}

// path and query come from the page's URI, requestpath and requestquery from the request's.
// request_type is nil for a page runner; only the intercept runner's table is shown to carry it.
TEST_F(ScriptRuns, TheCallTableHoldsTheUrisPartsTheParametersAndThePage) {
  auto outcome =
      page(runners[0],
           "return function(p) return table.concat({p.path, p.query, p.raw_input_params, "
           "p.requestpath, p.requestquery, p.text, tostring(p.request_type)}, '|') end");
  ASSERT_TRUE(outcome.ok()) << outcome.failed().message;
  EXPECT_EQ(outcome.value(),
            "/inventory.php|?which=2&x=1|[(\"which\",\"2\")]|/inv.php|?which=2|the page|nil");
  // The length 15 is that of the shown parameter list, [("which","2")], brackets and quotes
  // included.
  EXPECT_EQ(
      luaLog().front(),
      "run_lua_code:scripts/process-page.lua [Just \"/inventory.php\", param length 15, no text]");
}

// The request parameter has the same name as the table's page field; p.text must still be the page
// and not the parameter's value.
TEST_F(ScriptRuns, AParameterNamedTextNeverHidesThePage) {
  script("printer.lua", "return function(p) return p.text end");
  auto outcome = run_printer_script(scriptRef(), zem::mkuri("/a.php"), zem::mkuri("/a.php"),
                                    "the page", {{"text", "not the page"}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), "the page");
}

// The script marks its table and keeps a reference to it. The cache is not cleared between the two
// runs, so if a table were handed out again the second run would return "set" instead of "nil".
TEST_F(ScriptRuns, EachRunGetsANewTable) {
  script(
      "printer.lua",
      "local kept\n"
      "return function(p) local was = tostring(p.mark); p.mark = 'set'; kept = p; return was end");
  zem::RefType r = scriptRef();
  for (int i = 0; i < 2; ++i) {
    auto outcome = run_printer_script(r, zem::mkuri("/a.php"), zem::mkuri("/a.php"), "", {});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), "nil");
  }
}

// Without a level argument, error() puts the position in front of the message. The chunk is named
// by its source text, which is why the expected message quotes the script itself. The traceback is
// returned apart from the message and is also printed.
TEST_F(ScriptRuns, AScriptErrorIsAFailurePairWithTheTraceback) {
  auto outcome = page(runners[3], "return function(p) error('stop here') end");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failed().message,
            "error running code (scripts/automate.lua):\n[string \"return function(p) error('stop "
            "here') end\"]:1: stop here");
  EXPECT_NE(outcome.failed().traceback.find("stack traceback:"), std::string::npos);
  EXPECT_TRUE(printed.has("call-traceback: " + outcome.failed().traceback));
}

// The intercept runner needs its own fixture because it takes one URI, no page text and a request
// type, and its result is an optional page with a URI instead of a text.
class InterceptRuns : public ScriptWorld {
 protected:
  ScriptOutcome<std::optional<InterceptedPage>> intercept(const std::string& body,
                                                          const std::string& type = "GET") {
    script("intercept.lua", body);
    const zem::RefType r = scriptRef();
    // The script file was just rewritten, and an instance cached from an earlier call in the same
    // test would still run the old body.
    clear_script_cache(r);
    return run_intercept_script(r, zem::mkuri("/inv.php?which=2"), {{"which", "2"}}, type);
  }
};

// The second text is kept as the script wrote it: "fight.php?a=1" is not resolved against the
// request's /inv.php.
TEST_F(InterceptRuns, TwoTextsAreThePageAndAnUnresolvedUriReference) {
  auto outcome = intercept("return function(p) return 'answer', 'fight.php?a=1' end");
  ASSERT_TRUE(outcome.ok()) << outcome.failed().message;
  ASSERT_TRUE(outcome.value());
  EXPECT_EQ(outcome.value()->page, "answer");
  EXPECT_EQ(outcome.value()->uri.str(), "fight.php?a=1");
}

// No page exists yet when this script runs, so path and query are nil and the log shows Nothing
// for the path. text is an empty string and not nil, so a script can concatenate it without a
// check.
TEST_F(InterceptRuns, TheCallTableHasTheRequestAndAnEmptyText) {
  auto outcome = intercept(
      "return function(p) return table.concat({p.requestpath, p.requestquery, p.raw_input_params, "
      "p.request_type, '[' .. p.text .. ']', tostring(p.path), tostring(p.query)}, '|'), '/x' end",
      "POST");
  ASSERT_TRUE(outcome.ok()) << outcome.failed().message;
  EXPECT_EQ(outcome.value()->page, "/inv.php|?which=2|[(\"which\",\"2\")]|POST|[]|nil|nil");
  EXPECT_EQ(luaLog().front(),
            "run_lua_code:scripts/intercept.lua [Nothing, param length 15, no text]");
}

// One text, three texts, or a second value that is no text all fail, and the message lists each
// returned value in order.
TEST_F(InterceptRuns, AnythingButTwoTextsIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"return function(p) return 'only' end", "[Just \"only\"]"},
      {"return function(p) return 'a', 'b', 'c' end", "[Just \"a\",Just \"b\",Just \"c\"]"},
      {"return function(p) return 'a', {} end", "[Just \"a\",Nothing]"},
  };
  for (const auto& [body, shown] : cases) {
    auto outcome = intercept(body);
    ASSERT_FALSE(outcome.ok()) << body;
    EXPECT_EQ(outcome.failed().message,
              std::string("Lua intercept call error, return values = ") + shown);
  }
}

// The count and types are right here, but the spaces keep the second text from parsing as a URI.
// Only the start of the message is pinned, since the rest describes the parse failure.
TEST_F(InterceptRuns, ASecondTextThatIsNoUriIsAFailureNotAPage) {
  auto outcome = intercept("return function(p) return 'page', 'not a uri' end");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failed().message.rfind("Lua intercept call error", 0), 0u);
  EXPECT_EQ(outcome.failed().traceback, "");
}

}  // namespace
}  // namespace pelliway
