#include "PelliwayServer/Databases.h"

#include <vector>

#include "Zem/Database.h"
#include "Zem/Errors.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"
#include "Zem/Util.h"

namespace pelliway {

const char* const pageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time "
    "TEXT NOT NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter "
    "TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl "
    "TEXT, pagetext TEXT);";

namespace {

// How long the map's destructor lets each writer finish what is queued.
constexpr std::chrono::seconds kStopWait{5};

const char* directoryKind(DatabaseKind kind) {
  return kind == DatabaseKind::PageLog ? "sqlite3 log" : "state";
}

const char* openingLine(DatabaseKind kind) {
  return kind == DatabaseKind::PageLog ? "opening log db: " : "opening state db: ";
}

// The page logs keep SQLite's rollback journal, so a closed log file is complete in
// itself (the reports copy it byte for byte). The state files take many small
// writes; WAL with NORMAL sync makes each cheap and still survives a crash of the
// process.
void prepare(zem::Database& db, DatabaseKind kind) {
  if (kind == DatabaseKind::PageLog) {
    zem::dbQuery(db, pageloadsCreateSql);
  } else {
    zem::dbQuery(db, "PRAGMA journal_mode=WAL;");
    zem::dbQuery(db, "PRAGMA synchronous=NORMAL;");
  }
}

}  // namespace

// An empty action is the stop marker; queue() never lets one in from outside.
struct DatabaseMap::Writer {
  std::string fileName;
  std::unique_ptr<zem::Database> db;
  zem::Channel<zem::DbAction> channel;
  zem::OneShot<zem::Unit> stopped;

  void run() {
    while (true) {
      zem::DbAction action = channel.read();
      if (!action) break;
      try {
        action(*db);
      } catch (...) {
        zem::printLine("db writer error (" + fileName +
                       "): " + zem::shownText(std::current_exception()));
      }
    }
    db.reset();
    stopped.put(zem::Unit{});
  }
};

std::string pageLogFileName(const zem::ApiInfo& info) {
  return info.charname + "-" + zem::show(info.ascensionnumber) + ".ascension-log.sqlite3";
}

std::string stateFileName(const zem::ApiInfo& info) {
  return "character-" + info.charname + ".state.sqlite3";
}

std::shared_ptr<DatabaseMap> DatabaseMap::create(DatabaseKind kind) {
  return std::shared_ptr<DatabaseMap>(new DatabaseMap(kind));
}

DatabaseMap::DatabaseMap(DatabaseKind kind) : kind_(kind), writers_({}) {}

DatabaseMap::~DatabaseMap() {
  auto writers = writers_.read();
  for (auto& [name, writer] : writers) writer->channel.write(zem::DbAction());
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (auto& [name, writer] : writers) {
    // A writer stuck in a long action keeps its own reference and ends later.
    writer->stopped.waitFor(deadline - std::chrono::steady_clock::now());
  }
}

std::shared_ptr<DatabaseMap::Writer> DatabaseMap::openWriter(const std::string& fileName) {
  zem::printLine(openingLine(kind_) + fileName);
  auto writer = std::make_shared<Writer>();
  writer->fileName = fileName;
  writer->db = zem::openDatabase(directoryKind(kind_), fileName);
  prepare(*writer->db, kind_);
  zem::spawn([writer] { writer->run(); }, "db writer " + fileName);
  return writer;
}

void DatabaseMap::queue(const std::string& fileName, zem::DbAction action) {
  if (!action) throw zem::InternalError("empty database action for " + fileName);
  zem::checkPlainName(fileName);
  std::shared_ptr<Writer> writer = writers_.with([&](auto& writers) {
    auto found = writers.find(fileName);
    if (found != writers.end()) return found->second;
    auto opened = openWriter(fileName);
    writers.emplace(fileName, opened);
    return opened;
  });
  writer->channel.write(std::move(action));
}

DatabaseOpener DatabaseMap::opener() {
  auto self = shared_from_this();
  return [self](const std::string& fileName, zem::DbAction action) {
    self->queue(fileName, std::move(action));
  };
}

size_t DatabaseMap::openFiles() const { return writers_.read().size(); }

bool DatabaseMap::drainAll(std::chrono::milliseconds timeout) {
  return pelliway::drainAll({this}, timeout);
}

bool drainAll(std::initializer_list<DatabaseMap*> maps, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<zem::Pending<zem::Unit>> marks;
  for (DatabaseMap* map : maps) {
    auto writers = map->writers_.read();
    for (auto& [name, writer] : writers) {
      auto mark = zem::makePending<zem::Unit>();
      writer->channel.write([mark](zem::Database&) { mark->put(zem::Unit{}); });
      marks.push_back(mark);
    }
  }
  bool all = true;
  for (auto& mark : marks) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < decltype(left)::zero()) left = decltype(left)::zero();
    all = mark->waitFor(left) && all;
  }
  return all;
}

std::function<void(const zem::RefType&, zem::DbAction)> makeWithLogDb(DatabaseOpener opener) {
  return [opener = std::move(opener)](const zem::RefType& ref, zem::DbAction action) {
    opener(pageLogFileName(zem::getApiInfo(ref)), std::move(action));
  };
}

std::function<void(const zem::RefType&, zem::DbAction)> makeWithStateDb(DatabaseOpener opener) {
  return [opener = std::move(opener)](const zem::RefType& ref, zem::DbAction action) {
    opener(stateFileName(zem::getApiInfo(ref)), std::move(action));
  };
}

}  // namespace pelliway
