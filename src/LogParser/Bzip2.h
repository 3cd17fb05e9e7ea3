// bzip2 streams behind RAII: a compressor that pulls its input and hands its
// output in pieces, and a decompressor fed piece by piece. Not thread-safe; each
// object belongs to one run. Failures raise IoError with the library's reason.
#pragma once

#include <bzlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelliway::bzip2 {

// The compressor's output buffer, and so the largest piece it hands out.
constexpr size_t outputPiece = 16376;

using Source = std::function<std::optional<std::string>()>;  // nothing at the end

// Block size 9, the default work factor, no progress output.
class Compressor {
 public:
  explicit Compressor(Source source);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The next piece of compressed data (at most outputPiece bytes), compressing
  // and pulling input as far as needed; nothing once the stream is complete.
  std::optional<std::string> nextPiece();

 private:
  Source source_;
  bz_stream stream_{};
  std::string input_;  // what the stream is reading from
  bool inputDone_ = false;
  bool finished_ = false;
};

// Decompresses one stream, or several written one after the other as the bzip2
// tool does.
class Decompressor {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Decompressor(Sink sink);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  void feed(std::string_view compressed);
  // Raises unless the data fed so far ended exactly with a complete stream.
  void finish();

 private:
  void start();
  Sink sink_;
  bz_stream stream_{};
  bool open_ = false;       // a stream is being decompressed
  bool anyStream_ = false;  // at least one stream was begun
};

// Everything in `compressed`, decompressed; raises unless it is complete.
std::string decompress(std::string_view compressed);

}  // namespace pelliway::bzip2
