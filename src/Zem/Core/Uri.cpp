/*
 * Splits URI text into components, joins them again and resolves references. uriparser judges
 * whether a text is a reference and does the resolving; the split itself is done here by searching
 * for delimiters. Resolving therefore goes through text: both URIs are written out with their
 * passwords, parsed and merged by the library, written again and split by the same parse. The
 * copying methods leave the original value unchanged.
 */
#include "Zem/Core/Uri.h"

#include <uriparser/Uri.h>

#include <memory>
#include <vector>

#include "Zem/Core/Errors.h"

namespace zem {
namespace {

// uriparser's structure holds pointers into the text it parsed, so the text must
// outlive it; this keeps both together and frees the structure.
class ParsedUri {
 public:
  // The pointers must come from the member text_, not from the argument, which has been moved
  // from. A failed parse does not throw; callers ask ok() before they use get().
  explicit ParsedUri(std::string text) : text_(std::move(text)) {
    const char* first = text_.data();
    ok_ = uriParseSingleUriExA(&uri_, first, first + text_.size(), nullptr) == URI_SUCCESS;
  }
  ~ParsedUri() { uriFreeUriMembersA(&uri_); }
  // A copy would point into the other object's text and free the same members a second time.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool ok() const { return ok_; }
  UriUriA* get() { return &uri_; }

 private:
  std::string text_;
  UriUriA uri_{};
  bool ok_ = false;
};

std::string written(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) {
    throw InternalError("Cannot write resolved URI");
  }
  // The required count leaves out the closing zero, while the limit given to uriToStringA includes
  // it, hence the one extra in both places.
  std::vector<char> buffer(static_cast<size_t>(chars) + 1);
  if (uriToStringA(buffer.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) {
    throw InternalError("Cannot write resolved URI");
  }
  return std::string(buffer.data());
}

}  // namespace

// uriparser decides whether the text is a URI reference at all; the split into
// components then follows the generic syntax, which is unambiguous for a valid
// reference and keeps every component exactly as written.
std::optional<Uri> Uri::parse(std::string_view text) {
  {
    ParsedUri check{std::string(text)};
    if (!check.ok()) return std::nullopt;
  }
  Uri uri;
  std::string_view rest = text;

  size_t schemeEnd = rest.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && rest[schemeEnd] == ':') {
    uri.scheme_ = std::string(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 1);
  }

  if (rest.substr(0, 2) == "//") {
    uri.hasAuthority_ = true;
    rest.remove_prefix(2);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    rest.remove_prefix(authority.size());

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      uri.userInfo_ = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    // An IPv6 literal has colons of its own, so its host ends behind the "]" and not at the first
    // colon. "u:p@[::1]:80" gives the user information "u:p", the host "[::1]" and the port "80".
    size_t hostEnd = 0;
    if (!authority.empty() && authority[0] == '[') {
      hostEnd = authority.find(']');
      hostEnd = hostEnd == std::string_view::npos ? authority.size() : hostEnd + 1;
    } else {
      hostEnd = authority.find(':');
      if (hostEnd == std::string_view::npos) hostEnd = authority.size();
    }
    uri.host_ = std::string(authority.substr(0, hostEnd));
    authority.remove_prefix(hostEnd);
    if (!authority.empty() && authority[0] == ':') uri.port_ = std::string(authority.substr(1));
  }

  // A "?" inside the query stays part of it, since only "#" ends a query: "/a?b?c#d" gives "/a",
  // "?b?c" and "#d". What is left then is empty or starts with "#".
  size_t pathEnd = rest.find_first_of("?#");
  uri.path_ = std::string(rest.substr(0, pathEnd));
  rest.remove_prefix(uri.path_.size());
  if (!rest.empty() && rest[0] == '?') {
    size_t queryEnd = rest.find('#');
    uri.query_ = std::string(rest.substr(0, queryEnd));
    rest.remove_prefix(uri.query_.size());
  }
  uri.fragment_ = std::string(rest);
  return uri;
}

std::string Uri::authority() const { return port_.empty() ? host_ : host_ + ":" + port_; }

Uri Uri::relativeTo(const Uri& base) const {
  if (!base.isAbsolute()) {
    throw InternalError("Cannot resolve " + str() + " against the relative " + base.str());
  }
  ParsedUri ref(wireStr());
  ParsedUri abs(base.wireStr());
  if (!ref.ok() || !abs.ok())
    throw InternalError("Cannot resolve " + str() + " against " + base.str());

  // The resolved structure may point into the texts of ref and abs, so it must be written out
  // while both are alive. The guard stands before the check of rc so that its members are freed on
  // the failing path too.
  UriUriA resolved{};
  int rc = uriAddBaseUriExA(&resolved, ref.get(), abs.get(), URI_RESOLVE_STRICTLY);
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> guard(&resolved,
                                                     [](UriUriA* u) { uriFreeUriMembersA(u); });
  if (rc != URI_SUCCESS) throw InternalError("Cannot resolve " + str() + " against " + base.str());

  std::optional<Uri> result = parse(written(resolved));
  if (!result) throw InternalError("Cannot resolve " + str() + " against " + base.str());
  return *result;
}

namespace {

// Hiding replaces what follows the first colon of the user information: "u:p" is written "u:...".
// User information without a colon is written whole, and the query is written as it stands in both
// forms; redactUri is the one that hides query values.
std::string compose(const Uri& uri, bool hidePassword) {
  std::string out;
  if (!uri.scheme().empty()) out += uri.scheme() + ":";
  if (uri.hasAuthority()) {
    out += "//";
    if (!uri.userInfo().empty()) {
      const std::string& info = uri.userInfo();
      size_t colon = info.find(':');
      if (hidePassword && colon != std::string::npos) {
        out += info.substr(0, colon) + ":...";
      } else {
        out += info;
      }
      out += "@";
    }
    out += uri.authority();
  }
  out += uri.path();
  out += uri.query();
  out += uri.fragment();
  return out;
}

}  // namespace

std::string Uri::str() const { return compose(*this, true); }

std::string Uri::wireStr() const { return compose(*this, false); }

// The fragment is left out, and an empty path with the query "?a=1" gives "/?a=1".
std::string Uri::pathAndQuery() const { return (path_.empty() ? "/" : path_) + query_; }

// Takes the query with or without its "?": "a=1" and "?a=1" give the same result. An empty text
// removes the query, while "?" alone sets an empty one.
Uri Uri::withQuery(std::string query) const {
  Uri copy = *this;
  if (!query.empty() && query[0] != '?') query.insert(0, "?");
  copy.query_ = std::move(query);
  return copy;
}

Uri Uri::withPath(std::string path) const {
  Uri copy = *this;
  // Behind an authority a non-empty path must begin with "/", or the written
  // form would run the path into the host name.
  if (hasAuthority_ && !path.empty() && path[0] != '/') path.insert(0, "/");
  copy.path_ = std::move(path);
  return copy;
}

Uri Uri::withoutFragment() const {
  Uri copy = *this;
  copy.fragment_.clear();
  return copy;
}

Uri mkuri(std::string_view text) {
  std::optional<Uri> uri = Uri::parse(text);
  if (!uri) throw InternalError("Invalid URI: " + std::string(text));
  return *uri;
}

}  // namespace zem
