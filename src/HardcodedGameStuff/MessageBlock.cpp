#include "HardcodedGameStuff.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

// The game's main content table; the page's own layout ends with the closing tags.
// The groups split the page so that the block goes in right before the marker.
const char* const layoutPattern =
    "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";

std::string preOpen(const std::string& colour) { return "<pre style=\"color: " + colour + "\">"; }

}  // namespace

std::string add_message_to_page(const std::string& colour, const std::string& message,
                                const std::string& page) {
  const std::vector<std::vector<std::string>> matches = zem::getMatches(layoutPattern, page);
  if (matches.size() == 1 && matches[0].size() == 5) {
    const std::vector<std::string>& g = matches[0];
    std::string out;
    out.reserve(page.size() + message.size() + 128);
    out += g[0];
    out += "<center><table width=95%><tr><td>";
    out += preOpen(colour);
    out += message;
    out += "</pre></td></tr></table></center>";
    out += "<br>";
    out += g[1];
    out += g[2];
    out += g[3];
    out += g[4];
    return out;
  }
  return preOpen(colour) + message + "</pre>" + page;
}

std::string add_error_message_to_page(const std::string& message, const std::string& page) {
  return add_message_to_page("red", message, page);
}

}  // namespace pelliway
