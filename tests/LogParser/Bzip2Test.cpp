/*
 * Runs the streaming bzip2 compressor and decompressor against each other and against the one-call
 * decompress. The compressor pulls its input from a callback until that returns nothing, and hands
 * out compressed pieces until it has none left. The decompressor is pushed instead: it is fed
 * pieces, passes the plain bytes to a callback, and needs a final finish.
 */
#include <gtest/gtest.h>

#include <random>

#include "LogParser/Bzip2.h"
#include "Zem/Core/Errors.h"

namespace pelliway::bzip2 {
namespace {

std::string sample(size_t size, bool compressible) {
  // The fixed seed gives the same bytes on every run. The compressible form repeats a, b and c in
  // runs of 97.
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = compressible ? static_cast<char>('a' + (i / 97) % 3) : static_cast<char>(random());
  }
  return bytes;
}

// Compresses `bytes` fed in pieces of `inputPiece`, checking every output piece.
std::string compress(const std::string& bytes, size_t inputPiece) {
  size_t at = 0;
  Compressor compressor([&]() -> std::optional<std::string> {
    if (at >= bytes.size()) return std::nullopt;
    std::string piece = bytes.substr(at, inputPiece);
    at += piece.size();
    return piece;
  });
  std::string out;
  while (auto piece = compressor.nextPiece()) {
    EXPECT_FALSE(piece->empty());
    EXPECT_LE(piece->size(), outputPiece);
    out += *piece;
  }
  // Asking again after the end must still give nothing.
  EXPECT_EQ(compressor.nextPiece(), std::nullopt);
  return out;
}

std::string decompressInPieces(const std::string& compressed, size_t piece) {
  std::string out;
  Decompressor d([&](std::string_view bytes) { out.append(bytes); });
  for (size_t at = 0; at < compressed.size(); at += piece) {
    d.feed(std::string_view(compressed).substr(at, piece));
  }
  d.finish();
  return out;
}

// The sizes make input and output pieces fall out of step, down to one byte at a time.
TEST(Bzip2, RoundTripsWhateverThePieces) {
  struct {
    size_t size;
    bool compressible;
    size_t inputPiece, feedPiece;
  } cases[] = {{0, true, 32760, 1},
               {1, true, 32760, 1},
               {1000, false, 7, 3},
               {100000, false, 32760, 16376},
               {2000000, true, 32760, 32760},  // one small input,
                                               // output far larger
               {300000, false, 1, 100000}};
  for (const auto& c : cases) {
    const std::string bytes = sample(c.size, c.compressible);
    const std::string compressed = compress(bytes, c.inputPiece);
    // Even empty input has this header; the 9 is bzip2's largest block size.
    EXPECT_EQ(compressed.substr(0, 4), "BZh9") << c.size;
    EXPECT_TRUE(decompress(compressed) == bytes) << c.size;
    EXPECT_TRUE(decompressInPieces(compressed, c.feedPiece) == bytes) << c.size;
  }
}

TEST(Bzip2, StreamsWrittenOneAfterTheOtherReadAsOne) {
  const std::string a = compress("first ", 100), b = compress("second", 100);
  EXPECT_EQ(decompress(a + b), "first second");
  EXPECT_EQ(decompressInPieces(a + b, 5), "first second");
}

TEST(Bzip2, IncompleteOrForeignDataFails) {
  const std::string good = compress(sample(50000, false), 32760);
  // A good stream with one byte behind it fails too: since streams may follow one another, that
  // byte would have to begin the next one.
  const std::string cases[] = {"", good.substr(0, good.size() - 1), good.substr(0, 10),
                               "plain text", good + "x"};
  for (const std::string& data : cases) {
    EXPECT_THROW(decompress(data), zem::IoError) << data.size();
  }
}

}  // namespace
}  // namespace pelliway::bzip2
