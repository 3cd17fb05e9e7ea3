// Concurrency primitives shared by the whole proxy: channels, cells, one-shot
// results, tasks and detached threads. Every queue and cell of the system is one of
// these. Each is thread-safe unless it says otherwise; the locks are annotated
// (Zem/Base/ThreadSafety.h) and checked by clang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "Zem/Base/Limits.h"
#include "Zem/Base/ThreadSafety.h"

namespace zem {

namespace detail {

// Waits on the CPU, without sleeping, at most `limit` for `done()`; true when it came.
template <class Done>
bool spinUntil(std::chrono::microseconds limit, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    for (int i = 0; i < spinPausesPerClockLook; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace detail

// How long a wait of one kind spins on the CPU before it sleeps. Spinning pays only
// where the wait usually ends within the spin (a game server nearby, pages back to
// back); where it does not (a server far away, a player reading a page) every spin
// that fails burns its whole time, about twenty times what a wake-up costs. So a
// kind of wait spins only while nearly all its recent waits, spun or slept, ended
// within the spin time. Thread-safe; a lost record among racing waits is harmless.
class AdaptiveSpin {
 public:
  // Spins while `needed` of the last eight waits ended within `limit`.
  explicit AdaptiveSpin(std::chrono::microseconds limit, int needed = spinShortWaits)
      : limit_(limit), needed_(needed) {}

  // The spin time for the next wait: the limit, or nothing while recent waits of
  // this kind took longer.
  std::chrono::microseconds next() const {
    const unsigned recent = recent_.load(std::memory_order_relaxed) & windowMask;
    return __builtin_popcount(recent) >= needed_ ? limit_ : std::chrono::microseconds(0);
  }
  // How long a wait of this kind took, from its start to its end.
  void record(std::chrono::steady_clock::duration took) {
    const unsigned within = took <= limit_ ? 1u : 0u;
    recent_.store((recent_.load(std::memory_order_relaxed) << 1) | within,
                  std::memory_order_relaxed);
  }
  // One wait of this kind, recorded when the timer ends, however the wait ends.
  class Timed {
   public:
    explicit Timed(AdaptiveSpin& spin) : spin_(spin) {}
    ~Timed() { spin_.record(std::chrono::steady_clock::now() - began_); }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

   private:
    AdaptiveSpin& spin_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  };

 private:
  static constexpr int window = spinWindow;  // the waits that count
  static constexpr unsigned windowMask = (1u << window) - 1;
  const std::chrono::microseconds limit_;
  const int needed_;
  std::atomic<unsigned> recent_{windowMask};  // newest lowest; 1: ended within the limit
};

// Unbounded blocking FIFO. Any number of writers and readers; thread-safe.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void write(T value) {
    {
      MutexLock lock(mutex_);
      items_.push_back(std::move(value));
      queued_.store(items_.size(), std::memory_order_release);
    }
    ready_.notify_one();
  }

  // Blocks until an item is there.
  T read() {
    MutexLock lock(mutex_);
    lock.wait(ready_, [&]() REQUIRES(mutex_) { return !items_.empty(); });
    return takeFront();
  }

  // read for a reader whose next item usually comes soon after the last: it waits
  // up to `spin` on the CPU before it sleeps, so that an item written meanwhile
  // finds it running instead of having to wake it (which costs the writer a system
  // call, and the reader about as long again to run).
  T readSpinning(std::chrono::microseconds spin) {
    (void)detail::spinUntil(spin, [&] { return queued_.load(std::memory_order_acquire) != 0; });
    return read();
  }

  // Waits at most `timeout`; nothing when no item came.
  template <class Rep, class Period>
  std::optional<T> readFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mutex_);
    if (!lock.waitFor(ready_, timeout, [&]() REQUIRES(mutex_) { return !items_.empty(); })) {
      return std::nullopt;
    }
    return takeFront();
  }

  std::optional<T> tryRead() {
    MutexLock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return takeFront();
  }

  // Blocks until an item is there, then takes every item queued, in order: a
  // reader that works in batches sees what piled up while it was busy.
  std::deque<T> readAll() {
    MutexLock lock(mutex_);
    lock.wait(ready_, [&]() REQUIRES(mutex_) { return !items_.empty(); });
    std::deque<T> taken;
    taken.swap(items_);
    queued_.store(0, std::memory_order_relaxed);
    return taken;
  }

