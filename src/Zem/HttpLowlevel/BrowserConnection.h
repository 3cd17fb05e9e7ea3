// The browser side of the codec: one request read from an accepted connection,
// its answer written back, and the connection closed. A stream serves exactly one
// request and is used by its connection thread alone.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Zem/HttpLowlevel/ByteStream.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// Reads one request: the head (blank lines before the request line skipped), then
// the body by Transfer-Encoding chunked (a Content-Length with the total and the
// trailer headers are appended) or by the number at the start of Content-Length.
// Failures as values: ErrorClosed when the browser sent nothing,
// "parseRequestHead Request command line parse failure: ...",
// "receiveHTTP Unknown Transfer-Encoding", "unrecognized Content-Length value V".
// A failing read of the stream (reset, time limit) is given as ErrorReset or
// ErrorMisc with the error's text; nothing is raised.
Result<Request> receiveHTTP(ByteStream& stream);

struct RequestHead {
  RequestMethod method;
  Uri uri;
  Headers headers;
};

// Parses the head lines of a request (the request line first; "[" and "]" in the
// target are percent-encoded before it is parsed as a URI reference).
Result<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// The headers with X-HTTP-Version put in front when the first word is a version
// other than "HTTP/1.1"; unchanged without words.
Headers withVersionHeader(const std::vector<std::string>& words, Headers headers);

// Writes the response head and body and flushes; write failures are ignored.
void respondHTTP(ByteStream& stream, const Response& response);

// Flushes, shuts the sending side down, drops what the browser still sends for a
// bounded time (timeLimits().drainOnClose), and closes. Never raises.
void closeConnection(ByteStream& stream);

}  // namespace zem
