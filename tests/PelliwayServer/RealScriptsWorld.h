// The player's own road, in one process: the server with the real page and chat
// handlers and the real script hooks, running the least scripts of
// tools/least-scripts/ from the working directory (so, with the state loaded, every
// page goes through the session's cached intercept.lua instance), in front of the
// fake game in game mode with a logged-in session. The data files count as current,
// so no page starts a data-file check. Printed lines are captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "HardcodedGameStuff.h"
#include "PelliwayServer/Pipeline.h"
#include "ServerWorld.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Notation.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/Files.h"

namespace pelliway::testing_support {

// tools/least-scripts/ of the source tree.
inline std::string leastScriptsDirectory() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../../tools/least-scripts";
}

class RealScriptsWorld : public ServerWorld {
 protected:
  void SetUp() override {
    game.enableGameMode();
    sessionId = game.openSession("TestChar");
    cookie = "Cookie: PHPSESSID=" + sessionId;
    namespace fs = std::filesystem;
    fs::create_directories("scripts");
    for (const auto& script : fs::directory_iterator(leastScriptsDirectory()))
      fs::copy_file(script.path(), "scripts/" + script.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    fs::create_directories(dataFilesDirectory());
    const std::string current =
        zem::show(std::pair<std::string, zem::UtcTime>{zem::userAgent, zem::nowUtc()});
    fixtures::writeFile(dataFilesDirectory() + "last_update", current);
  }

  void startProxy(ServerOptions options = {}) {
    start(proxyHandler, chatHandler, std::move(options));
  }

  // Puts the player's own script in place of the least one.
  static void writeScript(const std::string& name, const std::string& source) {
    fixtures::writeFile("scripts/" + name, source);
  }

  ParsedAnswer page(const std::string& target) { return send(getRequest(target, {cookie})); }

  // The requested URL and the status after of every page-load row of the default
  // account, in the order written; waits until at least `count` are there.
  struct Row {
    std::string requestedurl;
    std::string statusafter;
  };
  std::vector<Row> rows(size_t count) {
    const std::string path = zem::getFilePath("sqlite3 log", "TestChar-42.ascension-log.sqlite3");
    std::vector<Row> found;
    waitUntil([&] {
      found.clear();
      if (!std::filesystem::exists(path)) return false;
      try {
        zem::ScopedEnvOverride quiet(&zem::Env::output, [](const std::string&) {});
        zem::Database db(path);
        for (const auto& row :
             zem::dbQuery(db, "SELECT requestedurl, statusafter FROM pageloads ORDER BY idx;"))
          found.push_back({row[0].value_or(""), row[1].value_or("")});
      } catch (...) {
        return false;
      }
      return found.size() >= count;
    });
    return found;
  }

  std::string sessionId;
  std::string cookie;
};

}  // namespace pelliway::testing_support
