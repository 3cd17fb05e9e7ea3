// The real script runners inside the page pipeline, against the fake game server:
// the player's script files decide the page.
#include <gmock/gmock.h>

#include "PelliwayServer/PipelineWorld.h"
#include "ScriptWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each page script adds its mark to the page it was given.
const char* markingScript = "return function(p) return p.text .. '[%s]' end\n";

// Replaces the first "%s" in the template, so marking("automate") gives a script that returns its
// page text followed by "[automate]". The order of the marks in a response body is then the order
// in which the scripts ran.
std::string marking(const std::string& name) {
  std::string text = markingScript;
  return text.replace(text.find("%s"), 2, name);
}

class ScriptPipeline : public testing_support::PipelineWorld {
 protected:
  // Every script exists on disk before a test asks for a page, and a test changes one by writing
  // the same file again. The intercept script returns two values, the page and its URL, while the
  // others return one text.
  ScriptPipeline() {
    for (const char* name : {"process-page", "automate", "printer"}) {
      script(std::string(name) + ".lua", marking(name));
    }
    script("intercept.lua",
           "return function(p) return 'from ' .. p.requestpath, '/intercepted.php' end\n");
  }
  ~ScriptPipeline() override {
    // This body runs before the members and the base are destroyed, so the working directory still
    // exists while the row of each fetched page is awaited.
    size_t fetched = requestsFor("/main.php");
    EXPECT_TRUE(rows.waitFor(fetched));
  }

  static void script(const std::string& name, const std::string& text) {
    fixtures::writeFile("scripts/" + name, text);
  }

  // The real runners; the state load and the data-file check are the world's stand-ins.
  void realScripts(const zem::StateMaps& state) {
    scripts.loads = {state};
    ScriptHooks standIns = scripts.hooks();
    ScriptHooks h;
    h.loadState = standIns.loadState;
    h.updateDataFiles = standIns.updateDataFiles;
    h.dataFilesDue = standIns.dataFilesDue;
    hooks.emplace(h);
  }

  ScriptDirectory cwd;
};

// The intercept script supplies the page, so nothing is fetched and process-page.lua adds no mark;
// automate.lua and printer.lua still run on it, in that order.
TEST_F(ScriptPipeline, WithAutomationOnInterceptLuaGivesThePage) {
  realScripts(testing_support::standInState());
  zem::Response response = page("/main.php");
  EXPECT_EQ(response.body, "from /main.php[automate][printer]");
  EXPECT_EQ(requestsFor("/main.php"), 0u);
}

TEST_F(ScriptPipeline, WithAutomationOffTheGamesPageGoesThroughProcessAndPrinter) {
  realScripts(testing_support::automationSetTo("no"));
  zem::Response response = page("/main.php");
  EXPECT_THAT(response.body, testing::EndsWith("[process-page][printer]"));
  EXPECT_EQ(requestsFor("/main.php"), 1u);
}

TEST_F(ScriptPipeline, AFailingInterceptScriptIsAnsweredAtOnceWithItsMessage) {
  // Level 0 makes Lua's error() add no position, so the message is exactly "no way".
  script("intercept.lua", "return function(p) error('no way', 0) end\n");
  realScripts(testing_support::standInState());
  zem::Response response = page("/main.php");
  EXPECT_THAT(response.body, HasSubstr("intercept.lua error: error running code "
                                       "(scripts/intercept.lua):\nno way\n"));
  EXPECT_THAT(response.body, HasSubstr("{ No page loaded. }"));
  EXPECT_THAT(response.body, testing::Not(HasSubstr("[printer]")));
}

// The counter is a local of the chunk, outside the returned function. "run 2" can only appear if
// the second page uses the same Lua instance without running the chunk again.
TEST_F(ScriptPipeline, APrinterScriptKeepsItsGlobalsFromPageToPage) {
  script("printer.lua",
         "local runs = 0\nreturn function(p) runs = runs + 1; return 'run ' .. runs end\n");
  realScripts(testing_support::standInState());
  EXPECT_EQ(page("/main.php").body, "run 1");
  EXPECT_EQ(page("/main.php").body, "run 2");
}

TEST_F(ScriptPipeline, AutomateLuaSubmitsAPageThatProcessPageLuaRunsOn) {
  // process-page.lua runs on its own instance and lock while automate.lua waits.
  script("automate.lua",
         "return function(p) local page, url = submit_page('GET', '/main.php') "
         "return p.text .. ' + ' .. page:sub(-14) end\n");
  realScripts(testing_support::standInState());
  zem::Response response = page("/inventory.php");
  EXPECT_EQ(response.body, "from /inventory.php + [process-page][printer]");
  EXPECT_EQ(requestsFor("/main.php"), 1u);
}

}  // namespace
}  // namespace pelliway
