// Codec throughput: a 30 KB game page read by the game-server reader (chunked and
// by length), and one browser request read by the browser-side reader.
#include <benchmark/benchmark.h>

#include "Zem/Core/Print.h"
#include "Zem/HttpLowlevel.h"

namespace {

using namespace zem;

// The pages and answers are built in memory before timing starts, then read through a
// MemoryStream, so no socket or network time enters the figures. One shared loop times the
// game-server reader on both framings of the same page, which makes the chunked and by-length
// results comparable; the browser request has a loop of its own.
std::string page30k() {
  std::string page = "<html><head><title>Main Map</title></head><body>";
  while (page.size() < 30 * 1024 - 14)
    page += "<p>The town square is quiet today. Nothing happens.</p>\n";
  // The closing tags take 14 bytes, so cutting here gives exactly 30720 bytes in the end, even
  // when the last paragraph is cut in two.
  page.resize(30 * 1024 - 14);
  return page + "</body></html>";
}

std::string chunkedAnswer(const std::string& body, size_t chunk) {
  std::string out =
      "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 14:00:00 GMT\r\nServer: Apache\r\n"
      "Content-Type: text/html; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t pos = 0; pos < body.size(); pos += chunk) {
    // The last chunk holds what is left: with 8192-byte chunks the page makes three full ones and
    // one of 6144, announced in hex as 1800. The chunk size must not be zero, or pos would never
    // advance.
    size_t n = std::min(chunk, body.size() - pos);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, pos, n);
    out += "\r\n";
  }
  // A chunk of size zero and an empty line end a chunked body; without them the reader could not
  // tell that the answer is complete.
  return out + "0\r\n\r\n";
}

std::string lengthAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 14:00:00 GMT\r\nServer: Apache\r\n"
         "Content-Type: text/html; charset=UTF-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void readAnswers(benchmark::State& state, const std::string& wire) {
  Request request{mkuri("http://game.invalid/main.php"), RequestMethod::Get, {}, ""};
  for (auto _ : state) {
    // Socket-sized pieces, as the reader meets them on a connection.
    MemoryStream stream(wire, 16 * 1024);
    // The head is read while the arguments are evaluated, so the stream stands at the start of the
    // body when switchResponse begins. Reading uses the stream up, hence a new one in each
    // iteration.
    Result<Response> r = switchResponse(stream, false, readResponseHead(stream), request);
    if (!r.ok()) state.SkipWithError("answer did not parse");
    benchmark::DoNotOptimize(r);
  }
  // The rate counts all bytes on the wire, including the head and the chunk framing, not just the
  // page.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_SwitchResponseChunked30K(benchmark::State& state) {
  readAnswers(state, chunkedAnswer(page30k(), static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_SwitchResponseChunked30K)->Arg(1024)->Arg(8192);

void BM_SwitchResponseLength30K(benchmark::State& state) {
  readAnswers(state, lengthAnswer(page30k()));
}
BENCHMARK(BM_SwitchResponseLength30K);

void BM_ReceiveHTTP(benchmark::State& state) {
  const std::string wire =
      "GET /inventory.php?which=2&action=use HTTP/1.1\r\nHost: 127.0.0.1:18481\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
      "Referer: http://127.0.0.1:18481/main.php\r\nConnection: keep-alive\r\n"
      "Cookie: PHPSESSID=0123456789abcdef0123456789; appserver=www4\r\n"
      "Upgrade-Insecure-Requests: 1\r\n\r\n";
  for (auto _ : state) {
    MemoryStream stream(wire);
    Result<Request> r = receiveHTTP(stream);
    if (!r.ok()) state.SkipWithError("request did not parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveHTTP);

}  // namespace
