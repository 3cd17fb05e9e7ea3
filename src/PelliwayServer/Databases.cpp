#include "PelliwayServer/Databases.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "Zem/Base/Limits.h"
#include "Zem/Base/Text.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"

namespace pelliway {

const char* const pageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time "
    "TEXT NOT NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter "
    "TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl "
    "TEXT, pagetext TEXT);";

namespace {

// The names of the named ones among actions[which], for a line about all of them:
// " (a, b, c and 4 more)", or nothing when none has a name.
std::string namesOf(const std::vector<zem::DbAction>& actions, const std::vector<size_t>& which) {
  constexpr size_t shown = 3;
  std::vector<std::string> names;
  for (size_t i : which) {
    if (std::optional<std::string> name = zem::dbActionName(actions[i])) names.push_back(*name);
  }
  if (names.empty()) return "";
  return " (" + zem::shortList(names, shown) + ")";
}

const char* directoryKind(DatabaseKind kind) {
  return kind == DatabaseKind::PageLog ? "sqlite3 log" : "state";
}

const char* openingLine(DatabaseKind kind) {
  return kind == DatabaseKind::PageLog ? "opening log db: " : "opening state db: ";
}

// The page logs keep SQLite's rollback journal, so a closed log file is complete in
// itself (the reports copy it byte for byte) once its journal is not hot. The state files take many
// small writes; WAL with NORMAL sync makes each cheap and still survives a crash of the process.
void prepare(zem::Database& db, DatabaseKind kind) {
  if (kind == DatabaseKind::PageLog) {
    // Rows hold whole pages of tens of KB: 16 KB pages take about half the writing
    // time of the default 4 KB ones. A file made before keeps its own.
    zem::dbQuery(db, "PRAGMA page_size=16384;");
    // The journal stays between commits, its header zeroed, instead of being made
    // and removed by each one (a tenth of the proxy's CPU per page): a zeroed header
    // tells a finished log as well as a missing journal does.
    zem::dbQuery(db, "PRAGMA journal_mode=PERSIST;");
    zem::dbQuery(db, pageloadsCreateSql);
  } else {
    zem::dbQuery(db, "PRAGMA journal_mode=WAL;");
    zem::dbQuery(db, "PRAGMA synchronous=NORMAL;");
  }
}

}  // namespace

// What a writer's channel carries: an action; a drain mark (no action), filled
// once everything queued before it is committed (`last`: the drain before the
// process ends); or, with neither, the stop marker. queue() never lets an empty
// action in from outside.
struct DatabaseMap::Job {
  zem::DbAction action;
  zem::Pending<zem::Unit> committed;
  bool last = false;
};

// Every action that piled up while the writer was busy runs in one transaction:
// a page log's rollback journal then syncs once per batch instead of once per row.
// Each action has a savepoint of its own, so a failing one is printed and undone
// alone and the others still commit. Nothing it hands a waiting caller is handed
// over before the commit (CommitHooks).
//
// A state write that does not go through leaves its value owed (the database's
// StateBacklog): the writer writes what is owed as soon as a write goes through
// again, when it is asked to drain or stop, and otherwise now and then.
struct DatabaseMap::Writer {
  using Clock = std::chrono::steady_clock;

  std::string fileName;
  std::unique_ptr<zem::Database> db;
  // How long the writer lets pass once something came before it takes what is
  // queued, so that the rows of pages that come close together share a commit.
  std::chrono::milliseconds gather{0};
  zem::Channel<Job> channel;
  zem::OneShot<zem::Unit> stopped;
  // What the database owes its state tables, for the pages: nothing when all is written.
  zem::MutableCell<std::optional<std::string>> owed;

  void run() {
    bool stopping = false;
    while (!stopping) {
      std::deque<Job> jobs = nextJobs();
      std::vector<zem::DbAction> actions;
      std::vector<zem::Pending<zem::Unit>> marks;
      bool last = false;
      for (Job& job : jobs) {
        if (job.action) {
          actions.push_back(std::move(job.action));
        } else if (job.committed) {
          marks.push_back(std::move(job.committed));
          last = last || job.last;
        } else {
          stopping = true;  // queued last of all; nothing comes after it
          break;
        }
      }
      try {
        runBatch(actions);
        // A drain or a stop wants everything written, what is owed included.
        if (owedDue(stopping, !marks.empty())) writeOwed();
      } catch (...) {
        // Only running out of memory gets here; whatever waits is told, and the
        // next batch starts by rolling back what this one left open.
        std::exception_ptr error = std::current_exception();
        report("batch", error);
        db->commitHooks().release();
        db->commitHooks().settle(0, error);
      }
      publishOwed();
      if (last) reportLost();
      for (auto& mark : marks) mark->put(zem::Unit{});
    }
    reportLost();
    db.reset();
    stopped.put(zem::Unit{});
  }

 private:
  Clock::time_point nextTry_;
  Clock::duration retry_ = zem::stateRetryFirst;
  size_t publishedOwed_ = 0;
  std::string lastFailure_;
  bool lostReported_ = false;

