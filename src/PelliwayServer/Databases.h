// The proxy's SQLite files and the writer threads that own them. Every open file
// has exactly one writer thread; all work on the file is queued to it as database
// actions, which run one at a time in queue order. A file is opened, and its
// writer started, by the first action queued for it, and stays open while its map
// lives (for the server: the whole run). A state write that does not go through is
// owed by its file (zem::StateBacklog) and made again by the writer as soon as the
// file takes writes again, and when the writer drains or stops.
//
// The actions queued while the writer was busy run together in one transaction,
// each inside a savepoint of its own, and are committed before the writer waits
// again. So an action must neither begin nor end a transaction (a savepoint of its
// own is fine), and a failing action undoes only its own writes.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Zem/Client/Api.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway {

enum class DatabaseKind {
  PageLog,  // "<name>-<ascension>.ascension-log.sqlite3" in logs/raw/, with the pageloads table
  State,    // "character-<name>.state.sqlite3" in state/
};

// The statement that every page-log database gets when it is opened.
extern const char* const pageloadsCreateSql;

// File names of a character's databases. Both are checked with checkPlainName
// when opened, so a name holding "/" opens nothing.
std::string pageLogFileName(const zem::ApiInfo& info);
std::string stateFileName(const zem::ApiInfo& info);

// Queues an action for the named file of one map; see DatabaseMap::queue.
using DatabaseOpener = std::function<void(const std::string& fileName, zem::DbAction action)>;

// `logDatabaseMap` or `stateDatabaseMap`: file name to that file's writer, behind
// one lock. Thread-safe. The lock is held only for the lookup and, for a new file,
// while it is opened and its writer started; no other lock is taken under it.
class DatabaseMap : public std::enable_shared_from_this<DatabaseMap> {
 public:
  static std::shared_ptr<DatabaseMap> create(DatabaseKind kind);
  // Stops the writers after what is queued (bounded wait) and closes the files.
  ~DatabaseMap();
  DatabaseMap(const DatabaseMap&) = delete;
  DatabaseMap& operator=(const DatabaseMap&) = delete;

  // Queues `action` for `fileName` and returns without waiting for it. On first use
  // prints "opening log db: " or "opening state db: " and the name, opens the file
  // (creating it) and, for a page log, creates the pageloads table. Raises, with
  // the map unchanged and nothing queued, when the name is not a plain file name or
  // the file cannot be opened; the next call tries again. A failing action is
  // printed by the writer, which goes on with the next one.
  void queue(const std::string& fileName, zem::DbAction action);

  // The opener bound to this map (keeps the map alive).
  DatabaseOpener opener();

  // Waits until every writer has run and committed what was queued before this
  // call, and tried once more what its file owes, at most `timeout`. True when all
  // got there in time.
  bool drainAll(std::chrono::milliseconds timeout);

  // What the files owe their state tables: state writes that did not go through
  // (a full disk) and wait, held in memory, to be made again. One text naming each
  // such file, how much it owes and its last failure; nothing when all is written.
  std::optional<std::string> owedWrites() const;

  DatabaseKind kind() const { return kind_; }
  size_t openFiles() const;

 private:
  struct Job;
  struct Writer;
  explicit DatabaseMap(DatabaseKind kind);
  std::shared_ptr<Writer> openWriter(const std::string& fileName);
  friend bool drainAll(std::initializer_list<DatabaseMap*> maps, std::chrono::milliseconds timeout,
                       bool last);

  DatabaseKind kind_;
  zem::LockedCell<std::map<std::string, std::shared_ptr<Writer>>> writers_;
};

// drainAll over several maps with one deadline (the server's shutdown path). With
// `last` (the drain before the process ends), each writer then names, one line
// each, the state values its file still owes, which go with the process.
bool drainAll(std::initializer_list<DatabaseMap*> maps, std::chrono::milliseconds timeout,
              bool last = false);

// The session's `withlogdb` and `withstatedb`: read the character summary of the
// request (getApiInfo, on the caller's thread), name the file and hand the action
// to the opener. They return once it is queued; a failure of getApiInfo or of the
// opener reaches the caller and nothing is queued.
std::function<void(const zem::RefType&, zem::DbAction)> makeWithLogDb(DatabaseOpener opener);
std::function<void(const zem::RefType&, zem::DbAction)> makeWithStateDb(DatabaseOpener opener);

}  // namespace pelliway
