/*
 * Turns bytes into bzip2 data and back through the library's stream interface, with output buffers
 * of fixed size. Compression is pulled: a request for a piece draws input from the source until
 * the buffer is full or the stream ends. Decompression is pushed: fed bytes go through the
 * library, and what comes out goes to the sink at once. finish must follow the last feed, since it
 * is what notices data that stops in mid-stream.
 */
#include "LogParser/Bzip2.h"

#include "Zem/Core/Errors.h"

namespace pelliway::bzip2 {
namespace {

constexpr int blockSize = 9;
constexpr size_t decompressPiece = 32768;

[[noreturn]] void fail(const char* what, int code) {
  throw zem::IoError::general(std::string("bzip2 ") + what + " failed (code " +
                              std::to_string(code) + ")");
}

}  // namespace

Compressor::Compressor(Source source) : source_(std::move(source)) {
  int rc = BZ2_bzCompressInit(&stream_, blockSize, 0, 0);
  if (rc != BZ_OK) fail("compression start", rc);
}

Compressor::~Compressor() { BZ2_bzCompressEnd(&stream_); }

std::optional<std::string> Compressor::nextPiece() {
  if (finished_) return std::nullopt;
  std::string piece(outputPiece, '\0');
  stream_.next_out = piece.data();
  stream_.avail_out = static_cast<unsigned>(piece.size());
  while (stream_.avail_out > 0) {
    if (stream_.avail_in == 0 && !inputDone_) {
      std::optional<std::string> more = source_();
      if (more) {
        // next_in points into input_, so the text is replaced only once the library has taken all
        // of it.
        input_ = std::move(*more);
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<unsigned>(input_.size());
      } else {
        inputDone_ = true;
      }
    }
    // BZ_RUN without input makes no progress, which the library reports as an error.
    if (stream_.avail_in == 0 && !inputDone_) continue;  // an empty piece of input
    int rc = BZ2_bzCompress(&stream_, inputDone_ ? BZ_FINISH : BZ_RUN);
    if (rc == BZ_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) fail("compression", rc);
  }
  piece.resize(piece.size() - stream_.avail_out);
  // Happens only when the stream ends with no bytes left to hand out, so it counts as the end.
  if (piece.empty()) return std::nullopt;
  return piece;
}

Decompressor::Decompressor(Sink sink) : sink_(std::move(sink)) {}

Decompressor::~Decompressor() {
  if (open_) BZ2_bzDecompressEnd(&stream_);
}

void Decompressor::start() {
  stream_ = bz_stream{};
  int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (rc != BZ_OK) fail("decompression start", rc);
  open_ = true;
  anyStream_ = true;
}

void Decompressor::feed(std::string_view compressed) {
  std::string out(decompressPiece, '\0');
  // A full output buffer may leave output inside the library although all input
  // was taken, so the loop goes on until a call leaves room.
  bool full = false;
  while (!compressed.empty() || (open_ && full)) {
    // Bytes left after a stream's end begin another stream, so two joined .bz2 files come out as
    // one text.
    if (!open_) start();
    stream_.next_in = const_cast<char*>(compressed.data());
    stream_.avail_in = static_cast<unsigned>(compressed.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ2_bzDecompress(&stream_);
    compressed.remove_prefix(compressed.size() - stream_.avail_in);
    size_t produced = out.size() - stream_.avail_out;
    if (rc != BZ_OK && rc != BZ_STREAM_END) fail("decompression", rc);
    full = produced == out.size();
    if (produced > 0) sink_(std::string_view(out.data(), produced));
    if (rc == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&stream_);
      open_ = false;
    }
  }
}

void Decompressor::finish() {
  // An open stream means the data was cut short; no stream at all means nothing was fed, so empty
  // input raises too.
  if (open_ || !anyStream_) throw zem::IoError::general("bzip2 data ended before its stream did");
}

std::string decompress(std::string_view compressed) {
  std::string out;
  Decompressor d([&](std::string_view piece) { out.append(piece); });
  d.feed(compressed);
  d.finish();
  return out;
}

}  // namespace pelliway::bzip2
