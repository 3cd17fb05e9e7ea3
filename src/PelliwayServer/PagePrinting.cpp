// The last step of every page's answer: printer.lua over the page, then the answer
// itself.
#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/ScriptHooks.h"

namespace pelliway {

// A script outcome that failed is turned into page text here rather than raised, so both outcomes
// leave through the same response. Taking the page by value lets callers finished with it move it
// in.
zem::Response handlereq(const zem::RefType& ref, const zem::Uri& requestUri,
                        const zem::Uri& effectiveUri, const zem::HeaderPairs& extraHeaders,
                        const zem::OptFormFields& form, std::string page) {
  // Keeps the hooks alive for as long as the reference below is used.
  const std::shared_ptr<const ScriptHooks> held = scriptHooks();
  const ScriptHooks& hooks = *held;
  ScriptOutcome<std::string> printed =
      logging::log_time_interval(ref, "printing: " + zem::redactUri(requestUri), [&] {
        const ScriptParameters params(requestUri, effectiveUri, form);
        return hooks.printer(ref, requestUri, effectiveUri, page, params.list());
      });
  // The printer was handed the page without a move because the failure branch still needs its
  // text.
  std::string answer = printed.ok() ? printed.takeValue()
                                    : add_error_message_to_page(
                                          "printer.lua error: " + printed.failed().shown(), page);
  return logging::log_time_interval(ref, "making response", [&] {
    return makeHtmlResponse(std::move(answer), effectiveUri, extraHeaders);
  });
}

}  // namespace pelliway
