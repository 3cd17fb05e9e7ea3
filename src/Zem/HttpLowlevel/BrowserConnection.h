// The browser side of the codec: one request read from an accepted connection,
// its answer written back, and the connection closed. A stream serves exactly one
// request and is used by its connection thread alone.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Zem/HttpLowlevel/ByteStream.h"
#include "Zem/HttpLowlevel/HeldBodies.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// What one browser request may hold. Any web page the player visits can send the
// proxy a request, so the reader never takes in more than these: past them it
// stops reading and refuses the request.
struct RequestLimits {
  size_t headBytes = 64 * 1024;        // the whole head, blank lines before it included
  size_t lineBytes = 16 * 1024;        // one line of the head, its line end included
  size_t bodyBytes = 8 * 1024 * 1024;  // the body, however framed
  // The bodies of all requests held at once; null: no bound beside bodyBytes.
  std::shared_ptr<HeldBodies> heldBodies;
};

// How much of what came a failure text quotes.
inline constexpr size_t quotedInputBytes = 200;

// What the browser reader gives: the request or the reading failure, and for a
// request refused for its size the status to answer it with: 431 for the head or
// one of its lines, 413 for the body, 503 for a body that does not fit beside
// those held (0 for any other failure, and on success). A request holds its share
// of limits.heldBodies in `hold`; keep it while the body or its form is held.
struct ReceivedRequest {
  Result<Request> request;
  int refusalStatus = 0;
  BodyHold hold;
};

// Reads one request: the head (blank lines before the request line skipped), then
// the body by Transfer-Encoding chunked (a Content-Length with the total and the
// trailer headers are appended) or by the number at the start of Content-Length.
// Failures as values: ErrorClosed when the browser sent nothing,
// "parseRequestHead Request command line parse failure: ...",
// "receiveHTTP Unknown Transfer-Encoding", "unrecognized Content-Length value V",
// "receiveHTTP Request ... over N bytes: ..." for a refusal (the body's share of
// limits.heldBodies is taken before the body is read), and "receiveHTTP
// Request body cut short: ..." when the stream ends inside the body (before its
// Content-Length, or before the last chunk): a body that did not come whole is
// no request. A failure text quotes at most quotedInputBytes of what came. A
// failing read of the stream (reset, time limit) is given as ErrorReset or
// ErrorMisc with the error's text; nothing is raised.
ReceivedRequest readBrowserRequest(ByteStream& stream, const RequestLimits& limits = {});
// The request of readBrowserRequest, or its failure.
Result<Request> receiveHTTP(ByteStream& stream, const RequestLimits& limits = {});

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
