#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "PelliwayServer/ScriptHooks.h"

namespace pelliway {
namespace {

ScriptHooks dueSaying(bool due) {
  ScriptHooks hooks;
  hooks.dataFilesDue = [due] { return due; };
  return hooks;
}

ScriptHooks updatesCounting(int& updates) {
  ScriptHooks hooks;
  hooks.updateDataFiles = [&updates] { ++updates; };
  return hooks;
}

// Each override changes only the operations it sets, and overrides may end in any
// order: the table is always the real one with the changes of those alive, and a
// table taken before a change stays as it was.
TEST(ScriptHooksInForce, OverridesChangeOnlyWhatTheySetAndEndInAnyOrder) {
  const std::shared_ptr<const ScriptHooks> real = scriptHooks();
  ASSERT_TRUE(real->process && real->loadState && real->dataFilesDue);

  int updates = 0;
  std::optional<ScopedScriptHooks> due(dueSaying(true));
  std::optional<ScopedScriptHooks> counting(updatesCounting(updates));
  std::optional<ScopedScriptHooks> notDue(dueSaying(false));
  std::shared_ptr<const ScriptHooks> held = scriptHooks();
  EXPECT_FALSE(held->dataFilesDue());  // the later override holds
  held->updateDataFiles();
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(held->process && held->chat && held->intercept && held->loadState);

  notDue.reset();  // the last to begin ends first
  EXPECT_TRUE(scriptHooks()->dataFilesDue());
  EXPECT_FALSE(held->dataFilesDue());
  due.reset();  // then the first: the one that began between them stays
  scriptHooks()->updateDataFiles();
  EXPECT_EQ(updates, 2);
  counting.reset();
  const std::shared_ptr<const ScriptHooks> after = scriptHooks();
  EXPECT_EQ(after->dataFilesDue.target_type(), real->dataFilesDue.target_type());
  EXPECT_EQ(after->updateDataFiles.target_type(), real->updateDataFiles.target_type());
}

}  // namespace
}  // namespace pelliway
