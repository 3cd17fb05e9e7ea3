// The world the proxy runs in, in the parts that tests swap: the clock of the timed
// log lines, the host-name resolver, the time limits, the bound of the request
// bodies held at once, the sink of printed lines and the data-file directory. A
// default-made Env is the real world; tests put a changed one in force with
// ScopedEnvOverride, the one seam for all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Zem/Base/Limits.h"
#include "Zem/Base/Time.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"

namespace zem {

using Clock = UtcTime (*)();

struct Env {
  Clock clock = &nowUtc;  // the instants of the timed log lines
  Resolver resolver;      // empty: the system resolver
  TimeLimits timeLimits;  // every wait on a socket
  // The browser request bodies held at once (read when the server starts).
  size_t heldBodyBytes = zem::heldBodyBytes;
  PrintSink output;  // what printLine writes to; empty: standard output
  std::string dataFilesDirectory = "cache/data/";
};

// The world in force. Thread-safe; holding it keeps that world alive, unchanged.
std::shared_ptr<const Env> env();

// A change of the world: sets some of its parts.
using EnvChange = std::function<void(Env& world)>;

// Puts the world in force changed by `change` while it lives (tests). The world in
// force is always the default one changed by every override alive, in the order
// they began, so overrides may end in any order; `change` is kept and may be
// applied again while the override lives, so it must set parts from values that
// live as long as the override. No line is still being printed to a sink that an
// override has taken away once the override has changed the world. Made and ended
// on one thread at a time.
class ScopedEnvOverride {
 public:
  explicit ScopedEnvOverride(EnvChange change);
  // The common change: one part set to `value`, as in
  // ScopedEnvOverride limits(&Env::timeLimits, quick).
  template <class Part, class Value>
  ScopedEnvOverride(Part Env::*part, Value&& value)
      : ScopedEnvOverride(
            [part, set = Part(std::forward<Value>(value))](Env& world) { world.*part = set; }) {}
  ~ScopedEnvOverride();
  ScopedEnvOverride(const ScopedEnvOverride&) = delete;
  ScopedEnvOverride& operator=(const ScopedEnvOverride&) = delete;

 private:
  EnvChange change_;
};

namespace detail {
// Held while a line is printed and while the world changes.
std::mutex& printMutex();
}  // namespace detail

}  // namespace zem
