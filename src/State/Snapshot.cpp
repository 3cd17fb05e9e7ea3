// The settings snapshot that the game server's settings store keeps: the
// character, ascension and day maps of the loaded state with a turns-played stamp.
#include "State.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway {
namespace {

using zem::InternalError;
using zem::Json;
using zem::RefType;
using zem::StateMap;

// Reads through getState, so a name the session map lacks becomes an error here instead of an
// empty optional the callers would each have to test.
std::string sessionVariable(const RefType& ref, const char* name) {
  auto value = getState(ref, "session", name);
  if (!value) throw InternalError(std::string("Missing session variable: ") + name);
  return *value;
}

// The notation reader has to accept the text as an int64_t; `what` only names the value in the
// error.
int64_t asInteger(const std::string& text, const char* what) {
  auto n = zem::readMaybe<int64_t>(text);
  if (!n) throw InternalError(std::string("Not an integer: ") + what + " " + zem::show(text));
  return *n;
}

// Being noreturn, it lets the helpers below dereference an iterator or optional right after their
// check, with no else branch.
[[noreturn]] void badSnapshot(const std::string& why) {
  throw InternalError("Invalid stored settings: " + why);
}

// An object of objects whose members are all strings.
void checkShape(const Json& stored) {
  // Run before any member is read, so text() can take each member as a string without testing its
  // type again.
  if (!stored.is_object()) badSnapshot("not an object");
  for (const auto& [group, members] : stored.items()) {
    if (!members.is_object()) badSnapshot(group + " is not an object");
    for (const auto& [name, value] : members.items()) {
      if (!value.is_string()) badSnapshot(group + "." + name + " is not a string");
    }
  }
}

// The reference points into `stored`, which must outlive it.
const Json& group(const Json& stored, const char* name) {
  auto found = stored.find(name);
  if (found == stored.end()) badSnapshot(std::string("no member ") + name);
  return *found;
}

std::string text(const Json& group, const char* groupName, const char* name) {
  auto found = group.find(name);
  if (found == group.end()) badSnapshot(std::string("no member ") + groupName + "." + name);
  return found->get<std::string>();
}

// The map sits in the `state` member as one text in the notation, not as a nested object: the
// reverse of the zem::show calls in makeStateJSON.
StateMap storedMap(const Json& group, const char* groupName) {
  auto map = zem::readMaybe<StateMap>(text(group, groupName, "state"));
  if (!map) badSnapshot(std::string(groupName) + ".state is not a map of texts");
  return *map;
}

// Numbers are passed in as texts too, since checkShape refuses a member that is not a string.
Json members(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  Json object = Json::object();
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

}  // namespace

Json makeStateJSON(const RefType& ref, int64_t turnsplayed) {
  const std::string name = sessionVariable(ref, "character");
  const int64_t ascension = asInteger(sessionVariable(ref, "ascension number"), "ascension number");
  const int64_t day = asInteger(sessionVariable(ref, "day"), "day");
  // One loaded state is held for all three maps, so they belong to the same moment even if the
  // slot changes meanwhile.
  auto loaded = zem::getStateRef(ref)->loaded();

  Json snapshot = Json::object();
  snapshot["character"] = members({{"name", name}, {"state", zem::show(loaded->maps.character)}});
  snapshot["ascension"] =
      members({{"ascension", zem::show(ascension)}, {"state", zem::show(loaded->maps.ascension)}});
  // Ascension 12 on day 3 gives "12-3". loadStateJSON builds the same text to compare, so the two
  // must change together.
  snapshot["day"] = members({{"ascension-day", zem::show(ascension) + "-" + zem::show(day)},
                             {"state", zem::show(loaded->maps.day)}});
  snapshot["timestamp"] = members({{"turnsplayed", zem::show(turnsplayed)}});
  zem::printLine("new server settings timestamp: " + zem::show(turnsplayed) + " " +
                 zem::dumpJson(snapshot["timestamp"]));
  return snapshot;
}

// Returns the names of the groups loaded, or just "Nothing" when the snapshot does not apply; a
// malformed one throws.
std::vector<std::string> loadStateJSON(const RefType& ref, const Json& stored,
                                       int64_t turnsplayed) {
  const std::string name = sessionVariable(ref, "character");
  const std::string ascensionText = sessionVariable(ref, "ascension number");
  const std::string dayText = sessionVariable(ref, "day");
  auto slot = zem::getStateRef(ref);
  (void)slot->loaded();
  checkShape(stored);

  // A snapshot without a timestamp is merely not used, but a timestamp without a readable
  // `turnsplayed` is an error.
  auto timestamp = stored.find("timestamp");
  if (timestamp == stored.end()) {
    zem::printLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const int64_t storedTurns =
      asInteger(text(*timestamp, "timestamp", "turnsplayed"), "timestamp.turnsplayed");
  // Equal counts are accepted: with turnsplayed 813, a stored 812 is refused while 813 and 814
  // load.
  if (storedTurns < turnsplayed) {
    zem::printLine("server settings are old " + zem::show(std::pair(storedTurns, turnsplayed)));
    return {"Nothing"};
  }

  // Every map is read before the slot changes, so a malformed later section
  // leaves the earlier ones unloaded too.
  zem::printLine("loading character state");
  const Json& character = group(stored, "character");
  if (text(character, "character", "name") != name) return {"Nothing"};
  StateMap characterMap = storedMap(character, "character");
  std::vector<std::string> groups = {"account", "skills"};
  // Left empty, these keep the slot's present map.
  std::optional<StateMap> ascensionMap, dayMap;

  zem::printLine("loading ascension state");
  const Json& ascension = group(stored, "ascension");
  const int64_t current = asInteger(ascensionText, "ascension number");
  // Unlike asInteger, an unreadable number does not throw here: it counts as another ascension,
  // and only the character map loads.
  auto storedAscension = zem::readMaybe<int64_t>(text(ascension, "ascension", "ascension"));
  if (storedAscension && *storedAscension == current) {
    ascensionMap = storedMap(ascension, "ascension");
    groups.push_back("ascension flags");
    zem::printLine("loading day state");
    // Looked up only once the ascension matches, so a missing day section is no error for a
    // snapshot of another ascension.
    const Json& day = group(stored, "day");
    const int64_t today = asInteger(dayText, "day");
    if (text(day, "day", "ascension-day") == zem::show(current) + "-" + zem::show(today)) {
      dayMap = storedMap(day, "day");
      groups.push_back("day flags");
    }
  }

  // The maps are replaced in one change, and the session and request maps stay as they are. The
  // callback moves its captures out, so it can run only once. No table write is passed along;
  // mirrorStateIntoDatabase is what rewrites the three tables from the slot.
  slot->change([&](zem::LoadedState& state) {
    state.maps.character = std::move(characterMap);
    if (ascensionMap) state.maps.ascension = std::move(*ascensionMap);
    if (dayMap) state.maps.day = std::move(*dayMap);
  });
  return groups;
}

}  // namespace pelliway
