// Records shared by the whole proxy: the request context and what it carries.
// Records are immutable values; everything that changes lives in a cell held by
// shared_ptr, so every copy of a record shares it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Zem/Base/AfterAnswer.h"
#include "Zem/Base/Time.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Uri.h"

namespace zem {

using TextPair = std::pair<std::string, std::string>;
// Form fields of a request body, in order; absent means a GET.
using FormFields = std::vector<TextPair>;
using OptFormFields = std::optional<FormFields>;
// Response or request headers as (name, value) pairs, in order.
using HeaderPairs = std::vector<TextPair>;

// A log action is run later by its channel's reader thread.
using LogAction = std::function<void()>;
using LogChannel = Channel<LogAction>;
using LogChannelPtr = std::shared_ptr<LogChannel>;

// The session's connection pool accepts PoolItems (see Zem/Client/Pool.h).
struct PoolItem;
class ConnectionPool;
using PoolChannel = std::shared_ptr<ConnectionPool>;

// An open SQLite database (see Zem/Store/Database.h); a database action runs on the
// file's writer thread.
class Database;
using DbAction = std::function<void(Database&)>;

// The character's state: five maps from name to value, ordered by name.
using StateMap = std::map<std::string, std::string>;
struct StateMaps {
  StateMap request, session, character, ascension, day;
  bool operator==(const StateMaps&) const = default;
};

// Identity of a loaded state.
struct StateKey {
  std::string character;
  int64_t ascension = 0;
  int64_t day = 0;
  std::string sessionKey;
  bool operator==(const StateKey&) const = default;
};

struct LoadedState {
  StateKey key;
  StateMaps maps;
};
// The session's state slot (see Zem/Core/StateSlot.h).
class StateSlot;

struct RefType;
class StatusCell;

// The page bytes, the effective URI and the response headers of a fetch.
struct FetchResult {
  std::string page;
  Uri uri;
  HeaderPairs headers;
  // The session's status cell that the fetch of this page put in place, which the
  // status query written right behind the page fills: the status this page left.
  // Null for a fetch without status refresh.
  std::shared_ptr<StatusCell> status;
};

// What the task of `fetchprocessed` yields: an error page or a processed page, with
// its URI.
struct PageOutcome {
  bool isError = false;
  std::string page;
  Uri uri;
};

// The status action yields a second action whose result is the status text.
using StatusReader = std::function<std::string()>;
using StatusAction = std::function<StatusReader()>;

struct LogRefStuff {
  LogChannelPtr logchan;      // this request's text-log actions
  LogChannelPtr textlogchan;  // always the server-wide log channel
};

struct ProcessingRefStuff {
  // Takes the form by value: a caller done with its form moves it in, and the page
  // keeps it for its script run and its page-load row without a copy. The fetch is
  // queued by the call; the processing is a task that the caller runs (runHere) or
  // starts (start).
  std::function<Task<PageOutcome>(const RefType&, const Uri&, OptFormFields)> fetchprocessed;
  std::function<Pending<FetchResult>(const RefType&, const Uri&, const OptFormFields&)> fetchasync;
  std::function<Pending<FetchResult>(const RefType&, const Uri&, const OptFormFields&,
                                     bool refreshStatus)>
      rawfetch;
  std::function<StatusAction(const RefType&)> cachedstatus;
};

struct ConnectionType {
  std::optional<std::string> cookie;  // Cookie header text for the game server
  std::string clientagent;            // User-Agent sent to the game server
  Uri serveruri;                      // the game server's base URI (absolute)
  PoolChannel poolchan;
};

// A session's character status, read at most once per cell: a reader holds the
// cell's lock while it fetches, so readers of one cell share one fetch. A cell that
// a page fetch put in place carries the status query that fetch queued behind its
// page (`refresh`: the status text it gave, nothing when it failed); the cell's
// first reader takes that instead of sending another query.
class StatusCell : public LockedCell<std::optional<std::string>> {
 public:
  explicit StatusCell(std::optional<std::string> status,
                      Pending<std::optional<std::string>> refresh = nullptr)
      : LockedCell(std::move(status)), refresh_(std::move(refresh)) {}

  // Under the cell's lock: the status held, else the queued query's, else what
  // `fetch` gives (which is then held). A failing fetch leaves the cell empty.
  template <class Fetch>
  std::string readOrFetch(Fetch&& fetch) {
    return with([&](std::optional<std::string>& status) {
      if (!status && refresh_) {
        Pending<std::optional<std::string>> refresh = std::move(refresh_);
        refresh_ = nullptr;
        status = refresh->get();
      }
      if (!status) status = fetch();
      return *status;
    });
  }

 private:
  Pending<std::optional<std::string>> refresh_;  // taken by the first reader
};

// The session's cells for what the script bridge keeps there (its item lookups and its
// script instances), of types Zem does not know: they hold them unopened, and only the
// bridge, which wrote them, reads them back as its own types.
using ItemIndexCell = MutableCell<std::shared_ptr<const void>>;
using ScriptInstanceCell = MutableCell<std::shared_ptr<void>>;

// The session's hold on its script instance cache. The cache owns its instances and
// an instance owns the context its script functions were bound to, so that context
// holds the cache only weakly (weakened()): a strong hold there would be a cycle that
// keeps the session, its script states and all they hold alive for good. Every
// other context holds it strongly, so the cache lives while the session is in use.
class ScriptInstancesRef {
 public:
  ScriptInstancesRef() = default;
  ScriptInstancesRef(std::shared_ptr<ScriptInstanceCell> cell) : strong_(std::move(cell)) {}

