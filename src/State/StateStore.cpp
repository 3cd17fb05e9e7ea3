// The state maps of a loaded session and the writes that mirror them in the
// character's state tables.
#include "State.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"

namespace pelliway {
namespace {

using zem::Database;
using zem::DbAction;
using zem::InternalError;
using zem::LoadedState;
using zem::RefType;
using zem::StateMap;
using zem::StateMaps;

// The kinds in the order in which they are compared.
StateMap& mapOf(StateMaps& maps, const std::string& kind) {
  if (kind == "ascension") return maps.ascension;
  if (kind == "character") return maps.character;
  if (kind == "day") return maps.day;
  if (kind == "request") return maps.request;
  if (kind == "session") return maps.session;
  throw InternalError("Invalid state table type: " + kind);
}

const StateMap& mapOf(const StateMaps& maps, const std::string& kind) {
  return mapOf(const_cast<StateMaps&>(maps), kind);
}

// One change of one map. The table is named first, so a failure there changes
// nothing; then the slot queues the write and changes the map in one step.
template <class Change, class MakeAction>
void changeState(const RefType& ref, const std::string& kind, Change change,
                 MakeAction makeAction) {
  auto slot = zem::getStateRef(ref);
  StateMaps probe;
  (void)mapOf(probe, kind);
  std::optional<std::string> table;
  if (kind != "request") table = stateTableName(ref, kind);

  slot->change(
      [&] {
        if (table) zem::getSessionData(ref).withstatedb(ref, makeAction(*table));
      },
      [&](LoadedState& state) { change(mapOf(state.maps, kind)); });
}

// The mirror replaces whole tables, so it is all or nothing. A savepoint rather
// than a transaction of its own: the writer may already run it inside one.
constexpr const char* mirrorSavepoint = "SAVEPOINT mirror";
constexpr const char* mirrorRelease = "RELEASE mirror";

// Undoes what the mirror wrote after a failure inside its savepoint.
void rollBackMirror(Database& db) {
  if (!db.inTransaction()) return;  // the failure already took everything back
  try {
    zem::dbExec(db, "ROLLBACK TO mirror");
    zem::dbExec(db, mirrorRelease);
  } catch (...) {
    // dbExec has printed it; the failure being raised is the one that matters.
  }
}

}  // namespace

std::optional<std::string> getState(const RefType& ref, const std::string& kind,
                                    const std::string& name) {
  auto loaded = zem::getStateRef(ref)->loaded();
  const StateMap& map = mapOf(loaded->maps, kind);
  auto found = map.find(name);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void setState(const RefType& ref, const std::string& kind, const std::string& name,
              const std::string& value) {
  changeState(
      ref, kind, [&](StateMap& map) { map.insert_or_assign(name, value); },
      [&](const std::string& table) -> DbAction {
        return zem::StateRowWrite{table, name, value};
      });
}

void unsetState(const RefType& ref, const std::string& kind, const std::string& name) {
  changeState(
      ref, kind, [&](StateMap& map) { map.erase(name); },
      [&](const std::string& table) -> DbAction {
        return zem::StateRowWrite{table, name, std::nullopt};
      });
}

void uglyhack_resetFightState(const RefType& ref) {
  auto loaded = zem::getStateRef(ref)->loaded();
  std::vector<std::string> names;
  const std::string prefix = "fight.";
  for (auto it = loaded->maps.day.lower_bound(prefix);
       it != loaded->maps.day.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    names.push_back(it->first);
  }
  for (const auto& name : names) unsetState(ref, "day", name);
}

void mirrorStateIntoDatabase(const RefType& ref) {
  auto slot = zem::getStateRef(ref);
  const char* kinds[] = {"character", "ascension", "day"};
  std::vector<std::string> tables;
  for (const char* kind : kinds) tables.push_back(stateTableName(ref, kind));
  const std::string what = "rewriting " + tables[0] + ", " + tables[1] + " and " + tables[2];

  // Holding the slot keeps later changes queued behind the mirror, in memory as in
  // the tables.
  slot->holding([&] {
    auto loaded = slot->loaded();
    std::vector<StateMap> maps = {loaded->maps.character, loaded->maps.ascension, loaded->maps.day};
    auto seq = std::make_shared<zem::StateBacklog::Seq>(0);
    zem::waitForDbAction(
        [&](DbAction action) {
          zem::getSessionData(ref).withstatedb(ref, zem::NamedDbAction{what, std::move(action)});
        },
        [tables, maps, seq](Database& db) {
          zem::StateBacklog& backlog = db.stateBacklog();
          const zem::StateBacklog::Seq place = backlog.place(*seq);
          // Memory holds the new maps whatever happens here: a rewrite that does not
          // go through is owed.
          auto outcome = [&backlog, tables, maps, place](std::exception_ptr failure) {
            for (size_t i = 0; i < tables.size(); ++i) {
              if (failure) {
                backlog.replaceFailed(tables[i], maps[i], place);
              } else {
                backlog.replaced(tables[i], place);
              }
            }
          };
          try {
            zem::dbExec(db, mirrorSavepoint);
            try {
              for (size_t i = 0; i < tables.size(); ++i) {
                zem::dbExec(db, zem::createStateTableSql(tables[i]));
                zem::dbExec(db, zem::clearStateTableSql(tables[i]));
                const std::string insert = zem::setStateRowSql(tables[i]);
                for (const auto& [name, value] : maps[i]) zem::dbExec(db, insert, {name, value});
              }
              zem::dbExec(db, mirrorRelease);
            } catch (...) {
              rollBackMirror(db);
              throw;
            }
          } catch (...) {
            outcome(std::current_exception());
            throw;
          }
          db.commitHooks().add(outcome);
          zem::printLine("storing loaded settings.");
          return zem::Unit{};
        });
  });
}

}  // namespace pelliway
