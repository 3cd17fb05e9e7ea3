// The responses the local server sends to the browser. Every builder gives status
// and headers exactly as listed (the reason phrase is always empty) and the body
// unchanged. The URI argument is the page's effective URI (or a placeholder); it
// does not change the response.
#pragma once

#include <string>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel/Message.h"

namespace pelliway {

// 200: the extra headers, then Content-Type "text/html; charset=UTF-8", then
// Cache-Control "no-cache".
zem::Response makeHtmlResponse(std::string body, const zem::Uri& uri,
                               const zem::HeaderPairs& extraHeaders);
// 200 with the extra headers only.
zem::Response makeOkResponse(const std::string& body, const zem::Uri& uri,
                             const zem::HeaderPairs& extraHeaders);
// 302: as makeHtmlResponse. The caller puts the Location among the extra headers.
zem::Response makeRedirectResponse(const std::string& body, const zem::Uri& uri,
                                   const zem::HeaderPairs& extraHeaders);

// The server's fixed answers, both with Content-Type "text/plain; charset=UTF-8"
// then Cache-Control "no-cache":
// 500 with "Error:", two line feeds and `errorText` (a failing handler's shown text).
zem::Response makeErrorResponse(const std::string& errorText);
// 503 while the data files are still loading.
zem::Response makeStillLoadingResponse();
// 503 "Pelliway is shutting down": a request that a stop leaves unanswered.
zem::Response makeShuttingDownResponse();
// A request that goes no further, by its status, with a one-line text: 400
// (malformed), 403 (for another host), 413 (its body too large), 431 (its head too
// large), 501 (a method other than GET and POST) or 503 (its body does not fit
// beside the bodies of the requests held at once).
zem::Response makeRefusalResponse(int status);

}  // namespace pelliway