  // Everything queued; while writes are owed, nothing (at once) when it is time to
  // try them again.
  std::deque<Job> nextJobs() {
    if (db->stateBacklog().empty() || lostReported_) {
      return gather.count() > 0 ? channel.readAllGathered(gather) : channel.readAll();
    }
    const auto left = nextTry_ - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    return channel.readAllFor(left);
  }

  bool owedDue(bool stopping, bool draining) {
    zem::StateBacklog& backlog = db->stateBacklog();
    const bool writeSeen = backlog.takeWriteSeen();
    if (backlog.empty()) return false;
    // Once the last drain has named what is owed lost, the process is ending: only
    // another drain, or a write that went through after all, tries again.
    if (lostReported_) return draining || writeSeen;
    const bool asked = stopping || draining;
    if (publishedOwed_ == 0 && !asked && !writeSeen) {
      // Owing from this batch on: the first try waits a little, in case the next
      // writes bring it along.
      retry_ = zem::stateRetryFirst;
      nextTry_ = Clock::now() + retry_;
      return false;
    }
    return asked || writeSeen || Clock::now() >= nextTry_;
  }

  void writeOwed() {
    zem::StateBacklog& backlog = db->stateBacklog();
    const size_t before = backlog.size();
    runBatch({backlog.writeOwed()});
    if (backlog.empty()) {
      zem::printLine("db writer (" + fileName + "): the " + std::to_string(before) +
                     " state values that could not be written are written now");
      retry_ = zem::stateRetryFirst;
      return;
    }
    retry_ = std::min<Clock::duration>(retry_ * 2, zem::stateRetryLast);
    nextTry_ = Clock::now() + retry_;
  }

  void publishOwed() {
    const size_t now = db->stateBacklog().size();
    if (now == publishedOwed_) return;
    publishedOwed_ = now;
    if (now == 0) {
      owed.write(std::nullopt);
    } else {
      owed.write(std::to_string(now) + " state values not written to " + fileName +
                 (lastFailure_.empty() ? "" : " (" + lastFailure_ + ")"));
    }
  }

  // What the database still owes when the process ends, or its writer, goes with
  // it; said once.
  void reportLost() noexcept {
    if (lostReported_) return;
    try {
      for (const std::string& name : db->stateBacklog().owedNames()) {
        lostReported_ = true;
        report("not written, lost at this stop: " + name);
      }
    } catch (...) {
    }
  }

  static std::string nameOf(const zem::DbAction& action) {
    return zem::dbActionName(action).value_or("");
  }

  void report(const std::string& what, std::exception_ptr error) noexcept {
    try {
      report((what.empty() ? "" : what + ": ") + zem::shownText(error));
    } catch (...) {
    }
  }
  void report(const std::string& text) noexcept {
    try {
      zem::printLine("db writer error (" + fileName + "): " + text);
    } catch (...) {
    }
  }

  // One statement of the writer's own; dbExec prints what fails.
  bool control(const char* sql) {
    try {
      zem::dbExec(*db, sql);
      return true;
    } catch (...) {
      remember(std::current_exception());
      return false;
    }
  }

  void remember(std::exception_ptr error) noexcept {
    try {
      lastFailure_ = zem::shownText(error);
    } catch (...) {
    }
  }

  // Runs one action inside its own savepoint of the open transaction. A failure is
  // printed, its writes are undone and the hooks it added are settled with it.
  // False when it failed.
  bool runInSavepoint(const zem::DbAction& action) {
    zem::CommitHooks& hooks = db->commitHooks();
    const size_t hooksBefore = hooks.size();
    if (!control("SAVEPOINT action")) {
      report(nameOf(action),
             std::make_exception_ptr(zem::InternalError("not run: its savepoint failed")));
      hooks.settle(hooksBefore,
                   std::make_exception_ptr(zem::InternalError("the action's savepoint failed")));
      return false;
    }
    try {
      action(*db);
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      remember(error);
      report(nameOf(action), error);
      if (db->inTransaction() && control("ROLLBACK TO action")) control("RELEASE action");
      hooks.settle(hooksBefore, error);
      return false;
    }
    // Should the release fail, the writes still belong to the open transaction.
    control("RELEASE action");
    return true;
  }

  // Runs each action of the list in a transaction of its own (after a failing
  // commit, or a failure that took the batch's transaction with it).
  void runAlone(const std::vector<zem::DbAction>& actions, const std::vector<size_t>& which) {
    for (size_t i : which) {
      std::vector<zem::DbAction> one{actions[i]};
      runTransaction(one, 0, /*retryAlone=*/false);
    }
  }

  void runBatch(const std::vector<zem::DbAction>& actions) {
    size_t next = 0;
    while (next < actions.size()) next = runTransaction(actions, next, /*retryAlone=*/true);
  }

