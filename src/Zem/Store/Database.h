// SQLite behind a thin RAII handle, and the two operations through which every
// statement of the proxy runs. Text crosses as UTF-8: each byte 128-255 of our
// byte strings is stored as the character of that code and narrowed back on read.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Zem/Store/StateBacklog.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zem {

// Work that waits until what a database action wrote is committed: the result a
// caller waits for is handed over only once it cannot be rolled back any more.
// A writer that runs actions inside its own transaction holds the hooks added
// meanwhile and settles them when the transaction ends; with nothing held, a hook
// runs at once. Used on the database's own thread only.
class CommitHooks {
 public:
  // Called with nothing once committed, or with the failure that undid the writes.
  // A hook hands a result over; what it raises is ignored.
  using Hook = std::function<void(std::exception_ptr failure)>;

  void add(Hook hook);

  // The writer's side: hold() keeps every hook added from now on; settle() runs
  // those kept from position `from` on with `failure` and forgets them; forget()
  // drops them unrun (their writes are to be made again); release() ends holding.
  void hold() { held_ = true; }
  size_t size() const { return hooks_.size(); }
  void settle(size_t from, std::exception_ptr failure);
  void forget(size_t from);
  void release() { held_ = false; }

 private:
  bool held_ = false;
  std::vector<Hook> hooks_;
};

// An open database. Not thread-safe: used only on the thread that owns it (its
// writer thread, or a report reader). Closes the file on destruction.
class Database {
 public:
  // Opens (creating when missing) the file; raises SqliteError on failure.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  CommitHooks& commitHooks() { return commitHooks_; }
  // What this database owes its state tables; empty for any other database.
  StateBacklog& stateBacklog() { return stateBacklog_; }
  // True while a transaction is open on this connection.
  bool inTransaction() const;

  // Prepared statements kept by dbQuery for the texts it runs again.
  using KeptStatements = std::unordered_map<std::string, sqlite3_stmt*>;

 private:
  friend std::vector<std::vector<std::optional<std::string>>> dbQuery(
      Database& db, const std::string& sql, const std::vector<std::optional<std::string>>& params);

  sqlite3* db_ = nullptr;
  CommitHooks commitHooks_;
  StateBacklog stateBacklog_;
  KeptStatements kept_;
  std::string path_;
};

// A database action that says what it writes (for example rewriting the character
// table), so that the failure lines of a writer can name it. Made into a DbAction as
// it is.
struct NamedDbAction {
  std::string name;
  std::function<void(Database&)> run;
  void operator()(Database& db) const { run(db); }
};
// What an action made from a NamedDbAction or a StateRowWrite writes; nothing for
// any other.
std::optional<std::string> dbActionName(const std::function<void(Database&)>& action);

using DbValue = std::optional<std::string>;  // absent is NULL
using DbRow = std::vector<DbValue>;

// Runs one statement with positional text/NULL parameters and returns its rows
// (integers as decimal text). On an SQLite failure prints "db exception: ..." and
// "  for query: ..." and rethrows; a float or blob column raises InternalError
// "Unexpected database contents".
std::vector<DbRow> dbQuery(Database& db, const std::string& sql,
                           const std::vector<DbValue>& params = {});
void dbExec(Database& db, const std::string& sql, const std::vector<DbValue>& params = {});

// Opens the database file `name` in the data directory of `kind` (see getFilePath),
// creating it with mode 0600 when missing.
std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& name);

}  // namespace zem
