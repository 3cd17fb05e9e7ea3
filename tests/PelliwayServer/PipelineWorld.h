// Test world for the request pipeline: the fake game server in game mode with a
// logged-in session, a real connection pool to it, the real state databases in a
// temporary data directory, recording stand-ins for the scripts (and, unless a test
// asks for the real one, for the state load), and page-load rows captured in
// memory. Printed lines are captured. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HardcodedGameStuff.h"
#include "PelliwayServer/Databases.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/ScriptHooks.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/StateSlot.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeGameServer.h"
#include "fixtures/ScopedDataDirectory.h"

namespace pelliway::testing_support {

inline constexpr std::chrono::seconds waitLimit{10};

// Waits at most waitLimit for `done`.
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using Lines = fixtures::CapturedLines;

// One run of a stand-in script.
struct ScriptRun {
  std::string script;
  std::string requestUri;
  std::string pageUri;
  std::string page;
  zem::FormFields params;
  std::string requestType;  // intercept only
  bool stateloaded = false;
};

// One captured page-load row: the pageloads columns after idx, NULL as nothing.
enum RowColumn {
  timeColumn,
  statusBefore,
  statusAfter,
  stateBefore,
  stateAfter,
  sessionIdColumn,
  requestedUrl,
  parameters,
  retrievedUrl,
  pageText
};

inline ScriptOutcome<std::string> marked(const std::string& page, const std::string& script) {
  return ScriptOutcome<std::string>::success(page + "[" + script + "]");
}

// The state a stand-in load puts into the slot: the session variables of the fake
// game's default account and the given character settings.
inline zem::StateMaps standInState(const zem::StateMap& character = {}) {
  zem::StateMaps maps;
  maps.session = {{"character", "TestChar"}, {"ascension number", "42"}, {"day", "3"}};
  maps.character = character;
  return maps;
}
inline zem::StateMaps automationSetTo(const std::string& value) {
  return standInState({{"run automation scripts", value}});
}

// Stand-ins whose behaviour a test sets before the request; every run is recorded.
class Scripts {
 public:
  using PageBehaviour = std::function<ScriptOutcome<std::string>(const std::string& page)>;
  using InterceptBehaviour = std::function<ScriptOutcome<std::optional<InterceptedPage>>()>;

  PageBehaviour process = [](const std::string& p) { return marked(p, "process"); };
  PageBehaviour printer = [](const std::string& p) { return marked(p, "printer"); };
  PageBehaviour chat = [](const std::string& p) { return marked(p, "chat"); };
  PageBehaviour automate = [](const std::string& p) { return marked(p, "automate"); };
  InterceptBehaviour intercept = [] {
    return ScriptOutcome<std::optional<InterceptedPage>>::success(
        InterceptedPage{"<html>intercepted</html>", zem::mkuri("/intercepted.php")});
  };
  // The data-file check's work, after it was counted; set before installScripts.
  std::function<void()> dataFiles = [] {};
  // Whether the schedule calls for that check on each page; set before installScripts.
  bool dataFilesDue = true;
  // What each state load gives, call by call; nothing makes that load fail. Once
  // the list is used up the last entry repeats. Empty: the real state load.
  std::vector<std::optional<zem::StateMaps>> loads;

  static ScriptOutcome<std::string> fails(const std::string& message, const std::string& tb) {
    return ScriptOutcome<std::string>::failure(message, tb);
  }

  ScriptHooks hooks() {
    ScriptHooks h;
    h.process = pageRunner("process", [this] { return process; });
    h.printer = pageRunner("printer", [this] { return printer; });
    h.chat = pageRunner("chat", [this] { return chat; });
    h.automate = pageRunner("automate", [this] { return automate; });
    h.intercept = [this](const zem::RefType& ref, const zem::Uri& requestUri,
                         const zem::FormFields& params, const std::string& type) {
      record({"intercept", requestUri.str(), "", "", params, type, ref.stateloaded});
      return intercept();
    };
    if (!loads.empty()) {
      h.loadState = [this](const zem::RefType& ref) {
        std::optional<zem::StateMaps> maps;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          maps = loads[std::min(loadCalls_, loads.size() - 1)];
          ++loadCalls_;
        }
        if (!maps) throw zem::InternalError("no state in this test");
        auto loaded = std::make_shared<zem::LoadedState>();
        loaded->maps = *maps;
        ref.otherstuff.sessiondata.statecache->write(std::move(loaded));
      };
    }
    // The check runs on a thread of its own that may outlive the test.
    h.updateDataFiles = [checks = dataFileChecks_, work = dataFiles] {
      ++*checks;
      work();
    };
    h.dataFilesDue = [due = dataFilesDue] { return due; };
    return h;
  }

