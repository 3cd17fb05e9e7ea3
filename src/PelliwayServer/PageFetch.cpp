// Completing a request's context, and fetching pages through the session's pool:
// the processed fetch of page requests with its script run and page-load row, the
// plain fetch of light requests, and the per-session status cache.
#include <cstdio>
#include <exception>
#include <utility>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/ScriptHooks.h"
#include "PelliwayServer/Workers.h"
#include "State.h"
#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Command.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using zem::FetchResult;
using zem::OptFormFields;
using zem::PageOutcome;
using zem::Pending;
using zem::RefType;
using zem::StatusAction;
using zem::Uri;

// Failures that the page-load logger does not expect go to the error output, not
// to the player's console.
void reportOnErrorOutput(const std::string& line) {
  std::string whole = line + "\n";
  std::fputs(whole.c_str(), stderr);
}

// The page's thread waits up to zem::answerSpin on the CPU for the game's answer
// before it sleeps: a server nearby answers within it, and a thread woken from sleep takes
// about as long again to run. A server far away makes it sleep at once.
zem::AdaptiveSpin& answerSpin() {
  // Never destroyed: page workers may still wait while the process ends.
  static zem::NoDestructor<zem::AdaptiveSpin> spin(zem::answerSpin);
  return *spin;
}

}  // namespace

bool gameAnswersSoon() { return answerSpin().next().count() > 0; }

namespace {

struct FetchedPage {
  const FetchResult* fetched;  // held by the fetch's one-shot
  ScriptOutcome<std::string> script;
};

// A page's place in the order of its session's page-load rows, taken when the page
// is asked for: the loggers run on threads of their own and their statuses come in
// any order, but reports number a session's pages by their rows. The logger waits
// for the rows before its own; a place let go without a row passes that wait on to
// the page after, so no row waits for ever and none overtakes an earlier one.
class RowPlace {
 public:
  explicit RowPlace(const zem::SessionDataType& session)
      : mine_(std::make_shared<zem::OneShot<zem::PageLoadTurn>>()) {
    session.lastpageload->modify([&](zem::PageLoadTurn last) {
      earlier_ = std::move(last);
      return zem::PageLoadTurn{mine_};
    });
  }
  RowPlace(const RowPlace&) = delete;
  RowPlace& operator=(const RowPlace&) = delete;
  // Once the row is queued, or when the page has none: what is still to wait for
  // goes to the page after, taken from the places already given up so the chain
  // stays short.
  ~RowPlace() {
    zem::PageLoadTurn rest = earlier_;
    while (rest.before && rest.before->ready()) {
      zem::PageLoadTurn next = rest.before->get();
      rest = std::move(next);
    }
    mine_->put(std::move(rest));
  }

  // Returns once every page of the session asked for before this one has its row
  // queued or has let its place go.
  void waitForEarlierRows() {
    while (earlier_.before) {
      zem::PageLoadTurn next = earlier_.before->get();
      earlier_ = std::move(next);
    }
  }

