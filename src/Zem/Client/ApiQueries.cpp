// The network side of the game's JSON API: both queries go through the session's
// pool without a status refresh and must be answered at the path asked for.
#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"

namespace zem {

std::string getStatus(const RefType& ref) {
  std::string text = rawGetApiPage(statusQueryPath(), ref);
  checkStatusText(text);
  return text;
}

Json getItemInfoObj(int64_t itemId, const RefType& ref) {
  return checkItemText(rawGetApiPage(itemQueryPath(itemId), ref));
}

}  // namespace zem
