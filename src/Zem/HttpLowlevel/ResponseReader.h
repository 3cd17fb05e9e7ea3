// Reading the game server's answers from a connection: head lines, the status
// head, the step the status code calls for, and the body (chunked, by
// Content-Length, or up to the end of the stream). All run on the thread that
// reads the connection.
#pragma once

#include <string>
#include <vector>

#include "Zem/HttpLowlevel/ByteStream.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// The next line with an LF at its end (a CR before the LF stays; a last line
// without LF gets one). Raises EndOfStreamError when not a byte was left.
std::string readRawLine(ByteStream& stream);

// The lines of one head, the terminating line last: a head ends at a line of two
// characters (CR LF) or at a lone LF. Raises what readRawLine raises.
std::vector<std::string> readHeadLines(ByteStream& stream);

// Reads and parses a response head. A status line of fewer than two words, or
// whose code is not three digits, gives ErrorParse "parseResponseHead Response
// status line parse failure: " and the line. A version other than HTTP/1.1 is
// kept as an X-HTTP-Version header in front. Raises what readRawLine raises.
Result<ResponseHead> readResponseHead(ByteStream& stream);

// Reads the rest of the answer to `request` after `head`: handles 1xx (writes the
// body unless `bodySent`, then reads the next head) and 417 (writes the whole
// request again), and reads the body when the code and method call for one.
// Failures as values: a failed `head` unchanged, "Invalid response: Response code
// NNN not recognised", "switchResponse Unknown Transfer-Encoding",
// "unrecognized content-length value V" (also for a negative length). Without a
// length or chunked encoding it prints "WARNING! No content-length header!",
// reads to the end and closes the stream. A body that the end of the stream cut
// short is kept as it came, with `cutShort` set. Raises the stream's IoErrors (the
// end of the stream before a head or a chunk-size line).
Result<Response> switchResponse(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                const Request& request);

// The same without the warning line (the direct request's own exchange).
Result<Response> switchResponseQuiet(ByteStream& stream, bool bodySent, Result<ResponseHead> head,
                                     const Request& request);

}  // namespace zem
