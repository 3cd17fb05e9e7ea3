// The browser side of the codec: one request read from an accepted connection,
// its answer written back, and the connection closed. A stream serves exactly one
// request and is used by its connection thread alone.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Zem/Base/Limits.h"
#include "Zem/Core/ByteStream.h"
#include "Zem/HttpLowlevel/HeldBodies.h"
#include "Zem/HttpLowlevel/Message.h"

namespace zem {

// What one browser request may hold. Any web page the player visits can send the
// proxy a request, so the reader never takes in more than these: past them it
// stops reading and refuses the request.
struct RequestLimits {
  size_t headBytes = browserHeadBytes;  // the whole head, blank lines before it included
  size_t lineBytes = browserLineBytes;  // one line of the head, its line end included
  size_t bodyBytes = browserBodyBytes;  // the body, however framed
  // The bodies of all requests held at once; null: no bound beside bodyBytes.
  std::shared_ptr<HeldBodies> heldBodies;
};

// What the browser reader gives: the request or the reading failure, and for a
// refused request the status to answer it with: 400 for a malformed head or
// framing, 431 for a head or one of its lines over the limits, 413 for a body over
// them, 503 for a body that does not fit beside those held (0 when there is nobody
// or nothing to answer: the browser sent nothing, its body stopped short, the read
// failed; and on success). A request holds its share of limits.heldBodies in
// `hold`; keep it while the body or its form is held.
struct ReceivedRequest {
  Result<Request> request;
  int refusalStatus = 0;
  BodyHold hold;
};

// Reads one request: the head (blank lines before the request line skipped), then
// the body by Transfer-Encoding chunked (a Content-Length with the total and the
// trailer headers are appended) or by the number at the start of Content-Length.
// Failures as values: ErrorClosed when the browser sent nothing; refused 400: a
// head that parseRequestHead refuses, "receiveHTTP Unknown Transfer-Encoding"
// (anything but one "chunked"), "unrecognized Content-Length value V", "receiveHTTP
// Request with differing Content-Length values: ...", "receiveHTTP Request with
// Content-Length beside Transfer-Encoding", "receiveHTTP Request chunk size not
// hexadecimal: ..." and "receiveHTTP Request chunk longer than its size line says";
// refused 431 or 413: "receiveHTTP Request ... over N bytes: ..."; refused 503:
// "receiveHTTP Request bodies held at once over N bytes: ..." (the body's share of
// limits.heldBodies is taken before the body is read); and "receiveHTTP
// Request body cut short: ..." when the stream ends inside the body (before its
// Content-Length, or before the last chunk): a body that did not come whole is
// no request. A failure text quotes at most quotedInputBytes of what came, with
// secrets hidden (redactHeadLine, redactFormText). A failing read of the stream
// (reset, time limit) is given as ErrorReset or ErrorMisc with the error's text;
// nothing is raised.
ReceivedRequest readBrowserRequest(ByteStream& stream, const RequestLimits& limits = {});
// The request of readBrowserRequest, or its failure.
Result<Request> receiveHTTP(ByteStream& stream, const RequestLimits& limits = {});

struct RequestHead {
  RequestMethod method;
  Uri uri;
  Headers headers;
};

// Parses the head lines of a request. The request line is exactly a method token,
// one blank, a target, one blank and "HTTP/1." with a digit, then the line end; the
// target ("[" and "]" percent-encoded first) is a path, an absolute URI, or "*"
// with OPTIONS. Every header name is a token. Anything else is the parse failure
// "parseRequestHead Request command line parse failure: <the line>" (or "...
// Header name that is no token: <the name>"); an empty first line is ErrorClosed.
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