  std::vector<ScriptRun> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& run : runs()) names.push_back(run.script);
    return names;
  }
  std::optional<ScriptRun> lastRunOf(const std::string& script) const {
    std::optional<ScriptRun> found;
    for (const auto& run : runs())
      if (run.script == script) found = run;
    return found;
  }
  size_t loadCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadCalls_;
  }
  size_t dataFileChecks() const { return dataFileChecks_->load(); }
  void clearRuns() {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.clear();
  }

 private:
  void record(ScriptRun run) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(std::move(run));
  }
  PageScriptRunner pageRunner(const std::string& name, std::function<PageBehaviour()> behaviour) {
    return [this, name, behaviour](const zem::RefType& ref, const zem::Uri& requestUri,
                                   const zem::Uri& pageUri, const std::string& page,
                                   const zem::FormFields& params) {
      record({name, requestUri.str(), pageUri.str(), page, params, "", ref.stateloaded});
      return behaviour()(page);
    };
  }

  mutable std::mutex mutex_;
  std::vector<ScriptRun> runs_;
  size_t loadCalls_ = 0;
  std::shared_ptr<std::atomic<size_t>> dataFileChecks_ = std::make_shared<std::atomic<size_t>>(0);
};

// Page-load rows as they are queued, each written into a database of its own in
// memory and read back.
class CapturedRows {
 public:
  std::function<void(const zem::RefType&, zem::DbAction)> withlogdb() {
    return [store = store_](const zem::RefType&, zem::DbAction action) {
      zem::Database db(":memory:");
      zem::dbExec(db, pageloadsCreateSql);
      action(db);
      auto rows = zem::dbQuery(db,
                               "SELECT time, statusbefore, statusafter, statebefore, stateafter, "
                               "sessionid, requestedurl, parameters, retrievedurl, pagetext "
                               "FROM pageloads;");
      std::lock_guard<std::mutex> lock(store->mutex);
      for (auto& row : rows) store->rows.push_back(std::move(row));
    };
  }
  std::vector<zem::DbRow> rows() const {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->rows;
  }
  bool waitFor(size_t n) const {
    return eventually([&] { return rows().size() >= n; });
  }

 private:
  struct Store {
    std::mutex mutex;
    std::vector<zem::DbRow> rows;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

class PipelineWorld : public ::testing::Test {
 protected:
  PipelineWorld() {
    game.enableGameMode();
    sessionId = game.openSession("TestChar");
    cookie = "PHPSESSID=" + sessionId;
    session.withlogdb = rows.withlogdb();
    session.withstatedb = makeWithStateDb(states->opener());
  }

  // A request context as the server builds it for a page (or light) request.
  zem::RefType incoming(bool light = false) {
    zem::RefType ref;
    ref.logstuff.logchan = light ? discard : logchan;
    ref.logstuff.textlogchan = logchan;
    ref.otherstuff.connection.cookie = cookie;
    ref.otherstuff.connection.clientagent = "pelliway-test";
    ref.otherstuff.connection.serveruri = zem::mkuri(game.baseUrl());
    ref.otherstuff.connection.poolchan = pool;
    ref.otherstuff.sessiondata = session;
    ref.otherstuff.nestingcounter = std::make_shared<zem::MutableCell<int64_t>>(0);
    return ref;
  }

  // Installs the stand-ins as the test has set them.
  void installScripts() { hooks.emplace(scripts.hooks()); }

  // The page handler for a GET (no form) or a form post.
  zem::Response page(const std::string& uri, const zem::OptFormFields& form = std::nullopt) {
    if (!hooks) installScripts();
    return proxyHandler(zem::mkuri(uri), form, incoming());
  }

  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : game.requests()) n += r.path == path;
    return n;
  }
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : game.requests()) paths.push_back(r.path);
    return paths;
  }

  static std::string redBlock(const std::string& message, const std::string& page) {
    return add_error_message_to_page(message, page);
  }

  fixtures::ScopedDataDirectory dir;
  Lines printed;
  fake::FakeGameServer game;
  std::string sessionId;
  std::optional<std::string> cookie;  // the session's, set by the constructor
  std::shared_ptr<DatabaseMap> states = DatabaseMap::create(DatabaseKind::State);
  CapturedRows rows;
  zem::PoolChannel pool = zem::mkConnectionPool(game.baseUrl());
  zem::SessionDataType session = zem::newSessionData();
  zem::LogChannelPtr logchan = std::make_shared<zem::LogChannel>();
  zem::LogChannelPtr discard = std::make_shared<zem::LogChannel>();
  Scripts scripts;
  std::optional<ScopedScriptHooks> hooks;
};

}  // namespace pelliway::testing_support
