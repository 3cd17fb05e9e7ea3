/*
 * Builds each response in the same steps: the caller's headers are copied in their order, the
 * default headers are appended where wanted, and respond puts status, headers and body together.
 * The defaults are added without looking for the same names among the caller's headers. A page
 * that needs its own content type or caching therefore goes through makeOkResponse, which adds
 * neither.
 */
#include "PelliwayServer/Responses.h"

namespace pelliway {
namespace {

using zem::Header;
using zem::HeaderName;
using zem::Headers;

// A caller's name goes out exactly as given: it is a known name only when it is
// already spelled the way known names are printed.
HeaderName nameAsGiven(const std::string& name) {
  // When a name such as "content-type" is recognised but would print as "Content-Type", the texts
  // differ and the custom form keeps the caller's spelling.
  HeaderName parsed = HeaderName::fromText(name);
  if (parsed.text() == name) return parsed;
  return HeaderName::custom(name);
}

Headers withExtra(const zem::HeaderPairs& extraHeaders) {
  Headers headers;
  // The two spare places are for the headers withDefaults may append, so the list need not grow
  // again.
  headers.reserve(extraHeaders.size() + 2);
  for (const auto& [name, value] : extraHeaders) headers.push_back({nameAsGiven(name), value});
  return headers;
}

zem::Response respond(int code, std::string body, Headers headers) {
  zem::Response response;
  response.code = zem::codeFromNumber(code);
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// Takes the list by value and returns it, so a temporary from withExtra is moved through without
// copying its strings.
Headers withDefaults(Headers headers, const char* contentType) {
  headers.push_back({zem::KnownHeader::ContentType, contentType});
  headers.push_back({zem::KnownHeader::CacheControl, "no-cache"});
  return headers;
}

const char* const html = "text/html; charset=UTF-8";
const char* const plainText = "text/plain; charset=UTF-8";

}  // namespace

zem::Response makeHtmlResponse(std::string body, const zem::Uri&,
                               const zem::HeaderPairs& extraHeaders) {
  return respond(200, std::move(body), withDefaults(withExtra(extraHeaders), html));
}

zem::Response makeOkResponse(const std::string& body, const zem::Uri&,
                             const zem::HeaderPairs& extraHeaders) {
  return respond(200, body, withExtra(extraHeaders));
}

zem::Response makeRedirectResponse(const std::string& body, const zem::Uri&,
                                   const zem::HeaderPairs& extraHeaders) {
  return respond(302, body, withDefaults(withExtra(extraHeaders), html));
}

zem::Response makeErrorResponse(const std::string& errorText) {
  return respond(500, "Error:\n\n" + errorText, withDefaults({}, plainText));
}

zem::Response makeStillLoadingResponse() {
  return respond(503, "Error: Pelliway is still loading data files. Try again in a minute.",
                 withDefaults({}, plainText));
}

zem::Response makeShuttingDownResponse() {
  return respond(503, "Pelliway is shutting down", withDefaults({}, plainText));
}

zem::Response makeRefusalResponse(int status) {
  // This text stands for 400 and for a status without a case below; the status itself is sent on
  // unchanged either way.
  const char* text = "Error: Pelliway cannot read this request.";
  switch (status) {
    case 403:
      text =
          "Error: Pelliway answers only requests for localhost, 127.0.0.1 or [::1] at its "
          "own port.";
      break;
    case 413:
      text = "Error: the request's body is larger than Pelliway takes.";
      break;
    case 431:
      text = "Error: the request's head is larger than Pelliway takes.";
      break;
    case 501:
      text = "Error: Pelliway takes only GET and POST requests.";
      break;
    case 503:
      text = "Error: Pelliway holds too many large requests at once. Try again soon.";
      break;
    default:
      break;
  }
  return respond(status, text, withDefaults({}, plainText));
}

}  // namespace pelliway
