// The page handler: completes the context, dispatches on the path to a special
// page, the login or the ordinary pipeline, and runs the ordinary pipeline with its
// script points in order (intercept or fetch and process, automate, print).
#include <atomic>
#include <string>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/ScriptHooks.h"
#include "PelliwayServer/SpecialPages.h"
#include "State.h"
#include "Zem/Client/Api.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using zem::PageOutcome;
using zem::RefType;
using zem::Response;

using SpecialPage = Response (*)(const PageRequest&);

struct SpecialPath {
  const char* path;
  SpecialPage page;
};

// Compared with the request path exactly, in this order.
const SpecialPath specialPaths[] = {
    {"/custom-clear-lua-script-cache", customClearLuaScriptCache},
    {"/custom-load-settings", customLoadSettings},
    {"/custom-logs", customLogs},
    {"/custom-settings", customSettings},
    {"/custom-store-settings", customStoreSettings},
    {"/pelliway-automation-script", automationScriptPage},
};

// Every page request asks for a data-file check, but two overdue checks must never
// rebuild the same cache files together: while one runs, further asks are dropped.
// The check's thread starts only when the schedule held in memory says it is due.
// A check that cannot get a thread is skipped; the page goes on, and the next one
// asks again.
void startDataFileCheck(const ScriptHooks& hooks) {
  static std::atomic<bool> running{false};
  if (hooks.dataFilesDue && !hooks.dataFilesDue()) return;
  if (running.exchange(true)) return;
  if (!zem::trySpawn(
          [update = hooks.updateDataFiles] {
            struct Release {
              ~Release() { running.store(false); }
            } release;
            update();
          },
          "update_data_files")) {
    running.store(false);
  }
}

// Takes the outcome whole: its page moves on to the answer rather than being copied.
Response answerOutcome(const RefType& pageRef, const PageRequest& request, PageOutcome outcome) {
  if (outcome.isError) return makeHtmlResponse(std::move(outcome.page), outcome.uri, {});
  return logging::log_time_interval(pageRef,
                                    "run handle request for: " + zem::redactUri(request.uri), [&] {
                                      return handlereq(pageRef, request.uri, outcome.uri, {},
                                                       request.form, std::move(outcome.page));
                                    });
}

PageOutcome fetchedPage(const PageRequest& request) {
  return logging::log_time_interval(request.handler,
                                    "run getpage for: " + zem::redactUri(request.uri),
                                    [&] { return getpage(request); });
}

// intercept.lua is the source of the page while automation is on; a script that
// declines leaves the page to the ordinary fetch.
PageOutcome interceptedPage(const PageRequest& request, const ScriptHooks& hooks) {
  const std::string requestType = request.form ? "POST" : "GET";
  auto intercepted = logging::log_time_interval(
      request.handler, "intercepting: " + zem::redactUri(request.uri),
      [&] { return hooks.intercept(request.handler, request.uri, request.params(), requestType); });
  if (!intercepted.ok()) {
    std::string text = "intercept.lua error: " + intercepted.failed().shown();
    zem::printLine(text);
    return PageOutcome{true, add_error_message_to_page(text, "{ No page loaded. }"),
                       zem::mkuri("/error")};
  }
  if (!intercepted.value()) return fetchedPage(request);
  InterceptedPage page = *intercepted.takeValue();
  return PageOutcome{false, std::move(page.page), std::move(page.uri)};
}

// While a state database owes writes, every page says so: what scripts set since
// is held in memory only, and goes if the proxy stops before the disk takes it.
Response withOwedStateWarning(const RefType& ref, Response response) {
  const auto& owed = zem::getSessionData(ref).stateowed;
  if (!owed || zem::codeNumber(response.code) != 200) return response;
  const std::optional<std::string> type =
      zem::findHeader(response.headers, zem::KnownHeader::ContentType);
  if (!type || type->rfind("text/html", 0) != 0) return response;
  const std::optional<std::string> text = owed();
  if (!text) return response;
  response.body = add_error_message_to_page(
      "Error: pelliway can't write state! " + *text +
          ".\nWhat was set is kept and written as soon as the disk takes it again; it is lost "
          "if pelliway stops before then.",
      response.body);
  return response;
}

}  // namespace