 private:
  zem::PageLoadTurn earlier_;
  std::shared_ptr<zem::OneShot<zem::PageLoadTurn>> mine_;
};

// What processPage knows before the fetch, shared by its processing and its logger.
struct PageStart {
  RefType ref;
  Uri uri;
  OptFormFields form;
  StatusAction statusBefore;
  zem::ZonedTime time;
  std::optional<zem::StateMaps> stateBefore;
  Pending<FetchResult> fetch;
  std::shared_ptr<const ScriptHooks> hooks;
};

// Runs off the page's path: the statuses before and after, then the row. Statuses
// come first so that the row is never queued without them.
void logPageLoad(const RefType& ref, const StatusAction& statusBefore,
                 const StatusAction& statusAfter, const zem::ZonedTime& time,
                 const std::optional<zem::StateMaps>& stateBefore,
                 const std::optional<zem::StateMaps>& stateAfter, const Uri& uri,
                 const OptFormFields& form, const FetchResult& fetched, RowPlace& place) {
  try {
    std::string before = statusBefore()();
    std::string after = statusAfter()();
    place.waitForEarlierRows();
    // The row goes to the log of the character and ascension that its own page left,
    // whatever pages of the request came since (a logout right behind, say).
    RefType rowRef = ref;
    rowRef.otherstuff.sessiondata.statuscache =
        std::make_shared<zem::MutableCell<std::shared_ptr<zem::StatusCell>>>(
            std::make_shared<zem::StatusCell>(after));
    log_pageload(rowRef, before, time, stateBefore, uri, form, fetched.uri, fetched.page, after,
                 stateAfter);
  } catch (const zem::ConnectionException& e) {
    zem::printLine("processpage logging error: " + e.shown());
  } catch (...) {
    reportOnErrorOutput("processpage logging error: " + zem::shownText(std::current_exception()));
  }
}

// Page-load loggers still running; a stop waits for them before the writers go.
zem::InFlight& pageLoadLoggers() {
  static zem::NoDestructor<zem::InFlight> loggers;  // never destroyed: loggers may outlive main
  return *loggers;
}

PageOutcome outcomeOf(const std::string& uriText, std::optional<FetchedPage>& result,
                      std::exception_ptr error) {
  if (error) {
    std::string text = zem::shownText(error);
    zem::printLine("Exception while processing page[" + uriText + "]: " + text);
    return PageOutcome{true,
                       add_error_message_to_page("process-page.lua exception: " + text,
                                                 "{ Pelliway page processing. }"),
                       zem::mkuri("/error")};
  }
  if (!result->script.ok()) {
    std::string text = result->script.failed().shown();
    zem::printLine("Error processing page[" + uriText + "]: " + text);
    return PageOutcome{
        true, add_error_message_to_page("process-page.lua error: " + text, result->fetched->page),
        result->fetched->uri};
  }
  return PageOutcome{false, result->script.takeValue(), result->fetched->uri};
}

}  // namespace

zem::ProcessingRefStuff pageOperations() {
  return zem::ProcessingRefStuff{processPage, startPageFetch, zem::fetchPooled, getCachedStatus};
}

zem::ProcessingRefStuff lightOperations() {
  return zem::ProcessingRefStuff{fetchLightPage, fetchLightAsync, zem::fetchPooled,
                                 getCachedStatus};
}

RefType makeRef(const RefType& ref) {
  RefType made = ref;
  made.processingstuff = pageOperations();
  made.stateloaded = false;
  bool loaded = false;
  try {
    zem::refreshStatus(made);
    scriptHooks()->loadState(made);
    loaded = true;
  } catch (...) {
    zem::printLine("loadstate exception: " + zem::shownText(std::current_exception()));
  }
  made.stateloaded = loaded;
  return made;
}

namespace {

StatusAction readerOf(std::shared_ptr<zem::StatusCell> cell, const RefType& ref) {
  // Status readers are made and copied many times per page: they share one copy of
  // the context, which only a cell still empty needs.
  auto context = std::make_shared<const RefType>(ref);
  zem::StatusReader reader = [cell = std::move(cell), context] {
    return cell->readOrFetch([&] { return zem::getStatus(*context); });
  };
  return [reader] { return reader; };
}

}  // namespace

StatusAction getCachedStatus(const RefType& ref) {
  return readerOf(zem::getSessionData(ref).statuscache->read(), ref);
}

std::optional<zem::StateMaps> stateSnapshot(const RefType& ref) {
  if (!zem::stateAvailable(ref)) return std::nullopt;
  return zem::getStateRef(ref)->loaded()->maps;
}

zem::FormFields scriptParameterList(const Uri& requestUri, const Uri& pageUri,
                                    const OptFormFields& form) {
  zem::FormFields params;
  for (const auto& group : {zem::getQueryParams(requestUri), zem::getQueryParams(pageUri), form}) {
    if (group) params.insert(params.end(), group->begin(), group->end());
  }
  return params;
}

ScriptParameters::ScriptParameters(const Uri& requestUri, const Uri& pageUri,
                                   const OptFormFields& form) {
  // A query of "?" alone gives no pairs.
  if (requestUri.query().size() > 1 || pageUri.query().size() > 1) {
    made_ = scriptParameterList(requestUri, pageUri, form);
  } else if (form) {
    list_ = &*form;
  }
}

