/*
 * Replaces secret values with "..." in form fields, form text, URIs and HTTP head lines, leaving
 * names and surrounding text readable. namesASecret decides by field name; redactFormText applies
 * it to raw text, and redactUri and redactHeadLine hand their queries to that function. Head lines
 * are first checked for credential headers, whose whole value is replaced.
 */
#include "Zem/Core/Redaction.h"

#include <optional>

#include "Zem/Base/Text.h"
#include "Zem/Core/Forms.h"
#include "Zem/Core/Notation.h"

namespace zem {

namespace {

// The name of a header line, or nothing when the line is none: a request line
// has a blank before any ":".
std::optional<std::string_view> headerNameOf(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return name;
}

// The session cookie and credentials travel in these.
bool holdsCredentials(std::string_view headerName) {
  const std::string name = asciiLowered(headerName);
  return name == "cookie" || name == "authorization" || name == "proxy-authorization" ||
         namesASecret(name);
}

}  // namespace

// Matches anywhere in the name and in either case, so "userPassword" counts, and so does
// "compass".
bool namesASecret(std::string_view name) {
  return asciiLowered(name).find("pass") != std::string::npos;
}

OptFormFields redactFormFields(const OptFormFields& fields) {
  if (!fields) return fields;
  FormFields shown = *fields;
  for (auto& [name, value] : shown) {
    if (namesASecret(name)) value = "...";
  }
  return shown;
}

std::string redactFormText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // The name is decoded only for the test, so "p%61ss=x" is caught too; the output keeps the
      // raw spelling, "p%61ss=...".
      FormFields decoded = decodeForm(piece.substr(0, eq));
      if (!decoded.empty() && namesASecret(decoded.front().first)) {
        shown.append(piece.substr(0, eq + 1));
        shown += "...";
        // Emptied so that the append below adds nothing; other pieces pass through byte for byte.
        piece = {};
      }
    }
    shown.append(piece);
    if (amp == std::string_view::npos) return shown;
    shown += '&';
    start = amp + 1;
  }
}

std::string redactUri(const Uri& uri) {
  const std::string& query = uri.query();
  // The query carries its leading "?", so a size of 1 leaves nothing to redact.
  if (query.size() <= 1) return show(uri);
  return show(uri.withQuery("?" + redactFormText(std::string_view(query).substr(1))));
}

std::string redactHeadLine(std::string_view line) {
  size_t end = line.size();
  if (line.ends_with("\r\n")) {
    end -= 2;
  } else if (line.ends_with('\n')) {
    end -= 1;
  }
  if (std::optional<std::string_view> name = headerNameOf(line); name && holdsCredentials(*name))
    return std::string(*name) + ": ..." + std::string(line.substr(end));
  // The version stays readable; everything else after the "?" may be a query.
  const size_t lastBlank = line.substr(0, end).rfind(' ');
  // In "GET /a?pass=x HTTP/1.1", end moves back to the blank before "HTTP/", so the query stops at
  // "x" and the version is appended unchanged.
  if (lastBlank != std::string_view::npos &&
      line.substr(lastBlank + 1, end - lastBlank - 1).starts_with("HTTP/"))
    end = lastBlank;
  // Headers without credentials get here too: "Referer: /a?pass=x" becomes "Referer: /a?pass=...".
  const size_t question = line.find('?');
  if (question == std::string_view::npos || question >= end) return std::string(line);
  return std::string(line.substr(0, question + 1)) +
         redactFormText(line.substr(question + 1, end - question - 1)) +
         std::string(line.substr(end));
}

}  // namespace zem
