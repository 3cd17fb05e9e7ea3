// Requests to the game server: building them (headers in a fixed order, the
// form encoding, the absolute request line) and the direct request on a
// connection of its own, optionally through the upstream HTTP proxy named by
// PELLIWAY_USE_PROXY_SERVER (read afresh at every request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel.h"

namespace zem {

// application/x-www-form-urlencoded: letters, digits and - _ . ~ : / ? # [ ] @ ! $
// ' ( ) * , ; stay, a blank becomes "+", every other byte "%XX" (upper case).
std::string encodeFormText(std::string_view text);
// name=value pairs joined with "&"; the empty list gives "".
std::string encodeForm(const FormFields& fields);

// The URI as given, and the request to write for it.
struct BuiltRequest {
  Uri uri;
  Request request;
};

// A GET (no form) or a POST of the form-encoded fields, with the headers in this
// order: Cookie (when given, sent as given), User-Agent, then for a POST
// Content-Type and Content-Length, then Host (the URI's authority). The request
// line carries the absolute URI without its fragment. Raises IoError unless the
// URI is an absolute http URI with a host: nothing else may go out in clear.
BuiltRequest mkRequest(const std::string& agent, const std::optional<std::string>& cookie,
                       const Uri& uri, const OptFormFields& form);

// One exchange on a new connection to the Host (or the upstream proxy), asking
// the server to close it. The whole exchange ends by `deadline`, connect included;
// without one the answer has the game server's deadline from the write on
// (wholeAnswerDeadline). Failures reading the answer are values (a passed deadline
// among them); connecting failures are raised as IoError.
Result<Response> sendViaProxy(const Request& request,
                              const std::optional<ByteStream::Deadline>& deadline = {});

// The answer of a direct request: the URI given, the body, the headers as pairs,
// the status code (any status; redirects are not followed here).
struct DirectResult {
  Uri uri;
  std::string body;
  HeaderPairs headers;
  ResponseCode code{};
  bool cutShort = false;  // the body ended early (Response::cutShort)
};

// sendViaProxy of the built request. A failed reading prints "doHTTPreq: ", the
// failure's text form, " while downloading " and the request head (the Cookie
// value withheld), then raises IoError (user error) "doHTTPreq [Left ...]".
// Connecting failures pass unchanged, without the line.
DirectResult doHTTPreq(const BuiltRequest& built,
                       const std::optional<ByteStream::Deadline>& deadline = {});

// The request head as printed in lines: the wire form with the Cookie value withheld.
std::string printableRequestHead(const Request& request);

}  // namespace zem
