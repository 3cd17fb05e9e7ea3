/*
 * Counts the body bytes held across requests against one bound. A hold takes bytes from the shared
 * counter under its mutex, remembers its own share, and gives exactly that share back on release.
 */
#include "Zem/HttpLowlevel/HeldBodies.h"

#include <utility>

namespace zem {

size_t HeldBodies::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

bool HeldBodies::take(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Subtracting cannot wrap, since held_ never passes limit_; with limit 100 and 70 held, 30 fits
  // and 31 does not.
  if (bytes > limit_ - held_) return false;
  held_ += bytes;
  return true;
}

void HeldBodies::give(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ -= bytes;
}

BodyHold::BodyHold(BodyHold&& other) noexcept
    : bodies_(std::move(other.bodies_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    // The old share goes back to its own counter before bodies_ is replaced.
    release();
    bodies_ = std::move(other.bodies_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyHold::take(size_t bytes) {
  if (!bodies_) return true;
  if (!bodies_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyHold::release() {
  if (bodies_ && bytes_ > 0) bodies_->give(bytes_);
  bytes_ = 0;
}

}  // namespace zem
