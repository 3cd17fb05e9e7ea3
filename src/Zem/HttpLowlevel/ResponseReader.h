// Reading the game server's answers from a connection: head lines, the status
// head, the step the status code calls for, and the body (chunked, by
// Content-Length, or up to the end of the stream). All run on the thread that
// reads the connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Base/Limits.h"
#include "Zem/Core/ByteStream.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// What one answer may hold: maxInterimHeads, maxHeadBytes, maxHeadLines and
// maxBodyBytes of Zem/Base/Limits.h; passing one raises AnswerLimitError.

// An answer passed one of the limits of Zem/Base/Limits.h; the connection cannot be read further.
class AnswerLimitError : public IoError {
 public:
  explicit AnswerLimitError(const std::string& message) : IoError(Kind::General, message) {}
};

// The next line with an LF at its end (a CR before the LF stays; a last line
// without LF gets one). Raises EndOfStreamError when not a byte was left, and
// AnswerLimitError for a line longer than maxHeadBytes.
std::string readRawLine(ByteStream& stream);

// The lines of one head, the terminating line last: a head ends at a line of two
// characters (CR LF) or at a lone LF. Raises what readRawLine raises, and
// AnswerLimitError for a head over maxHeadBytes or maxHeadLines.
std::vector<std::string> readHeadLines(ByteStream& stream);

// Reads and parses a response head. A status line of fewer than two words, or
// whose code is not three digits, gives ErrorParse "parseResponseHead Response
// status line parse failure: " and the line. A version other than HTTP/1.1 is
// kept as an X-HTTP-Version header in front. Raises what readHeadLines raises.
Result<ResponseHead> readResponseHead(ByteStream& stream);

// What the reader of one answer prints, and how often it may write its request again.
struct ReadingRules {
  // Print "WARNING! No content-length header!" before reading a body to the end.
  bool warnWithoutLength = true;
  // 417 answers that make the reader write the whole request again (without its
  // Expect headers); the one after that is the final answer. 0 on a pipelined
  // connection, where later requests are already on the stream.
  int resendsOnExpectationFailed = 1;
};

// Reads the rest of the answer to `request` after `head`: handles 1xx (writes the
// body unless `bodySent`, then reads the next head) and 417 (see ReadingRules; the
// body of a 417 that announces one is dropped first), and reads the body when the
// code and method call for one.
// Failures as values: a failed `head` unchanged, "Invalid response: Response code
// NNN not recognised", "switchResponse Unknown Transfer-Encoding",
// "unrecognized content-length value V" (also for a negative length). Without a
// length or chunked encoding it prints the warning (see ReadingRules), reads to
// the end and closes the stream. A body that the end of the stream cut short is
// kept as it came, with `cutShort` set. Raises the stream's IoErrors (the end of
// the stream before a head or a chunk-size line) and AnswerLimitError.
Result<Response> switchResponse(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                const Request& request, ReadingRules rules = {});

// The line that reports a page whose body was cut short (it is shown as it came):
// "Page cut short: /x.php: 1000 of 5000 bytes came", or "..., 1000 bytes came and
// the chunked body never ended" when no length was announced.
std::string cutShortLine(const Uri& uri, size_t came,
                         const std::optional<std::string>& contentLength);

// The same without the warning line (the direct request's own exchange).
Result<Response> switchResponseQuiet(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                     const Request& request);

}  // namespace zem
