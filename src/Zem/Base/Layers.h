// A value made of a base and the changes of the overrides alive, rebuilt in the
// order they began whenever one begins or ends, so overrides may end in any order.
// The seam of the world (Zem/Core/Env.h) and the server's script hooks are built on
// it. Thread-safe; a change is kept by its owner, who adds it and removes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zem {

template <class T>
class Layers {
 public:
  using Change = std::function<void(T& value)>;

  explicit Layers(std::function<T()> base)
      : base_(std::move(base)), current_(std::make_shared<const T>(base_())) {}
  Layers(const Layers&) = delete;
  Layers& operator=(const Layers&) = delete;

  std::shared_ptr<const T> current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  // Counts the rebuilds: a reader that keeps the value it last saw takes the lock
  // only once this moved. The value read after it is at least as new.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Puts `change` (which must live until removed) on top; when the rebuild raises,
  // nothing changed.
  void add(const Change* change) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(change);
    try {
      rebuild();
    } catch (...) {
      changes_.pop_back();
      throw;
    }
  }
  void remove(const Change* change) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.erase(std::find(changes_.begin(), changes_.end(), change));
    rebuild();
  }

 private:
  void rebuild() {
    T next = base_();
    for (const Change* change : changes_) (*change)(next);
    current_ = std::make_shared<const T>(std::move(next));
    generation_.fetch_add(1, std::memory_order_release);
  }

  const std::function<T()> base_;
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
  std::atomic<uint64_t> generation_{0};
  std::vector<const Change*> changes_;  // of the overrides alive, in the order they began
};

}  // namespace zem
