// Lock annotations that clang checks (-Wthread-safety; tools/check-thread-safety.sh
// builds the sources so), and the mutex they are written against. A member marked
// GUARDED_BY(m) is read or written only while `m` is held; a function marked
// REQUIRES(m) is called only with `m` held. Other compilers see nothing. A lambda
// is checked on its own: one that reads guarded members under its caller's lock
// says so with REQUIRES(m) after its parameter list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZEM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZEM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZEM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZEM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZEM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZEM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZEM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZEM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZEM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZEM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZEM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZEM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zem {

// std::mutex with its locking visible to the analysis. Held through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; the waits on a condition release it meanwhile and
// hold it again when they return, as std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Done>
  void wait(std::condition_variable& condition, Done&& done) {
    condition.wait(lock_, std::forward<Done>(done));
  }
  // False when `done()` is still false at the time out.
  template <class Rep, class Period, class Done>
  bool waitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout,
               Done&& done) {
    return condition.wait_for(lock_, timeout, std::forward<Done>(done));
  }
  template <class Clock, class Duration, class Done>
  bool waitUntil(std::condition_variable& condition,
                 std::chrono::time_point<Clock, Duration> deadline, Done&& done) {
    return condition.wait_until(lock_, deadline, std::forward<Done>(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zem
