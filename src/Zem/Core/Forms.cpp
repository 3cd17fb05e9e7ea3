/*
 * Splits form text into pairs first and decodes each half afterwards, so an escaped "&" or "="
 * stays part of its name or value. getQueryParams strips the "?" from a query and takes the same
 * path.
 */
#include "Zem/Core/Forms.h"

namespace zem {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // "%41" gives 4 * 16 + 1 = 65, the letter A; a "%" without two hex digits behind it, as in
      // "100%", stays as it is.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string decodeFormComponent(std::string_view text) { return decodeComponent(text); }

FormFields decodeForm(std::string_view text) {
  FormFields fields;
  size_t start = 0;
  // "a=1&&b" gives ("a", "1"), ("", "") and ("b", ""), while a final "&" adds no pair.
  while (start < text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decodeComponent(piece), "");
    } else {
      fields.emplace_back(decodeComponent(piece.substr(0, eq)),
                          decodeComponent(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::optional<FormFields> getQueryParams(const Uri& uri) {
  const std::string& query = uri.query();
  // A lone "?" gives an empty list, not nullopt.
  if (query.empty() || query[0] != '?') return std::nullopt;
  return decodeForm(std::string_view(query).substr(1));
}

}  // namespace zem
