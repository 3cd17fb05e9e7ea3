#include "Zem/Client/Info.h"

#include <string_view>

#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"
#include "Zem/Client/HttpRequest.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"

namespace zem {
namespace {

// The form encoding leaves "#", "[" and "]" as they are; in a query they would end
// it or make the URI invalid, so a name holding them is escaped further.
std::string queryText(const FormFields& fields) {
  std::string text;
  for (char c : encodeForm(fields)) {
    switch (c) {
      case '#':
        text += "%23";
        break;
      case '[':
        text += "%5B";
        break;
      case ']':
        text += "%5D";
        break;
      default:
        text += c;
    }
  }
  return text;
}

}  // namespace

std::optional<int64_t> getPlayerId(const std::string& playerName, const RefType& ref) {
  ApiInfo info = getApiInfo(ref);
  std::string path =
      "/submitnewchat.php?" + queryText({{"pwd", info.pwd}, {"graf", "/whois " + playerName}});
  std::string page = rawGetPage(path, ref);
  auto matches = getMatches("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
  if (matches.size() != 1 || matches[0].empty()) return std::nullopt;
  return readMaybe<int64_t>(matches[0][0]);
}

}  // namespace zem
