// Page fetches from the game server: through the session's connection pool
// (pipelined, with the session's cookie) or on connections of their own, following
// redirects and carrying the cookies that the answers set. Also the login post and
// the plain URL fetch used for the update server and the data mirror.
//
// Cookies never appear in printed lines. The session cookie and the login form go
// only to the game server itself (onGameServer): a redirect elsewhere is followed
// on a connection of its own without the cookie, and what another server answers
// sets no cookie for the session.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// The one rule for where a request made for the session may go. True when `uri`
// is the game server's own: the scheme, host and port of `base`, letters compared
// without case, a missing port counting as the scheme's default. Only such
// requests carry the session cookie or a form, and only such answers may set the
// session's cookie.
bool onGameServer(const Uri& uri, const Uri& base);

// A target that must reach the game server whatever it names (every pooled request,
// the login post): resolved against `base`, and when that names another server,
// the game server's URI with the target's path and query. Raises InternalError
// when `base` is not absolute.
Uri gameServerUri(const Uri& target, const Uri& base);

// A fetch (pooled and direct together) that would follow more than maxRedirects
// (Zem/Base/Limits.h) hops fails with InternalError "Too many redirects".

// Queues one request on the context's pool in the caller's thread (so requests
// reach the game server in call order) and returns at once. With `refreshStatus`
// the session's status cell is replaced before the request and a status query is
// queued right behind it. The waiter yields (body, final URI, header pairs) or
// raises: HttpRequestException when the pool delivers a failure, the failures of a
// followed redirect as they are. Once a pooled fetch of the request ran out of
// time (ref.otherstuff.gameservertimeout), every later one raises that same
// failure at once and sends nothing.
Pending<FetchResult> fetchPooled(const RefType& ref, const Uri& target, const OptFormFields& form,
                                 bool refreshStatus);

// One request on a new connection (through the upstream proxy when configured),
// resolved against `base`. With `stop` the first answer is returned whatever its
// status; otherwise redirects are followed as GETs, each carrying the cookie set
// last in the chain by the game server (a request to another server carries none,
// and the Set-Cookie headers of another server's answers are dropped). Raises
// InternalError (no Location, too many redirects), IoError (a form for another
// server, an unparsable location, and the direct request's failures).
FetchResult fetchDirect(const Uri& target, const OptFormFields& form,
                        const std::optional<std::string>& cookie, const std::string& agent,
                        const Uri& base, bool stop);

// Through the context's page pipeline (`fetchprocessed`): (page bytes, final URI).
// An error page is a result, not a failure.
std::pair<std::string, Uri> getPage(const std::string& path, const RefType& ref);
std::pair<std::string, Uri> postPage(const std::string& path, FormFields form, const RefType& ref);

// The body of a GET through the context's `fetchasync`, when the game answered at
// the path asked for (queries not compared). Raises NotLoggedInException when it
// answered at "/login.php" or "/maint.php", UrlMismatchException at another path.
std::string rawGetPage(const std::string& path, const RefType& ref);
// The same through `fetchPooled` without a status refresh (the API queries).
std::string rawGetApiPage(const std::string& path, const RefType& ref);
// A POST through `postPage`; UrlMismatchException unless it ended at the same path.
std::string postPageChecked(const std::string& path, const FormFields& form, const RefType& ref);

// The login answer: final body, final URI, and only the "Location" and
// "Set-Cookie" headers, in the order the direct fetch returns them.
struct LoginResult {
  std::string body;
  Uri uri;
  HeaderPairs headers;
};

// Posts the login form on a connection of its own, without any cookie, following
// redirects. The form goes to the game server at the path and query of `loginUri`,
// whatever host the browser's target named. `ref` is not read. Failures of the
// direct fetch pass unchanged.
LoginResult postLogin(const Uri& loginUri, const FormFields& form, const RefType& ref,
                      const std::string& agent, const Uri& base);

// One GET of an absolute URI with `agent` as the whole User-Agent and no
// cookie; no redirect followed. The body whatever the status, also when cut short.
std::string fetchUrl(const std::string& agent, const Uri& uri);

struct UrlAnswer {
  std::string body;
  int code = 0;           // the status code, as 404
  bool cutShort = false;  // the body ended before it was whole
};
// The same, with the status code and whether the body came whole, for callers that
// must tell an error page or a cut body apart; the exchange ends by `deadline`
// (connect included) when one is given.
UrlAnswer fetchUrlWithStatus(const std::string& agent, const Uri& uri,
                             const std::optional<ByteStream::Deadline>& deadline = {});

}  // namespace zem