  // readAll that waits at most `timeout` for the first item; empty when none came.
  template <class Rep, class Period>
  std::deque<T> readAllFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mutex_);
    std::deque<T> taken;
    if (!lock.waitFor(ready_, timeout, [&]() REQUIRES(mutex_) { return !items_.empty(); })) {
      return taken;
    }
    taken.swap(items_);
    queued_.store(0, std::memory_order_relaxed);
    return taken;
  }

  // readAll for a reader that need not see each item at once: once an item is
  // there, the reader lets `gather` pass before it takes them all. A writer wakes a
  // waiting reader only, so a burst of writes costs one wake-up instead of one each.
  template <class Rep, class Period>
  std::deque<T> readAllGathered(std::chrono::duration<Rep, Period> gather) {
    {
      MutexLock lock(mutex_);
      lock.wait(ready_, [&]() REQUIRES(mutex_) { return !items_.empty(); });
    }
    std::this_thread::sleep_for(gather);
    MutexLock lock(mutex_);
    std::deque<T> taken;
    taken.swap(items_);
    queued_.store(0, std::memory_order_relaxed);
    return taken;
  }

  size_t size() const {
    MutexLock lock(mutex_);
    return items_.size();
  }

 private:
  // With an item there.
  T takeFront() REQUIRES(mutex_) {
    T value = std::move(items_.front());
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_relaxed);
    return value;
  }

  mutable Mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_ GUARDED_BY(mutex_);
  std::atomic<size_t> queued_{0};  // items_.size(), readable without the lock
};

