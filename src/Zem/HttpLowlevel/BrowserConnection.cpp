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

// The browser's line reader gives "" at the end of the input.
std::string readLine(ByteStream& stream) { return stream.readLine().value_or(""); }

std::vector<std::string> readRequestHeadLines(ByteStream& stream) {
  std::string line = readLine(stream);
  while (isLineEnd(line)) line = readLine(stream);
  std::vector<std::string> lines;
  while (true) {
    bool last = line.empty() || isLineEnd(line);
    lines.push_back(std::move(line));
    if (last) return lines;
    line = readLine(stream);
  }
}

// Chunks, then the trailer; returns the body and appends Content-Length and the
// trailer headers. The end of the input ends the body where it stands.
std::string readChunkedRequestBody(ByteStream& stream, Headers& headers) {
  std::string body;
  while (true) {
    uint64_t size = chunkSizeOf(readLine(stream));
    if (size == 0) break;
    std::string data = stream.readBlock(readableSize(size));
    body += data;
    if (data.size() < size) break;
    readLine(stream);
  }
  std::vector<std::string> trailer;
  while (true) {
    std::string line = readLine(stream);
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

Result<Request> readRequest(ByteStream& stream) {
  Result<RequestHead> parsed = parseRequestHead(readRequestHeadLines(stream));
  if (!parsed.ok()) return parsed.error();
  RequestHead head = std::move(parsed).value();
  Request request{std::move(head.uri), std::move(head.method), std::move(head.headers), ""};
  if (auto te = findHeader(request.headers, KnownHeader::TransferEncoding)) {
    if (trimmedLower(*te) != "chunked")
      return StreamError::parse("receiveHTTP", "Unknown Transfer-Encoding");
    request.body = readChunkedRequestBody(stream, request.headers);
  } else if (auto length = findHeader(request.headers, KnownHeader::ContentLength)) {
    std::optional<int64_t> n = leadingNumber(*length);
    if (!n || *n < 0) return StreamError::parse("unrecognized Content-Length value", *length);
    request.body = stream.readBlock(static_cast<size_t>(*n));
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

Result<Request> receiveHTTP(ByteStream& stream) {
  return withStreamFailures<Request>([&] { return readRequest(stream); });
}

Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError::closed();
  const std::string& requestLine = lines.front();
  std::vector<std::string> words = splitWords(requestLine);
  auto failure = [&] {
    return StreamError::parse("parseRequestHead",
                              "Request command line parse failure: " + requestLine);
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
