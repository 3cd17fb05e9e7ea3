// The five runners: each builds its script's parameter list, runs its file at its
// level and accepts only the results its caller can use.
#include "Lua.h"
#include "Lua/Bridge.h"
#include "Zem/Core/Notation.h"

namespace pelliway {

namespace {

// Built in place: a list from braces would copy every text, the parameters' one too,
// which holds a whole form.
ParamList pageParams(const zem::Uri& requestUri, const zem::Uri& pageUri,
                     const zem::FormFields& params) {
  ParamList list;
  list.reserve(5);
  // These two describe the page's effective URI, while requestpath and requestquery below describe
  // the request itself. If a request for /a.php ends at /b.php, the script sees path "/b.php" and
  // requestpath "/a.php".
  list.emplace_back("path", pageUri.path());
  list.emplace_back("query", pageUri.query());
  // A parameter value is a single string, so the whole form goes in as one text.
  list.emplace_back("raw_input_params", zem::show(params));
  list.emplace_back("requestpath", requestUri.path());
  list.emplace_back("requestquery", requestUri.query());
  return list;
}

// Narrows a run's result list to the single page that the page runners promise. A failure of the
// run passes through with its traceback; a wrong result list becomes a new failure with an empty
// traceback, as no script error was raised. `word` only labels that message.
ScriptOutcome<std::string> onePage(const std::string& word, ScriptOutcome<ResultList> ran) {
  // This check has to come first: takeValue() on a failed outcome would throw
  // std::bad_variant_access.
  if (!ran.ok())
    return ScriptOutcome<std::string>::failure(ran.failed().message, ran.failed().traceback);
  ResultList results = ran.takeValue();
  // Exactly one string or number is accepted, so a script returning the number 12 gives the page
  // "12". Returning nothing, nil, a table or two values is a failure, and the page is not silently
  // kept.
  if (results.size() == 1 && results[0]) {
    return ScriptOutcome<std::string>::success(std::move(*results[0]));
  }
  return ScriptOutcome<std::string>::failure(
      "Lua " + word + " call error, return values = " + zem::show(results), "");
}

// The shared path of the four page runners, which differ only in label, run level and file.
// `level` selects the functions the script is offered and, with the file, the cached instance it
// runs in.
ScriptOutcome<std::string> runPageScript(const std::string& word, const std::string& level,
                                         const std::string& file, const zem::RefType& ref,
                                         const zem::Uri& requestUri, const zem::Uri& pageUri,
                                         const std::string& page, const zem::FormFields& params) {
  return onePage(word, run_script(level, file, ref, pageParams(requestUri, pageUri, params), page));
}

}  // namespace

ScriptOutcome<std::string> run_process_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                              const zem::Uri& pageUri, const std::string& page,
                                              const zem::FormFields& params) {
  return runPageScript("process", "process", "scripts/process-page.lua", ref, requestUri, pageUri,
                       page, params);
}

ScriptOutcome<std::string> run_printer_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                              const zem::Uri& pageUri, const std::string& page,
                                              const zem::FormFields& params) {
  return runPageScript("printer", "printer", "scripts/printer.lua", ref, requestUri, pageUri, page,
                       params);
}

ScriptOutcome<std::string> run_chat_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                           const zem::Uri& pageUri, const std::string& page,
                                           const zem::FormFields& params) {
  // The label and the level differ here: "whenever" makes with_script_instance use a fresh
  // instance that is closed afterwards, so globals set by one chat run are gone in the next.
  return runPageScript("chat", "whenever", "scripts/chat.lua", ref, requestUri, pageUri, page,
                       params);
}

ScriptOutcome<std::string> run_automate_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                               const zem::Uri& pageUri, const std::string& page,
                                               const zem::FormFields& params) {
  return runPageScript("automate", "automate", "scripts/automate.lua", ref, requestUri, pageUri,
                       page, params);
}

ScriptOutcome<std::optional<InterceptedPage>> run_intercept_script(const zem::RefType& ref,
                                                                   const zem::Uri& requestUri,
                                                                   const zem::FormFields& params,
                                                                   const std::string& requestType) {
  using Outcome = ScriptOutcome<std::optional<InterceptedPage>>;
  ParamList list;
  list.reserve(4);
  list.emplace_back("requestpath", requestUri.path());
  list.emplace_back("requestquery", requestUri.query());
  list.emplace_back("raw_input_params", zem::show(params));
  list.emplace_back("request_type", requestType);
  // There is no page yet at this point, so the script's "text" is empty.
  auto ran = run_script("intercept", "scripts/intercept.lua", ref, std::move(list), "");
  if (!ran.ok()) return Outcome::failure(ran.failed().message, ran.failed().traceback);
  ResultList results = ran.takeValue();
  // Both the page and its URI must be present as strings or numbers. A script that returns nil, or
  // a page alone, therefore ends as a failure and not as a request to fetch the page normally.
  if (results.size() != 2 || !results[0] || !results[1]) {
    return Outcome::failure("Lua intercept call error, return values = " + zem::show(results), "");
  }
  // Parsed before anything is moved out of `results`, because the failure message still shows the
  // second result.
  std::optional<zem::Uri> uri = zem::Uri::parse(*results[1]);
  if (!uri) {
    return Outcome::failure(
        "Lua intercept call error, not a URI reference: " + zem::show(*results[1]), "");
  }
  return Outcome::success(InterceptedPage{std::move(*results[0]), std::move(*uri)});
}

}  // namespace pelliway
