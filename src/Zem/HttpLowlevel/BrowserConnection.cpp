#include "Zem/HttpLowlevel/BrowserConnection.h"

#include <algorithm>
#include <cstdint>

#include "Zem/Base/Text.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Redaction.h"
#include "Zem/HttpLowlevel/LineText.h"

namespace zem {

namespace {

using linetext::chunkSizeOf;
using linetext::readableSize;

std::string trimmedLower(std::string_view s) { return asciiLowered(linetext::trim(s)); }

bool isLineEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The first bytes of what came, for a failure text: a junk request must not fill
// the console or the logs.
std::string quoted(std::string_view input) {
  if (input.size() <= quotedInputBytes) return std::string(input);
  return std::string(input.substr(0, quotedInputBytes)) + "...";
}

// A line of the head as a failure text may quote it: the request line of a login
// form sent by GET carries the password.
std::string quotedHeadLine(std::string_view line) { return quoted(redactHeadLine(line)); }
// A line met where the body's framing should be, which may be the body itself.
std::string quotedBodyLine(std::string_view line) { return quoted(redactFormText(line)); }

// A request refused with an answer (for its size, or as malformed); caught by
// readBrowserRequest.
struct Refused {
  int status;
  StreamError error;
};

Refused refused(int status, const std::string& what) {
  return Refused{status, StreamError::parse("receiveHTTP", what)};
}

// A request whose head or framing is not HTTP/1.x: nothing of it can be trusted.
Refused malformed(const std::string& what) { return refused(400, what); }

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
      const bool inHead = status == 431;
      throw refused(
          status, std::string(inHead ? "Request line or header line" : "Request chunk-size line") +
                      " over " + std::to_string(limits_.lineBytes) +
                      " bytes: " + (inHead ? quotedHeadLine(line) : quotedBodyLine(line)));
    }
    counted += line.size();
    if (counted > countLimit) {
      throw refused(status, "Request head over " + std::to_string(countLimit) +
                                " bytes: " + quotedHeadLine(first_.empty() ? line : first_));
    }
    if (first_.empty() && !isLineEnd(line)) first_ = line;
    return line;
  }

 private:
  ByteStream& stream_;
  const RequestLimits& limits_;
  std::string first_;  // the request line, for the head's refusal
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

// A chunk-size line as RFC 9112 has it: hexadecimal digits, then the line end, a
// chunk extension after ";", or blanks before either.
bool isChunkSizeLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && linetext::hexValue(line[i]) >= 0) ++i;
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view rest = line.substr(i);
  return rest.empty() || rest.front() == ';' || rest == "\r\n" || rest == "\n";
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
    // Read as size 0, a junk line would end the body there and drop the rest.
    if (!isChunkSizeLine(sizeLine)) {
      throw malformed("Request chunk size not hexadecimal: " +
                      quotedBodyLine(linetext::trim(sizeLine)));
    }
    uint64_t size = chunkSizeOf(sizeLine);
    if (size == 0) break;
    if (size > limits.bodyBytes - body.size()) {
      throw refused(413, "Request body over " + std::to_string(limits.bodyBytes) +
                             " bytes: chunks of " + std::to_string(body.size()) + " and " +
                             quotedBodyLine(linetext::trim(sizeLine)) + " (hexadecimal) bytes");
    }
    if (!hold.take(size)) throw tooManyHeld(limits, "a chunk of " + std::to_string(size));
    std::string data = stream.readBlock(readableSize(size));
    body += data;
    if (data.size() < size) {
      return cutShort(std::to_string(body.size()) + " bytes and no last chunk came");
    }
    std::string after = reader.next(413, sizeLines, anyLength);
    if (after.empty() || after.back() != '\n') return cutShort("the last chunk never came");
    if (!isLineEnd(after)) throw malformed("Request chunk longer than its size line says");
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

std::vector<std::string> valuesOf(const Headers& headers, KnownHeader name) {
  std::vector<std::string> values;
  for (const Header& h : headers)
    if (h.name == name) values.push_back(h.value);
  return values;
}

