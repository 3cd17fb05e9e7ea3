// Test world for the script bridge: the state store's world (a data directory, the
// real state writers, a fixed status text) run from a temporary working directory
// holding scripts/ and cache/data/, with the request's log lines kept on a channel
// that the test drains into the text logs of that directory.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Logging.h"
#include "Lua/Bridge.h"
#include "State/StateWorld.h"
#include "fixtures/Files.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway::testing_support {

// A fresh working directory holding scripts/ and cache/data/ while it lives.
class ScriptDirectory : public fixtures::ScopedWorkingDirectory {
 public:
  ScriptDirectory() : ScopedWorkingDirectory("scripts") {
    std::filesystem::create_directories("scripts");
    std::filesystem::create_directories("cache/data");
  }
};

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The script-log lines written once `logchan` is drained, without their
// "[    0.0ms] " timings.
inline std::vector<std::string> scriptLogLines(zem::LogChannel& logchan) {
  logging::drainLogChannel(logchan);
  std::vector<std::string> lines;
  for (const auto& line : linesOf(fixtures::readFile("lua-log.txt"))) {
    const size_t end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

class ScriptWorld : public StateWorld {
 protected:
  ScriptDirectory cwd;
  zem::LogChannelPtr logchan = std::make_shared<zem::LogChannel>();

  // A context of the world's session whose log lines this world keeps.
  zem::RefType scriptRef(bool loaded = true) {
    zem::RefType r = loaded ? loadedRef() : ref(false);
    r.logstuff.logchan = logchan;
    r.logstuff.textlogchan = logchan;
    return r;
  }

  static void script(const std::string& name, const std::string& text) {
    fixtures::writeFile("scripts/" + name, text);
  }
  static void dataFile(const std::string& name, const std::string& text) {
    fixtures::writeFile("cache/data/" + name, text);
  }

  // The script-log lines so far, without their "[    0.0ms] " timings.
  std::vector<std::string> luaLog() { return scriptLogLines(*logchan); }
  std::vector<std::string> timingLog() {
    logging::drainLogChannel(*logchan);
    return linesOf(fixtures::readFile("timing-log.txt"));
  }
  bool timingHas(const std::string& part) {
    for (const auto& line : timingLog())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// A script state of the given level with its functions bound to `ctx`, and ways to
// evaluate script text in it.
class LevelState {
 public:
  LevelState(const zem::RefType& ctx, const std::string& level) : owned_(scripting::newstate()) {
    scripting::openlibs(L());
    register_script_functions(ctx, level, L());
  }
  lua_State* L() { return owned_.get(); }

  // The first result of the chunk as text, or "error: " and the error value.
  std::string eval(const std::string& code) {
    const int top = scripting::gettop(L());
    std::string result;
    if (scripting::loadstring(L(), code) != 0 || scripting::pcall(L(), 0, 1, 0) != 0) {
      result = "error: " + scripting::tostring(L(), -1);
    } else {
      result = scripting::tostring(L(), -1);
    }
    scripting::settop(L(), top);
    return result;
  }

 private:
  scripting::OwnedState owned_;
};

}  // namespace pelliway::testing_support
