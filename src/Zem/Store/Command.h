// The names and statements of the state tables, the key of a request's state and
// the wait for a database action: what the state store (State.h) builds on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Zem/Client/Api.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/StateSlot.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/Store/Database.h"

namespace zem {

// ---- State tables ----------------------------------------------------------

// The table of a kind: "character", "ascension_A", "day_A_D" or "session_A_D_S"
// (A ascension number, D day, S session key). Raises InternalError
// "Invalid state table type: <kind>" for any other kind ("request" included), and
// InternalError when a session table is asked for without a session key or the
// name would not have its fixed form (a negative number, a key that is no digest).
std::string stateTableNameFor(const std::string& kind, const ApiInfo& info,
                              const std::optional<std::string>& sessionKey);

// The same for a request: reads getApiInfo(ref) first, for every kind, and takes
// the session key from the request's Cookie header.
std::string stateTableName(const RefType& ref, const std::string& kind);

// True for the fixed forms above; the statements below refuse any other name with
// InternalError, so no text but a checked table name reaches SQL unbound.
bool isStateTableName(std::string_view table);
std::string createStateTableSql(const std::string& table);
std::string setStateRowSql(const std::string& table);     // parameters: name, value
std::string removeStateRowSql(const std::string& table);  // parameter: name
std::string clearStateTableSql(const std::string& table);
std::string selectStateTableSql(const std::string& table);

// The session key of the request's Cookie header; InternalError when it has none.
std::string requireSessionKey(const RefType& ref);

// ---- Waiting for a database action -------------------------------------------

namespace detail {
// Fails the result when the last copy of its action goes away without having
// filled it (an action dropped unrun), so a waiting caller is always released.
template <class T>
struct DbResultGuard {
  Pending<T> result = makePending<T>();
  DbResultGuard() = default;
  DbResultGuard(const DbResultGuard&) = delete;
  DbResultGuard& operator=(const DbResultGuard&) = delete;
  ~DbResultGuard() {
    result->fail(std::make_exception_ptr(InternalError("database action dropped before it ran")));
  }
};
}  // namespace detail

// Queues `work` (Database& -> T) through `queue` and blocks until it has run on the
// writer and what it wrote is committed. Returns its value or raises its failure
// (or the commit's); raises when `queue` fails or the action is dropped unrun. A
// failure of `work` also fails the action, for the writer to see.
// `work` must not wait for the same writer; it may be run again when its writes
// were lost with a failing commit.
template <class Queue, class Work>
auto waitForDbAction(Queue&& queue, Work work) -> std::invoke_result_t<Work&, Database&> {
  using T = std::invoke_result_t<Work&, Database&>;
  auto guard = std::make_shared<detail::DbResultGuard<T>>();
  Pending<T> result = guard->result;
  queue(DbAction([guard, work = std::move(work)](Database& db) mutable {
    std::shared_ptr<T> value;
    try {
      value = std::make_shared<T>(work(db));
    } catch (...) {
      guard->result->fail(std::current_exception());
      // The writer must know too: the failure may have taken the whole transaction
      // back, and the writes of the actions ahead of this one with it.
      throw;
    }
    // Handed over once committed, so a caller never goes on with writes that a
    // failing commit then undoes.
    db.commitHooks().add([guard, value](std::exception_ptr failure) {
      if (failure) {
        guard->result->fail(failure);
      } else {
        guard->result->put(std::move(*value));
      }
    });
  }));
  guard.reset();  // only the queued action holds it now
  return result->get();
}

// ---- The key of a request's state --------------------------------------------

// (character name, ascension number, day, session key) of the request. Raises what
// getApiInfo raises, or InternalError when the Cookie header holds no session key.
StateKey makeStateKey(const RefType& ref);

}  // namespace zem