// The body's length from every Content-Length header, each a list of one or more
// values ("5, 5" is two; empty elements count for nothing): all must name one number.
int64_t contentLength(const std::vector<std::string>& values) {
  auto unrecognized = [](std::string_view value) {
    return Refused{400, StreamError::parse("unrecognized Content-Length value", quoted(value))};
  };
  std::optional<int64_t> length;
  std::string lengthText;
  for (const std::string& value : values) {
    for (size_t start = 0; start <= value.size();) {
      const size_t comma = std::min(value.find(',', start), value.size());
      std::string element = linetext::trim(std::string_view(value).substr(start, comma - start));
      start = comma + 1;
      if (element.empty()) continue;
      std::optional<int64_t> n = leadingNumber(element);
      if (!n || *n < 0) throw unrecognized(element);
      if (length && *length != *n) {
        throw malformed("Request with differing Content-Length values: " + quoted(lengthText) +
                        " and " + quoted(element));
      }
      length = n;
      lengthText = std::move(element);
    }
  }
  if (!length) throw unrecognized(values.front());
  return *length;
}

Result<Request> readRequest(ByteStream& stream, const RequestLimits& limits, BodyHold& hold) {
  LineReader reader(stream, limits);
  Result<RequestHead> parsed = parseRequestHead(readRequestHeadLines(reader, limits));
  if (!parsed.ok()) {
    if (parsed.error().kind() == StreamError::Kind::Parse) throw Refused{400, parsed.error()};
    return parsed.error();
  }
  RequestHead head = std::move(parsed).value();
  Request request{std::move(head.uri), std::move(head.method), std::move(head.headers), ""};
  const std::vector<std::string> codings = valuesOf(request.headers, KnownHeader::TransferEncoding);
  const std::vector<std::string> lengths = valuesOf(request.headers, KnownHeader::ContentLength);
  // Two framings, or two lengths, and the body's end depends on which one is read.
  if (!codings.empty() && !lengths.empty())
    throw malformed("Request with Content-Length beside Transfer-Encoding");
  if (!codings.empty()) {
    if (codings.size() != 1 || trimmedLower(codings.front()) != "chunked")
      throw malformed("Unknown Transfer-Encoding");
    Result<std::string> body =
        readChunkedRequestBody(stream, reader, limits, request.headers, hold);
    if (!body.ok()) return body.error();
    request.body = std::move(body).value();
  } else if (!lengths.empty()) {
    const int64_t n = contentLength(lengths);
    if (static_cast<uint64_t>(n) > limits.bodyBytes) {
      throw refused(413, "Request body over " + std::to_string(limits.bodyBytes) +
                             " bytes: Content-Length " + quoted(lengths.front()));
    }
    if (!hold.take(static_cast<size_t>(n))) throw tooManyHeld(limits, quoted(lengths.front()));
    request.body = stream.readBlock(static_cast<size_t>(n));
    if (request.body.size() < static_cast<size_t>(n)) {
      return cutShort(std::to_string(request.body.size()) + " of " + std::to_string(n) +
                      " bytes came");
    }
  }
  return request;
}

std::string_view withoutLineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

// A method or header name: one or more of RFC 9110's token characters.
bool isToken(std::string_view word) {
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  auto fits = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           marks.find(c) != std::string_view::npos;
  };
  return !word.empty() && std::all_of(word.begin(), word.end(), fits);
}

// "HTTP/1.0", "HTTP/1.1" and the like; the letters are case-sensitive.
bool isVersionOneX(std::string_view version) {
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
         version[7] <= '9';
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
  auto failure = [&] {
    return StreamError::parse("parseRequestHead",
                              "Request command line parse failure: " + quotedHeadLine(requestLine));
  };
  // Exactly "method target version": read by white-space words, "GET /a b c" would
  // go on as "/a", and "HELLO WORLD" as a GET.
  const std::string_view line = withoutLineEnd(requestLine);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
    return failure();
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty() || !isVersionOneX(version)) return failure();
  std::optional<Uri> uri = Uri::parse(percentEncodeBrackets(target));
  if (!uri) return failure();
  RequestMethod requestMethod = RequestMethod::fromWord(method);
  // The forms of target RFC 9112 knows: a path, an absolute URI, and "*" for OPTIONS.
  const bool targetFits = target == "*" ? requestMethod.kind() == RequestMethod::Options
                                        : target.front() == '/' || uri->isAbsolute();
  if (!targetFits) return failure();
  Headers headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  // "Content-Length : 5" would be a header of another name, and the body unread.
  for (const Header& h : headers) {
    if (!h.name.known() && !isToken(h.name.text())) {
      return StreamError::parse("parseRequestHead",
                                "Header name that is no token: " + quoted(h.name.text()));
    }
  }
  return RequestHead{requestMethod, std::move(*uri),
                     withVersionHeader({std::string(version)}, std::move(headers))};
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