zem::FormFields allParams(const zem::Uri& uri, const zem::OptFormFields& form) {
  zem::FormFields params = zem::getQueryParams(uri).value_or(zem::FormFields{});
  if (form) params.insert(params.end(), form->begin(), form->end());
  return params;
}

bool automationOn(const RefType& ref) {
  if (!zem::stateAvailable(ref)) return false;
  return getState(ref, "character", "run automation scripts") != std::optional<std::string>("no");
}

bool pwdcheck(const PageRequest& request) {
  for (const auto& [name, value] : request.params()) {
    if (name == "pwd") return value == zem::getApiInfo(request.handler).pwd;
  }
  return false;
}

PageOutcome getpage(const PageRequest& request) {
  return zem::getProcessPage(request.handler)(request.handler, request.uri, request.form).runHere();
}

Response runSpecialPage(const PageRequest& request, const std::function<Response()>& action) {
  if (zem::stateAvailable(request.handler) || request.uri.path() == "/login.php") return action();
  zem::printLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or "
      "choice noncombat, and don't log in while in valhalla!");
  PageOutcome outcome = getpage(request);
  if (outcome.isError) return makeHtmlResponse(outcome.page, outcome.uri, {});
  const std::string& finalPath = outcome.uri.path();
  if (finalPath == "/fight.php" || finalPath == "/choice.php") {
    return makeHtmlResponse(
        add_error_message_to_page("Error: pelliway can't read state!", outcome.page), outcome.uri,
        {});
  }
  return handlereq(request.handler, request.uri, outcome.uri, {}, request.form, outcome.page);
}

Response handleOrdinaryPage(const PageRequest& request) {
  const std::shared_ptr<const ScriptHooks> held = scriptHooks();
  const ScriptHooks& hooks = *held;
  const bool stateBefore = zem::stateAvailable(request.handler);

  if (request.uri.path() == "/logout.php" && stateBefore) {
    std::string stored = storeSettingsOnServer(request.handler);
    zem::printLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
  }

  PageOutcome outcome =
      automationOn(request.handler) ? interceptedPage(request, hooks) : fetchedPage(request);
  if (outcome.isError) return answerOutcome(request.handler, request, std::move(outcome));

  // A page fetched without state, or the afterlife (a new ascension), gets a fresh
  // context so the state that now applies is the one automate.lua and printer.lua see.
  RefType pageRef = request.handler;
  if (!stateBefore || outcome.uri.path() == "/afterlife.php") {
    pageRef = logging::log_time_interval(request.incoming,
                                         "make ref-2 for: " + zem::redactUri(request.uri),
                                         [&] { return makeRef(request.incoming); });
  }

  if (automationOn(pageRef)) {
    auto automated =
        logging::log_time_interval(pageRef, "automating: " + zem::redactUri(request.uri), [&] {
          return hooks.automate(pageRef, request.uri, outcome.uri, outcome.page, request.params());
        });
    if (automated.ok()) {
      outcome.page = automated.takeValue();
    } else {
      std::string text = automated.failed().shown();
      zem::printLine("automate.lua error: " + text);
      outcome =
          PageOutcome{true, add_error_message_to_page("automate.lua error: " + text, outcome.page),
                      outcome.uri};
    }
  }
  return answerOutcome(pageRef, request, std::move(outcome));
}

Response proxyHandler(const zem::Uri& uri, zem::OptFormFields form, const RefType& incoming) {
  startDataFileCheck(*scriptHooks());
  RefType handler = logging::log_time_interval(incoming, "make ref for: " + zem::redactUri(uri),
                                               [&] { return makeRef(incoming); });
  zem::FormFields allparams = uri.query().size() > 1 ? allParams(uri, form) : zem::FormFields{};
  PageRequest request{uri, std::move(form), std::move(allparams), incoming, handler};
  Response response = logging::log_time_interval(
      handler, "run handler for: " + zem::redactUri(uri), [&]() -> Response {
        const std::string& path = uri.path();
        for (const SpecialPath& special : specialPaths) {
          if (path == special.path) {
            return runSpecialPage(request, [&] { return special.page(request); });
          }
        }
        if (path == "/login.php" && request.form) {
          return runSpecialPage(request, [&] { return handleLogin(request); });
        }
        return handleOrdinaryPage(request);
      });
  return withOwedStateWarning(handler, std::move(response));
}

}  // namespace pelliway
