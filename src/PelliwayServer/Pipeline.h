// The request pipeline: completing a request's context, fetching pages through the
// session's pool with their processing and page-load rows, the chat handler, the
// final printing of a page, the page handler with its dispatch, and the settings
// kept in the game server's action-bar store.
//
// Threads: the handlers run on the server's workers (proxyHandler on the page
// worker, chatHandler on the light worker). processPage and startPageFetch may be
// called from any thread; each queues its request on the pool in the caller's
// thread before it returns, so pages reach the game server in call order. Every
// thread started here catches everything it meets; a waiter is always released.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"
#include "Zem/HttpLowlevel/Message.h"
#include "Zem/Util/Json.h"

namespace pelliway {

// ---- Request context and page fetching ------------------------------------------

// The four operations of a page request: processPage, startPageFetch, fetchPooled,
// getCachedStatus.
zem::ProcessingRefStuff pageOperations();
// The four operations of a light request: fetchLightPage, fetchLightAsync,
// fetchPooled, getCachedStatus.
zem::ProcessingRefStuff lightOperations();

// The context with the page operations installed, the session's status cell filled
// and the session's state loaded; `stateloaded` says whether both worked. Never
// raises: a failure prints "loadstate exception: " and its text. `ref` is unchanged.
zem::RefType makeRef(const zem::RefType& ref);

// Fetches the page through the context's `fetchasync`, runs process-page.lua on it
// and queues its page-load row (off the page's path). The fetch is queued here; the
// rest is the task, run where its caller says (the page worker runs it itself,
// async_submit_page starts it on a thread of its own). The task yields an error
// page ("{ Pelliway page processing. }" at "/error" when the fetch failed, the
// fetched page with a red block when the script failed) or the processed page; it
// raises only when making the outcome itself failed. Raises here when the fetch
// cannot be started or the state snapshot fails.
zem::Task<zem::PageOutcome> processPage(const zem::RefType& ref, const zem::Uri& uri,
                                        zem::OptFormFields form);
// Logs the download line and starts the pooled fetch with status refresh.
zem::Pending<zem::FetchResult> startPageFetch(const zem::RefType& ref, const zem::Uri& uri,
                                              const zem::OptFormFields& form);
// The context's `fetchasync`, yielding the page as a processed page: no script,
// no row, no download line.
zem::Task<zem::PageOutcome> fetchLightPage(const zem::RefType& ref, const zem::Uri& uri,
                                           const zem::OptFormFields& form);
// The pooled fetch without status refresh.
zem::Pending<zem::FetchResult> fetchLightAsync(const zem::RefType& ref, const zem::Uri& uri,
                                               const zem::OptFormFields& form);

// Whether the game's answers came of late within the page fetch's spin. While they
// do not (a game server far away), the waits on a page's road do not spin either:
// a thread's wake-up is nothing beside the game's time, and a spin costs CPU.
bool gameAnswersSoon();

// Waits until every page-load logger started so far has queued its row or given
// up, at most until `deadline`; true when none is left. The stop calls it before
// it lets the database writers finish: a page answered has its logger counted.
bool waitForPageLoadLoggers(std::chrono::steady_clock::time_point deadline);

// A status reader bound to the session's status cell current at this call. Running
// it yields that cell's status text, fetched (getStatus, no refresh) under the
// cell's lock when the cell holds none; a failed fetch leaves the cell empty and
// raises to whoever ran it.
zem::StatusAction getCachedStatus(const zem::RefType& ref);

// The five state maps of the loaded state now, or nothing when the context's state
// is not loaded. Raises InternalError when the flag is set but the slot is empty.
std::optional<zem::StateMaps> stateSnapshot(const zem::RefType& ref);

// What the scripts get as "raw_input_params": the request URI's query pairs, the
// page URI's query pairs, then the form fields; nothing merged or reordered.
zem::FormFields scriptParameterList(const zem::Uri& requestUri, const zem::Uri& pageUri,
                                    const zem::OptFormFields& form);

// The same list, made only when a URI adds query pairs: otherwise it is the form
// itself (or the empty list), so a large form is not copied for each script run.
// Holds on to `form`, which must outlive it.
class ScriptParameters {
 public:
  ScriptParameters(const zem::Uri& requestUri, const zem::Uri& pageUri,
                   const zem::OptFormFields& form);
  ScriptParameters(const ScriptParameters&) = delete;
  ScriptParameters& operator=(const ScriptParameters&) = delete;
  const zem::FormFields& list() const { return *list_; }

