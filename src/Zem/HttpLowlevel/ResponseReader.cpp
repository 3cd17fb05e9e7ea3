/*
 * Turns the bytes of a connection into one parsed answer. Lines are read under a byte budget and
 * gathered into a head; the status code then picks a step, and a loop either reads another head,
 * writes the request again, or ends with or without a body. Malformed answers come back as
 * StreamError values, while passing a size or count limit raises AnswerLimitError. The caller
 * reads the first head with readResponseHead and hands it to switchResponse together with the same
 * stream, which must then stand right behind that head.
 */
#include "Zem/HttpLowlevel/ResponseReader.h"

#include <algorithm>
#include <cstdint>

#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/Redaction.h"
#include "Zem/HttpLowlevel/LineText.h"

namespace zem {

namespace {

using linetext::chunkSizeOf;
using linetext::readableSize;
using linetext::splitWords;

// Latin-1 characters the platform counts as letters, marks or numbers.
bool isLatin1AlphaNum(unsigned char c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // 0xD7 and 0xF7, the multiplication and division signs, are the only characters from 0xC0 up
  // that do not count.
  return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
         (c >= 0xBC && c <= 0xBE) || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Compares only the letters and digits, with ASCII capitals lowered: " Chunked;" passes, while
// "gzip, chunked" becomes "gzipchunked" and does not.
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

// Maps a code to what follows its head. 101, 204, 205, 304 and 305 end without a body, other 1xx
// codes announce a further head, and 417 asks for a resend whatever the method. Elsewhere HEAD
// turns an expected body into Done, since such an answer carries none even if its headers give a
// length. A first digit outside 1 to 5 fails.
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

std::string sizeText(size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// A line of at most `budget` bytes, its LF included.
std::string readLineWithin(ByteStream& stream, size_t budget, const std::string& overLimit) {
  // Asking for one byte more than the budget tells a line that just fits from one that is too
  // long.
  std::optional<std::string> line = stream.readLine(budget + 1);
  if (!line) throw EndOfStreamError("readRawLine");
  if (line->size() > budget) throw AnswerLimitError(overLimit);
  if (line->empty() || line->back() != '\n') *line += '\n';
  return std::move(*line);
}

void checkBodySize(const std::string& body) {
  if (body.size() > maxBodyBytes)
    throw AnswerLimitError("answer body larger than " + sizeText(maxBodyBytes));
}

// Reads `claimed` bytes, or what came before the stream ended, on top of `body`;
// the claim itself is never trusted for memory. False when the stream ended first.
bool readBodyPart(ByteStream& stream, uint64_t claimed, std::string& body) {
  // Room is what the limit leaves plus one byte, so an oversized body is noticed without reading
  // all of it. With a limit of 100 and 10 bytes held, room is 91: a claim of 90 is read whole and
  // passes, a claim of 5000 reads at most 91 and makes 101, which raises. The min keeps the
  // unsigned subtraction from wrapping.
  size_t room = maxBodyBytes - std::min(body.size(), maxBodyBytes) + 1;
  size_t want = claimed < room ? readableSize(claimed) : room;
  std::string data = stream.readBlock(want);
  body += data;
  checkBodySize(body);
  return data.size() == want;
}

// The chunks joined; `cutShort` tells whether the stream ended inside one.
std::string readChunkedBody(ByteStream& stream, bool& cutShort) {
  std::string body;
  while (true) {
    uint64_t size = chunkSizeOf(readRawLine(stream));
    if (size == 0) break;
    if (!readBodyPart(stream, size, body)) {
      cutShort = true;  // the stream ended inside the chunk: keep what came
      return body;
    }
    // Consumes the line end behind the chunk's data; otherwise it would be taken for the next size
    // line.
    readRawLine(stream);
  }
  // The trailer must be consumed up to its blank line, or the next answer on a kept connection
  // would start in the middle of it.
  readHeadLines(stream);  // the trailer is read and dropped
  return body;
}

Result<Response> readBody(ByteStream& stream, ResponseHead head, bool warnWithoutLength) {
  Response response{head.code, std::move(head.reason), std::move(head.headers), ""};
  // Transfer-Encoding is looked at first, so a Content-Length beside it is ignored.
  if (auto te = findHeader(response.headers, KnownHeader::TransferEncoding)) {
    if (!isChunked(*te)) return StreamError::parse("switchResponse", "Unknown Transfer-Encoding");
    response.body = readChunkedBody(stream, response.cutShort);
    return response;
  }
  if (auto length = findHeader(response.headers, KnownHeader::ContentLength)) {
    // The whole value must read as a number that fits 64 signed bits; trailing text makes it a
    // failure rather than a shorter length.
    auto n = readMaybe<int64_t>(*length);
    if (!n || *n < 0) return StreamError::parse("unrecognized content-length value", *length);
    if (*n > 0 && !readBodyPart(stream, static_cast<uint64_t>(*n), response.body))
      response.cutShort = true;
    return response;
  }
  if (warnWithoutLength) printLine("WARNING! No content-length header!");
  // The result is ignored because here the end of the stream is the normal end of the body, not a
  // cut. The size limit still applies.
  readBodyPart(stream, UINT64_MAX, response.body);
  stream.close();
  return response;
}

bool announcesBody(const Headers& headers) {
  return findHeader(headers, KnownHeader::TransferEncoding) ||
         findHeader(headers, KnownHeader::ContentLength);
}

void writeBody(ByteStream& stream, const Request& request) {
  stream.write(request.body);
  stream.flush();
}

Request withoutExpect(Request request) {
  std::erase_if(request.headers, [](const Header& h) { return h.name == KnownHeader::Expect; });
  return request;
}

// Each pass judges the current head; the Continue and Retry branches replace it and go round
// again, the others return. Both counters run over the whole exchange, so a resend does not reset
// the count of interim heads.
Result<Response> readRest(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                          const Request& request, ReadingRules rules) {
  int interim = 0;
  int resends = 0;
  while (true) {
    if (!head.ok()) return head.error();
    const ResponseCode& code = head.value().code;
    Step step = nextStep(request.method, code);
    // Once the resends are used up, a 417 is an ordinary final answer. With one allowed, the first
    // 417 writes the request again and the second is returned; with none, the first is returned.
    if (step == Step::Retry && resends >= rules.resendsOnExpectationFailed) {
      step = request.method.kind() == RequestMethod::Head ? Step::Done : Step::ExpectBody;
    }
    switch (step) {
      case Step::Continue:
        if (++interim > maxInterimHeads) {
          throw AnswerLimitError("more than " + std::to_string(maxInterimHeads) +
                                 " interim (1xx) heads in one answer");
        }
        if (!bodySent) writeBody(stream, request);
        bodySent = true;
        head = readResponseHead(stream);
        break;
      case Step::Retry: {
        // The 417's own body stands between it and the next answer.
        if (request.method.kind() != RequestMethod::Head && announcesBody(head.value().headers)) {
          Result<Response> dropped = readBody(stream, std::move(head).value(), false);
          if (!dropped.ok()) return dropped.error();
        }
        ++resends;
        const Request again = withoutExpect(request);
        stream.write(requestHeadText(again));
        writeBody(stream, again);
        head = readResponseHead(stream);
        break;
      }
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
        return readBody(stream, std::move(head).value(), rules.warnWithoutLength);
    }
  }
}

}  // namespace

std::string readRawLine(ByteStream& stream) {
  return readLineWithin(stream, maxHeadBytes, "answer line longer than " + sizeText(maxHeadBytes));
}

std::vector<std::string> readHeadLines(ByteStream& stream) {
  const std::string tooLarge = "answer head larger than " + sizeText(maxHeadBytes);
  std::vector<std::string> lines;
  size_t used = 0;
  while (true) {
    lines.push_back(readLineWithin(stream, maxHeadBytes - used, tooLarge));
    // A lone LF ends the head too, or a keep-alive connection would wait for ever.
    size_t n = lines.back().size();
    if (n == 2 || n == 1) return lines;
    used += n;
    // Keeps the budget of the next line above zero and its subtraction from wrapping.
    if (used >= maxHeadBytes) throw AnswerLimitError(tooLarge);
    // The status line is not counted as a header line.
    if (lines.size() - 1 > maxHeadLines) {
      throw AnswerLimitError("more than " + std::to_string(maxHeadLines) +
                             " header lines in one answer head");
    }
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
    // The digit check keeps each element within 0 to 9, which the digit arithmetic on codes relies
    // on.
    if (code[i] < '0' || code[i] > '9') return failure();
    head.code[i] = code[i] - '0';
  }
  for (size_t i = 2; i < words.size(); ++i) {
    if (i > 2) head.reason += ' ';
    head.reason += words[i];
  }
  // The terminating blank line is passed along too; it has no ":" and is dropped.
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  // Placed in front, so findHeader gives this version even when the server sent a header of the
  // same name.
  if (words[0] != "HTTP/1.1")
    head.headers.insert(head.headers.begin(),
                        Header{HeaderName::custom(versionHeaderName), words[0]});
  return head;
}

Result<Response> switchResponse(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                const Request& request, ReadingRules rules) {
  return readRest(stream, bodySent, std::move(head), request, rules);
}

// Only the warning is switched off; the default single resend after a 417 stays.
Result<Response> switchResponseQuiet(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                     const Request& request) {
  return readRest(stream, bodySent, std::move(head), request,
                  ReadingRules{.warnWithoutLength = false});
}

std::string cutShortLine(const Uri& uri, size_t came,
                         const std::optional<std::string>& contentLength) {
  std::string line = "Page cut short: " + redactUri(uri) + ": " + std::to_string(came);
  if (contentLength) return line + " of " + *contentLength + " bytes came";
  return line + " bytes came and the chunked body never ended";
}

}  // namespace zem
