#include "Zem/Client/Http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "Zem/Base/Text.h"
#include "Zem/Client/Api.h"
#include "Zem/Client/HttpRequest.h"
#include "Zem/Client/Pool.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/LogSink.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/Redaction.h"
#include "Zem/HttpLowlevel/ResponseReader.h"
#include "Zem/Util.h"

namespace zem {
namespace {

std::optional<std::string> firstPair(const HeaderPairs& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

HeaderPairs pairsNamed(const HeaderPairs& headers, std::initializer_list<const char*> names) {
  HeaderPairs kept;
  for (const auto& pair : headers) {
    for (const char* name : names) {
      if (pair.first == name) {
        kept.push_back(pair);
        break;
      }
    }
  }
  return kept;
}

// The cookie an answer sets: its first Set-Cookie value up to the first ";".
// The line shows that a cookie came and its name, never its value.
std::optional<std::string> cookieSet(const HeaderPairs& headers, const std::string& lineLabel) {
  auto value = firstPair(headers, "Set-Cookie");
  if (!value) return std::nullopt;
  std::string cookie = value->substr(0, value->find(';'));
  printLine(lineLabel + withheldCookie(cookie));
  return cookie;
}

bool isRedirect(const ResponseCode& code) { return code[0] == 3; }

std::string effectivePort(const Uri& uri) {
  if (!uri.port().empty()) return uri.port();
  std::string scheme = asciiLowered(uri.scheme());
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// A redirect's location: as written, or else with its blanks as "+".
Uri parseLocation(const std::string& location) {
  if (auto uri = Uri::parse(location)) return *uri;
  printLine("parseuriref fail: " + show(location));
  std::string mended = location;
  std::replace(mended.begin(), mended.end(), ' ', '+');
  if (auto uri = Uri::parse(mended)) return *uri;
  throw IoError::general("Error parsing redirect: cannot parse location " + show(location));
}

std::string requireLocation(const HeaderPairs& headers) {
  auto location = firstPair(headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  return *location;
}

void countHop(int hops) {
  if (hops >= maxRedirects) throw InternalError("Too many redirects");
}

// The Set-Cookie headers of an answer from another server: they are no cookie of
// the game's session, so they are neither kept nor handed on.
HeaderPairs withoutForeignCookies(HeaderPairs headers, const Uri& from) {
  size_t before = headers.size();
  std::erase_if(headers, [](const TextPair& pair) { return pair.first == "Set-Cookie"; });
  if (headers.size() != before) printLine("cookie of another server not kept: " + from.authority());
  return headers;
}

// `hops` counts the redirects followed before this request, pooled and direct alike.
FetchResult direct(const Uri& target, const OptFormFields& form,
                   const std::optional<std::string>& cookie, const std::string& agent,
                   const Uri& base, bool stop, int hops) {
  Uri uri = target.relativeTo(base);
  const bool own = onGameServer(uri, base);
  if (form && !own) {
    throw IoError::general("A form goes only to the game server, not to " + uri.authority());
  }
  std::optional<std::string> sent = cookie;
  if (sent && !own) {
    printLine("cookie not sent to another server: " + uri.authority());
    sent.reset();
  }
  DirectResult answer = doHTTPreq(mkRequest(agent, sent, uri, form));
  if (answer.cutShort) {
    printLine(cutShortLine(uri, answer.body.size(), firstPair(answer.headers, "Content-Length")));
  }
  if (!own) answer.headers = withoutForeignCookies(std::move(answer.headers), uri);
  std::string body = std::move(answer.body);
  std::optional<std::string> remembered = cookie;
  if (auto set = cookieSet(answer.headers, "set-cookie_single: ")) remembered = std::move(set);
  if (stop || !isRedirect(answer.code))
    return FetchResult{std::move(body), answer.uri, answer.headers, nullptr};

  std::string location = requireLocation(answer.headers);
  HeaderPairs cookiePairs = pairsNamed(answer.headers, {"Set-Cookie"});
  Uri next = parseLocation(location);
  countHop(hops);
  FetchResult followed = direct(next, std::nullopt, remembered, agent, base, false, hops + 1);
  cookiePairs.insert(cookiePairs.end(), followed.headers.begin(), followed.headers.end());
  return FetchResult{std::move(followed.page), std::move(followed.uri), std::move(cookiePairs),
                     nullptr};
}

std::string logText(const Uri& target, const OptFormFields& form) {
  std::string text = redactUri(target);
  if (form) text += " " + show(*formFieldsForLines(form));
  return text;
}

Pending<FetchResult> pooled(const RefType& ref, const Uri& target, const OptFormFields& form,
                            bool refresh, int hops);

// One pooled fetch in flight.
struct PooledCall {
  RefType ref;
  std::string logLine;  // for http-log.txt: made at once, so the form is not held twice
  bool refresh = false;
  int hops = 0;
  Uri requestUri;
  UtcTime start;
  Pending<PoolReply> reply;
  Pending<FetchResult> result;
  std::shared_ptr<StatusCell> status;  // the cell this call put in place, if any
  // Run once, right after the result is filled, on the thread that filled it (the
  // pool's reader, or a redirect's follow-up); it must not block.
  std::function<void(const Pending<FetchResult>&)> onResult;

  void put(FetchResult fetched) const {
    if (result->put(std::move(fetched))) settled();
  }
  void fail(std::exception_ptr failure) const {
    if (result->fail(std::move(failure))) settled();
  }

 private:
  void settled() const {
    if (!onResult) return;
    try {
      onResult(result);
    } catch (...) {
    }
  }
};

std::shared_ptr<PooledCall> newCall(const RefType& ref, std::string logLine, bool refresh,
                                    int hops) {
  auto call = std::make_shared<PooledCall>();
  call->ref = ref;
  call->logLine = std::move(logLine);
  call->refresh = refresh;
  call->hops = hops;
  call->start = nowUtc();
  call->reply = makePending<PoolReply>();
  call->result = makePending<FetchResult>();
  return call;
}

FetchResult followPooledRedirect(const PooledCall& call, const Uri& next, HeaderPairs kept,
                                 const std::optional<std::string>& cookie) {
  const ConnectionType& connection = getConnection(call.ref);
  // "//host/x" names a host as much as "http://host/x" does.
  if (next.isAbsolute() || next.hasAuthority()) {
    // Leaves the pool: a connection of its own, with the cookie just set (or the
    // session's), which the direct fetch sends only to the game server itself.
    FetchResult followed = direct(next, std::nullopt, cookie, connection.clientagent,
                                  connection.serveruri, false, call.hops + 1);
    followed.status = call.status;
    return followed;
  }
  Pending<FetchResult> followUp = pooled(call.ref, next, std::nullopt, call.refresh, call.hops + 1);
  const FetchResult& followed = followUp->get();
  kept.insert(kept.end(), followed.headers.begin(), followed.headers.end());
  return FetchResult{followed.page, followed.uri, std::move(kept),
                     followed.status ? followed.status : call.status};
}

// A fetch that ran out of time marks its request, before anyone sees its failure.
void noteTimeout(const RefType& ref, const std::exception_ptr& cause,
                 const std::exception_ptr& failure) {
  if (!isTimeLimitFailure(cause)) return;
  ref.otherstuff.gameservertimeout->modify(
      [&](std::exception_ptr first) { return first ? first : failure; });
}

// The worker of a pooled fetch. It runs on the pool's reader right after the answer
// came and must not block, so only a redirect's follow-up gets a thread of its own.
void finishPooled(const std::shared_ptr<const PooledCall>& call) {
  try {
    // Read where the one-shot holds it: only this worker reads the reply.
    const PoolReply* reply = nullptr;
    try {
      reply = &call->reply->get();
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      std::exception_ptr failure =
          std::make_exception_ptr(HttpRequestException(call->requestUri.path(), cause));
      noteTimeout(call->ref, cause, failure);
      std::rethrow_exception(failure);
    }
    const PoolReply& answer = *reply;
    const SessionDataType& session = getSessionData(call->ref);
    UtcTime end = nowUtc();
    UtcTime previous = session.lastrequesttime->read();
    session.lastrequesttime->write(end);
    http_log_line(call->ref, call->logLine, std::max(call->start, previous), end);

    std::optional<std::string> cookie = getConnection(call->ref).cookie;
    if (auto set = cookieSet(answer.headers, "set-cookie_pipe: ")) cookie = std::move(set);
    if (!isRedirect(answer.code)) {
      // Only this worker reads the reply: the page moves on rather than being copied.
      PoolReply taken = call->reply->take();
      call->put(FetchResult{std::move(taken.body), std::move(taken.uri), std::move(taken.headers),
                            call->status});
      return;
    }
    std::string location = requireLocation(answer.headers);
    HeaderPairs kept = pairsNamed(answer.headers, {"Location", "Set-Cookie"});
    Uri next = parseLocation(location);
    countHop(call->hops);
    if (!trySpawn(
            [call, next, kept = std::move(kept), cookie] {
              try {
                call->put(followPooledRedirect(*call, next, kept, cookie));
              } catch (...) {
                call->fail(std::current_exception());
              }
            },
            "pooled redirect")) {
      call->fail(std::make_exception_ptr(
          InternalError("no thread could be started to follow the redirect")));
    }
  } catch (...) {
    call->fail(std::current_exception());
  }
}

// The pool item of a call: its request to the game server, answered into the call.
PoolItem poolItemFor(const std::shared_ptr<PooledCall>& call, const Uri& target,
                     const OptFormFields& form) {
  const ConnectionType& connection = getConnection(call->ref);
  // The pool's requests carry the session cookie, and an upstream proxy would
  // deliver one for another host there.
  BuiltRequest built = mkRequest(connection.clientagent, connection.cookie,
                                 gameServerUri(target, connection.serveruri), form);
  call->requestUri = built.uri;
  std::shared_ptr<const PooledCall> finished = call;
  return PoolItem{built.uri, std::move(built.request), call->reply, call->ref,
                  [finished] { finishPooled(finished); }};
}

std::string checkedRawBody(const std::string& path, const FetchResult& result);

// The status text that the status query behind a page gave, checked as every status
// read is; nothing when it failed (the cell's reader then fetches anew). Read as soon
// as the answer is in, so that a failure is printed in the request that asked.
std::optional<std::string> refreshedStatus(const Pending<FetchResult>& answered) {
  try {
    std::string text = checkedRawBody(statusQueryPath(), answered->get());
    checkStatusText(text);
    return text;
  } catch (const ConnectionException& e) {
    printLine("status retrieval connection error: " + e.shown());
  } catch (...) {
  }
  return std::nullopt;
}

// The status query that follows a page: written right behind it, so the status it
// gives is the one the page left. What it gives goes to `status`.
PoolItem statusQueryBehind(const RefType& ref, const Pending<std::optional<std::string>>& status) {
  const Uri target = mkuri(statusQueryPath());
  std::shared_ptr<PooledCall> call = newCall(ref, logText(target, std::nullopt), false, 0);
  call->onResult = [status](const Pending<FetchResult>& answered) {
    status->put(refreshedStatus(answered));
  };
  return poolItemFor(call, target, std::nullopt);
}

Pending<FetchResult> pooled(const RefType& ref, const Uri& target, const OptFormFields& form,
                            bool refresh, int hops) {
  if (std::exception_ptr timedOut = ref.otherstuff.gameservertimeout->read()) {
    // This request has waited its time for the game server already.
    auto failed = makePending<FetchResult>();
    failed->fail(timedOut);
    return failed;
  }
  std::shared_ptr<PooledCall> call = newCall(ref, logText(target, form), refresh, hops);
  Pending<FetchResult> result = call->result;
  Pending<std::optional<std::string>> status;
  if (refresh) {
    status = makePending<std::optional<std::string>>();
    call->status = std::make_shared<StatusCell>(std::nullopt, status);
    getSessionData(ref).statuscache->write(call->status);
  }
  try {
    PoolItem item = poolItemFor(call, target, form);
    if (status) item.behind = std::make_shared<PoolItem>(statusQueryBehind(ref, status));
    getConnection(ref).poolchan->write(std::move(item));
  } catch (...) {
    result->fail(std::current_exception());
    // Never queued: the cell's reader fetches the status itself.
    if (status) status->put(std::nullopt);
  }
  return result;
}

void checkPath(const std::string& path, const Uri& finalUri, bool loginMeansLoggedOut,
               const std::string& line) {
  if (mkuri(path).path() == finalUri.path()) return;
  if (loginMeansLoggedOut && (finalUri.path() == "/login.php" || finalUri.path() == "/maint.php")) {
    throw NotLoggedInException();
  }
  printLine(line);
  throw UrlMismatchException(path, finalUri.str());
}

std::string checkedRawBody(const std::string& path, const FetchResult& result) {
  checkPath(path, result.uri, true, "got uri: " + result.uri.str() + " when raw-getting " + path);
  return result.page;
}

}  // namespace

bool onGameServer(const Uri& uri, const Uri& base) {
  return asciiLowered(uri.scheme()) == asciiLowered(base.scheme()) && uri.hasAuthority() &&
         asciiLowered(uri.host()) == asciiLowered(base.host()) &&
         effectivePort(uri) == effectivePort(base);
}

Uri gameServerUri(const Uri& target, const Uri& base) {
  Uri resolved = target.relativeTo(base);
  if (onGameServer(resolved, base)) return resolved;
  const std::string& path = resolved.path();
  return base.withPath(path.empty() ? "/" : path).withQuery(resolved.query()).withoutFragment();
}

Pending<FetchResult> fetchPooled(const RefType& ref, const Uri& target, const OptFormFields& form,
                                 bool refreshStatus) {
  return pooled(ref, target, form, refreshStatus, 0);
}

FetchResult fetchDirect(const Uri& target, const OptFormFields& form,
                        const std::optional<std::string>& cookie, const std::string& agent,
                        const Uri& base, bool stop) {
  return direct(target, form, cookie, agent, base, stop, 0);
}

std::pair<std::string, Uri> getPage(const std::string& path, const RefType& ref) {
  // The page is processed on this thread, which waits for it anyway.
  PageOutcome outcome = getProcessPage(ref)(ref, mkuri(path), std::nullopt).runHere();
  return {std::move(outcome.page), std::move(outcome.uri)};
}

std::pair<std::string, Uri> postPage(const std::string& path, FormFields form, const RefType& ref) {
  PageOutcome outcome = getProcessPage(ref)(ref, mkuri(path), std::move(form)).runHere();
  return {std::move(outcome.page), std::move(outcome.uri)};
}

std::string rawGetPage(const std::string& path, const RefType& ref) {
  return checkedRawBody(path, getGetPage(ref)(ref, mkuri(path), std::nullopt)->get());
}

std::string rawGetApiPage(const std::string& path, const RefType& ref) {
  return checkedRawBody(path, getRawFetch(ref)(ref, mkuri(path), std::nullopt, false)->get());
}

std::string postPageChecked(const std::string& path, const FormFields& form, const RefType& ref) {
  auto [page, finalUri] = postPage(path, form, ref);
  checkPath(path, finalUri, false,
            "got uri: " + finalUri.path() + " when posting " + mkuri(path).path());
  return page;
}

LoginResult postLogin(const Uri& loginUri, const FormFields& form, const RefType& /*ref*/,
                      const std::string& agent, const Uri& base) {
  printLine("posting login!");
  FetchResult result =
      fetchDirect(gameServerUri(loginUri, base), form, std::nullopt, agent, base, false);
  return LoginResult{std::move(result.page), std::move(result.uri),
                     pairsNamed(result.headers, {"Location", "Set-Cookie"})};
}

UrlAnswer fetchUrlWithStatus(const std::string& agent, const Uri& uri,
                             const std::optional<ByteStream::Deadline>& deadline) {
  DirectResult answer = doHTTPreq(mkRequest(agent, std::nullopt, uri, std::nullopt), deadline);
  return UrlAnswer{std::move(answer.body), codeNumber(answer.code), answer.cutShort};
}

std::string fetchUrl(const std::string& agent, const Uri& uri) {
  return fetchUrlWithStatus(agent, uri).body;
}

}  // namespace zem
