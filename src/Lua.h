// The runs of the player's scripts around a page: each runner runs its file of
// scripts/ at its run level, in the session's cached script instance (a fresh one for
// chat.lua and whenever the request's state is not loaded), and judges what the
// script returned. The pieces below the runners are in Lua/Bridge.h.
//
// Threads: any thread may run a script; runs of one cached instance take turns on
// its lock. A runner returns a script's failure (it could not be loaded, raised an
// error or returned the wrong values) as a ScriptFailure; it raises only when the
// script file cannot be read or the binding itself fails.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway {

// A script that could not be loaded, raised a script error or returned the wrong
// results: the script engine's message and traceback.
struct ScriptFailure {
  std::string message;
  std::string traceback;

  // The failure as the player is shown it: the message over its traceback.
  std::string shown() const { return message + "\n" + traceback; }
};

// The script's failure or its result. A failure of the script is returned, not raised.
template <class T>
class ScriptOutcome {
 public:
  static ScriptOutcome success(T value) { return ScriptOutcome(std::move(value)); }
  static ScriptOutcome failure(std::string message, std::string traceback) {
    return ScriptOutcome(ScriptFailure{std::move(message), std::move(traceback)});
  }

  bool ok() const { return outcome_.index() == 1; }
  const T& value() const { return std::get<1>(outcome_); }
  // The result, moved out (the outcome holds an empty one after).
  T takeValue() { return std::move(std::get<1>(outcome_)); }
  const ScriptFailure& failed() const { return std::get<0>(outcome_); }

 private:
  explicit ScriptOutcome(T value) : outcome_(std::move(value)) {}
  explicit ScriptOutcome(ScriptFailure failure) : outcome_(std::move(failure)) {}
  std::variant<ScriptFailure, T> outcome_;
};

// The page an intercept script gives in place of a fetch, with its URI.
struct InterceptedPage {
  std::string page;
  zem::Uri uri;
};

// Each takes the context, the request URI, the page's effective URI, the page bytes
// and the script parameter list; success is the new page.
ScriptOutcome<std::string> run_process_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                              const zem::Uri& pageUri, const std::string& page,
                                              const zem::FormFields& params);
ScriptOutcome<std::string> run_printer_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                              const zem::Uri& pageUri, const std::string& page,
                                              const zem::FormFields& params);
ScriptOutcome<std::string> run_chat_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                           const zem::Uri& pageUri, const std::string& page,
                                           const zem::FormFields& params);
ScriptOutcome<std::string> run_automate_script(const zem::RefType& ref, const zem::Uri& requestUri,
                                               const zem::Uri& pageUri, const std::string& page,
                                               const zem::FormFields& params);

// The request's parameters and "POST" or "GET". Success is the page and URI reference
// that intercept.lua returned (never nothing with this bridge; nothing would mean the
// script declined and the page is fetched as usual).
ScriptOutcome<std::optional<InterceptedPage>> run_intercept_script(const zem::RefType& ref,
                                                                   const zem::Uri& requestUri,
                                                                   const zem::FormFields& params,
                                                                   const std::string& requestType);

}  // namespace pelliway
