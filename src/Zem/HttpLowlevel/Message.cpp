/*
 * Converts between the text of HTTP heads and the typed records the codec works with. Parsing
 * unfolds header lines, cuts each at its first colon and maps the name to an enum value or keeps
 * it as custom text. Writing goes the other way: a start line, then the headers, then a blank
 * line, with line breaks flattened on the way out. A version other than HTTP/1.1 travels as a
 * pseudo header, which the writers move into the start line.
 */
#include "Zem/HttpLowlevel/Message.h"

#include <cctype>

#include "Zem/Core/Notation.h"
#include "Zem/HttpLowlevel/LineText.h"

namespace zem {

namespace {

// Indexed by the numeric value of KnownHeader, in both directions, so the order here must match
// the enum. A swapped pair would give headers the wrong identity without any error.
constexpr std::string_view knownNames[knownHeaderCount] = {
    "Cache-Control",
    "Connection",
    "Date",
    "Pragma",
    "Transfer-Encoding",
    "Upgrade",
    "Via",
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Authorization",
    "Cookie",
    "Expect",
    "From",
    "Host",
    "If-Modified-Since",
    "If-Match",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Proxy-Authorization",
    "Range",
    "Referer",
    "User-Agent",
    "Age",
    "Location",
    "Proxy-Authenticate",
    "Public",
    "Retry-After",
    "Server",
    "Set-Cookie",
    "TE",
    "Trailer",
    "Vary",
    "Warning",
    "WWW-Authenticate",
    "Allow",
    "Content-Base",
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "Content-Type",
    "ETag",
    "Expires",
    "Last-Modified",
    "Content-Transfer-Encoding",
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// A line break inside a name or value would end the header early on the wire.
void appendOneLine(std::string& out, std::string_view text) {
  // Each CR or LF becomes its own blank, so "a\r\nb" goes out with two blanks between the letters.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// Leaves out the version pseudo header, which the callers have already put in the start line, and
// ends with the blank line that closes the head. The body can therefore follow the result
// directly.
void appendHeaders(std::string& out, const Headers& headers) {
  HeaderName version = HeaderName::custom(versionHeaderName);
  for (const Header& h : headers) {
    if (h.name == version) continue;
    appendOneLine(out, h.name.text());
    out += ": ";
    appendOneLine(out, h.value);
    out += "\r\n";
  }
  out += "\r\n";
}

// Reading a head stores the version only when it is not HTTP/1.1, so a missing header stands for
// that default.
std::string versionOf(const Headers& headers) {
  return findHeader(headers, HeaderName::custom(versionHeaderName)).value_or("HTTP/1.1");
}

}  // namespace

// Known names match in any letter case and are later written in the table's spelling:
// "content-length" goes out as "Content-Length". Unknown names keep the spelling they came with.
HeaderName HeaderName::fromText(std::string_view text) {
  for (size_t i = 0; i < knownHeaderCount; ++i)
    if (equalsIgnoringCase(text, knownNames[i])) return HeaderName(static_cast<KnownHeader>(i));
  return custom(std::string(text));
}

// Does not consult the table: a known name passed here stays custom text and never equals its enum
// form. Use fromText for names that came in as text.
HeaderName HeaderName::custom(std::string text) {
  HeaderName name;
  name.custom_ = std::move(text);
  return name;
}

std::string_view HeaderName::text() const {
  if (known_) return knownNames[static_cast<size_t>(*known_)];
  return custom_;
}

bool HeaderName::operator==(const HeaderName& other) const {
  // When just one side is known, the optionals differ and the result is false. Two custom names
  // compare with letter case, unlike the table lookup in fromText.
  if (known_ || other.known_) return known_ == other.known_;
  return custom_ == other.custom_;
}

// Gives the first match when a header is repeated; a caller that must see every value has to walk
// the list itself.
std::optional<std::string> findHeader(const Headers& headers, const HeaderName& name) {
  for (const Header& h : headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

HeaderPairs headersToPairs(const Headers& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const Header& h : headers) pairs.emplace_back(std::string(h.name.text()), h.value);
  return pairs;
}

RequestMethod RequestMethod::fromWord(std::string_view word) {
  static constexpr std::pair<std::string_view, Kind> words[] = {
      {"HEAD", Head},     {"PUT", Put},         {"GET", Get},     {"POST", Post},
      {"DELETE", Delete}, {"OPTIONS", Options}, {"TRACE", Trace}, {"CONNECT", Connect},
  };
  // Methods are case-sensitive, so "get" becomes a Custom method that keeps its word, not Get.
  for (const auto& [text, kind] : words)
    if (word == text) return RequestMethod(kind);
  RequestMethod custom(Custom);
  custom.custom_ = std::string(word);
  return custom;
}

std::string RequestMethod::name() const {
  switch (kind_) {
    case Head:
      return "HEAD";
    case Put:
      return "PUT";
    case Get:
      return "GET";
    case Post:
      return "POST";
    case Delete:
      return "DELETE";
    case Options:
      return "OPTIONS";
    case Trace:
      return "TRACE";
    case Connect:
      return "CONNECT";
    case Custom:
      break;
  }
  return custom_;
}

int codeNumber(const ResponseCode& code) { return code[0] * 100 + code[1] * 10 + code[2]; }

// Keeps the last three decimal digits: 404 gives 4, 0, 4, and 1234 gives 2, 3, 4.
ResponseCode codeFromNumber(int number) {
  return {number / 100 % 10, number / 10 % 10, number % 10};
}

StreamError StreamError::parse(std::string_view location, std::string_view detail) {
  std::string text(location);
  text += ' ';
  text += detail;
  return StreamError(Kind::Parse, std::move(text));
}

std::string show(const StreamError& error) {
  switch (error.kind()) {
    case StreamError::Kind::Reset:
      return "ErrorReset";
    case StreamError::Kind::Closed:
      return "ErrorClosed";
    case StreamError::Kind::Parse:
      return "ErrorParse " + show(error.text());
    case StreamError::Kind::Misc:
      return "ErrorMisc " + show(error.text());
  }
  return "ErrorMisc";
}

std::string showLeft(const StreamError& error) {
  // Only the kinds that carry a text are put in parentheses, as in "Left (ErrorParse ...)" against
  // "Left ErrorClosed".
  bool hasField =
      error.kind() == StreamError::Kind::Parse || error.kind() == StreamError::Kind::Misc;
  return hasField ? "Left (" + show(error) + ")" : "Left " + show(error);
}

std::string requestHeadText(const Request& request) {
  std::string out = request.method.name();
  out += ' ';
  appendOneLine(out, show(request.uri));
  out += ' ';
  appendOneLine(out, versionOf(request.headers));
  out += "\r\n";
  appendHeaders(out, request.headers);
  return out;
}

std::string responseHeadText(const ResponseCode& code, const std::string& reason,
                             const Headers& headers) {
  std::string out;
  appendOneLine(out, versionOf(headers));
  out += ' ';
  // Each element must be 0 to 9, since it is turned into one character by adding it to '0'.
  for (int digit : code) out += static_cast<char>('0' + digit);
  out += ' ';
  appendOneLine(out, reason);
  out += "\r\n";
  appendHeaders(out, headers);
  return out;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
  std::vector<std::string> joined;
  for (const std::string& line : lines) {
    // A line that starts with a blank or tab continues the header before it. As the very first
    // line it has nothing to join and stands alone.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !joined.empty()) {
      joined.back() += ' ';
      // Copies from the second character on, because the blank just added replaces the leading
      // one.
      joined.back().append(line, 1);
    } else {
      joined.push_back(line);
    }
  }
  Headers headers;
  for (std::string& line : joined) {
    // Line ends and inner tabs become blanks before the split, so no stored name or value holds a
    // line break.
    for (char& c : line)
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    size_t colon = line.find(':');
    // Drops lines without a colon, among them the empty line that ends a head.
    if (colon == std::string::npos) continue;
    // The first colon splits, so "Host: a:80" has the value "a:80". The name is not trimmed: a
    // blank before the colon stays in it and makes it a custom name, which parseRequestHead then
    // refuses.
    headers.push_back({HeaderName::fromText(std::string_view(line).substr(0, colon)),
                       linetext::trim(line.substr(colon + 1))});
  }
  return headers;
}

}  // namespace zem
