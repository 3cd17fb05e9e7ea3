// The light handler, for chat and the favicon: the page fetched without processing,
// with chat.lua's say on new messages.
#include "PelliwayServer/Pipeline.h"
#include "PelliwayServer/Responses.h"
#include "PelliwayServer/ScriptHooks.h"
#include "Zem/Core/Print.h"

namespace pelliway {

// Copies the text, turning each "</fon>" into "</font>". A correct "</font>" is left alone, since
// its sixth character is "t" and not ">". The match is case-sensitive.
std::string fixChatFontTags(const std::string& text) {
  static const std::string broken = "</fon>";
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    // Near the end compare sees only the characters left, so a short tail is simply unequal.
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
  // Holding the shared pointer keeps the hooks alive while the reference below is used.
  const std::shared_ptr<const ScriptHooks> held = scriptHooks();
  const ScriptHooks& hooks = *held;

  zem::PageOutcome fetched = zem::getProcessPage(ref)(ref, uri, form).runHere();
  // The fetched page is the default: when the chat script fails, the error is printed and the
  // browser still gets this page.
  std::string page = fetched.page;
  if (uri.path() == "/newchatmessages.php") {
    const ScriptParameters params(uri, fetched.uri, form);
    ScriptOutcome<std::string> chat =
        hooks.chat(ref, uri, fetched.uri, fetched.page, params.list());
    if (chat.ok()) {
      page = chat.value();
    } else {
      zem::printLine("chat error: " + chat.failed().shown());
    }
  } else if (uri.path() == "/submitnewchat.php") {
    page = fixChatFontTags(page);
  }
  return makeOkResponse(page, fetched.uri, {});
}

}  // namespace pelliway