  // The cell; null when there is none, or when only a weak hold outlived the session.
  std::shared_ptr<ScriptInstanceCell> lock() const { return strong_ ? strong_ : weak_.lock(); }
  std::shared_ptr<ScriptInstanceCell> operator->() const { return lock(); }
  ScriptInstancesRef weakened() const {
    ScriptInstancesRef weak;
    weak.weak_ = lock();
    return weak;
  }

 private:
  std::shared_ptr<ScriptInstanceCell> strong_;
  std::weak_ptr<ScriptInstanceCell> weak_;
};

// A page's place among its session's page-load rows. Filled once the page's row is
// queued (with no `before`), or, when the page gives its place up without a row,
// with the place of the page asked before it: a later row then waits for that one.
struct PageLoadTurn {
  std::shared_ptr<OneShot<PageLoadTurn>> before;
};

// The cells of one browser session, shared by all its requests.
struct SessionDataType {
  std::shared_ptr<MutableCell<std::shared_ptr<StatusCell>>> statuscache;
  std::shared_ptr<MutableCell<UtcTime>> lastrequesttime;
  std::shared_ptr<ItemIndexCell> itemindex;
  std::function<void(const RefType&, DbAction)> withlogdb;
  std::function<void(const RefType&, DbAction)> withstatedb;
  // What the state databases owe their tables (state writes that did not go through
  // and wait in memory), as a text for the page; nothing, or unset, when none.
  std::function<std::optional<std::string>()> stateowed;
  std::shared_ptr<StateSlot> statecache;
  ScriptInstancesRef scriptinstances;
  // The place of the session's last page asked for: its page-load rows are queued in
  // the order the pages were asked for, which is how reports number them.
  std::shared_ptr<MutableCell<PageLoadTurn>> lastpageload =
      std::make_shared<MutableCell<PageLoadTurn>>();
};

struct ServerSessionType {
  PoolChannel lightpool;
  PoolChannel pagepool;
  SessionDataType serversessiondata;
};

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessiondata;
  std::shared_ptr<MutableCell<int64_t>> nestingcounter;
  // The failure of this request's first game-server fetch that ran out of time;
  // every later pooled fetch of the request fails with it at once, so one browser
  // request waits for the game server about one time limit at most. Made fresh with
  // every context built from nothing (the server builds one per browser request);
  // copies of a context share it.
  std::shared_ptr<MutableCell<std::exception_ptr>> gameservertimeout =
      std::make_shared<MutableCell<std::exception_ptr>>();
  // When the browser's request came (set by the server's connection thread): the
  // game server's answers for it are whole within one time limit of this too, so a
  // page queued behind a stalled one is answered about one limit after its send.
  std::optional<std::chrono::steady_clock::time_point> requestarrived;
  // The page worker's queue of work for after this request's answer, set by the
  // page worker in its own requests' contexts only; null elsewhere (such work then
  // runs at once).
  std::shared_ptr<AfterAnswerQueue> afteranswer;
};

struct RefType {
  LogRefStuff logstuff;
  ProcessingRefStuff processingstuff;
  OtherRefStuff otherstuff;
  bool stateloaded = false;
};

// One page load, in the order of the `pageloads` columns.
struct LogItem {
  ZonedTime time;
  std::string statusbefore;
  std::string statusafter;
  std::optional<StateMaps> statebefore;
  std::optional<StateMaps> stateafter;
  std::string sessionid;
  Uri requestedurl;
  OptFormFields parameters;
  Uri retrievedurl;
  std::string pagetext;
};

// Accessor compositions.
inline const ConnectionType& getConnection(const RefType& ref) { return ref.otherstuff.connection; }
inline const SessionDataType& getSessionData(const RefType& ref) {
  return ref.otherstuff.sessiondata;
}
inline const std::shared_ptr<MutableCell<int64_t>>& getNestingCounter(const RefType& ref) {
  return ref.otherstuff.nestingcounter;
}
inline const LogChannelPtr& getLogChan(const RefType& ref) { return ref.logstuff.logchan; }
// These throw InternalError when the context's page operations are unset.
const decltype(ProcessingRefStuff::fetchprocessed)& getProcessPage(const RefType& ref);
const decltype(ProcessingRefStuff::fetchasync)& getGetPage(const RefType& ref);
const decltype(ProcessingRefStuff::rawfetch)& getRawFetch(const RefType& ref);
StatusAction getStatusAction(const RefType& ref);

// The character-status text of the game API, cached per session.
std::string getStatusText(const RefType& ref);
// Makes sure the session's current status cell holds the status; drops the text.
void refreshStatus(const RefType& ref);
// The session's state slot; InternalError "Invalid state while trying to read"
// unless the context's state is loaded.
std::shared_ptr<StateSlot> getStateRef(const RefType& ref);

// A fresh set of session cells (the server's order of creation).
SessionDataType newSessionData();

}  // namespace zem
