// SQLite behind a thin RAII handle, and the two operations through which every
// statement of the proxy runs. Text crosses as UTF-8: each byte 128-255 of our
// byte strings is stored as the character of that code and narrowed back on read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace zem {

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

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

using DbValue = std::optional<std::string>;  // absent is NULL
using DbRow = std::vector<DbValue>;

// Runs one statement with positional text/NULL parameters and returns its rows
// (integers as decimal text). On an SQLite failure prints "db exception: ..." and
// "  for query: ..." and rethrows; a float or blob column raises InternalError
// "Unexpected database contents".
std::vector<DbRow> dbQuery(Database& db, const std::string& sql, const std::vector<DbValue>& params = {});
void dbExec(Database& db, const std::string& sql, const std::vector<DbValue>& params = {});

// Opens the database file `name` in the data directory of `kind` (see getFilePath),
// creating it with mode 0600 when missing.
std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& name);

}  // namespace zem
