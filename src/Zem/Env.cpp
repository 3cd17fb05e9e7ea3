#include "Zem/Env.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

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
  static World& w = *new World;
  return w;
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
  thread_local std::shared_ptr<const Env> seen;
  thread_local uint64_t seenGeneration = 0;
  World& w = world();
  if (!seen || w.generation.load(std::memory_order_acquire) != seenGeneration) {
    std::lock_guard<std::mutex> lock(w.mutex);
    seen = w.current;
    seenGeneration = w.generation.load(std::memory_order_relaxed);
  }
  return seen;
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

std::mutex& detail::printMutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}

}  // namespace zem
