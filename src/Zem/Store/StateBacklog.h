// What a state database owes its tables: the state changes that memory took at
// once (the state slot) and that no write has brought to the tables yet, because
// the write failed (a full disk, a commit that did not go through). Each is kept as
// the latest value, or removal, of one variable of one table; a whole table that a
// failed rewrite should have replaced is kept as that table's new rows. So the
// tables with what is owed applied are what memory holds, and writing what is owed
// brings them there, in one step, whatever was lost and in what order.
//
// Writes reach a table in queue order (the writer runs them so, and runs again
// alone, in their order, the ones whose commit failed), but their outcomes may come
// out of order: a failure that took the whole transaction back is known before the
// writes ahead of it are made again. So every write carries its place in queue
// order, and an outcome never undoes what a later write did.
//
// Kept by the database's writer thread and used there only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Core/UtilTypes.h"

namespace zem {

class Database;

class StateBacklog {
 public:
  // A write's place in queue order; 0 for a write that has not run yet.
  using Seq = uint64_t;

  // The place of a write at its first run (the writer runs first runs in queue
  // order), kept in `held`, which the write carries: a write run again (the very
  // action, or a copy made after its first run) keeps the one it took.
  Seq place(Seq& held) {
    if (held == 0) held = ++lastPlace_;
    return held;
  }

  // The outcome of a write of one variable: `value` is nothing for a removal.
  void failed(const std::string& table, const std::string& name,
              const std::optional<std::string>& value, Seq seq);
  void written(const std::string& table, const std::string& name,
               const std::optional<std::string>& value, Seq seq);
  // The outcome of a rewrite of a whole table with `rows`.
  void replaceFailed(const std::string& table, const StateMap& rows, Seq seq);
  void replaced(const std::string& table, Seq seq);

  // `rows` read from the table, changed into what memory holds for it.
  void applyTo(const std::string& table, StateMap& rows) const;

  bool empty() const { return tables_.empty(); }
  // How many variables (and tables to be emptied) are owed.
  size_t size() const;
  // "\"name\" in table" of each variable owed, tables in name order.
  std::vector<std::string> owedNames() const;
  // True once after a write of this database has gone through: the database takes
  // writes again, so what is owed may go too.
  bool takeWriteSeen();

  // An action that writes everything owed now in one go (each table emptied first
  // where a rewrite was lost) and, once that is committed, owes it no more. Made
  // and run on the writer thread; run again after a failed commit it writes the
  // same, so it never brings back a value that a later write replaced.
  DbAction writeOwed();

 private:
  struct Owed {
    std::optional<std::string> value;  // nothing: the row is to be removed
    Seq seq = 0;
  };
  struct Table {
    std::optional<Seq> emptied;  // a lost rewrite: the table is to be emptied first
    std::map<std::string, Owed> rows;
  };
  void settled(const std::map<std::string, Table>& written);
  void dropIfDone(std::map<std::string, Table>::iterator table);

  std::map<std::string, Table> tables_;
  Seq lastPlace_ = 0;
  bool writeSeen_ = false;
};

// The write of one state variable as the state store queues it: `value`, or its
// removal when nothing. What it fails to bring to the table, inside its savepoint or
// at the commit, the database owes until a later write does, since memory has it
// already. A DbAction as it is; the writer's failure lines name it by `what`.
struct StateRowWrite {
  std::string table;
  std::string name;
  std::optional<std::string> value;
  StateBacklog::Seq place = 0;

  void operator()(Database& db);
  // "setting \"x\" in day_12_3" or "removing \"x\" from day_12_3".
  std::string what() const;
};

}  // namespace zem
