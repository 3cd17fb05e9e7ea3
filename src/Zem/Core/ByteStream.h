// The buffered byte stream under the HTTP codec: a TCP connection (Zem/Core/Network.h)
// or, in tests, a block of memory. Text on it is one byte per character.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Zem/Base/Limits.h"
#include "Zem/Core/Errors.h"

namespace zem {

// The stream ended where the reader needed more bytes ("end of file").
class EndOfStreamError : public IoError {
 public:
  explicit EndOfStreamError(const std::string& where)
      : IoError(Kind::General, where + ": end of file") {}
};

// The peer reset the connection, or it broke while writing.
class ConnectionResetError : public IoError {
 public:
  explicit ConnectionResetError(const std::string& message) : IoError(Kind::General, message) {}
};

// A read or write made no progress within its time limit (Zem/Core/Network.h), or a
// deadline passed.
class TimeLimitError : public IoError {
 public:
  explicit TimeLimitError(const std::string& message) : IoError(Kind::General, message) {}
};

// True when `failure` is a TimeLimitError.
bool isTimeLimitFailure(const std::exception_ptr& failure);

// A buffered, bidirectional byte stream. One thread may read while another writes
// (the pool's reader and dispatcher); reads are not safe from two threads at once,
// nor writes. close() may be called from any thread and wakes a blocked reader.
// Every failure is an IoError (one of the kinds above, or a general one); reading
// or writing after close() raises IoError "stream closed".
// Streams are shared: hold them in a std::shared_ptr; the descriptor is released
// when the last owner lets go, never while another thread may still use it.
class ByteStream {
 public:
  ByteStream() = default;
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // The bytes up to and including the next LF; at the end of the stream the rest
  // without LF; nothing when not a byte was left. At most `limit` bytes: a longer
  // line comes back cut there, without its LF, and the rest stays to be read.
  std::optional<std::string> readLine(size_t limit = SIZE_MAX);
  // Up to `n` bytes: fewer only when the stream ends first. Reads as the bytes
  // come, so a large `n` never allocates more than what arrived.
  std::string readBlock(size_t n);
  // Everything up to the end of the stream.
  std::string readToEnd();

  // Buffers the bytes; flush() sends them. A block of directWriteBytes (Zem/Base/Limits.h)
  // or more goes out at once behind what is buffered, as a flush would send it (and
  // may raise as flush does): a body at its size limit is not copied first.
  void write(std::string_view bytes);
  void flush();
  // Flushes, then shuts the sending side down (the peer sees the end of the stream).
  void shutdownWrite();
  // Shuts both directions down and marks the stream closed; idempotent.
  void close();
  bool isClosed() const { return closed_.load(); }
  // True when the peer is seen, without waiting, to have ended the connection: its
  // end of stream or a reset has arrived (answers still unread may lie before it).
  // Any thread. Streams without a socket never see it.
  virtual bool peerClosed() const { return false; }

  // Bytes taken in from the peer so far, what is buffered ahead included, and the
  // part of them not yet handed to a reader. Reader thread only. Together they
  // tell whether any byte came since a point: a reader that sees none knows that
  // the peer sent nothing at all.
  uint64_t bytesReceived() const { return received_; }
  size_t bytesBuffered() const { return in_.size() - inPos_; }

  // Reads and drops what the peer still sends, until the end of the stream or
  // until `limit` has passed; never raises.
  void drainFor(std::chrono::milliseconds limit);

  // A deadline over every later read and write, besides the limit on a wait without
  // progress: a wait that would pass `at` raises TimeLimitError with `what` (for
  // instance "no whole answer within 120 s"). Replaces the deadline set before. Any
  // thread; a wait already under way is not shortened, so set it before the reads
  // it bounds. Streams without a socket (MemoryStream) ignore it.
  using Clock = std::chrono::steady_clock;
  void setDeadline(Clock::time_point at, std::string what);
  void clearDeadline();
  struct Deadline {
    Clock::time_point at;
    std::string what;
  };
  std::optional<Deadline> deadline() const;

 protected:
  // Blocks until at least one byte came; 0 at the end of the stream.
  virtual size_t readRaw(char* buffer, size_t capacity) = 0;
  // Sends all the bytes or raises.
  virtual void writeRaw(std::string_view bytes) = 0;
  virtual void shutdownWriteRaw() {}
  // Must wake a reader blocked in readRaw; must not release the descriptor.
  virtual void closeRaw() {}
  // Drops input until the end or the deadline; the default reads to the end.
  virtual void drainRaw(std::chrono::milliseconds limit);

 private:
  bool fill();  // false at the end of the stream
  void checkOpen(const char* what) const;

  std::atomic<bool> closed_{false};
  mutable std::mutex deadlineMutex_;
  std::optional<Deadline> deadline_;
  std::string in_;  // received, not yet consumed (reader thread only)
  size_t inPos_ = 0;
  uint64_t received_ = 0;  // reader thread only
  std::mutex writeMutex_;
  std::string out_;  // written, not yet flushed
};

// A stream over fixed input bytes that records what is written (tests, benchmarks).
// `pieceSize` > 0 hands the input out at most that many bytes per raw read, as a
// socket may split it.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string input, size_t pieceSize = 0)
      : input_(std::move(input)), pieceSize_(pieceSize) {}

  // Everything flushed so far.
  std::string written() const;
  // How many input bytes the stream has taken in so far (read-ahead included).
  size_t consumed() const;
  bool writeShutDown() const;

 protected:
  size_t readRaw(char* buffer, size_t capacity) override;
  void writeRaw(std::string_view bytes) override;
  void shutdownWriteRaw() override;

 private:
  mutable std::mutex mutex_;
  std::string input_;
  size_t pieceSize_;
  size_t pos_ = 0;
  std::string written_;
  bool writeShutDown_ = false;
};

}  // namespace zem
