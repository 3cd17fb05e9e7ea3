// The bytes of browser request bodies held at once, across all connections. Every
// request that waits for the page worker holds its body (as its form) until it is
// answered, and any web page the player visits can send the proxy many large forms
// at once; the reader takes a body in only when it fits beside the others.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace zem {

// The count of held bytes and its bound. Thread-safe.
class HeldBodies {
 public:
  explicit HeldBodies(size_t limit) : limit_(limit) {}
  HeldBodies(const HeldBodies&) = delete;
  HeldBodies& operator=(const HeldBodies&) = delete;

  size_t limit() const { return limit_; }
  size_t held() const;

 private:
  friend class BodyHold;
  bool take(size_t bytes);
  void give(size_t bytes);

  const size_t limit_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
};

// One request's share of the held bytes, given back when the hold goes. Movable;
// used by one thread at a time.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<HeldBodies> bodies) : bodies_(std::move(bodies)) {}
  ~BodyHold() { release(); }
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Adds `bytes` to the share, or false (adding nothing) when the total held would
  // pass the bound. Always true without a HeldBodies.
  bool take(size_t bytes);
  void release();

 private:
  std::shared_ptr<HeldBodies> bodies_;
  size_t bytes_ = 0;
};

}  // namespace zem
