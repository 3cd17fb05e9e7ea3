// The login handler and the proxy's own pages, as the page handler's dispatch runs
// them (always through runSpecialPage, so a page runs only while the state is
// loaded; the login always runs). Each returns the response to answer with and
// raises what it cannot handle (answered 500 by the page worker). The five pages
// marked below check the form token themselves (pwdcheck) and answer
// "Invalid pwd field" when it fails.
#pragma once

#include "PelliwayServer/Pipeline.h"
#include "Zem/HttpLowlevel/Message.h"

namespace pelliway {

// "/login.php" with form fields: forwards the form, answers the game's cookie with
// a redirect to "game.php".
zem::Response handleLogin(const PageRequest& request);

zem::Response customClearLuaScriptCache(const PageRequest& request);  // form token
zem::Response customLoadSettings(const PageRequest& request);         // form token
zem::Response customLogs(const PageRequest& request);                 // no form token
zem::Response customSettings(const PageRequest& request);             // form token
zem::Response customStoreSettings(const PageRequest& request);        // form token
zem::Response automationScriptPage(const PageRequest& request);       // form token

}  // namespace pelliway