// A lock-protected cell: taken, used and put back; empty while taken, so a second
// taker waits. `with` is the safe form: the value is put back whatever happens.
template <class T>
class LockedCell {
 public:
  explicit LockedCell(T initial) : value_(std::move(initial)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  // Runs f(T&) while holding the cell; returns what f returns.
  template <class F>
  auto with(F&& f) {
    MutexLock lock(mutex_);
    return f(value_);
  }

  T read() const {
    MutexLock lock(mutex_);
    return value_;
  }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

// A mutable cell: the whole value is read or replaced in one step, without a
// lock held by the caller. Readers see the old or the new value.
template <class T>
class MutableCell {
 public:
  explicit MutableCell(T initial = T()) : value_(std::move(initial)) {}
  MutableCell(const MutableCell&) = delete;
  MutableCell& operator=(const MutableCell&) = delete;

  T read() const {
    MutexLock lock(mutex_);
    return value_;
  }
  void write(T value) {
    {
      MutexLock lock(mutex_);
      std::swap(value, value_);
    }
    // The old value, now in `value`, is destroyed here, outside the lock.
  }
  // Atomic read-modify-write; f must not block.
  template <class F>
  void modify(F&& f) {
    MutexLock lock(mutex_);
    value_ = f(std::move(value_));
  }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

// A result filled once with a value or an exception, waited on any number of
// times, each waiter seeing the same outcome. Filling twice is ignored (the first
// outcome stays). Only a cell: who fills it, and on which thread, is its filler's
// business (see Task for work that fills one).
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool put(T value) {
    {
      MutexLock lock(mutex_);
      if (done_) return false;
      value_.emplace(std::move(value));
      done_ = true;
      filled_flag_.store(true, std::memory_order_release);
    }
    filled_.notify_all();
    return true;
  }
  bool fail(std::exception_ptr error) {
    {
      MutexLock lock(mutex_);
      if (done_) return false;
      error_ = std::move(error);
      done_ = true;
      filled_flag_.store(true, std::memory_order_release);
    }
    filled_.notify_all();
    return true;
  }
  // Runs f and fills the cell with its value or its exception.
  template <class F>
  void fillFrom(F&& f) noexcept {
    try {
      put(f());
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // get() for a result whose one reader is done with it: the value is moved out, so
  // a large one is not copied; a reader after that finds it moved from.
  T take() {
    get();
    return std::move(*value_);
  }

  // Blocks until filled; returns the value or rethrows the exception.
  const T& get() const {
    // A result already filled is never changed again: it is read without the lock.
    if (!filled_flag_.load(std::memory_order_acquire)) {
      MutexLock lock(mutex_);
      lock.wait(filled_, [&]() REQUIRES(mutex_) { return done_; });
    }
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mutex_);
    return lock.waitFor(filled_, timeout, [&]() REQUIRES(mutex_) { return done_; });
  }
  bool ready() const {
    MutexLock lock(mutex_);
    return done_;
  }
  // Waits on the CPU, without sleeping, at most `limit` for the result to be filled;
  // true when it is. For a waiter on the page's path whose result usually comes
  // within a few hundred microseconds: a sleeping thread takes about as long again
  // to be woken, and its waking costs the filler a system call.
  bool spinFor(std::chrono::microseconds limit) const {
    return detail::spinUntil(limit, [&] { return filled_flag_.load(std::memory_order_acquire); });
  }

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable filled_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> filled_flag_{false};  // done_, readable without the lock
  // Written once under the lock before filled_flag_ is set, then only read: the
  // flag's release and acquire order them for the lock-free readers of get().
  std::optional<T> value_;
  std::exception_ptr error_;
};

// Stand-in for "no value" in OneShot<Unit>.
struct Unit {};

template <class T>
using Pending = std::shared_ptr<OneShot<T>>;

template <class T>
Pending<T> makePending() {
  return std::make_shared<OneShot<T>>();
}

// Runs `body` on a thread of its own at once: an idle thread of an earlier body
// when one waits (it waits a few seconds for the next body before it ends), else a
// new detached thread, so no body ever waits behind another. The thread is named
// after `label` (its first 15 bytes, as top -H and /proc show it) while it runs the
// body, "idle" while it waits for the next. An exception escaping the body is
// printed with `label` and never ends the process; the body and its captures are
// destroyed when it returns. Raises std::system_error when no thread can be started
// (the body is then dropped unrun).
void spawn(std::function<void()> body, std::string label = "thread");

// What spawn did since the process started (tests and benchmarks read it).
struct SpawnCounts {
  uint64_t threadsStarted = 0;  // new threads created
  uint64_t bodiesStarted = 0;   // bodies run, on new or idle threads
  uint64_t idleThreads = 0;     // threads waiting for a body now
};
SpawnCounts spawnCounts();

// spawn for work that can be given up: a thread that cannot be started is printed
// as "Cannot start a thread (<label>): <reason>" and false is returned instead of
// raising. The caller fails the one request the thread was for.
bool trySpawn(std::function<void()> body, std::string label = "thread");

// Runs `f` on a thread of spawn and hands back its outcome; a thread that cannot be
// started fails the outcome (printed as trySpawn prints it) rather than raising.
template <class F>
auto async(F&& f) -> Pending<decltype(f())> {
  using T = decltype(f());
  auto result = makePending<T>();
  if (!trySpawn([result, f = std::forward<F>(f)]() mutable { result->fillFrom(f); }, "async")) {
    result->fail(std::make_exception_ptr(std::runtime_error("no thread could be started")));
  }
  return result;
}

// Work that yields a T, made where its inputs are and run where its call site says:
// runHere() on the calling thread, or start(label) on a thread of its own. It runs
// once: both take the task, so they are called on an rvalue. Nothing runs it behind
// its owner's back (no destructor starts it): an owner that holds a Task must run or
// start it, or its work (a row written, say) is not done.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::function<T()> work) : work_(std::move(work)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the work on this thread: its value, or its exception raised. The work and
  // its captures are gone when it returns.
  T runHere() && {
    std::function<T()> work = std::move(work_);
    return work();
  }

  // Runs the work on a thread of spawn named `label`; its outcome fills the result,
  // which any number of waiters may wait on, each seeing the same outcome. When no
  // thread can be started (printed as trySpawn prints it) the work runs here before
  // start returns, so it is never lost for want of a thread.
  Pending<T> start(std::string label) && {
    auto result = makePending<T>();
    // Shared, so that the work is still here when the thread could not be started.
    auto work = std::make_shared<std::function<T()>>(std::move(work_));
    if (!trySpawn([result, work] { result->fillFrom(*work); }, std::move(label))) {
      result->fillFrom(*work);
    }
    return result;
  }

 private:
  std::function<T()> work_;
};

// A count of work under way that a stop waits to see end, such as the threads that
// still have rows to queue. Thread-safe.
class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  void enter() {
    MutexLock lock(mutex_);
    ++count_;
  }
  void leave() {
    {
      MutexLock lock(mutex_);
      if (count_ > 0) --count_;
      if (count_ > 0) return;
    }
    idle_.notify_all();
  }
  size_t count() const {
    MutexLock lock(mutex_);
    return count_;
  }
  // Waits until nothing is counted, at most until `deadline`; true when nothing is.
  bool waitIdle(std::chrono::steady_clock::time_point deadline) const {
    MutexLock lock(mutex_);
    return lock.waitUntil(idle_, deadline, [&]() REQUIRES(mutex_) { return count_ == 0; });
  }

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable idle_;
  size_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zem
