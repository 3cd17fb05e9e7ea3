// URI values (RFC 3986) over uriparser: parse, resolve, text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zem {

// An immutable URI reference. Components are held as written (percent escapes kept).
// `query` includes its leading "?" and `fragment` its leading "#" when present, so
// an empty query ("?") and no query are different.
class Uri {
 public:
  Uri() = default;

  // Parses an absolute URI or a relative reference; nothing when the text is none.
  static std::optional<Uri> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // without ":", "" when relative
  bool hasAuthority() const { return hasAuthority_; }
  const std::string& userInfo() const { return userInfo_; }  // without "@"
  const std::string& host() const { return host_; }          // IPv6 literals keep their brackets
  const std::string& port() const { return port_; }          // digits, "" when none
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }        // "?..." or ""
  const std::string& fragment() const { return fragment_; }  // "#..." or ""

  bool isAbsolute() const { return !scheme_.empty(); }
  // host, and ":" and the port when the URI names one.
  std::string authority() const;

  // Resolves this reference against an absolute base (RFC 3986 section 5).
  Uri relativeTo(const Uri& base) const;

  // The full written form; a password in the user information is shown as ":...@".
  std::string str() const;
  // The written form with the password kept (for the wire, never for printing).
  std::string wireStr() const;
  // Path and query, as written in an origin-form request line ("/" when the path is empty).
  std::string pathAndQuery() const;

  Uri withQuery(std::string query) const;
  Uri withPath(std::string path) const;
  Uri withoutFragment() const;

  bool operator==(const Uri& other) const { return wireStr() == other.wireStr(); }

 private:
  std::string scheme_, userInfo_, host_, port_, path_, query_, fragment_;
  bool hasAuthority_ = false;
};

// The text notation of a URI is its written form (password hidden).
inline std::string show(const Uri& uri) { return uri.str(); }

// Parses a URI reference; raises InternalError "Invalid URI: ..." when the text is none.
Uri mkuri(std::string_view text);

}  // namespace zem