Pending<FetchResult> startPageFetch(const RefType& ref, const Uri& uri, const OptFormFields& form) {
  logging::log_file_download(ref, uri, form);
  // The pooled waiter already is a one-shot cell that any thread may wait on any
  // number of times, raising the same error each time: no thread of our own needed.
  return zem::getRawFetch(ref)(ref, uri, form, true);
}

Pending<FetchResult> fetchLightAsync(const RefType& ref, const Uri& uri,
                                     const OptFormFields& form) {
  return zem::getRawFetch(ref)(ref, uri, form, false);
}

zem::Task<PageOutcome> fetchLightPage(const RefType& ref, const Uri& uri,
                                      const OptFormFields& form) {
  Pending<FetchResult> fetch = zem::getGetPage(ref)(ref, uri, form);
  return zem::Task<PageOutcome>([fetch] {
    const FetchResult& fetched = fetch->get();
    return PageOutcome{false, fetched.page, fetched.uri};
  });
}

zem::Task<PageOutcome> processPage(const RefType& ref, const Uri& uri, OptFormFields form) {
  StatusAction statusBefore = zem::getStatusAction(ref);
  zem::ZonedTime time = zem::nowLocal();
  std::optional<zem::StateMaps> stateBefore = stateSnapshot(ref);
  auto place = std::make_shared<RowPlace>(zem::getSessionData(ref));
  // Queued on the pool here, in the caller's thread, before any thread starts.
  Pending<FetchResult> fetch = zem::getGetPage(ref)(ref, uri, form);
  auto page = std::make_shared<const PageStart>(
      PageStart{ref, uri, std::move(form), std::move(statusBefore), std::move(time),
                std::move(stateBefore), std::move(fetch), scriptHooks()});

  // The processing is its caller's to run: the page worker, which waits for the page
  // at once, runs it itself rather than hand it to another thread and wait to be
  // woken.
  return zem::Task<PageOutcome>([page, place] {
    const RefType& pageRef = page->ref;
    const std::string uriText = zem::redactUri(page->uri);
    std::optional<FetchedPage> result;
    std::exception_ptr error;
    try {
      const FetchResult& fetched =
          *logging::log_time_interval(pageRef, "fetchpage: " + uriText, [&] {
            zem::AdaptiveSpin::Timed wait(answerSpin());
            (void)page->fetch->spinFor(answerSpin().next());
            return &page->fetch->get();
          });
      // Bound to the cell that this page's status refresh fills: pages started
      // together (async_submit_page) are processed after later ones put theirs
      // in place, so the cell current now may be another page's.
      StatusAction statusAfter =
          fetched.status ? readerOf(fetched.status, pageRef) : zem::getStatusAction(pageRef);
      ScriptOutcome<std::string> script =
          logging::log_time_interval(pageRef, "processing: " + uriText, [&] {
            const ScriptParameters params(page->uri, fetched.uri, page->form);
            return page->hooks->process(pageRef, page->uri, fetched.uri, fetched.page,
                                        params.list());
          });
      std::optional<zem::StateMaps> stateAfter = stateSnapshot(pageRef);
      // Counted before the page is answered, so a stop that sees the answer
      // also waits for the row. Its thread is started once the browser has its
      // answer: waking a thread costs the page worker a system call.
      pageLoadLoggers().enter();
      afterThisAnswer(pageRef, [page, place, statusAfter = std::move(statusAfter),
                                stateAfter = std::move(stateAfter)]() mutable {
        if (!zem::trySpawn(
                [page, place, statusAfter = std::move(statusAfter),
                 stateAfter = std::move(stateAfter)] {
                  logPageLoad(page->ref, page->statusBefore, statusAfter, page->time,
                              page->stateBefore, stateAfter, page->uri, page->form,
                              page->fetch->get(), *place);
                  pageLoadLoggers().leave();
                },
                "processpage logging")) {
          pageLoadLoggers().leave();  // the page is shown all the same, without its row
        }
      });
      result.emplace(FetchedPage{&fetched, std::move(script)});
    } catch (...) {
      error = std::current_exception();
    }
    return outcomeOf(uriText, result, error);
  });
}

bool waitForPageLoadLoggers(std::chrono::steady_clock::time_point deadline) {
  return pageLoadLoggers().waitIdle(deadline);
}

}  // namespace pelliway
