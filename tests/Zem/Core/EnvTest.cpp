#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"

namespace zem {
namespace {

using namespace std::chrono_literals;

UtcTime fixedClock() { return UtcTime{1317472496, 0}; }

TEST(World, TheDefaultIsTheRealOne) {
  const std::shared_ptr<const Env> world = env();
  EXPECT_EQ(world->clock, &nowUtc);
  EXPECT_FALSE(world->resolver);
  EXPECT_EQ(world->timeLimits.connect, TimeLimits{}.connect);
  EXPECT_EQ(world->timeLimits.wholeAnswer, TimeLimits{}.wholeAnswer);
  EXPECT_FALSE(world->output);
  EXPECT_EQ(world->dataFilesDirectory, "cache/data/");
}

// Each override changes only its parts, and overrides may end in any order: the world
// is always the default one with the changes of those alive.
TEST(World, OverridesEndInAnyOrderAndLeaveOnlyTheChangesOfThoseAlive) {
  std::vector<std::string> printed;
  auto limits = std::make_unique<ScopedEnvOverride>(&Env::timeLimits, TimeLimits{1s, 2s, 3s});
  auto sink = std::make_unique<ScopedEnvOverride>(
      &Env::output, [&](const std::string& line) { printed.push_back(line); });
  auto clock = std::make_unique<ScopedEnvOverride>(&Env::clock, &fixedClock);
  EXPECT_EQ(timeLimits().connect, 1s);
  EXPECT_EQ(env()->clock(), fixedClock());
  printLine("one");

  limits.reset();  // the first to begin ends first
  EXPECT_EQ(timeLimits().connect, TimeLimits{}.connect);
  EXPECT_EQ(env()->clock, &fixedClock);
  printLine("two");
  sink.reset();
  EXPECT_FALSE(env()->output);
  EXPECT_EQ(env()->clock, &fixedClock);
  clock.reset();
  EXPECT_EQ(env()->clock, &nowUtc);
  EXPECT_EQ(printed, (std::vector<std::string>{"one", "two"}));
}

TEST(World, AChangeIsMadeToTheDefaultWorldEachTimeAndAHeldWorldStays) {
  const std::shared_ptr<const Env> before = env();
  ScopedEnvOverride deeper([](Env& world) { world.dataFilesDirectory += "deeper/"; });
  ScopedEnvOverride limits(&Env::timeLimits, TimeLimits{1s, 2s, 3s});
  // Built again for the second override, the first change is not made twice.
  EXPECT_EQ(env()->dataFilesDirectory, "cache/data/deeper/");
  EXPECT_EQ(before->dataFilesDirectory, "cache/data/");
  EXPECT_EQ(before->timeLimits.connect, TimeLimits{}.connect);
}

}  // namespace
}  // namespace zem
