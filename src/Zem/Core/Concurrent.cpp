#include "Zem/Core/Concurrent.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"

namespace zem {
namespace {

struct Job {
  std::function<void()> body;
  std::string label;
};

void runJob(Job& job) noexcept {
  try {
    job.body();
  } catch (...) {
    try {
      printLine(job.label + " error: " + shownText(std::current_exception()));
    } catch (...) {
    }
  }
}

// Idle threads, each waiting on a condition of its own, so a handed-over body
// wakes exactly one thread. The most recently idle thread is reused first; the
// others run out their wait and end.
class ThreadCache {
 public:
  bool handOver(Job& job) {
    MutexLock lock(mutex_);
    if (idle_.empty()) return false;
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    waiter->job.emplace(std::move(job));
    // Under the lock: once it is released the waiter may run and leave its frame.
    waiter->wake.notify_one();
    return true;
  }

  // The next body for a thread that finished one, or nothing when none came in time.
  std::optional<Job> awaitJob() {
    MutexLock lock(mutex_);
    if (idle_.size() >= idleThreadsKept) return std::nullopt;
    Waiter self;
    idle_.push_back(&self);
    if (!lock.waitFor(self.wake, idleThreadWait, [&] { return self.job.has_value(); })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      return std::nullopt;
    }
    return std::move(self.job);
  }

  size_t idleCount() {
    MutexLock lock(mutex_);
    return idle_.size();
  }

 private:
  // A waiter's job is handed over and taken under the cache's lock.
  struct Waiter {
    std::condition_variable wake;
    std::optional<Job> job;
  };
  Mutex mutex_;
  std::vector<Waiter*> idle_ GUARDED_BY(mutex_);
};

// Never destroyed: idle threads may still wait on it while the process exits.
ThreadCache& threadCache() {
  static NoDestructor<ThreadCache> cache;
  return *cache;
}

std::atomic<uint64_t> threadsStarted{0};
std::atomic<uint64_t> bodiesStarted{0};

// The name a thread shows in the system's tools (top -H, /proc/<pid>/task): the
// label of the body it runs, or "idle" while it waits for one. At most 15 bytes.
void nameThisThread(const std::string& name) noexcept {
  char shown[16];
  const size_t n = std::min(name.size(), sizeof shown - 1);
  name.copy(shown, n);
  shown[n] = '\0';
  (void)::pthread_setname_np(::pthread_self(), shown);
}

void threadMain(Job job) noexcept {
  while (true) {
    nameThisThread(job.label);
    runJob(job);
    // The body's captures go now, not when some later body replaces them.
    job = Job{};
    nameThisThread("idle");
    std::optional<Job> next = threadCache().awaitJob();
    if (!next) return;
    job = std::move(*next);
  }
}

}  // namespace

void spawn(std::function<void()> body, std::string label) {
  Job job{std::move(body), std::move(label)};
  if (!threadCache().handOver(job)) {
    std::thread(threadMain, std::move(job)).detach();
    threadsStarted.fetch_add(1, std::memory_order_relaxed);
  }
  bodiesStarted.fetch_add(1, std::memory_order_relaxed);
}

SpawnCounts spawnCounts() {
  SpawnCounts counts;
  counts.threadsStarted = threadsStarted.load(std::memory_order_relaxed);
  counts.bodiesStarted = bodiesStarted.load(std::memory_order_relaxed);
  counts.idleThreads = threadCache().idleCount();
  return counts;
}

bool trySpawn(std::function<void()> body, std::string label) {
  try {
    spawn(std::move(body), label);
    return true;
  } catch (...) {
    try {
      printLine("Cannot start a thread (" + label + "): " + shownText(std::current_exception()));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace zem
