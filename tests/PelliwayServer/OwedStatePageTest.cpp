// While a state database owes writes, every page the handler answers carries the
// red block that says so, whichever road the page took; nothing else changes.
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

const std::string owedText =
    "3 state values not written to character-TestChar.state.sqlite3 (SQLite error 13: database "
    "or disk is full)";
const std::string block = "Error: pelliway can't write state! " + owedText +
                          ".\nWhat was set is kept and written as soon as the disk takes it "
                          "again; it is lost if pelliway stops before then.";

class OwedStatePage : public PipelineWorld {
 protected:
  OwedStatePage() {
    // The cell's default initializer runs before this constructor body, so the pointer copied here
    // is already set. The session's function shares the cell with the test, so a later write to it
    // shows on the next page without installing anything again.
    session.stateowed = [owed = owed] { return owed->read(); };
  }
  std::shared_ptr<zem::MutableCell<std::optional<std::string>>> owed =
      std::make_shared<zem::MutableCell<std::optional<std::string>>>();
};

struct PageCase {
  const char* name;
  const char* uri;
  std::optional<zem::StateMaps> state;
  bool interceptFails;
};

TEST_F(OwedStatePage, EveryPageAnsweredWhileStateIsOwedCarriesTheBlock) {
  const PageCase cases[] = {
      {"a page with automation off", "/main.php", automationSetTo("no"), false},
      {"a page from intercept.lua", "/main.php", standInState(), false},
      {"the placeholder of a failing intercept.lua", "/main.php", standInState(), true},
      {"a special page", "/custom-settings", standInState(), false},
      {"a page fetched without state", "/main.php", std::nullopt, false},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing intercept is not reset between cases, so every case after the third runs with it
    // still in place. Those cases must take roads that never call intercept.lua, as the special
    // page and the stateless page do.
    scripts.loads = {c.state};
    if (c.interceptFails) {
      scripts.intercept = [] {
        return ScriptOutcome<std::optional<InterceptedPage>>::failure("broken", "tb");
      };
    }
    installScripts();
    // The same request is made twice, first with nothing owed, so the plain answer of each road is
    // its own baseline. The second answer must then differ by the wrapped block alone.
    owed->write(std::nullopt);
    const zem::Response plain = page(c.uri);
    owed->write(owedText);
    const zem::Response marked = page(c.uri);
    EXPECT_EQ(zem::codeNumber(marked.code), 200);
    EXPECT_EQ(marked.headers, plain.headers);
    EXPECT_EQ(marked.body, redBlock(block, plain.body));
  }
}

}  // namespace
}  // namespace pelliway
