/*
 * Judges a request by its Host headers, target and method, and derives the values needed to pass
 * it on or log it. refusalOf checks in a fixed order and the first failed check decides the
 * answer, so a request with two Host headers and an odd method gets 400, not 501. Nothing is kept
 * between calls, and the environment settings are read again each time.
 */
#include "PelliwayServer/RequestRules.h"

#include "Logging.h"
#include "PelliwayServer/Responses.h"
#include "Platform/Services.h"
#include "Zem/Base/Text.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Redaction.h"
#include "Zem/HttpLowlevel/BrowserConnection.h"
#include "Zem/Util.h"

namespace pelliway {

namespace {

// The port of an authority's port text; 80 when it is empty, -1 when it is none.
int portNumber(std::string_view text) {
  if (text.empty()) return 80;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
    // Checking after each digit keeps the sum far from overflow: at most 65535 is carried into the
    // next step, giving 655359 at worst. "70000" is refused at its fifth digit.
    if (port > 65535) return -1;
  }
  return port;
}

// What a refused request's line quotes of what came.
std::string shortened(std::string_view text) {
  if (text.size() <= zem::quotedInputBytes) return std::string(text);
  return std::string(text.substr(0, zem::quotedInputBytes)) + "...";
}

// An absolute target must be plain http and carry no user information, even when its host and port
// match.
bool targetNamesThisProxy(const zem::Uri& target, int port) {
  return zem::asciiLowered(target.scheme()) == "http" && target.hasAuthority() &&
         target.userInfo().empty() && namesThisProxy(target.authority(), port);
}

}  // namespace

bool namesThisProxy(std::string_view authority, int port) {
  std::string_view host = authority;
  std::string_view portText;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only behind the
  // bracket: "[::1]:18481" splits into "[::1]" and "18481", while "[::1]x" is refused.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  const std::string name = zem::asciiLowered(host);
  if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return false;
  // Port text that is no number gives -1, which equals no valid port. A bare "localhost" counts as
  // port 80 and so fails when the proxy listens on 18481.
  return portNumber(portText) == port;
}

std::optional<Refusal> refusalOf(const zem::Request& request, int port,
                                 const std::string& gameBase) {
  std::vector<std::string> hosts;
  for (const zem::Header& h : request.headers)
    if (h.name == zem::KnownHeader::Host) hosts.push_back(h.value);
  // This must stay ahead of the checks below, which take hosts.front() and rely on there being
  // exactly one entry.
  if (hosts.size() != 1) {
    return Refusal{400, "refused 400: the request has " + std::to_string(hosts.size()) +
                            " Host headers, not one"};
  }
  if (request.uri.isAbsolute()) {
    const std::optional<zem::Uri> game = zem::Uri::parse(gameBase);
    // A game address that does not parse or is not absolute only removes the second alternative;
    // targets naming the proxy are still accepted.
    const bool named = targetNamesThisProxy(request.uri, port) ||
                       (game && game->isAbsolute() && zem::onGameServer(request.uri, *game));
    if (!named) {
      // Redaction comes before the cut, so it works on the whole target and not on a shortened
      // piece.
      return Refusal{403, "refused 403: the target " + shortened(zem::redactUri(request.uri)) +
                              " names neither Pelliway nor the game server"};
    }
  } else if (!namesThisProxy(hosts.front(), port)) {
    return Refusal{
        403, "refused 403: the Host " + shortened(hosts.front()) + " names no address of Pelliway"};
  }
  const zem::RequestMethod::Kind method = request.method.kind();
  if (method != zem::RequestMethod::Get && method != zem::RequestMethod::Post) {
    return Refusal{501, "refused 501: the method " + shortened(request.method.name())};
  }
  return std::nullopt;
}

zem::Uri withSingleLeadingSlash(const zem::Uri& uri) {
  std::string text = uri.wireStr();
  // Counts the slashes to drop, leaving the last of the run: "///a//b" gives 2 and becomes
  // "/a//b", with later double slashes untouched. A reference starting with "//" would otherwise
  // be read as naming a host.
  size_t extra = 0;
  while (extra + 1 < text.size() && text[extra] == '/' && text[extra + 1] == '/') ++extra;
  if (extra == 0) return uri;
  // Always parses: dropping slashes in front of a parsed reference leaves one.
  std::optional<zem::Uri> reduced = zem::Uri::parse(std::string_view(text).substr(extra));
  return reduced ? *reduced : uri;
}

bool isLightPath(const std::string& path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

zem::OptFormFields requestForm(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return zem::decodeForm(body);
}

std::string upstreamUserAgent(const std::optional<std::string>& browserAgent) {
  std::string agent = zem::userAgent + " (" + platformName() + ")";
  if (browserAgent) agent += " " + *browserAgent;
  // The game's web server mishandles Safari unless it believes it talks to Chrome.
  if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos) {
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  }
  return agent;
}

std::string gameServerBaseText() {
  return zem::getEnvVar("PELLIWAY_SERVER").value_or(defaultGameServer);
}

std::string poolAddressText(const std::string& gameBase) {
  std::optional<std::string> upstream = zem::getEnvVar("PELLIWAY_USE_PROXY_SERVER");
  return upstream ? "proxy://" + *upstream + "/" : gameBase;
}

zem::Response livenessResponse() {
  return makeOkResponse(
      "Pelliway is alive.", zem::mkuri("/pelliway-test"),
      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

zem::OptFormFields formForLogs(const zem::Uri& uri, const zem::OptFormFields& form) {
  zem::OptFormFields shown = zem::formFieldsForLines(form);
  // Field names stay visible and only the values are overwritten. The change is made in the log
  // copy, so the form passed in keeps its real values for the request itself.
  if (shown && uri.path() == "/login.php") {
    for (auto& [name, value] : *shown) value = "...";
  }
  return shown;
}

}  // namespace pelliway
