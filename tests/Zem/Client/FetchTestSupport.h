// Helpers for the pool, fetch, API-query and lookup tests: a context wired to a
// fake game server through a real pool, bounded waits, and captured printed lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Env.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/UtilTypes.h"
#include "fixtures/CapturedLines.h"
#include "fixtures/FakeGameServer.h"

namespace zem::testing_support {

inline constexpr std::chrono::seconds waitLimit{10};
inline const std::string agent = "pelliway/3.0alpha-3 (test)";

// Socket waits short enough that a fault fails a test instead of hanging it.
inline TimeLimits shortLimits() {
  TimeLimits limits;
  limits.connect = std::chrono::milliseconds(3000);
  limits.ioWithoutProgress = std::chrono::milliseconds(5000);
  limits.drainOnClose = std::chrono::milliseconds(200);
  return limits;
}

// Waits for a pending result within waitLimit, then gives a copy of its value or
// rethrows (a copy, so the result may outlive a temporary Pending).
template <class T>
T await(const Pending<T>& pending) {
  if (!pending->waitFor(waitLimit)) throw std::runtime_error("no outcome within the time limit");
  return pending->get();
}

using PrintedLines = fixtures::CapturedLines;

// The session's status through its current status cell: the query a page fetch
// queued for it, else fetched with getStatus (what the local server installs).
inline std::function<StatusAction(const RefType&)> testCachedStatus() {
  return [](const RefType& ref) -> StatusAction {
    std::shared_ptr<StatusCell> cell = getSessionData(ref).statuscache->read();
    return [cell, ref]() -> StatusReader {
      return [cell, ref] { return cell->readOrFetch([&] { return getStatus(ref); }); };
    };
  };
}

// A page context for `base` whose pool is `pool`: the page operations are the
// pooled fetch, without script processing.
inline RefType makeTestRef(const std::string& base, PoolChannel pool,
                           std::optional<std::string> cookie = std::nullopt) {
  RefType ref;
  ref.logstuff.logchan = std::make_shared<LogChannel>();
  ref.logstuff.textlogchan = std::make_shared<LogChannel>();
  ref.otherstuff.connection =
      ConnectionType{std::move(cookie), agent, mkuri(base), std::move(pool)};
  ref.otherstuff.sessiondata = newSessionData();
  ref.otherstuff.nestingcounter = std::make_shared<MutableCell<int64_t>>(0);
  ref.processingstuff.rawfetch = fetchPooled;
  ref.processingstuff.fetchasync = [](const RefType& r, const Uri& uri, const OptFormFields& form) {
    return fetchPooled(r, uri, form, false);
  };
  ref.processingstuff.fetchprocessed = [](const RefType& r, const Uri& uri,
                                          const OptFormFields& form) {
    Pending<FetchResult> fetch = getGetPage(r)(r, uri, form);
    return Task<PageOutcome>([fetch] {
      const FetchResult& result = await(fetch);
      return PageOutcome{false, result.page, result.uri};
    });
  };
  ref.processingstuff.cachedstatus = testCachedStatus();
  return ref;
}

// A fake game server with a pool and a context for it, and short socket limits.
class FakeServerTest : public ::testing::Test {
 protected:
  FakeServerTest() : limits_(&Env::timeLimits, shortLimits()) {}

  RefType ref(std::optional<std::string> cookie = std::nullopt) {
    if (!pool_) pool_ = mkConnectionPool(server_.baseUrl());
    return makeTestRef(server_.baseUrl(), pool_, std::move(cookie));
  }
  std::string url(const std::string& path) const { return "http://" + server_.hostPort() + path; }

  ScopedEnvOverride limits_;
  fake::FakeGameServer server_;
  PoolChannel pool_;
};

}  // namespace zem::testing_support
