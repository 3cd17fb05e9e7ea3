#include "Zem/Store/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Zem/Base/Limits.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace zem {
namespace {

// Our texts are bytes; SQLite's are UTF-8. Each byte 128-255 goes in as the
// character of that code, so every byte string survives and non-ASCII bytes are
// readable by any SQLite tool.
// Where the first byte of 128-255 in [p, end) is, or end. Eight bytes at a time: page
// texts are tens of KB and mostly ASCII.
const char* firstHighByte(const char* p, const char* end) {
  constexpr uint64_t highBits = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & highBits) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

bool isAscii(const std::string& bytes) {
  return firstHighByte(bytes.data(), bytes.data() + bytes.size()) == bytes.data() + bytes.size();
}

std::string widen(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* run = p;
    p = firstHighByte(p, end);
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The reverse of widen. A text that some other writer stored with characters
// beyond 255, or that is not UTF-8 at all, has no byte form; it is handed back
// as stored rather than mangled.
std::string narrow(const char* data, int size) {
  std::string out;
  out.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < size &&
               (static_cast<unsigned char>(data[i + 1]) & 0xC0) == 0x80) {
      out +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(data[i + 1]) & 0x3F));
      ++i;
    } else {
      return std::string(data, static_cast<size_t>(size));
    }
  }
  return out;
}

// A statement of one run: finalized at the end, or, when the connection's cache
// keeps it, only reset and unbound for the next run.
class Statement {
 public:
  Statement() = default;
  ~Statement() { done(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }
  void borrow(sqlite3_stmt* kept) {
    stmt_ = kept;
    kept_ = true;
  }
  void keep() { kept_ = true; }
  void done() {
    if (kept_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    kept_ = false;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

bool onlyBlanks(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

[[noreturn]] void fail(sqlite3* db, int code) { throw SqliteError(code, sqlite3_errmsg(db)); }

struct UnexpectedContents {};

// Runs every statement of the text in turn; each takes the next parameters it has
// places for, so a single statement binds them all in order.
std::vector<DbRow> runStatements(sqlite3* db, Database::KeptStatements& kept,
                                 const std::string& sql, const std::vector<DbValue>& params) {
  std::vector<DbRow> rows;
  size_t nextParam = 0;
  const char* tail = sql.c_str();
  const char* end = sql.c_str() + sql.size();
  bool unexpected = false;
  do {
    // The texts bound to the statement stay here, unmoved, until it is done.
    std::vector<std::string> widened;
    Statement stmt;
    int rc = SQLITE_OK;
    const bool whole = tail == sql.c_str();
    auto found = whole ? kept.find(sql) : kept.end();
    if (found != kept.end()) {
      stmt.borrow(found->second);
      tail = end;
    } else {
      const char* rest = nullptr;
      rc = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail),
                              whole ? SQLITE_PREPARE_PERSISTENT : 0, stmt.out(), &rest);
      if (rc != SQLITE_OK) fail(db, rc);
      tail = rest;
      if (!stmt.get()) break;  // only blanks or comments were left
      if (whole && onlyBlanks(rest, end)) {
        if (kept.size() >= keptStatements) {
          for (auto& [text, statement] : kept) sqlite3_finalize(statement);
          kept.clear();
        }
        kept.emplace(sql, stmt.get());
        stmt.keep();
      }
    }

    int places = sqlite3_bind_parameter_count(stmt.get());
    widened.reserve(static_cast<size_t>(places));
    for (int i = 1; i <= places && nextParam < params.size(); ++i, ++nextParam) {
      const DbValue& value = params[nextParam];
      if (value) {
        const std::string* text = &*value;
        if (!isAscii(*value)) text = &widened.emplace_back(widen(*value));
        rc = sqlite3_bind_text(stmt.get(), i, text->data(), static_cast<int>(text->size()),
                               SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(stmt.get(), i);
      }
      if (rc != SQLITE_OK) fail(db, rc);
    }

    while (!unexpected && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      int columns = sqlite3_column_count(stmt.get());
      DbRow row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns && !unexpected; ++c) {
        switch (sqlite3_column_type(stmt.get(), c)) {
          case SQLITE_INTEGER:
            row.emplace_back(std::to_string(sqlite3_column_int64(stmt.get(), c)));
            break;
          case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
            row.emplace_back(narrow(text, sqlite3_column_bytes(stmt.get(), c)));
            break;
          }
          case SQLITE_NULL:
            row.emplace_back(std::nullopt);
            break;
          default:
            unexpected = true;
        }
      }
      if (!unexpected) rows.push_back(std::move(row));
    }
    if (unexpected) {
      stmt.done();
      throw UnexpectedContents{};
    }
    if (rc != SQLITE_DONE) fail(db, rc);
  } while (tail && tail < end);

  if (nextParam < params.size()) {
    throw SqliteError(SQLITE_RANGE, "more parameters given than the statement has places for");
  }
  return rows;
}

}  // namespace

Database::Database(const std::string& path) : path_(path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, message + " (opening " + path + ")");
  }
  sqlite3_busy_timeout(db_, sqliteBusyTimeoutMs);
}

Database::~Database() {
  for (auto& [text, statement] : kept_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void CommitHooks::add(Hook hook) {
  if (held_) {
    hooks_.push_back(std::move(hook));
  } else {
    try {
      hook(nullptr);
    } catch (...) {
    }
  }
}

void CommitHooks::settle(size_t from, std::exception_ptr failure) {
  if (from >= hooks_.size()) return;
  std::vector<Hook> due(std::make_move_iterator(hooks_.begin() + static_cast<ptrdiff_t>(from)),
                        std::make_move_iterator(hooks_.end()));
  hooks_.resize(from);
  for (Hook& hook : due) {
    try {
      hook(failure);
    } catch (...) {
      // A hook only hands a result over; one that fails must not keep the others back.
    }
  }
}

void CommitHooks::forget(size_t from) {
  if (from < hooks_.size()) hooks_.resize(from);
}

std::optional<std::string> dbActionName(const std::function<void(Database&)>& action) {
  if (const auto* named = action.target<NamedDbAction>()) return named->name;
  if (const auto* write = action.target<StateRowWrite>()) return write->what();
  return std::nullopt;
}

std::vector<DbRow> dbQuery(Database& db, const std::string& sql,
                           const std::vector<DbValue>& params) {
  try {
    return runStatements(db.handle(), db.kept_, sql, params);
  } catch (const UnexpectedContents&) {
    throw InternalError("Unexpected database contents");
  } catch (const SqliteError& e) {
    printLine("db exception: " + e.shown());
    printLine("  for query: " + sql);
    throw;
  }
}

void dbExec(Database& db, const std::string& sql, const std::vector<DbValue>& params) {
  dbQuery(db, sql, params);
}

std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& name) {
  checkPlainName(name);
  const std::string path = getFilePath(kind, name);
  // Made here with mode 0600 before SQLite opens it: SQLite gives the journal the
  // database's mode, and the logs hold the player's pages and session.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return std::make_unique<Database>(path);
}

}  // namespace zem
