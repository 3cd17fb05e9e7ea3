#include "Zem/HttpLowlevel/ResponseReader.h"

#include <algorithm>
#include <cstdint>

#include "Zem/HttpLowlevel/LineText.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"

namespace zem {

namespace {

using linetext::chunkSizeOf;
using linetext::readableSize;
using linetext::splitWords;

// Latin-1 characters the platform counts as letters, marks or numbers.
bool isLatin1AlphaNum(unsigned char c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
         (c >= 0xBC && c <= 0xBE) || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

bool isChunked(std::string_view value) {
  std::string cleaned;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!isLatin1AlphaNum(c)) continue;
    cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  return cleaned == "chunked";
}

enum class Step { Continue, Retry, Done, ExpectBody, Fail };

Step nextStep(const RequestMethod& method, const ResponseCode& code) {
  bool head = method.kind() == RequestMethod::Head;
  Step body = head ? Step::Done : Step::ExpectBody;
  switch (code[0]) {
    case 1:
      return (code[1] == 0 && code[2] == 1) ? Step::Done : Step::Continue;
    case 2:
      return (code[1] == 0 && (code[2] == 4 || code[2] == 5)) ? Step::Done : body;
    case 3:
      return (code[1] == 0 && (code[2] == 4 || code[2] == 5)) ? Step::Done : body;
    case 4:
      return (code[1] == 1 && code[2] == 7) ? Step::Retry : body;
    case 5:
      return body;
    default:
      return Step::Fail;
  }
}

// The chunks joined; `cutShort` tells whether the stream ended inside one.
std::string readChunkedBody(ByteStream& stream, bool& cutShort) {
  std::string body;
  while (true) {
    uint64_t size = chunkSizeOf(readRawLine(stream));
    if (size == 0) break;
    std::string data = stream.readBlock(readableSize(size));
    bool ended = data.size() < size;
    body += data;
    if (ended) {
      cutShort = true;  // the stream ended inside the chunk: keep what came
      return body;
    }
    readRawLine(stream);
  }
  readHeadLines(stream);  // the trailer is read and dropped
  return body;
}

Result<Response> readBody(ByteStream& stream, ResponseHead head, bool warnWithoutLength) {
  Response response{head.code, std::move(head.reason), std::move(head.headers), ""};
  if (auto te = findHeader(response.headers, KnownHeader::TransferEncoding)) {
    if (!isChunked(*te)) return StreamError::parse("switchResponse", "Unknown Transfer-Encoding");
    response.body = readChunkedBody(stream, response.cutShort);
    return response;
  }
  if (auto length = findHeader(response.headers, KnownHeader::ContentLength)) {
    auto n = readMaybe<int64_t>(*length);
    if (!n || *n < 0) return StreamError::parse("unrecognized content-length value", *length);
    if (*n > 0) response.body = stream.readBlock(static_cast<size_t>(*n));
    response.cutShort = response.body.size() < static_cast<uint64_t>(*n);
    return response;
  }
  if (warnWithoutLength) printLine("WARNING! No content-length header!");
  response.body = stream.readToEnd();
  stream.close();
  return response;
}

void writeBody(ByteStream& stream, const Request& request) {
  stream.write(request.body);
  stream.flush();
}

Result<Response> readRest(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                          const Request& request, bool warnWithoutLength) {
  while (true) {
    if (!head.ok()) return head.error();
    const ResponseCode& code = head.value().code;
    switch (nextStep(request.method, code)) {
      case Step::Continue:
        if (!bodySent) writeBody(stream, request);
        bodySent = true;
        head = readResponseHead(stream);
        break;
      case Step::Retry:
        stream.write(requestHeadText(request));
        writeBody(stream, request);
        head = readResponseHead(stream);
        break;
      case Step::Done: {
        ResponseHead h = std::move(head).value();
        return Response{h.code, std::move(h.reason), std::move(h.headers), ""};
      }
      case Step::Fail: {
        std::string digits;
        for (int d : code) digits += static_cast<char>('0' + d);
        return StreamError::parse("Invalid response:",
                                  "Response code " + digits + " not recognised");
      }
      case Step::ExpectBody:
        return readBody(stream, std::move(head).value(), warnWithoutLength);
    }
  }
}

}  // namespace

std::string readRawLine(ByteStream& stream) {
  std::optional<std::string> line = stream.readLine();
  if (!line) throw EndOfStreamError("readRawLine");
  if (line->empty() || line->back() != '\n') *line += '\n';
  return std::move(*line);
}

std::vector<std::string> readHeadLines(ByteStream& stream) {
  std::vector<std::string> lines;
  while (true) {
    lines.push_back(readRawLine(stream));
    // A lone LF ends the head too, or a keep-alive connection would wait for ever.
    size_t n = lines.back().size();
    if (n == 2 || n == 1) return lines;
  }
}

Result<ResponseHead> readResponseHead(ByteStream& stream) {
  std::vector<std::string> lines = readHeadLines(stream);
  const std::string& status = lines.front();
  std::vector<std::string> words = splitWords(status);
  auto failure = [&] {
    return StreamError::parse("parseResponseHead", "Response status line parse failure: " + status);
  };
  if (words.size() < 2) return failure();
  const std::string& code = words[1];
  if (code.size() != 3) return failure();
  ResponseHead head;
  for (size_t i = 0; i < 3; ++i) {
    if (code[i] < '0' || code[i] > '9') return failure();
    head.code[i] = code[i] - '0';
  }
  for (size_t i = 2; i < words.size(); ++i) {
    if (i > 2) head.reason += ' ';
    head.reason += words[i];
  }
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  if (words[0] != "HTTP/1.1")
    head.headers.insert(head.headers.begin(),
                        Header{HeaderName::custom(versionHeaderName), words[0]});
  return head;
}

Result<Response> switchResponse(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                const Request& request) {
  return readRest(stream, bodySent, std::move(head), request, true);
}

Result<Response> switchResponseQuiet(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                     const Request& request) {
  return readRest(stream, bodySent, std::move(head), request, false);
}

}  // namespace zem
