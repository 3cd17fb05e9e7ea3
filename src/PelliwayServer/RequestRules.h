// The pure rules by which the connection thread turns a browser request into a
// work item: the request URI, the light paths, the form fields, the User-Agent the
// game server sees, the game server's address and the session map key. Also the
// redaction of form values in log lines.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Zem/HttpLowlevel/Message.h"
#include "Zem/Uri.h"
#include "Zem/UtilTypes.h"

namespace pelliway {

// Used when PELLIWAY_SERVER is not set.
inline const std::string defaultGameServer = "http://game.invalid/";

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
