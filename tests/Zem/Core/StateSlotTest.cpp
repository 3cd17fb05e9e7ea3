#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zem/Core/Errors.h"
#include "Zem/Core/StateSlot.h"

namespace zem {
namespace {

TEST(StateSlots, ChangesAreAllOrNothingAndNeverSeenByHolders) {
  StateSlot slot;
  auto none = [](LoadedState&) {};
  EXPECT_THROW(slot.change(none), InternalError);
  EXPECT_EQ(slot.read(), nullptr);
  EXPECT_THROW(slot.loaded(), InternalError);

  slot.write(makeLoadedState(LoadedState{StateKey{"T", 1, 1, "k"}, {}}));
  auto failing = [](LoadedState&) { throw InternalError("no"); };
  // Once with the content held only by the slot (changed in place), once with a
  // reader holding it (changed on a copy).
  for (bool readerHolds : {false, true}) {
    SCOPED_TRACE(readerHolds);
    auto before = slot.read()->maps;
    std::shared_ptr<const LoadedState> reader = readerHolds ? slot.read() : nullptr;
    EXPECT_THROW(slot.change(failing), InternalError);
    EXPECT_EQ(slot.read()->maps, before);
    slot.change([](LoadedState& s) { s.maps.day["n"] += "x"; });
    EXPECT_EQ(slot.read()->maps.day.at("n"), before.day["n"] + "x");
    if (reader) {
      EXPECT_EQ(reader->maps, before);
    }
  }
  // A content made elsewhere is never changed in place.
  auto foreign = std::make_shared<const LoadedState>();
  slot.write(foreign);
  foreign.reset();
  auto raw = slot.read().get();
  slot.change([](LoadedState& s) { s.maps.day["m"] = "1"; });
  EXPECT_NE(slot.read().get(), raw);
}

TEST(StateSlots, TableWritesAreQueuedBeforeTheMapsChangeAndOnlyForAState) {
  StateSlot slot;
  std::vector<std::string> steps;
  auto queue = [&] { steps.push_back("queued"); };
  auto change = [&](LoadedState& s) {
    steps.push_back("changed");
    s.maps.day["n"] = "1";
  };
  EXPECT_THROW(slot.change(queue, change), InternalError);
  EXPECT_TRUE(steps.empty()) << "an empty slot queues nothing";

  slot.write(makeLoadedState(LoadedState{}));
  slot.change(queue, change);
  EXPECT_EQ(steps, (std::vector<std::string>{"queued", "changed"}));

  // A queue that fails leaves the maps as they were.
  steps.clear();
  auto refused = [] { throw InternalError("writer gone"); };
  EXPECT_THROW(slot.change(refused, [](LoadedState& s) { s.maps.day["n"] = "2"; }), InternalError);
  EXPECT_EQ(slot.read()->maps.day.at("n"), "1");
}

TEST(StateSlots, HoldingReturnsItsValueAndMayReplaceTheContent) {
  StateSlot slot;
  int got = slot.holding([&] {
    slot.write(makeLoadedState(LoadedState{StateKey{"T", 2, 3, "k"}, {}}));
    return 7;
  });
  EXPECT_EQ(got, 7);
  EXPECT_EQ(slot.loaded()->key.day, 3);
  // Released afterwards, also when the work raised.
  EXPECT_THROW(slot.holding([]() -> int { throw InternalError("x"); }), InternalError);
  slot.change([](LoadedState& s) { s.maps.day["n"] = "1"; });
  EXPECT_EQ(slot.loaded()->maps.day.at("n"), "1");
}

}  // namespace
}  // namespace zem
