// The pure rules by which the connection thread turns a browser request into a
// work item: which requests it serves at all, the request URI, the light paths,
// the form fields, the User-Agent the game server sees, the game server's address
// and the session map key. Also the redaction of form values in log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel/Message.h"

namespace pelliway {

// Used when PELLIWAY_SERVER is not set.
inline const std::string defaultGameServer = "http://game.invalid/";

// True when `authority` (a host, then optionally ":" and a port) is localhost,
// 127.0.0.1 or [::1], in any letter case, at `port` (no port: 80).
bool namesThisProxy(std::string_view authority, int port);

// Why a request read whole goes no further: the status to answer it with and the
// line to print.
struct Refusal {
  int status;
  std::string line;
};
// Nothing when the request may be served. 400: no Host header, or more than one.
// 403: a web page whose name was made to point at 127.0.0.1 sends its own name,
// so the proxy answers only a Host that names it (namesThisProxy at `port`); an
// absolute target stands in for the Host (RFC 9112) and may also name the game
// server of `gameBase`. 501: a method other than GET and POST, which the game would
// get as one of those.
std::optional<Refusal> refusalOf(const zem::Request& request, int port,
                                 const std::string& gameBase);

// The request URI with any run of leading slashes reduced to one.
zem::Uri withSingleLeadingSlash(const zem::Uri& uri);

// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php", exactly.
bool isLightPath(const std::string& path);

// The body's form fields in body order; nothing when the body is empty.
zem::OptFormFields requestForm(const std::string& body);

// "pelliway/<version> (linux)", then a blank and the browser's User-Agent when it
// sent one; a Safari that is not Chrome gets the workaround text appended.
std::string upstreamUserAgent(const std::optional<std::string>& browserAgent);

// The game server's base text: PELLIWAY_SERVER, read afresh, or defaultGameServer.
std::string gameServerBaseText();
// What the session's pool connects to: "proxy://<PELLIWAY_USE_PROXY_SERVER>/" when
// that variable is set, else `gameBase`.
std::string poolAddressText(const std::string& gameBase);

// The session map key: the session key of the Cookie header and the pool address.
using SessionMapKey = std::pair<std::optional<std::string>, std::string>;

// The liveness answer of "/pelliway-test".
zem::Response livenessResponse();

// The form fields as they may appear in the text logs: every value of a
// "/login.php" form, and of any field whose name contains "pass" in any letter
// case, is written "..."; long names and values are cut (formFieldsForLines).
zem::OptFormFields formForLogs(const zem::Uri& uri, const zem::OptFormFields& form);

}  // namespace pelliway
