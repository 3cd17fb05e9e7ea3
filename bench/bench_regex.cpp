// getMatches over a game page of about 200 KB: the player-link expression finds
// many short matches, the page marker one match spanning the whole page, and the
// results-box expression none at all (a full scan). And the session key of a
// browser's cookie header, taken several times per page.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "Zem/Util.h"

namespace {

const std::string playerLink = "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";
const std::string marker =
    "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
const std::string resultsBox =
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* "
    "Results:</b></td></tr><tr><td "
    "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";

// A chat-log-like page: one player link per line, other markup around it.
std::string page(size_t bytes) {
  std::string text =
      "<html><head><title>The Game</title></head><body>\n<div style='overflow: "
      "auto'><center><table>\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "<tr><td><font color=blue><a target=mainpane href=\"showplayer.php?who=" +
            std::to_string(1000000 + i) + "\"><b>Player " + std::to_string(i) +
            "</b></a>: says something about the <i>hot tub</i> &amp; the clan "
            "basement.</font></td></tr>\n";
  }
  text += "</table></center></div></body></html>\n";
  return text;
}

void run(benchmark::State& state, const std::string& pattern, size_t expectedMatches) {
  const std::string text = page(200 * 1024);
  size_t found = 0;
  for (auto _ : state) {
    auto matches = zem::getMatches(pattern, text);
    found = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  if (found != expectedMatches && expectedMatches != SIZE_MAX)
    state.SkipWithError("unexpected match count");
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlayerLinks(benchmark::State& state) { run(state, playerLink, SIZE_MAX); }
void BM_PageMarker(benchmark::State& state) { run(state, marker, 1); }
void BM_NoMatchScan(benchmark::State& state) { run(state, resultsBox, 0); }

void BM_SessionHash(benchmark::State& state) {
  const std::optional<std::string> cookie =
      "appserver=www3; PHPSESSID=0123456789abcdefghijklmnopqrstuv; pelliway-settings=1";
  for (auto _ : state) benchmark::DoNotOptimize(zem::getSessionHash(cookie));
}

BENCHMARK(BM_SessionHash);
BENCHMARK(BM_PlayerLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageMarker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoMatchScan)->Unit(benchmark::kMillisecond);

}  // namespace
