// The proxy's own pages: state values, the settings kept on the game server, the
// script cache, the automation script and the ascension logs.
#include "PelliwayServer/SpecialPages.h"

#include <optional>
#include <string>

#include "HardcodedGameStuff.h"
#include "LogParser.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/ScriptHooks.h"
#include "State.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

std::optional<std::string> lookup(const zem::FormFields& pairs, const std::string& name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

zem::Response textPage(const std::string& text, const PageRequest& request) {
  return makeHtmlResponse(text, request.uri, {});
}

// The form token proves that the request comes from the game's own pages. The
// check fails closed: no token, an empty one, or an API that cannot be read (so
// that the expected token is unknown) never let a page act.
bool formTokenAccepted(const PageRequest& request) {
  const std::optional<std::string> given = lookup(request.params(), "pwd");
  if (!given || given->empty()) return false;
  try {
    return pwdcheck(request);
  } catch (...) {
    zem::printLine("pwd check error: " + zem::shownText(std::current_exception()));
    return false;
  }
}

zem::Response invalidPwd(const PageRequest& request) {
  return textPage("Invalid pwd field", request);
}

// The log name of the raw query: the text after "which=" up to the first "." or
// the end, when "which=" stands there exactly once, decoded once (the log list
// percent-encodes every name, so a blank, "%", "&" or "." in it comes through).
std::optional<std::string> logNameOf(const zem::Uri& uri) {
  const auto matches = zem::getMatches("which=([^.]+)", uri.query());
  if (matches.size() != 1 || matches[0].empty()) return std::nullopt;
  return zem::decodeFormComponent(matches[0][0]);
}

bool isPlainName(const std::string& name) {
  try {
    zem::checkPlainName(name);
    return true;
  } catch (const zem::InternalError&) {
    return false;
  }
}

const char* const automationDisabled =
    "Automation is currently disabled (scripts are not allowed to download pages). Go to the "
    "pelliway settings to change it.";

struct ScriptPage {
  std::string page;
  zem::Uri uri;
};

ScriptPage scriptErrorPage(const std::string& text) {
  zem::printLine(text);
  return {add_error_message_to_page(text, "{ Pelliway automation script. }"), zem::mkuri("/error")};
}

ScriptPage runAutomationScript(const PageRequest& request) {
  const std::string requestType = request.form ? "POST" : "GET";
  const auto outcome =
      scriptHooks()->intercept(request.handler, request.uri, request.params(), requestType);
  if (!outcome.ok()) {
    return scriptErrorPage("intercept.lua error: " + outcome.failed().shown());
  }
  if (!outcome.value()) {
    // Nothing to fetch in its place: this path is the proxy's own, not the game's.
    return scriptErrorPage("intercept.lua error: the script gave no page");
  }
  return {outcome.value()->page, outcome.value()->uri};
}

}  // namespace

zem::Response customClearLuaScriptCache(const PageRequest& request) {
  if (!formTokenAccepted(request)) return invalidPwd(request);
  // Runs holding an instance keep it until they end; later runs find the cache empty.
  getSessionData(request.handler).scriptinstances->write(nullptr);
  return textPage("Cleared Lua script cache.", request);
}

zem::Response customLoadSettings(const PageRequest& request) {
  if (!formTokenAccepted(request)) return invalidPwd(request);
  const std::optional<std::string> loaded = loadSettingsFromServer(request.handler);
  if (!loaded) return textPage("Error: No pelliway settings stored on server.", request);
  return textPage("Settings loaded: " + *loaded + ".", request);
}

zem::Response customLogs(const PageRequest& request) {
  const std::optional<std::string> name = logNameOf(request.uri);
  // The decoded name becomes part of a file path; the page never echoes it, since it
  // comes from a link anyone could have written.
  if (name && !isPlainName(*name)) {
    return textPage(add_error_message_to_page("Error: invalid log name.", "{ Pelliway logs. }"),
                    request);
  }
  return textPage(custom_logs_page(name), request);
}

zem::Response customSettings(const PageRequest& request) {
  if (!formTokenAccepted(request)) return invalidPwd(request);
  if (const auto action = lookup(request.params(), "action")) {
    if (*action != "set state") {
      throw zem::InternalError("Custom settings action not recognized: " + *action);
    }
    const auto stateset = lookup(request.params(), "stateset");
    const auto name = lookup(request.params(), "name");
    const auto value = lookup(request.params(), "value");
    if (stateset && name && value) {
      if (value->empty()) {
        unsetState(request.handler, *stateset, *name);
      } else {
        setState(request.handler, *stateset, *name, *value);
      }
    }
  }
  return handlereq(request.handler, request.uri, request.uri, {}, request.form, "Empty page.");
}

zem::Response customStoreSettings(const PageRequest& request) {
  if (!formTokenAccepted(request)) return invalidPwd(request);
  const std::string stored = storeSettingsOnServer(request.handler);
  return textPage("Stored " + std::to_string(stored.size()) + " bytes.", request);
}

zem::Response automationScriptPage(const PageRequest& request) {
  if (!formTokenAccepted(request)) return invalidPwd(request);
  if (getState(request.handler, "character", "run automation scripts") == "no") {
    return textPage(automationDisabled, request);
  }
  const ScriptPage result = runAutomationScript(request);
  return handlereq(request.handler, request.uri, result.uri, {}, request.form, result.page);
}

}  // namespace pelliway
