/*
 * Runs no script at all: the four page runners hand their page back unchanged, and the intercept
 * runner reports that it has no page to give, so no outcome made here is a failure.
 */
#include "Lua.h"

namespace pelliway {

// src/Lua/Drivers.cpp defines the same five functions, so one program can link only one of the two
// files.
ScriptOutcome<std::string> run_process_script(const zem::RefType&, const zem::Uri&, const zem::Uri&,
                                              const std::string& page, const zem::FormFields&) {
  return ScriptOutcome<std::string>::success(page);
}

ScriptOutcome<std::string> run_printer_script(const zem::RefType&, const zem::Uri&, const zem::Uri&,
                                              const std::string& page, const zem::FormFields&) {
  return ScriptOutcome<std::string>::success(page);
}

ScriptOutcome<std::string> run_chat_script(const zem::RefType&, const zem::Uri&, const zem::Uri&,
                                           const std::string& page, const zem::FormFields&) {
  return ScriptOutcome<std::string>::success(page);
}

ScriptOutcome<std::string> run_automate_script(const zem::RefType&, const zem::Uri&,
                                               const zem::Uri&, const std::string& page,
                                               const zem::FormFields&) {
  return ScriptOutcome<std::string>::success(page);
}

ScriptOutcome<std::optional<InterceptedPage>> run_intercept_script(const zem::RefType&,
                                                                   const zem::Uri&,
                                                                   const zem::FormFields&,
                                                                   const std::string&) {
  // An empty optional is still a success: ok() is true and the caller must look inside the value
  // before using a page.
  return ScriptOutcome<std::optional<InterceptedPage>>::success(std::nullopt);
}

}  // namespace pelliway
