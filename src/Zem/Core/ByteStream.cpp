/*
 * Buffers input and output over the raw operations of a stream, and implements one such stream in
 * memory. Reads consume in_ from inPos_ on and call fill for more; small writes gather in out_
 * until a flush or a large write sends them. Output and the deadline each have their own mutex,
 * while the input buffer has none, so reads must come from one thread at a time.
 */
#include "Zem/Core/ByteStream.h"

#include <algorithm>
#include <cstring>

namespace zem {

// The type held by an exception_ptr can only be tested by rethrowing it. A null failure is no time
// limit.
bool isTimeLimitFailure(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const TimeLimitError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void ByteStream::checkOpen(const char* what) const {
  if (closed_.load()) throw IoError::general(std::string(what) + ": stream closed");
}

bool ByteStream::fill() {
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  char buffer[socketReadBytes];
  size_t n = readRaw(buffer, sizeof buffer);
  if (n == 0) return false;
  in_.append(buffer, n);
  received_ += n;
  return true;
}

std::optional<std::string> ByteStream::readLine(size_t limit) {
  checkOpen("readLine");
  size_t searchFrom = inPos_;
  while (true) {
    size_t lf = in_.find('\n', searchFrom);
    size_t available = (lf == std::string::npos ? in_.size() : lf + 1) - inPos_;
    // A line longer than the limit comes out in pieces: with limit 4, "abcdef\n" gives "abcd",
    // then "ef\n", while "abc\n" fits exactly and is returned whole. Without a line feed, reaching
    // the limit is enough, so an endless line cannot grow the buffer without bound.
    if (available > limit || (lf == std::string::npos && available == limit && limit > 0)) {
      std::string cut = in_.substr(inPos_, limit);
      inPos_ += limit;
      return cut;
    }
    if (lf != std::string::npos) {
      std::string line = in_.substr(inPos_, lf + 1 - inPos_);
      inPos_ = lf + 1;
      return line;
    }
    // Bytes already searched are not searched again. With inPos_ 3 and 8 bytes held, the search
    // resumes at 8, which becomes 5 once the consumed 3 are erased.
    searchFrom = in_.size();
    // Keep the unread part at the front so the buffer does not grow with consumed lines.
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      searchFrom -= inPos_;
      inPos_ = 0;
    }
    if (!fill()) {
      // At the end of the stream an unterminated last line is still returned; nullopt means
      // nothing was left.
      if (in_.size() == inPos_) return std::nullopt;
      std::string rest = in_.substr(inPos_);
      in_.clear();
      inPos_ = 0;
      return rest;
    }
  }
}

std::string ByteStream::readBlock(size_t n) {
  checkOpen("readBlock");
  std::string out;
  while (out.size() < n) {
    // A result shorter than n therefore means the stream ended first.
    if (inPos_ == in_.size() && !fill()) break;
    size_t take = std::min(n - out.size(), in_.size() - inPos_);
    out.append(in_, inPos_, take);
    inPos_ += take;
  }
  return out;
}

std::string ByteStream::readToEnd() {
  checkOpen("readToEnd");
  std::string out = in_.substr(inPos_);
  in_.clear();
  inPos_ = 0;
  char buffer[socketReadBytes];
  while (size_t n = readRaw(buffer, sizeof buffer)) {
    out.append(buffer, n);
    received_ += n;
  }
  return out;
}

void ByteStream::write(std::string_view bytes) {
  checkOpen("write");
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (bytes.size() < directWriteBytes) {
    out_.append(bytes);
    return;
  }
  // Earlier small writes go out first, so the bytes keep the order in which they were written.
  if (!out_.empty()) {
    std::string pending;
    pending.swap(out_);
    writeRaw(pending);
  }
  writeRaw(bytes);
}

void ByteStream::flush() {
  checkOpen("flush");
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (out_.empty()) return;
  std::string pending;
  pending.swap(out_);
  writeRaw(pending);
}

void ByteStream::shutdownWrite() {
  flush();
  shutdownWriteRaw();
}

void ByteStream::close() {
  // The exchange lets just one caller reach closeRaw. Output still in out_ is not flushed here.
  if (closed_.exchange(true)) return;
  closeRaw();
}

void ByteStream::drainFor(std::chrono::milliseconds limit) {
  if (closed_.load()) return;
  in_.clear();
  inPos_ = 0;
  try {
    drainRaw(limit);
  } catch (...) {
    // Whatever the peer does now no longer matters to anyone.
  }
}

void ByteStream::setDeadline(Clock::time_point at, std::string what) {
  std::lock_guard<std::mutex> lock(deadlineMutex_);
  deadline_ = Deadline{at, std::move(what)};
}

void ByteStream::clearDeadline() {
  std::lock_guard<std::mutex> lock(deadlineMutex_);
  deadline_.reset();
}

std::optional<ByteStream::Deadline> ByteStream::deadline() const {
  std::lock_guard<std::mutex> lock(deadlineMutex_);
  return deadline_;
}

void ByteStream::drainRaw(std::chrono::milliseconds) {
  char buffer[socketReadBytes];
  while (readRaw(buffer, sizeof buffer) > 0) {
  }
}

// ---- MemoryStream ----------------------------------------------------------

std::string MemoryStream::written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

size_t MemoryStream::consumed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pos_;
}

bool MemoryStream::writeShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeShutDown_;
}

size_t MemoryStream::readRaw(char* buffer, size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gives 0 once the input is used up, which readers take as the end of the stream. With 10 bytes
  // and a piece size of 4, the reads give 4, 4, 2 and 0.
  size_t n = std::min(capacity, input_.size() - pos_);
  if (pieceSize_ > 0) n = std::min(n, pieceSize_);
  std::memcpy(buffer, input_.data() + pos_, n);
  pos_ += n;
  return n;
}

void MemoryStream::writeRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writeShutDown_) throw ConnectionResetError("write: the sending side is shut down");
  written_.append(bytes);
}

void MemoryStream::shutdownWriteRaw() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeShutDown_ = true;
}

}  // namespace zem
