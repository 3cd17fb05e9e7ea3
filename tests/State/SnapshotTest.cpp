/*
 * Turns the character, ascension and day maps into a JSON snapshot with makeStateJSON and puts
 * them back with loadStateJSON. The loading tests take a snapshot, overwrite the maps with
 * scribble() so that a restored map differs from one left alone, then load and compare memory. A
 * load passes nested gates: turns played, then character, then ascension, then day. A failed gate
 * also shuts out the groups behind it, and the result names the groups that were loaded.
 */
#include "State/StateWorld.h"
#include "Zem/Util/Json.h"

namespace pelliway {
namespace {

using zem::Json;
using zem::StateMap;
using Groups = std::vector<std::string>;

// A matching character yields the first two labels; ascension and day add one each. The tests
// below rely on this order and on these sizes.
const Groups all = {"account", "skills", "ascension flags", "day flags"};
// A refused load returns this one label, not an empty list.
const Groups nothing = {"Nothing"};

class StateSnapshot : public testing_support::StateWorld {
 protected:
  zem::RefType r;
  void SetUp() override {
    r = loadedRef();
    // The quote, the newline and the byte 0xe9 each need escaping in the stored text.
    setState(r, "character", "setting", "on \"quoted\"\n\xe9");
    setState(r, "ascension", "path", "none");
    setState(r, "day", "fight.turn", "3");
  }
  // Replaces the three maps in memory with one marker each.
  void scribble() {
    // Held snapshots are shared, so a copy is changed and swapped in. Writing to the slot directly
    // also bypasses setState, so no table changes.
    auto next = std::make_shared<zem::LoadedState>(*session.statecache->loaded());
    next->maps.character = {{"scribbled", "c"}};
    next->maps.ascension = {{"scribbled", "a"}};
    next->maps.day = {{"scribbled", "d"}};
    session.statecache->write(next);
  }
};

TEST_F(StateSnapshot, HasTheStoredShape) {
  Json s = makeStateJSON(r, 1250);
  // Two layers of escaping: showing the map turns a quote into \" and byte 0xe9 into \233
  // (decimal), then JSON escapes those backslashes and quotes again.
  EXPECT_EQ(zem::dumpJson(s),
            "{\"character\":{\"name\":\"Tester\",\"state\":\"fromList "
            "[(\\\"setting\\\",\\\"on \\\\\\\"quoted\\\\\\\"\\\\n\\\\233\\\")]\"},"
            "\"ascension\":{\"ascension\":\"12\",\"state\":\"fromList "
            "[(\\\"path\\\",\\\"none\\\")]\"},"
            "\"day\":{\"ascension-day\":\"12-3\",\"state\":\"fromList "
            "[(\\\"fight.turn\\\",\\\"3\\\")]\"},"
            "\"timestamp\":{\"turnsplayed\":\"1250\"}}");
  EXPECT_EQ(printed.countPrefix("new server settings timestamp: "), 1u);
}

TEST_F(StateSnapshot, RoundTripLoadsAllThreeMaps) {
  auto before = memory();
  Json s = makeStateJSON(r, 1250);
  scribble();
  EXPECT_EQ(loadStateJSON(r, s, 1250), all);
  EXPECT_EQ(memory(), before);
  // The snapshot touches memory only; the tables keep the scribbles' absence.
  mirrorStateIntoDatabase(r);
  EXPECT_EQ(stateRows("character"), testing_support::rowsOf(before.character));
}

TEST_F(StateSnapshot, TurnsPlayedDecidesWhetherItLoads) {
  Json s = makeStateJSON(r, 1250);
  struct Case {
    int64_t current;
    Groups groups;
  };
  // The snapshot is from turn 1250. It loads while the current count is at most 1250, and is too
  // old from 1251 on.
  for (const Case& c : {Case{1249, all}, Case{1250, all}, Case{1251, nothing}}) {
    SCOPED_TRACE(c.current);
    scribble();
    auto scribbled = memory();
    printed.clear();
    EXPECT_EQ(loadStateJSON(r, s, c.current), c.groups);
    if (c.groups == nothing) {
      EXPECT_EQ(memory(), scribbled);
      EXPECT_EQ(printed.count("server settings are old (1250,1251)"), 1u);
    }
  }
}

TEST_F(StateSnapshot, OnlyMatchingGroupsLoad) {
  struct Case {
    const char* what;
    const char* pointer;  // member to replace
    const char* value;
    Groups groups;
  };
  // With ascension "11" the day group stays out although its own text "12-3" still matches. The
  // ascension is compared as a number, so "012" equals 12, while the day is compared as text, so
  // "012-3" differs from "12-3".
  const Case cases[] = {
      {"another character", "/character/name", "Someone", nothing},
      {"another ascension", "/ascension/ascension", "11", {"account", "skills"}},
      {"ascension with a leading zero", "/ascension/ascension", "012", all},
      {"ascension that is no number", "/ascension/ascension", "twelve", {"account", "skills"}},
      {"another day", "/day/ascension-day", "12-4", {"account", "skills", "ascension flags"}},
      {"day compared as text",
       "/day/ascension-day",
       "012-3",
       {"account", "skills", "ascension flags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json s = makeStateJSON(r, 1250);
    auto original = memory();
    s[Json::json_pointer(c.pointer)] = c.value;
    scribble();
    auto scribbled = memory();
    printed.clear();
    EXPECT_EQ(loadStateJSON(r, s, 1250), c.groups);
    auto now = memory();
    // The number of labels tells which maps were replaced: 1 is none, 2 the character map, 3 also
    // ascension, 4 also day.
    EXPECT_EQ(now.character, c.groups.size() >= 2 ? original.character : scribbled.character);
    EXPECT_EQ(now.ascension, c.groups.size() >= 3 ? original.ascension : scribbled.ascension);
    EXPECT_EQ(now.day, c.groups.size() >= 4 ? original.day : scribbled.day);
    EXPECT_EQ(now.session, original.session);
    EXPECT_EQ(printed.count("loading character state"), 1u);
  }
}

TEST_F(StateSnapshot, NoTimestampLoadsNothing) {
  Json s = makeStateJSON(r, 1250);
  s.erase("timestamp");
  scribble();
  auto scribbled = memory();
  // A current count of 1 would pass the age check against 1250, so the refusal comes from the
  // missing timestamp alone.
  EXPECT_EQ(loadStateJSON(r, s, 1), nothing);
  EXPECT_EQ(memory(), scribbled);
  EXPECT_EQ(printed.count("no turnsplayed timestamp for server settings"), 1u);
}

TEST_F(StateSnapshot, MalformedSnapshotFailsWithTheSlotUnchanged) {
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  // Several rows spoil only the day group while character and ascension still match. Unchanged
  // memory then shows that no group is stored before all of them have been read.
  const Case cases[] = {
      {"not an object", [](Json& s) { s = Json::array(); }},
      {"a group that is no object", [](Json& s) { s["day"] = "x"; }},
      {"a member that is no string", [](Json& s) { s["day"]["state"] = 5; }},
      {"turnsplayed missing", [](Json& s) { s["timestamp"].erase("turnsplayed"); }},
      {"turnsplayed no integer", [](Json& s) { s["timestamp"]["turnsplayed"] = "12x"; }},
      {"character missing", [](Json& s) { s.erase("character"); }},
      {"name missing", [](Json& s) { s["character"].erase("name"); }},
      {"character state unreadable", [](Json& s) { s["character"]["state"] = "fromList [("; }},
      {"ascension missing", [](Json& s) { s.erase("ascension"); }},
      {"day state unreadable", [](Json& s) { s["day"]["state"] = "[]"; }},
      {"ascension-day missing", [](Json& s) { s["day"].erase("ascension-day"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json s = makeStateJSON(r, 1250);
    c.spoil(s);
    scribble();
    auto scribbled = memory();
    EXPECT_THROW(loadStateJSON(r, s, 1250), zem::InternalError);
    EXPECT_EQ(memory(), scribbled);
  }
}

TEST_F(StateSnapshot, NeedsTheSessionVariables) {
  for (const char* name : {"character", "ascension number", "day"}) {
    SCOPED_TRACE(name);
    // Each name gets a new session, because an unset variable stays unset and would make the later
    // rounds fail for the wrong reason.
    auto fresh = newSession();
    auto other = refFor(fresh, false);
    loadStateFromDatabase(other);
    other.stateloaded = true;
    // Taken before the variable is removed, since making a snapshot needs it too.
    Json s = makeStateJSON(other, 1);
    unsetState(other, "session", name);
    EXPECT_THROW(makeStateJSON(other, 1), zem::InternalError);
    EXPECT_THROW(loadStateJSON(other, s, 1), zem::InternalError);
  }
  setState(r, "session", "day", "three");
  EXPECT_THROW(makeStateJSON(r, 1), zem::InternalError);
}

}  // namespace
}  // namespace pelliway
