// Byte streams for the codec tests: input split at a chosen offset, and a stream
// whose reads fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "Zem/HttpLowlevel.h"

namespace zem::testing_support {

// Hands out the input in two raw reads: the bytes before `split`, then the rest
// (in one piece each), as a socket may deliver one message in two segments.
class SplitStream : public MemoryStream {
 public:
  SplitStream(std::string input, size_t split)
      : MemoryStream(""), input_(std::move(input)), split_(split) {}

 protected:
  size_t readRaw(char* buffer, size_t capacity) override {
    size_t end = pos_ < split_ ? split_ : input_.size();
    size_t n = std::min(capacity, end - pos_);
    std::memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string input_;
  size_t split_;
  size_t pos_ = 0;
};

// Gives `prefix`, then fails every read with the error made by `fail`.
template <class Error>
class FailingStream : public MemoryStream {
 public:
  explicit FailingStream(std::string prefix) : MemoryStream(std::move(prefix)) {}

 protected:
  size_t readRaw(char* buffer, size_t capacity) override {
    size_t n = MemoryStream::readRaw(buffer, capacity);
    if (n == 0) throw Error("read: simulated failure");
    return n;
  }
};

}  // namespace zem::testing_support
