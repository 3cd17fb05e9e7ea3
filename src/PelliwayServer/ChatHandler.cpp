// The two steps that end a request: the light handler for chat and the favicon,
// and the final printing of a page through printer.lua.
#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/ScriptHooks.h"
#include "Zem/Print.h"

namespace pelliway {
namespace {

std::string failureText(const ScriptFailure& failed) {
  return failed.message + "\n" + failed.traceback;
}

}  // namespace

std::string fixChatFontTags(const std::string& text) {
  static const std::string broken = "</fon>";
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, broken.size(), broken) == 0) {
      out += "</font>";
      pos += broken.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

zem::Response chatHandler(const zem::Uri& uri, const zem::OptFormFields& form,
                          const zem::RefType& incoming) {
  zem::RefType ref = incoming;
  ref.processingstuff = lightOperations();
  const std::shared_ptr<const ScriptHooks> held = scriptHooks();
  const ScriptHooks& hooks = *held;

  zem::PageOutcome fetched = zem::getProcessPage(ref)(ref, uri, form).runHere();
  std::string page = fetched.page;
  if (uri.path() == "/newchatmessages.php") {
    const ScriptParameters params(uri, fetched.uri, form);
    ScriptOutcome<std::string> chat =
        hooks.chat(ref, uri, fetched.uri, fetched.page, params.list());
    if (chat.ok()) {
      page = chat.value();
    } else {
      zem::printLine("chat error: " + failureText(chat.failed()));
    }
  } else if (uri.path() == "/submitnewchat.php") {
    page = fixChatFontTags(page);
  }
  return makeOkResponse(page, fetched.uri, {});
}

zem::Response handlereq(const zem::RefType& ref, const zem::Uri& requestUri,
                        const zem::Uri& effectiveUri, const zem::HeaderPairs& extraHeaders,
                        const zem::OptFormFields& form, std::string page) {
  const std::shared_ptr<const ScriptHooks> held = scriptHooks();
  const ScriptHooks& hooks = *held;
  ScriptOutcome<std::string> printed =
      zem::log_time_interval(ref, "printing: " + zem::redactUri(requestUri), [&] {
        const ScriptParameters params(requestUri, effectiveUri, form);
        return hooks.printer(ref, requestUri, effectiveUri, page, params.list());
      });
  std::string answer =
      printed.ok()
          ? printed.takeValue()
          : add_error_message_to_page("printer.lua error: " + failureText(printed.failed()), page);
  return zem::log_time_interval(ref, "making response", [&] {
    return makeHtmlResponse(std::move(answer), effectiveUri, extraHeaders);
  });
}

}  // namespace pelliway
