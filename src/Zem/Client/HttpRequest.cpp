/*
 * Builds HTTP/1.x style requests for plain http URIs and runs each one on a connection of its own.
 * mkRequest encodes the form and sets the headers, and doHTTPreq passes the result to
 * sendViaProxy, which picks the peer, connects, writes head and body and reads one response. A
 * failure that comes back as a Result is printed and turned into an IoError by doHTTPreq. No state
 * is kept between requests; the proxy setting is read from the environment for each one.
 */
#include "Zem/Client/HttpRequest.h"

#include "Zem/Core/Network.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/Redaction.h"
#include "Zem/Util.h"

namespace zem {

namespace {

// The set leaves out "&", "=", "+" and "%", which carry meaning in an encoded form, so a value
// "a&b=c" comes out as "a%26b%3Dc" and cannot split into two fields.
bool staysAsIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kept = "-_.~:/?#[]@!$'()*,;";
  return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// Setting bit 0x20 folds ASCII case, so "HTTP" passes; "https" already fails on its length.
bool isHttp(const Uri& uri) {
  const std::string& s = uri.scheme();
  return s.size() == 4 && (s[0] | 0x20) == 'h' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 't' &&
         (s[3] | 0x20) == 'p';
}

// Nothing but plain http may leave the proxy: another scheme would go out in
// clear to port 80 under a name that promises otherwise.
void requireHttp(const Uri& uri, const char* who) {
  if (!isHttp(uri) || !uri.hasAuthority() || uri.host().empty())
    throw IoError::general(std::string(who) + ": only absolute http URIs can be requested, not " +
                           show(uri.str()));
}

void addHostUnlessThere(Request& request) {
  if (!findHeader(request.headers, KnownHeader::Host))
    request.headers.push_back({KnownHeader::Host, request.uri.authority()});
}

struct HostPort {
  std::string host;
  int port = 80;
};

// Splits "[::1]:8080" into host "[::1]", brackets kept, and port 8080. A missing or empty port
// leaves 80; an empty host raises IoError.
HostPort splitAuthority(std::string_view authority) {
  auto fail = [&]() -> HostPort {
    throw IoError::general("sendViaProxy: cannot read the authority " +
                           show(std::string(authority)));
  };
  std::string_view rest = authority;
  // User info is dropped up to the last "@", before any colon inside it could be taken for the
  // port's.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  HostPort out;
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail();
    out.host = std::string(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail();
      portText = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    portText = rest.substr(colon + 1);
  } else {
    out.host = std::string(rest);
  }
  if (out.host.empty()) return fail();
  if (!portText.empty()) {
    // Five digits reach at most 99999, so the sum below cannot overflow an int before the range
    // check.
    if (portText.size() > 5) return fail();
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return fail();
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return fail();
    out.port = port;
  }
  return out;
}

// The peer to connect to, which need not be the server named in the request: the configured proxy,
// else the Host header, else the URI's authority.
std::string targetAuthority(const Request& request) {
  std::optional<std::string> proxy = getEnvVar("PELLIWAY_USE_PROXY_SERVER");
  if (!proxy)
    return findHeader(request.headers, KnownHeader::Host).value_or(request.uri.authority());
  // The scheme is put in front just so that the URI parser can split a bare host:port.
  std::optional<Uri> proxyUri = Uri::parse("proxy://" + *proxy + "/");
  if (!proxyUri || !proxyUri->hasAuthority() || proxyUri->host().empty())
    throw IoError::general("PELLIWAY_USE_PROXY_SERVER is not a host or host:port: " + show(*proxy));
  return proxyUri->authority();
}

// Replaces every Connection header by a single "close" and keeps the others in order. It works on
// its own copy, so the caller's request stays as built.
Request forClosing(Request request) {
  Headers headers{{KnownHeader::Connection, "close"}};
  for (Header& h : request.headers)
    if (!(h.name == KnownHeader::Connection)) headers.push_back(std::move(h));
  request.headers = std::move(headers);
  addHostUnlessThere(request);
  return request;
}

Result<Response> exchange(ByteStream& stream, const Request& request) {
  return withStreamFailures<Response>([&] {
    stream.write(requestHeadText(request));
    stream.write(request.body);
    stream.flush();
    // The body is on its way already, so an interim 100 must not send it again.
    return switchResponseQuiet(stream, true, readResponseHead(stream), request);
  });
}

void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Without the unsigned conversion a byte such as 0xE9 could be negative and index outside hex;
    // as it is, it gives "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (staysAsIs(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

std::string encodeFormText(std::string_view text) {
  std::string out;
  appendEncoded(out, text);
  return out;
}

std::string encodeForm(const FormFields& fields) {
  // One buffer, about as large as the body comes out: a form at the body limit is
  // then made once, not grown by doubling and copied field by field.
  size_t plain = 0;
  // The 2 stands for "=" and "&". The sum is an estimate, since an escaped byte takes three
  // characters; the string still grows if needed.
  for (const auto& [name, value] : fields) plain += name.size() + value.size() + 2;
  std::string out;
  out.reserve(plain + plain / 16);
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    appendEncoded(out, name);
    out += '=';
    appendEncoded(out, value);
  }
  return out;
}

BuiltRequest mkRequest(const std::string& agent, const std::optional<std::string>& cookie,
                       const Uri& uri, const OptFormFields& form) {
  requireHttp(uri, "mkRequest");
  Request request;
  request.uri = uri.withoutFragment();
  if (cookie) request.headers.push_back({KnownHeader::Cookie, *cookie});
  request.headers.push_back({KnownHeader::UserAgent, agent});
  // A form that is present but empty still makes a POST, with Content-Length 0.
  if (form) {
    request.method = RequestMethod::Post;
    request.body = encodeForm(*form);
    request.headers.push_back({KnownHeader::ContentType, "application/x-www-form-urlencoded"});
    // The length is that of the encoded body, so the encoding has to come first.
    request.headers.push_back({KnownHeader::ContentLength, std::to_string(request.body.size())});
  } else {
    request.method = RequestMethod::Get;
  }
  addHostUnlessThere(request);
  // The returned URI keeps its fragment, while the request's own URI has none; doHTTPreq reports
  // the former as the answer's URI.
  return {uri, std::move(request)};
}

Result<Response> sendViaProxy(const Request& request,
                              const std::optional<ByteStream::Deadline>& deadline) {
  requireHttp(request.uri, "sendViaProxy");
  HostPort target = splitAuthority(targetAuthority(request));
  std::shared_ptr<ByteStream> stream = connectTCP(target.host, target.port, deadline);
  // Without a caller's deadline, the limit for the answer starts once the connection stands, so
  // connecting does not use it up.
  if (!deadline) {
    ByteStream::Deadline answer = wholeAnswerDeadline(ByteStream::Clock::now());
    stream->setDeadline(answer.at, std::move(answer.what));
  }
  Result<Response> result = exchange(*stream, forClosing(request));
  stream->close();
  return result;
}

// Works on a copy and returns the head alone, so neither the cookie's value nor the form body
// reaches the printed line.
std::string printableRequestHead(const Request& request) {
  Request shown = request;
  if (std::optional<Uri> redacted = Uri::parse(redactUri(shown.uri))) shown.uri = *redacted;
  for (Header& h : shown.headers)
    if (h.name == KnownHeader::Cookie) h.value = "<withheld>";
  return requestHeadText(shown);
}

// An error status is no failure here: its code and body are returned like any other.
DirectResult doHTTPreq(const BuiltRequest& built,
                       const std::optional<ByteStream::Deadline>& deadline) {
  Result<Response> result = sendViaProxy(built.request, deadline);
  if (!result.ok()) {
    std::string failure = showLeft(result.error());
    printLine("doHTTPreq: " + failure + " while downloading " +
              printableRequestHead(built.request));
    throw IoError::user("doHTTPreq [" + failure + "]");
  }
  Response response = std::move(result).value();
  return {built.uri, std::move(response.body), headersToPairs(response.headers), response.code,
          response.cutShort};
}

}  // namespace zem
