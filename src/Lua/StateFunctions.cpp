// The state that scripts read and write: statesets over the state kinds, and the
// character's chat state file.
#include "Lua/Bridge.h"
#include "State.h"
#include "Zem/Client/Api.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"

namespace pelliway {

namespace {

// The state kind and variable name that a stateset names; nothing when refused.
// "fight" is a naming convention inside the day state.
std::optional<std::pair<std::string, std::string>> variableOf(const std::string& stateset,
                                                              const std::string& name,
                                                              bool writing) {
  // Maps to the day state with a prefix: stateset "fight" with name "round" gives {"day",
  // "fight.round"}, the same variable that stateset "day" reaches under the name "fight.round".
  if (stateset == "fight") return std::pair<std::string, std::string>{"day", "fight." + name};
  // "character" is accepted only for reading; a write to it falls through to the refusal below.
  if ((stateset == "character" && !writing) || stateset == "ascension" || stateset == "day" ||
      stateset == "session") {
    return std::pair<std::string, std::string>{stateset, name};
  }
  return std::nullopt;
}

// One file for each character name: "Bob" gives "chat-Bob.state".
std::string chatStateFile(const zem::RefType& ctx) { return "chat-" + getcharname(ctx) + ".state"; }

}  // namespace

// Availability is tested before the stateset, so an unknown stateset also gets the "before state
// is available" error until then. A variable that is not set reads as "", not as an error.
std::string get_state_func(const zem::RefType& ctx, const std::string& stateset,
                           const std::string& name) {
  if (!zem::stateAvailable(ctx)) {
    throw zem::IoError::user("Error: Trying to get state \"" + name +
                             "\" before state is available.");
  }
  auto variable = variableOf(stateset, name, false);
  if (!variable) throw zem::IoError::user("cannot read stateset " + zem::show(stateset));
  return getState(ctx, variable->first, variable->second).value_or("");
}

void set_state_func(const zem::RefType& ctx, const std::string& stateset, const std::string& name,
                    const std::string& value) {
  if (!zem::stateAvailable(ctx)) {
    throw zem::IoError::user("Error: Trying to set state \"" + name +
                             "\" before state is available.");
  }
  auto variable = variableOf(stateset, name, true);
  if (!variable) throw zem::IoError::user("cannot write to stateset " + zem::show(stateset));
  // An empty value removes the variable instead of storing it; get_state_func gives "" for it
  // afterwards.
  if (value.empty()) {
    unsetState(ctx, variable->first, variable->second);
  } else {
    setState(ctx, variable->first, variable->second, value);
  }
}

// Makes the same test on which get_state_func and set_state_func raise, so a script can ask first
// instead of meeting the error.
std::string can_read_state(const zem::RefType& ctx) {
  return zem::stateAvailable(ctx) ? "yes" : "no";
}

// Reads the file anew on each call and does not ask stateAvailable. A missing name gives "".
std::string get_chat_state(const zem::RefType& ctx, const std::string& name) {
  const zem::StateMap map = readMapFromFile(chatStateFile(ctx));
  auto found = map.find(name);
  return found == map.end() ? "" : found->second;
}

void set_chat_state(const zem::RefType& ctx, const std::string& name, const std::string& value) {
  const std::string file = chatStateFile(ctx);
  // The write below replaces the map as a whole, so the existing entries are read first to keep
  // the other names. An empty value is stored as an entry here, unlike in set_state_func.
  zem::StateMap map = readMapFromFile(file);
  map[name] = value;
  writeMapToFile(file, map);
}

std::string getcharname(const zem::RefType& ctx) { return zem::getApiInfo(ctx).charname; }

}  // namespace pelliway
