// The login: the browser's login form is forwarded to the game server, and the
// game's session cookie is handed back with a redirect to the game's main page,
// after the new character's state and settings have been loaded.
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "LogParser.h"
#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/SpecialPages.h"
#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Concurrent.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

const char* const cleartextRefusal =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a "
    "really bad idea, especially for proxy connections. Enable javascript to use Zem's safer "
    "hash-based login system!";

// Only the hash-based login sends an empty "password" field; any other form would
// carry the password in clear, through this proxy and onwards.
bool isHashedLoginForm(const zem::FormFields& form) {
  for (const auto& [name, value] : form) {
    if (name == "password") return value.empty();
  }
  return false;
}

std::optional<std::string> firstSetCookie(const zem::HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Set-Cookie") return value;
  }
  return std::nullopt;
}

std::optional<std::string> withheldCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  return zem::withheldCookie(*cookie);
}

// Each login starts the session with an empty status cell: a cell that still held
// another character's status would make the new character's context read it, and
// after the login it would make the old cookie's next request read the new one.
void freshStatusCell(const zem::RefType& ref) {
  getSessionData(ref).statuscache->write(std::make_shared<zem::StatusCell>(std::nullopt));
}

class StatusCellReset {
 public:
  explicit StatusCellReset(const zem::RefType& ref) : ref_(ref) { freshStatusCell(ref_); }
  ~StatusCellReset() { freshStatusCell(ref_); }
  StatusCellReset(const StatusCellReset&) = delete;
  StatusCellReset& operator=(const StatusCellReset&) = delete;

 private:
  const zem::RefType& ref_;
};

// The incoming context speaking with the game's new cookie; everything else stays
// the request's own.
zem::RefType loginContext(const zem::RefType& incoming, const std::string& cookie) {
  zem::RefType ref = incoming;
  ref.otherstuff.connection.cookie = cookie;
  return ref;
}

zem::HeaderPairs withGameLocation(zem::HeaderPairs headers) {
  headers.emplace_back("Location", "game.php");
  return headers;
}

// The steps after the game gave a cookie; any failure is the caller's to report.
zem::Response completeLogin(const PageRequest& request, const zem::LoginResult& login,
                            const std::string& cookie) {
  StatusCellReset reset(request.incoming);
  const zem::RefType ref = makeRef(loginContext(request.incoming, cookie));

  zem::printLine("login.php getting state");
  const zem::ApiInfo info = zem::getApiInfo(ref);

  const zem::ConnectionType& connection = getConnection(ref);
  zem::printLine("New login: " + zem::show(std::make_tuple(zem::getSessionHash(connection.cookie),
                                                           connection.serveruri, info.charname,
                                                           info.ascensionnumber)));
  zem::printLine("Logging in as " + info.charname + " (ascension " +
                 std::to_string(info.ascensionnumber) + ")");

  const std::optional<std::string> loaded = loadSettingsFromServer(ref);
  zem::printLine("loaded settings: " + loaded.value_or("nothing"));

  // The login is done: without a thread the old logs wait for the next login.
  zem::trySpawn([name = info.charname,
                 ascension = info.ascensionnumber] { compress_old_logs(name, ascension); },
                "compress_old_logs");

  zem::printLine("login.php redirect");
  return makeRedirectResponse(login.body, login.uri, withGameLocation(login.headers));
}

}  // namespace

zem::Response handleLogin(const PageRequest& request) {
  const zem::FormFields form = request.form.value_or(zem::FormFields{});
  if (!isHashedLoginForm(form)) return makeHtmlResponse(cleartextRefusal, request.uri, {});

  zem::printLine("Logging in...");
  const zem::ConnectionType& connection = getConnection(request.handler);
  const zem::LoginResult login = zem::postLogin(request.uri, form, request.handler,
                                                connection.clientagent, connection.serveruri);
  zem::printLine("Login fetch " + zem::show(request.uri.path()) + ", gave " +
                 zem::show(login.uri.path()));

  const std::optional<std::string> cookie = firstSetCookie(login.headers);
  zem::printLine("new_cookie: " + zem::show(withheldCookie(cookie)));

  if (!cookie) {
    zem::printLine("Error: No cookie from logging in!");
    zem::printLine("  headers: " + zem::show(login.headers));
    zem::printLine("  url: " + zem::redactUri(login.uri));
    return handlereq(request.handler, request.uri, login.uri, login.headers, request.form,
                     login.body);
  }

  try {
    return completeLogin(request, login, *cookie);
  } catch (...) {
    zem::printLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time in "
        "a day while in combat, in a choice adventure or in valhalla.");
    zem::printLine("Login error: " + zem::shownText(std::current_exception()));
    return makeRedirectResponse(login.body, login.uri, login.headers);
  }
}

}  // namespace pelliway