 private:
  zem::FormFields made_;
  const zem::FormFields* list_ = &made_;
};

// ---- Chat handler ----------------------------------------------------------------

// The light handler: fetches the page without processing, lets chat.lua rewrite
// "/newchatmessages.php", mends "</fon>" in "/submitnewchat.php", and answers 200
// with no header at all. A failed fetch raises.
zem::Response chatHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                          const zem::RefType& ref);

// Every "</fon>" becomes "</font>"; nothing else changes.
std::string fixChatFontTags(const std::string& text);

// ---- Final printing --------------------------------------------------------------

// Runs printer.lua on the page (a failure adds its red block to the given page) and
// builds the 200 HTML answer with `extraHeaders` first.
zem::Response handlereq(const zem::RefType& ref, const zem::Uri& requestUri,
                        const zem::Uri& effectiveUri, const zem::HeaderPairs& extraHeaders,
                        const zem::OptFormFields& form, std::string page);

// ---- Page handler ---------------------------------------------------------------

// The values of one page request that the dispatch, the special pages and the
// login handler work on.
struct PageRequest {
  zem::Uri uri;             // the request URI, path and query as received
  zem::OptFormFields form;  // the body's form fields; absent for an empty body
  // allParams(uri, form); may be left empty when the URI has no query, where the
  // form itself is the list (params()), so a large form is not held twice.
  zem::FormFields allparams;
  zem::RefType incoming;  // as the server built it: no page operations
  zem::RefType handler;   // makeRef(incoming)

  // The query pairs, then the form fields.
  const zem::FormFields& params() const {
    return uri.query().size() > 1 || !form ? allparams : *form;
  }
};

// The query pairs of `uri` followed by the form fields.
zem::FormFields allParams(const zem::Uri& uri, const zem::OptFormFields& form);

// The page handler (the page worker runs it). Catches nothing: a failure reaches
// the worker, which answers 500.
zem::Response proxyHandler(const zem::Uri& uri, zem::OptFormFields form,
                           const zem::RefType& incoming);

// True when the first "pwd" pair of allparams equals the session's form token.
// Raises what getApiInfo raises.
bool pwdcheck(const PageRequest& request);
// The request through the handler context's `fetchprocessed`, waited for.
zem::PageOutcome getpage(const PageRequest& request);
// Runs `action` while the state is loaded (always for "/login.php"); otherwise
// prints the can't-read-state line and answers the game's page for the request.
zem::Response runSpecialPage(const PageRequest& request,
                             const std::function<zem::Response()>& action);
// The ordinary pipeline: settings store before a logout, intercept.lua or the
// fetch, the context made again where needed, automate.lua, printer.lua.
zem::Response handleOrdinaryPage(const PageRequest& request);

// On when the context's state is loaded and the character setting
// "run automation scripts" is not exactly "no".
bool automationOn(const zem::RefType& ref);

// ---- Settings kept on the game server ---------------------------------------------
// Both need the page operations installed and the state loaded; every failure
// reaches the caller. A store that is not a JSON object raises InternalError before
// anything is loaded, written or posted.

// Nothing when the store has no "pelliway state" member; else the text notation of
// the groups that were loaded (["Nothing"] when none). The database is rewritten
// from memory whenever the member is there.
std::optional<std::string> loadSettingsFromServer(const zem::RefType& ref);
// Posts the store with a fresh "pelliway state" as its last member and returns
// the JSON text posted.
std::string storeSettingsOnServer(const zem::RefType& ref);

// One top-level member of the store: its name, and its name and value exactly as
// written in the fetched text.
struct StoreMember {
  std::string name;
  std::string rawName;
  std::string rawValue;
};
// The top-level members in document order, duplicates kept. InternalError when
// the text is not exactly one JSON object.
std::vector<StoreMember> readStoreMembers(const std::string& text);
// The value of the first "pelliway state" member, if any.
std::optional<zem::Json> firstStateMember(const std::vector<StoreMember>& members);
// The store's text with every "pelliway state" member dropped, the others kept as
// written and in order, and `state` appended as "pelliway state".
std::string storeWithState(const std::vector<StoreMember>& members, const zem::Json& state);

}  // namespace pelliway
