// Turning a large item table and its consumption tables into the text of
// cache/data/items, as one refresh run does after its downloads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "HardcodedGameStuff/Parsers.h"
#include "Zem/Core/Notation.h"

namespace {

// Both benchmarks make their input before the timed loop, so generating text is not measured. The
// first parses the item table and three consumption tables, joins them into one record per item
// and prints the records in each iteration; the second times only the reading of printed records.
// The item count sets the input size and the reported rate alike.
constexpr int itemCount = 20000;

// A table shaped like the companion tool's: a version line, a comment, then rows.
std::string itemTable() {
  std::string text = "1\n# id\tdescid\tplural\tname\n";
  // Items 97, 194 and so on get quotes and the byte 0xE9 in their names, so parsing and printing
  // meet more than plain ASCII. The hex escape has to end its literal, since it would take in hex
  // digits that followed.
  for (int i = 1; i <= itemCount; ++i)
    text += std::to_string(i) + "\t" + std::to_string(100000 + i) + "\titems\tSample Item " +
            std::to_string(i) + (i % 97 == 0 ? " \"quoted\"\xE9" : "") + "\n";
  return text;
}

std::string consumptionTable(int every) {
  std::string text = "1\n# name\tamount\n";
  // With every = 7 the rows are items 7, 14, 21 up to 19999, 2857 in all; amounts cycle through 1
  // to 5, so item 7 gets 7 % 5 + 1 = 3.
  for (int i = every; i <= itemCount; i += every)
    text += "sample item " + std::to_string(i) + "\t" + std::to_string(i % 5 + 1) + "\tmore\n";
  return text;
}

void BM_ItemFileText(benchmark::State& state) {
  using namespace pelliway;
  const std::string items = itemTable();
  const std::string fullness = consumptionTable(7);
  const std::string drunkenness = consumptionTable(11);
  const std::string spleen = consumptionTable(31);
  // Rows that consumption_row turns down are left out of the index.
  auto table = [](const std::string& text) {
    ConsumptionTable rows;
    for (const Fields& f : table_rows("t", text))
      if (auto r = consumption_row(f)) rows.push_back(*r);
    return index_consumption(rows);
  };
  for (auto _ : state) {
    std::vector<ItemEntry> entries;
    for (const Fields& f : table_rows("itemdescs.txt", items))
      if (auto e = itemdescs_row(f)) entries.push_back(*e);
    // The indexes are rebuilt in each iteration, so their cost is in the figure; item_record needs
    // all three.
    const ConsumptionIndex f = table(fullness), d = table(drunkenness), s = table(spleen);
    std::vector<pelliway::DataRecord> records;
    records.reserve(entries.size());
    for (const ItemEntry& e : entries) records.push_back(item_record(e, f, d, s));
    std::string text = zem::show(records);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * itemCount);
}
BENCHMARK(BM_ItemFileText)->Unit(benchmark::kMillisecond);

void BM_ReadItemFileBack(benchmark::State& state) {
  using namespace pelliway;
  std::vector<pelliway::DataRecord> records;
  for (int i = 1; i <= itemCount; ++i)
    records.push_back({{"name", "Sample Item " + std::to_string(i)}, {"id", std::to_string(i)}});
  const std::string text = zem::show(records);
  for (auto _ : state) {
    auto back = zem::readMaybe<std::vector<pelliway::DataRecord>>(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * itemCount);
}
BENCHMARK(BM_ReadItemFileBack)->Unit(benchmark::kMillisecond);

}  // namespace
