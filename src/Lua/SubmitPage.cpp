// Further pages requested by automate.lua and intercept.lua, through the same page
// pipeline as the browser's own: fetched, run through process-page.lua and recorded.
// submit_page waits for the page; async_submit_page starts it and gives a callback.
#include "Logging.h"
#include "Lua/Bridge.h"
#include "Zem/Base/Limits.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Notation.h"

namespace pelliway {

namespace {

void mark(const zem::RefType& ctx, const std::string& label) {
  logging::lua_log_line(ctx, label, [] {});
}

// What a script asked for: the method and URL text, and the parameter table if any.
struct Submission {
  std::string method;
  std::string url;
  std::optional<zem::FormFields> fields;
};

Submission readSubmission(const std::string& name, lua_State* state) {
  const int top = scripting::gettop(state);
  if (top < 2) throw zem::IoError::user("Not enough parameters to " + name);
  std::optional<std::string> method = scripting::peek<std::string>(state, 1);
  std::optional<std::string> url = scripting::peek<std::string>(state, 2);
  if (!method || !url) throw zem::IoError::user("Wrong parameters to " + name);
  Submission submission{*method, *url, std::nullopt};
  if (top >= 3 && !scripting::isnil(state, 3)) {
    if (!scripting::istable(state, 3)) {
      throw zem::IoError::user(name + " parameter 3 is not a table");
    }
    submission.fields = read_param_table(state, 3);
  }
  return submission;
}

// The request a submission makes: the path (with the GET parameters as its query) and
// the POST form. The URL is checked before the method.
struct Request {
  std::string target;
  zem::OptFormFields form;
};

// Takes the submission's fields: a large form is held once on its way.
Request requestOf(const std::string& name, Submission submission) {
  const zem::Uri url = checkRequestUrl(name, submission.url);
  // Only the path is sent on, and a path "//elsewhere/x" read on its own names the
  // host "elsewhere": no page of the game.
  if (url.path().rfind("//", 0) == 0) {
    throw zem::IoError::user(name + " error: unknown url " + url.str());
  }
  if (submission.method == "GET") {
    if (!submission.fields) return {url.path(), std::nullopt};
    return {requestWithParameters(name, url, *submission.fields), std::nullopt};
  }
  if (submission.method == "POST") {
    if (!submission.fields) {
      throw zem::IoError::user(name + " error: parameters Nothing not recognized.");
    }
    return {url.path(), std::move(submission.fields)};
  }
  throw zem::IoError::user(name + " error: unknown method " + zem::show(submission.method) +
                           ", should be GET or POST");
}

// A large submission lets the script's garbage go before its page is fetched: the
// script's own copies of the form (the parameter text it read it from, and the
// chunk made of that) would otherwise stay beside the form the page is sent with.
void collectAfterLargeSubmission(lua_State* state, const Submission& submission) {
  if (!submission.fields) return;
  size_t bytes = 0;
  for (const auto& [name, value] : *submission.fields) bytes += name.size() + value.size();
  if (bytes >= zem::collectAfterInputBytes) collectGarbage(state);
}

void pushPage(lua_State* state, const std::string& page, const zem::Uri& uri) {
  scripting::checkstack(state, 2);
  scripting::pushbytes(state, page);
  scripting::pushstring(state, uri.str());
}

}  // namespace

int submit_page_func(const zem::RefType& ctx, lua_State* state) {
  mark(ctx, "> submit_page_func");
  Submission submission = readSubmission("submit_page", state);
  collectAfterLargeSubmission(state, submission);
  auto [page, uri] = logging::lua_log_line(ctx, "submit_page", [&] {
    return logging::lua_log_line(ctx, "submit_page results", [&] {
      Request request = requestOf("submit_page", std::move(submission));
      const std::string step = request.form ? "submit_page POST" : "submit_page GET";
      return logging::lua_log_line(ctx, step, [&] {
        return request.form ? zem::postPage(request.target, std::move(*request.form), ctx)
                            : zem::getPage(request.target, ctx);
      });
    });
  });
  pushPage(state, page, uri);
  mark(ctx, "< submit_page_func " + zem::redactUri(uri));
  return 2;
}

int async_submit_page_func(const zem::RefType& ctx, lua_State* state) {
  mark(ctx, "> async_submit_page_func");
  Submission submission = readSubmission("async_submit_page", state);
  collectAfterLargeSubmission(state, submission);
  // The page is processed on a thread of its own, which has no answer to wait for:
  // its row's thread starts at once rather than after the browser's answer.
  zem::RefType pageCtx = ctx;
  pageCtx.otherstuff.afteranswer = nullptr;
  zem::Task<zem::PageOutcome> task = logging::lua_log_line(ctx, "async_submit_page", [&] {
    return logging::lua_log_line(ctx, "async_submit_page results", [&] {
      Request request = requestOf("async_submit_page", std::move(submission));
      const std::string step = request.form ? "async_submit_page POST" : "async_submit_page GET";
      logging::lua_log_line(ctx, step, [] {});
      return zem::getProcessPage(pageCtx)(pageCtx, zem::mkuri(request.target),
                                          std::move(request.form));
    });
  });
  // Nobody waits for the page yet: it is fetched, processed and recorded now,
  // whether or not the script ever calls for it (without a thread, here).
  const zem::Pending<zem::PageOutcome> pending = std::move(task).start("async_submit_page");
  mark(ctx, "< async_submit_page_func requested");
  push_wrapped_function(
      state,
      [ctx, pending](lua_State* call) {
        // The outcome is read, never consumed: every call gives the same page.
        const zem::PageOutcome& outcome = pending->get();
        mark(ctx, "< async_submit_page_func result " + zem::redactUri(outcome.uri));
        pushPage(call, outcome.page, outcome.uri);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

}  // namespace pelliway
