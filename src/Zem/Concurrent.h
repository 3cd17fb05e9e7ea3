// Concurrency primitives shared by the whole proxy: channels, cells, one-shot
// results and detached threads. Every queue and cell of the system is one of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zem {

// Unbounded blocking FIFO. Any number of writers and readers; thread-safe.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void write(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }

  // Blocks until an item is there.
  T read() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Waits at most `timeout`; nothing when no item came.
  template <class Rep, class Period>
  std::optional<T> readFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  std::optional<T> tryRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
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
    std::lock_guard<std::mutex> lock(mutex_);
    return f(value_);
  }

  T read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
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
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void write(T value) {
    // Taken out whole, never swapped with an unset T (a bool or a number would be read
    // before it was ever given a value).
    [[maybe_unused]] T old = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::exchange(value_, std::move(value));
    }();
    // `old` is destroyed here, outside the lock.
  }
  // Atomic read-modify-write; f must not block.
  template <class F>
  void modify(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = f(std::move(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// A result filled once with a value or an exception, waited on any number of
// times. Filling twice is ignored (the first outcome stays).
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return false;
      value_.emplace(std::move(value));
      done_ = true;
    }
    filled_.notify_all();
    return true;
  }
  bool fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return false;
      error_ = std::move(error);
      done_ = true;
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

  // Blocks until filled; returns the value or rethrows the exception.
  const T& get() const {
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait(lock, [&] { return done_; });
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return filled_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable filled_;
  bool done_ = false;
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

// Starts a detached thread running `body`. An exception escaping the body is
// printed with `label` and never ends the process.
void spawn(std::function<void()> body, std::string label = "thread");

// Runs `f` on a new thread and hands back its outcome.
template <class F>
auto async(F&& f) -> Pending<decltype(f())> {
  using T = decltype(f());
  auto result = makePending<T>();
  spawn([result, f = std::forward<F>(f)]() mutable { result->fillFrom(f); }, "async");
  return result;
}

}  // namespace zem
