#include "Zem/Core/Env.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "Zem/Base/LastValue.h"
#include "Zem/Base/NoDestructor.h"

namespace zem {
namespace {

struct World {
  std::mutex mutex;
  std::shared_ptr<const Env> current = std::make_shared<const Env>();
  // Counts the changes of `current`: the clock and the time limits are read many
  // times a page by every connection's thread, which each keep the world they last
  // saw and take the lock only once it changed.
  std::atomic<uint64_t> generation{0};
  std::vector<const EnvChange*> changes;  // of the overrides alive, in the order they began
};

// Never destroyed: threads that nobody joins may print or read the clock while the
// process ends.
World& world() {
  static NoDestructor<World> w;
  return *w;
}

// Under the world's lock.
void rebuild(World& w) {
  Env next;
  for (const EnvChange* change : w.changes) (*change)(next);
  w.current = std::make_shared<const Env>(std::move(next));
  w.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::shared_ptr<const Env> env() {
  // The world read under the lock is at least as new as the generation seen before
  // it, so a kept world is never older than its key.
  thread_local LastValue<uint64_t, std::shared_ptr<const Env>> seen;
  World& w = world();
  return seen.get(w.generation.load(std::memory_order_acquire), [&] {
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.current;
  });
}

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

// Never destroyed, as the world is: the same threads print.
std::mutex& detail::printMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

}  // namespace zem