  // Runs actions from `first` in one transaction and commits. Returns where to go on:
  // the end, or the action after one whose failure ended the transaction early. With
  // `retryAlone`, actions whose writes were lost with the transaction run again, each
  // alone, before anything later; otherwise their hooks get the failure.
  size_t runTransaction(const std::vector<zem::DbAction>& actions, size_t first, bool retryAlone) {
    zem::CommitHooks& hooks = db->commitHooks();
    // Only a failed rollback of ours can have left one open, and nothing in it is
    // still owed to anyone.
    if (db->inTransaction()) control("ROLLBACK");
    if (!control("BEGIN")) {
      // Without a transaction each action commits as it goes, as a lone statement would.
      for (size_t i = first; i < actions.size(); ++i) {
        try {
          actions[i](*db);
        } catch (...) {
          remember(std::current_exception());
          report(nameOf(actions[i]), std::current_exception());
        }
      }
      return actions.size();
    }
    hooks.hold();
    std::vector<size_t> ran;
    size_t next = first;
    bool lost = false;
    bool endedByAction = false;
    for (; next < actions.size(); ++next) {
      const bool ok = runInSavepoint(actions[next]);
      if (!db->inTransaction()) {
        // A failure that took the whole transaction back (SQLite may do that on a
        // full disk or an I/O error), or an action that ended it itself.
        lost = !ok;
        endedByAction = ok;
        ++next;
        break;
      }
      if (ok) ran.push_back(next);
    }
    if (endedByAction) {
      report("an action ended the batch's transaction itself");
      hooks.release();
      hooks.settle(0, nullptr);
      return next;
    }
    std::exception_ptr failure;
    if (lost) {
      failure =
          std::make_exception_ptr(zem::InternalError("the transaction ended before its commit"));
    } else if (!control("COMMIT")) {
      failure = std::make_exception_ptr(zem::InternalError("the commit failed"));
      if (db->inTransaction()) control("ROLLBACK");
    }
    if (!failure) {
      hooks.release();
      hooks.settle(0, nullptr);
      return next;
    }
    if (!ran.empty()) {
      report(std::to_string(ran.size()) + (ran.size() == 1 ? " action" : " actions") +
                 " not committed" + namesOf(actions, ran) +
                 (retryAlone ? ", each run again alone" : ""),
             failure);
    }
    hooks.release();
    if (retryAlone) {
      hooks.forget(0);
      runAlone(actions, ran);
    } else {
      hooks.settle(0, failure);
    }
    return next;
  }
};

std::string pageLogFileName(const zem::ApiInfo& info) {
  return info.charname + "-" + zem::show(info.ascensionnumber) + ".ascension-log.sqlite3";
}

std::string stateFileName(const zem::ApiInfo& info) {
  return "character-" + info.charname + ".state.sqlite3";
}

namespace {

// The writer thread's label, whose first 15 bytes are its thread's name: the kind of
// file first, then as much of the character's name as fits.
std::string writerLabel(DatabaseKind kind, const std::string& fileName) {
  if (kind == DatabaseKind::PageLog) return "db log " + fileName;
  const std::string prefix = "character-";
  return "db state " + (fileName.rfind(prefix, 0) == 0 ? fileName.substr(prefix.size()) : fileName);
}

}  // namespace

std::shared_ptr<DatabaseMap> DatabaseMap::create(DatabaseKind kind) {
  return std::shared_ptr<DatabaseMap>(new DatabaseMap(kind));
}

DatabaseMap::DatabaseMap(DatabaseKind kind) : kind_(kind), writers_({}) {}

DatabaseMap::~DatabaseMap() {
  auto writers = writers_.read();
  for (auto& [name, writer] : writers) writer->channel.write(Job{});
  auto deadline = std::chrono::steady_clock::now() + zem::databaseStopWait;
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
  if (kind_ == DatabaseKind::PageLog) writer->gather = zem::pageLogGather;
  zem::spawn([writer] { writer->run(); }, writerLabel(kind_, fileName));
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
  writer->channel.write(Job{std::move(action), nullptr, false});
}

DatabaseOpener DatabaseMap::opener() {
  auto self = shared_from_this();
  return [self](const std::string& fileName, zem::DbAction action) {
    self->queue(fileName, std::move(action));
  };
}

size_t DatabaseMap::openFiles() const { return writers_.read().size(); }

std::optional<std::string> DatabaseMap::owedWrites() const {
  std::optional<std::string> text;
  for (const auto& [name, writer] : writers_.read()) {
    if (std::optional<std::string> owed = writer->owed.read()) {
      text = text ? *text + "; " + *owed : *owed;
    }
  }
  return text;
}

bool DatabaseMap::drainAll(std::chrono::milliseconds timeout) {
  return pelliway::drainAll({this}, timeout);
}

bool drainAll(std::initializer_list<DatabaseMap*> maps, std::chrono::milliseconds timeout,
              bool last) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<zem::Pending<zem::Unit>> marks;
  for (DatabaseMap* map : maps) {
    auto writers = map->writers_.read();
    for (auto& [name, writer] : writers) {
      auto mark = zem::makePending<zem::Unit>();
      writer->channel.write(DatabaseMap::Job{nullptr, mark, last});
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
