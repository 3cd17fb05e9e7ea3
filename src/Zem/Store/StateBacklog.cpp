/*
 * Keeps, table by table, the state changes that memory has and the tables lack, and builds the
 * action that writes them later. A StateRowWrite takes its place in queue order, runs its
 * statement and reports the outcome: a failed statement at once, anything else from a commit hook.
 * Outcomes are compared by place, so an older one leaves a newer debt alone. writeOwed works from
 * a snapshot of the debts, and settled strikes off only those that the snapshot wrote.
 */
#include "Zem/Store/StateBacklog.h"

#include <memory>

#include "Zem/Base/Text.h"
#include "Zem/Core/Notation.h"
#include "Zem/Store/Command.h"
#include "Zem/Store/Database.h"

namespace zem {

void StateBacklog::failed(const std::string& table, const std::string& name,
                          const std::optional<std::string>& value, Seq seq) {
  // An entry created here never stays empty: both early returns need something already owed, and
  // otherwise a row is stored.
  Table& owed = tables_[table];
  // A later rewrite that failed as well holds what the table is to become.
  if (owed.emptied && *owed.emptied > seq) return;
  auto found = owed.rows.find(name);
  // An equal place passes, so a write that fails again on a later run simply replaces its own
  // record.
  if (found != owed.rows.end() && found->second.seq > seq) return;
  owed.rows[name] = Owed{value, seq};
}

void StateBacklog::written(const std::string& table, const std::string& name,
                           const std::optional<std::string>& value, Seq seq) {
  writeSeen_ = true;
  auto owed = tables_.find(table);
  if (owed == tables_.end()) return;
  Table& t = owed->second;
  // Take a lost rewrite at place 5. A write at 3 that succeeds late changes nothing, because the
  // table is still to be emptied after it; a write at 7 goes on and is recorded below.
  if (t.emptied && *t.emptied > seq) return;
  auto found = t.rows.find(name);
  if (found != t.rows.end() && found->second.seq > seq) return;
  if (t.emptied) {
    // Emptying the table, as still owed, would take this write away again.
    t.rows[name] = Owed{value, seq};
  } else if (found != t.rows.end()) {
    t.rows.erase(found);
  }
  dropIfDone(owed);
}

void StateBacklog::replaceFailed(const std::string& table, const StateMap& rows, Seq seq) {
  Table& owed = tables_[table];
  if (owed.emptied && *owed.emptied > seq) return;
  owed.emptied = seq;
  for (auto it = owed.rows.begin(); it != owed.rows.end();) {
    // With the rewrite at place 6, a row owed from 4 is dropped, while one owed from 9 stays
    // because it belongs on top of the new rows.
    it = it->second.seq < seq ? owed.rows.erase(it) : std::next(it);
  }
  // try_emplace leaves the later rows that survived the loop as they are; assigning would put the
  // rewrite's older value over them.
  for (const auto& [name, value] : rows) owed.rows.try_emplace(name, Owed{value, seq});
}

void StateBacklog::replaced(const std::string& table, Seq seq) {
  writeSeen_ = true;
  auto owed = tables_.find(table);
  if (owed == tables_.end()) return;
  Table& t = owed->second;
  if (t.emptied && *t.emptied < seq) t.emptied.reset();
  for (auto it = t.rows.begin(); it != t.rows.end();) {
    it = it->second.seq < seq ? t.rows.erase(it) : std::next(it);
  }
  dropIfDone(owed);
}

void StateBacklog::applyTo(const std::string& table, StateMap& rows) const {
  auto owed = tables_.find(table);
  if (owed == tables_.end()) return;
  // Clearing comes first, as in writeOwed, so the owed rows are laid over an empty table and not
  // over the rows just read.
  if (owed->second.emptied) rows.clear();
  for (const auto& [name, change] : owed->second.rows) {
    if (change.value) {
      rows.insert_or_assign(name, *change.value);
    } else {
      rows.erase(name);
    }
  }
}

size_t StateBacklog::size() const {
  size_t n = 0;
  // An owed emptying counts as one, just as owedNames lists it: a lost rewrite with two rows gives
  // 3 here and three names there.
  for (const auto& [table, owed] : tables_) n += owed.rows.size() + (owed.emptied ? 1 : 0);
  return n;
}

std::vector<std::string> StateBacklog::owedNames() const {
  std::vector<std::string> names;
  for (const auto& [table, owed] : tables_) {
    if (owed.emptied) names.push_back("the rows of " + table);
    for (const auto& [name, change] : owed.rows) names.push_back(show(name) + " in " + table);
  }
  return names;
}

// Reading clears the flag, so several writes between two calls are reported once.
bool StateBacklog::takeWriteSeen() {
  const bool seen = writeSeen_;
  writeSeen_ = false;
  return seen;
}

void StateBacklog::settled(const std::map<std::string, Table>& written) {
  writeSeen_ = true;
  for (const auto& [table, wrote] : written) {
    auto owed = tables_.find(table);
    if (owed == tables_.end()) continue;
    Table& t = owed->second;
    // The place tells whether this is still the rewrite that was written; one lost since then has
    // another place and stays owed.
    if (wrote.emptied && t.emptied == wrote.emptied) t.emptied.reset();
    for (const auto& [name, change] : wrote.rows) {
      auto found = t.rows.find(name);
      // A later outcome has replaced what was written: that one is still owed.
      if (found != t.rows.end() && found->second.seq == change.seq) t.rows.erase(found);
    }
    dropIfDone(owed);
  }
}

// empty() looks only at whether tables_ has entries, so a table without debts must go. The erase
// invalidates the iterator, and callers must not touch the table afterwards.
void StateBacklog::dropIfDone(std::map<std::string, Table>::iterator table) {
  if (!table->second.emptied && table->second.rows.empty()) tables_.erase(table);
}

DbAction StateBacklog::writeOwed() {
  // What is owed now, written the same at every run: a run again after a failed
  // commit must not write a value that a write queued later has replaced meanwhile.
  auto owed = std::make_shared<const std::map<std::string, Table>>(tables_);
  const std::vector<std::string> names = owedNames();
  std::string name = "writing " + std::to_string(size()) + " state values not written before";
  if (!names.empty()) name += " (" + shortList(names, 1) + ")";
  return NamedDbAction{std::move(name), [owed](Database& db) {
                         for (const auto& [table, change] : *owed) {
                           dbExec(db, createStateTableSql(table));
                           // The emptying must precede the rows, or it would delete what this
                           // action has just written.
                           if (change.emptied) dbExec(db, clearStateTableSql(table));
                           const std::string set = setStateRowSql(table);
                           const std::string remove = removeStateRowSql(table);
                           for (const auto& [variable, row] : change.rows) {
                             if (row.value) {
                               dbExec(db, set, {variable, *row.value});
                             } else {
                               dbExec(db, remove, {variable});
                             }
                           }
                         }
                         StateBacklog* backlog = &db.stateBacklog();
                         // The debts are struck off only after the commit. If it fails, tables_
                         // has not been changed and everything is still owed. The snapshot is
                         // shared with the hook, which may outlive this run of the action.
                         db.commitHooks().add([backlog, owed](std::exception_ptr failure) {
                           if (!failure) backlog->settled(*owed);
                         });
                       }};
}

void StateRowWrite::operator()(Database& db) {
  StateBacklog& backlog = db.stateBacklog();
  // The first run stores the place in this object, so a rerun reports under the same number and is
  // not mistaken for a newer write.
  const StateBacklog::Seq at = backlog.place(place);
  try {
    dbExec(db, createStateTableSql(table));
    if (value) {
      dbExec(db, setStateRowSql(table), {name, *value});
    } else {
      dbExec(db, removeStateRowSql(table), {name});
    }
  } catch (...) {
    // A statement that fails is recorded here and adds no hook, so a run reports its outcome once.
    backlog.failed(table, name, value, at);
    throw;
  }
  // The hook copies the texts because it may run after this action is gone; the backlog is a
  // member of the database that holds the hook.
  db.commitHooks().add(
      [&backlog, table = table, name = name, value = value, at](std::exception_ptr failure) {
        if (failure) {
          backlog.failed(table, name, value, at);
        } else {
          backlog.written(table, name, value, at);
        }
      });
}

std::string StateRowWrite::what() const {
  return value ? "setting " + show(name) + " in " + table
               : "removing " + show(name) + " from " + table;
}

}  // namespace zem
