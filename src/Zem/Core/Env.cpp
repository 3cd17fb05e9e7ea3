#include "Zem/Core/Env.h"

#include <cstdint>
#include <mutex>

#include "Zem/Base/LastValue.h"
#include "Zem/Base/Layers.h"
#include "Zem/Base/NoDestructor.h"

namespace zem {
namespace {

// Never destroyed: threads that nobody joins may print or read the clock while the
// process ends.
Layers<Env>& world() {
  static NoDestructor<Layers<Env>> w([] { return Env{}; });
  return *w;
}

}  // namespace

std::shared_ptr<const Env> env() {
  // The clock and the time limits are read many times a page by every connection's
  // thread, which each keep the world they last saw until it changed.
  thread_local LastValue<uint64_t, std::shared_ptr<const Env>> seen;
  Layers<Env>& w = world();
  return seen.get(w.generation(), [&] { return w.current(); });
}

ScopedEnvOverride::ScopedEnvOverride(EnvChange change) : change_(std::move(change)) {
  std::lock_guard<std::mutex> printing(detail::printMutex());
  world().add(&change_);
}

ScopedEnvOverride::~ScopedEnvOverride() {
  std::lock_guard<std::mutex> printing(detail::printMutex());
  world().remove(&change_);
}

// Never destroyed, as the world is: the same threads print.
std::mutex& detail::printMutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

}  // namespace zem
