// Writing and reading back a list of 100,000 (text, text) pairs, the shape of the
// cached data files and of the page log's parameters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Zem/Core/Notation.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Names and values like those of the data files: mostly plain text, now and then
// a quote, a line break or a byte above 127.
const Pairs& samplePairs() {
  static const Pairs pairs = [] {
    std::mt19937_64 rng(100000);
    const std::string plain = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789-";
    auto text = [&](size_t len) {
      std::string s;
      for (size_t i = 0; i < len; ++i) {
        const uint64_t r = rng() % 100;
        if (r == 0)
          s += '"';
        else if (r == 1)
          s += '\n';
        else if (r == 2)
          s += static_cast<char>(0xe9);
        else
          s += plain[rng() % plain.size()];
      }
      return s;
    };
    Pairs out;
    out.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) out.emplace_back(text(8 + rng() % 16), text(4 + rng() % 40));
    return out;
  }();
  return pairs;
}

void BM_WritePairs(benchmark::State& state) {
  const Pairs& pairs = samplePairs();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zem::show(pairs);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePairs)->Unit(benchmark::kMillisecond);

void BM_ReadPairs(benchmark::State& state) {
  const std::string text = zem::show(samplePairs());
  for (auto _ : state) {
    std::optional<Pairs> back = zem::readMaybe<Pairs>(text);
    if (!back || back->size() != samplePairs().size()) state.SkipWithError("did not read back");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPairs)->Unit(benchmark::kMillisecond);

}  // namespace
