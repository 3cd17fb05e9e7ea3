#include "PelliwayServer/RequestRules.h"

#include "Logging.h"
#include "PelliwayServer/Responses.h"
#include "Platform/Services.h"
#include "Zem/LineExcerpts.h"
#include "Zem/Util.h"

namespace pelliway {

zem::Uri withSingleLeadingSlash(const zem::Uri& uri) {
  std::string text = uri.wireStr();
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
  if (shown && uri.path() == "/login.php") {
    for (auto& [name, value] : *shown) value = "...";
  }
  return shown;
}

}  // namespace pelliway
