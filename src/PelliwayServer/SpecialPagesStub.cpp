// Placeholders until the login handler and the proxy's own pages are built: each
// answers an error page instead of doing its work.
#include "HardcodedGameStuff.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/SpecialPages.h"

namespace pelliway {
namespace {

zem::Response notAvailable(const PageRequest& request) {
  std::string text = request.uri.path() + " is not available yet.";
  return makeHtmlResponse(add_error_message_to_page(text, "{ " + text + " }"), request.uri, {});
}

}  // namespace

zem::Response handleLogin(const PageRequest& request) { return notAvailable(request); }
zem::Response customClearLuaScriptCache(const PageRequest& request) {
  return notAvailable(request);
}
zem::Response customLoadSettings(const PageRequest& request) { return notAvailable(request); }
zem::Response customLogs(const PageRequest& request) { return notAvailable(request); }
zem::Response customSettings(const PageRequest& request) { return notAvailable(request); }
zem::Response customStoreSettings(const PageRequest& request) { return notAvailable(request); }
zem::Response automationScriptPage(const PageRequest& request) { return notAvailable(request); }

}  // namespace pelliway
