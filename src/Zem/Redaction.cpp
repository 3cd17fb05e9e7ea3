/*
 * Masks secret values in text meant for people: a single name test serves both form fields and URI
 * queries, and both functions build a copy, leaving their input unchanged.
 */
#include "Zem/Redaction.h"

#include "Zem/Forms.h"
#include "Zem/Notation.h"

namespace zem {

bool namesASecret(std::string_view name) {
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower.find("pass") != std::string::npos;
}

OptFormFields redactFormFields(const OptFormFields& fields) {
  if (!fields) return fields;
  FormFields shown = *fields;
  for (auto& [name, value] : shown) {
    if (namesASecret(name)) value = "...";
  }
  return shown;
}

std::string redactUri(const Uri& uri) {
  const std::string& query = uri.query();
  // The query carries its leading '?', so a size of 0 or 1 means there are no parameters to mask.
  if (query.size() <= 1) return show(uri);
  // Only the values change; every other byte of the query stays as written.
  std::string shown = "?";
  size_t start = 1;
  while (true) {
    const size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // The name is decoded only for the test, so "%70ass=x" is caught too and comes out as
      // "%70ass=...".
      FormFields decoded = decodeForm(std::string_view(piece).substr(0, eq));
      if (!decoded.empty() && namesASecret(decoded.front().first))
        piece.replace(eq + 1, piece.npos, "...");
    }
    shown += piece;
    if (amp == std::string::npos) break;
    shown += '&';
    start = amp + 1;
  }
  return show(uri.withQuery(shown));
}

}  // namespace zem
