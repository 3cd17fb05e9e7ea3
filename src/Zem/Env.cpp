#include "Zem/Env.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace zem {
namespace {

struct World {
  std::mutex mutex;  // held by overrides while they change the world
  // Read without the lock: the clock, the time limits and the hooks are read on
  // every page many times, by every connection's thread.
  std::atomic<std::shared_ptr<const Env>> current{std::make_shared<const Env>()};
  std::vector<const EnvChange*> changes;  // of the overrides alive, in the order they began
};

// Never destroyed: threads that nobody joins may print or read the clock while the
// process ends.
World& world() {
  static World& w = *new World;
  return w;
}

// Under the world's lock.
void rebuild(World& w) {
  Env next;
  for (const EnvChange* change : w.changes) (*change)(next);
  w.current.store(std::make_shared<const Env>(std::move(next)));
}

}  // namespace

std::shared_ptr<const Env> env() { return world().current.load(); }

ScopedEnvOverride::ScopedEnvOverride(EnvChange change) : change_(std::move(change)) {
  std::lock_guard<std::mutex> printing(detail::printMutex());
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.changes.push_back(&change_);
  try {
    rebuild(w);
  } catch (...) {
    w.changes.pop_back();
    throw;
  }
}

ScopedEnvOverride::~ScopedEnvOverride() {
  std::lock_guard<std::mutex> printing(detail::printMutex());
  World& w = world();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.changes.erase(std::find(w.changes.begin(), w.changes.end(), &change_));
  rebuild(w);
}

std::mutex& detail::printMutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

}  // namespace zem
