// HTTP/1.1 message records: header names, headers, methods, requests, responses,
// the reading failure `StreamError` with its reading result, and the wire forms
// of request and response heads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Zem/Core/ByteStream.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {

// The 51 header names that always print in their fixed spelling.
enum class KnownHeader : uint8_t {
  CacheControl,
  Connection,
  Date,
  Pragma,
  TransferEncoding,
  Upgrade,
  Via,
  Accept,
  AcceptCharset,
  AcceptEncoding,
  AcceptLanguage,
  Authorization,
  Cookie,
  Expect,
  From,
  Host,
  IfModifiedSince,
  IfMatch,
  IfNoneMatch,
  IfRange,
  IfUnmodifiedSince,
  MaxForwards,
  ProxyAuthorization,
  Range,
  Referer,
  UserAgent,
  Age,
  Location,
  ProxyAuthenticate,
  Public,
  RetryAfter,
  Server,
  SetCookie,
  TE,
  Trailer,
  Vary,
  Warning,
  WWWAuthenticate,
  Allow,
  ContentBase,
  ContentEncoding,
  ContentLanguage,
  ContentLength,
  ContentLocation,
  ContentMD5,
  ContentRange,
  ContentType,
  ETag,
  Expires,
  LastModified,
  ContentTransferEncoding,
};
inline constexpr size_t knownHeaderCount = 51;

// A header name: a known name, or a custom name kept exactly as written
// (blanks included). Two names are equal when both are the same known name or
// both are custom with the same text.
class HeaderName {
 public:
  HeaderName(KnownHeader known) : known_(known) {}  // NOLINT: implicit on purpose
  // A known name when `text` matches one regardless of letter case, else custom.
  static HeaderName fromText(std::string_view text);
  static HeaderName custom(std::string text);

  // The printed name: the fixed spelling, or the custom text.
  std::string_view text() const;
  std::optional<KnownHeader> known() const { return known_; }
  bool operator==(const HeaderName& other) const;

 private:
  HeaderName() = default;
  std::optional<KnownHeader> known_;
  std::string custom_;
};

struct Header {
  HeaderName name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// In order; a name may occur more than once.
using Headers = std::vector<Header>;

// The value of the first header of that name.
std::optional<std::string> findHeader(const Headers& headers, const HeaderName& name);
// (printed name, value) for each header, in order.
HeaderPairs headersToPairs(const Headers& headers);

// The custom header that carries a version other than "HTTP/1.1"; never written.
inline const std::string versionHeaderName = "X-HTTP-Version";

class RequestMethod {
 public:
  enum Kind : uint8_t { Head, Put, Get, Post, Delete, Options, Trace, Connect, Custom };
  RequestMethod(Kind kind = Get) : kind_(kind) {}  // NOLINT: implicit on purpose
  // Compared exactly, letter case included; any other word is a custom method.
  static RequestMethod fromWord(std::string_view word);

  Kind kind() const { return kind_; }
  std::string name() const;  // "GET", ..., or the custom word
  bool operator==(const RequestMethod&) const = default;

 private:
  Kind kind_;
  std::string custom_;
};

// The three digits of a status code: 302 is {3, 0, 2}.
using ResponseCode = std::array<int, 3>;
int codeNumber(const ResponseCode& code);  // 302
ResponseCode codeFromNumber(int number);   // 302 -> {3, 0, 2}; 0 <= number <= 999

struct Request {
  Uri uri;
  RequestMethod method;
  Headers headers;
  std::string body;  // one byte per character; empty when there is none
};

struct ResponseHead {
  ResponseCode code{};
  std::string reason;
  Headers headers;
};

struct Response {
  ResponseCode code{};
  std::string reason;
  Headers headers;
  std::string body;  // bytes
  // The stream ended before the body was whole (short of its Content-Length, or
  // inside a chunk). A page shows what came; a download must refuse it.
  bool cutShort = false;
};

// The failure value of every reading step.
class StreamError {
 public:
  enum class Kind : uint8_t { Reset, Closed, Parse, Misc };
  static StreamError reset() { return StreamError(Kind::Reset, ""); }
  static StreamError closed() { return StreamError(Kind::Closed, ""); }
  // A parse failure: the location word, one blank, the detail.
  static StreamError parse(std::string_view location, std::string_view detail);
  static StreamError misc(std::string text) { return StreamError(Kind::Misc, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty for Reset and Closed
  bool operator==(const StreamError&) const = default;

 private:
  StreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "ErrorReset", "ErrorClosed", ErrorParse "text", ErrorMisc "text" (text quoted
// with the escapes of the text notation).
std::string show(const StreamError& error);
// The text form of a failed reading result: "Left ErrorClosed", or
// "Left (ErrorParse \"...\")" for a failure with a field.
std::string showLeft(const StreamError& error);

// A reading result: a StreamError or the value read.
template <class T>
class Result {
 public:
  Result(StreamError error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit on purpose

  bool ok() const { return value_.index() == 1; }
  const StreamError& error() const { return std::get<0>(value_); }
  const T& value() const& { return std::get<1>(value_); }
  T&& value() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<StreamError, T> value_;
};

// Runs `exchange` (which reads or writes a stream) and gives its result; the
// stream's input/output failures become the reading failure: the end of the
// stream, a reset, or any other with its shown text.
template <class T, class F>
Result<T> withStreamFailures(F&& exchange) {
  try {
    return exchange();
  } catch (const EndOfStreamError&) {
    return StreamError::closed();
  } catch (const ConnectionResetError&) {
    return StreamError::reset();
  } catch (const IoError& e) {
    return StreamError::misc(e.shown());
  }
}

// Wire form of a request head: method, the URI's text form, the version
// ("HTTP/1.1" or the X-HTTP-Version header's value), CR LF, each header but
// X-HTTP-Version as "Name: value" CR LF, then CR LF. A CR or LF inside a name or
// value is written as a blank, so no value can start a header of its own.
std::string requestHeadText(const Request& request);
// Wire form of a response head: version, the three digits, the reason, CR LF,
// then the headers as above and CR LF.
std::string responseHeadText(const ResponseCode& code, const std::string& reason,
                             const Headers& headers);
inline std::string responseHeadText(const Response& response) {
  return responseHeadText(response.code, response.reason, response.headers);
}

// Header lines of a head (continuations joined, tabs/CR/LF as blanks, split at the
// first ":", value trimmed); a line without ":" is dropped.
Headers parseHeaderLines(const std::vector<std::string>& lines);

}  // namespace zem
