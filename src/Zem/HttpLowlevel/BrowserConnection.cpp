#include "Zem/HttpLowlevel/BrowserConnection.h"

#include <algorithm>
#include <cstdint>

#include "Zem/HttpLowlevel/LineText.h"
#include "Zem/Network.h"
#include "Zem/Notation.h"

namespace zem {

namespace {

using linetext::chunkSizeOf;
using linetext::readableSize;
using linetext::splitWords;

std::string trimmedLower(std::string_view s) {
  std::string out = linetext::trim(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isLineEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The first bytes of what came, for a failure text: a junk request must not fill
// the console or the logs.
std::string quoted(std::string_view input) {
  if (input.size() <= quotedInputBytes) return std::string(input);
  return std::string(input.substr(0, quotedInputBytes)) + "...";
}

// A request refused for its size; caught by readBrowserRequest.
struct Refused {
  int status;
  StreamError error;
};

Refused refused(int status, const std::string& what) {
  return Refused{status, StreamError::parse("receiveHTTP", what)};
}

Refused tooManyHeld(const RequestLimits& limits, const std::string& body) {
  return refused(503, "Request bodies held at once over " +
                          std::to_string(limits.heldBodies->limit()) + " bytes: " + body +
                          " bytes");
}

StreamError cutShort(const std::string& what) {
  return StreamError::parse("receiveHTTP", "Request body cut short: " + what);
}

// Reads the lines of one request within the limits: the head, the chunk-size
// lines and the trailer.
class LineReader {
 public:
  LineReader(ByteStream& stream, const RequestLimits& limits) : stream_(stream), limits_(limits) {}

  // The next line with its LF; at the end of the input the rest without LF, or ""
  // when nothing was left. A line over the line limit, or one that takes `counted`
  // over `countLimit`, refuses the request with `status`.
  std::string next(int status, size_t& counted, size_t countLimit) {
    std::string line = stream_.readLine(limits_.lineBytes).value_or("");
    if (line.size() == limits_.lineBytes && line.back() != '\n') {
      throw refused(
          status,
          std::string(status == 431 ? "Request line or header line" : "Request chunk-size line") +
              " over " + std::to_string(limits_.lineBytes) + " bytes: " + quoted(line));
    }
    counted += line.size();
    if (counted > countLimit) {
      throw refused(status, "Request head over " + std::to_string(countLimit) +
                                " bytes: " + (first_.empty() ? quoted(line) : first_));
    }
    if (first_.empty() && !isLineEnd(line)) first_ = quoted(line);
    return line;
  }

 private:
  ByteStream& stream_;
  const RequestLimits& limits_;
  std::string first_;  // the start of the request line, for the head's refusal
};

std::vector<std::string> readRequestHeadLines(LineReader& reader, const RequestLimits& limits) {
  size_t headBytes = 0;
  auto next = [&] { return reader.next(431, headBytes, limits.headBytes); };
  std::string line = next();
  while (isLineEnd(line)) line = next();
  std::vector<std::string> lines;
  while (true) {
    bool last = line.empty() || isLineEnd(line);
    lines.push_back(std::move(line));
    if (last) return lines;
    line = next();
  }
}

// Chunks, then the trailer; appends Content-Length and the trailer headers. A
// body whose last chunk never came is no body.
Result<std::string> readChunkedRequestBody(ByteStream& stream, LineReader& reader,
                                           const RequestLimits& limits, Headers& headers,
                                           BodyHold& hold) {
  std::string body;
  size_t sizeLines = 0;
  const size_t anyLength = SIZE_MAX;
  while (true) {
    std::string sizeLine = reader.next(413, sizeLines, anyLength);
    if (sizeLine.empty() || sizeLine.back() != '\n') return cutShort("the last chunk never came");
    uint64_t size = chunkSizeOf(sizeLine);
    if (size == 0) break;
    if (size > limits.bodyBytes - body.size()) {
      throw refused(413, "Request body over " + std::to_string(limits.bodyBytes) +
                             " bytes: chunks of " + std::to_string(body.size()) + " and " +
                             quoted(linetext::trim(sizeLine)) + " (hexadecimal) bytes");
    }
    if (!hold.take(size)) throw tooManyHeld(limits, "a chunk of " + std::to_string(size));
    std::string data = stream.readBlock(readableSize(size));
    body += data;
    if (data.size() < size) {
      return cutShort(std::to_string(body.size()) + " bytes and no last chunk came");
    }
    std::string after = reader.next(413, sizeLines, anyLength);
    if (after.empty()) return cutShort("the last chunk never came");
  }
  std::vector<std::string> trailer;
  size_t trailerBytes = 0;
  while (true) {
    std::string line = reader.next(431, trailerBytes, limits.headBytes);
    bool last = line.empty() || isLineEnd(line);
    trailer.push_back(std::move(line));
    if (last) break;
  }
  headers.push_back({KnownHeader::ContentLength, std::to_string(body.size())});
  for (Header& h : parseHeaderLines(trailer)) headers.push_back(std::move(h));
  return body;
}

// The whole number at the start of the value, read as the text notation reads it.
std::optional<int64_t> leadingNumber(std::string_view value) {
  notation::Cursor cursor{value, 0};
  int64_t n = 0;
  if (!notation::parse(cursor, n)) return std::nullopt;
  return n;
}

Result<Request> readRequest(ByteStream& stream, const RequestLimits& limits, BodyHold& hold) {
  LineReader reader(stream, limits);
  Result<RequestHead> parsed = parseRequestHead(readRequestHeadLines(reader, limits));
  if (!parsed.ok()) return parsed.error();
  RequestHead head = std::move(parsed).value();
  Request request{std::move(head.uri), std::move(head.method), std::move(head.headers), ""};
  if (auto te = findHeader(request.headers, KnownHeader::TransferEncoding)) {
    if (trimmedLower(*te) != "chunked")
      return StreamError::parse("receiveHTTP", "Unknown Transfer-Encoding");
    Result<std::string> body =
        readChunkedRequestBody(stream, reader, limits, request.headers, hold);
    if (!body.ok()) return body.error();
    request.body = std::move(body).value();
  } else if (auto length = findHeader(request.headers, KnownHeader::ContentLength)) {
    std::optional<int64_t> n = leadingNumber(*length);
    if (!n || *n < 0)
      return StreamError::parse("unrecognized Content-Length value", quoted(*length));
    if (static_cast<uint64_t>(*n) > limits.bodyBytes) {
      throw refused(413, "Request body over " + std::to_string(limits.bodyBytes) +
                             " bytes: Content-Length " + quoted(*length));
    }
    if (!hold.take(static_cast<size_t>(*n))) throw tooManyHeld(limits, quoted(*length));
    request.body = stream.readBlock(static_cast<size_t>(*n));
    if (request.body.size() < static_cast<size_t>(*n)) {
      return cutShort(std::to_string(request.body.size()) + " of " + std::to_string(*n) +
                      " bytes came");
    }
  }
  return request;
}

std::string percentEncodeBrackets(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else
      out += c;
  }
  return out;
}

}  // namespace

ReceivedRequest readBrowserRequest(ByteStream& stream, const RequestLimits& limits) {
  BodyHold hold(limits.heldBodies);
  try {
    Result<Request> request =
        withStreamFailures<Request>([&] { return readRequest(stream, limits, hold); });
    if (!request.ok()) hold.release();
    return ReceivedRequest{std::move(request), 0, std::move(hold)};
  } catch (const Refused& refusal) {
    return ReceivedRequest{refusal.error, refusal.status, BodyHold()};
  }
}

Result<Request> receiveHTTP(ByteStream& stream, const RequestLimits& limits) {
  return readBrowserRequest(stream, limits).request;
}

Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError::closed();
  const std::string& requestLine = lines.front();
  std::vector<std::string> words = splitWords(requestLine);
  auto failure = [&] {
    return StreamError::parse("parseRequestHead",
                              "Request command line parse failure: " + quoted(requestLine));
  };
  if (words.size() < 2) return failure();
  std::optional<Uri> uri = Uri::parse(percentEncodeBrackets(words[1]));
  if (!uri) return failure();
  Headers headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  return RequestHead{RequestMethod::fromWord(words[0]), std::move(*uri),
                     withVersionHeader(std::vector<std::string>(words.begin() + 2, words.end()),
                                       std::move(headers))};
}

Headers withVersionHeader(const std::vector<std::string>& words, Headers headers) {
  if (words.empty() || words.front() == "HTTP/1.1") return headers;
  headers.insert(headers.begin(), Header{HeaderName::custom(versionHeaderName), words.front()});
  return headers;
}

void respondHTTP(ByteStream& stream, const Response& response) {
  try {
    stream.write(responseHeadText(response));
    stream.write(response.body);
    stream.flush();
  } catch (const IoError&) {
    // The browser may have gone; nobody is left to tell.
  }
}

void closeConnection(ByteStream& stream) {
  try {
    stream.shutdownWrite();
  } catch (...) {
  }
  stream.drainFor(timeLimits().drainOnClose);
  stream.close();
}

}  // namespace zem
