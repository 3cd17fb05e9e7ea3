// The browser side of the codec: requests read from memory streams, answers
// written, and the connection closed.
#include <gtest/gtest.h>

#include <vector>

#include "Zem/Core/Network.h"
#include "Zem/HttpLowlevel.h"
#include "Zem/HttpLowlevel/HttpTestStreams.h"

namespace zem {
namespace {

std::string render(const Result<Request>& result) {
  if (!result.ok()) return showLeft(result.error());
  const Request& r = result.value();
  std::string out = r.method.name() + " " + show(r.uri) + " |";
  for (const auto& [name, value] : headersToPairs(r.headers)) out += " " + name + "=" + value + ";";
  return out + " |" + r.body;
}

struct RequestCase {
  const char* name;
  std::string input;
  std::string expected;
  std::string left;  // bytes the reader must not have taken
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTable : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTable, ReadsAsExpected) {
  const RequestCase& c = GetParam();
  MemoryStream stream(c.input);
  EXPECT_EQ(render(receiveHTTP(stream)), c.expected);
  EXPECT_EQ(stream.readToEnd(), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, RequestTable,
    ::testing::Values(
        RequestCase{"plain_get", "GET /main.php?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nnext",
                    "GET /main.php?x=1 | Host=127.0.0.1; |", "next"},
        RequestCase{"brackets_encoded", "GET /a[1] HTTP/1.1\r\n\r\n", "GET /a%5B1%5D | |", ""},
        RequestCase{"lower_case_method_is_custom", "get / HTTP/1.1\r\n\r\n", "get / | |", ""},
        RequestCase{"all_methods", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * | |", ""},
        RequestCase{"old_version", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n",
                    "GET / | X-HTTP-Version=HTTP/1.0; Accept=*/*; |", ""},
        RequestCase{"equal_lengths",
                    "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\na=1",
                    "POST / | Content-Length=3; Content-Length=3, 3; |a=1", ""},
        RequestCase{"chunk_extension_after_blanks",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 ;x=1\r\nabc\r\n0 "
                    "\r\n\r\n",
                    "POST / | Transfer-Encoding=chunked; Content-Length=3; |abc", ""},
        RequestCase{"leading_blank_lines", "\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n", "GET /x | |", ""},
        RequestCase{"absolute_target", "GET http://game.invalid/a?b HTTP/1.1\r\n\r\n",
                    "GET http://game.invalid/a?b | |", ""},
        RequestCase{"empty_input", "", "Left ErrorClosed", ""},
        RequestCase{"only_blank_lines", "\r\n\r\n", "Left ErrorClosed", ""},
        RequestCase{
            "one_word", "GET\r\n\r\n",
            "Left (ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\")",
            ""},
        RequestCase{"target_not_a_uri", "GET /%zz HTTP/1.1\r\n\r\n",
                    "Left (ErrorParse \"parseRequestHead Request command line parse failure: GET "
                    "/%zz HTTP/1.1\\r\\n\")",
                    ""},
        RequestCase{"length_body",
                    "POST /login.php HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2next",
                    "POST /login.php | Content-Length=7; |a=1&b=2", "next"},
        RequestCase{"length_with_letters_reads_the_number",
                    "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n0123456789abREST",
                    "POST / | Content-Length=12abc; |0123456789ab", "REST"},
        RequestCase{"length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz",
                    "Left (ErrorParse \"unrecognized Content-Length value abc\")", "xyz"},
        RequestCase{"negative_length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nxyz",
                    "Left (ErrorParse \"unrecognized Content-Length value -3\")", "xyz"},
        // A body that did not come whole is no request: nothing of it may be forwarded.
        RequestCase{"short_body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                    "Left (ErrorParse \"receiveHTTP Request body cut short: 3 of 10 bytes came\")",
                    ""},
        RequestCase{"no_length_no_body", "POST / HTTP/1.1\r\n\r\nstays", "POST / | |", "stays"},
        RequestCase{
            "chunked_body_with_trailer",
            "POST /s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a;ext\r\n" +
                std::string(26, 'q') + "\r\n0\r\nX-Trailer: t\r\n\r\nnext",
            "POST /s | Transfer-Encoding=chunked; Content-Length=31; X-Trailer=t; |hello" +
                std::string(26, 'q'),
            "next"},
        RequestCase{"chunked_upper_case",
                    "POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n",
                    "POST / | Transfer-Encoding=Chunked; Content-Length=0; |", ""},
        RequestCase{"chunked_ends_inside_a_chunk",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
                    "Left (ErrorParse \"receiveHTTP Request body cut short: 2 bytes and no last "
                    "chunk came\")",
                    ""},
        RequestCase{"chunked_without_last_chunk",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                    "Left (ErrorParse \"receiveHTTP Request body cut short: the last chunk never "
                    "came\")",
                    ""},
        RequestCase{"chunked_cut_after_a_chunk",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc",
                    "Left (ErrorParse \"receiveHTTP Request body cut short: the last chunk never "
                    "came\")",
                    ""},
        RequestCase{"chunked_trailer_cut_by_end_of_input",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1",
                    "POST / | Transfer-Encoding=chunked; Content-Length=1; X-T=1; |x", ""},
        // The browser side compares the coding exactly; only the game-server side
        // ignores punctuation.
        RequestCase{"hyphenated_coding_unknown",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chun-ked\r\n\r\n",
                    "Left (ErrorParse \"receiveHTTP Unknown Transfer-Encoding\")", ""},
        RequestCase{"gzip_unknown", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                    "Left (ErrorParse \"receiveHTTP Unknown Transfer-Encoding\")", ""},
        RequestCase{"lone_lf_head", "GET /lf HTTP/1.1\nCookie: a=1\n\nnext",
                    "GET /lf | Cookie=a=1; |", "next"},
        RequestCase{"head_cut_by_end_of_input", "GET /cut HTTP/1.1\r\nUser-Agent: x",
                    "GET /cut | User-Agent=x; |", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Requests that are not HTTP/1.x, or whose body's end is unclear: refused 400 with
// the failure's text, whatever was sent after them.
struct MalformedCase {
  const char* name;
  std::string input;
  std::string text;  // the failure's text
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTable : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTable, IsRefused400) {
  const MalformedCase& c = GetParam();
  MemoryStream stream(c.input);
  ReceivedRequest received = readBrowserRequest(stream);
  ASSERT_FALSE(received.request.ok()) << render(received.request);
  EXPECT_EQ(received.request.error().kind(), StreamError::Kind::Parse);
  EXPECT_EQ(received.request.error().text(), c.text);
  EXPECT_EQ(received.refusalStatus, 400);
}

std::string lineFailure(const std::string& shownLine) {
  return "parseRequestHead Request command line parse failure: " + shownLine;
}
std::string chunked(const std::string& body) {
  return "POST /s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    Codec, MalformedTable,
    ::testing::Values(
        MalformedCase{"two_words", "HELLO WORLD\r\n\r\n", lineFailure("HELLO WORLD\r\n")},
        MalformedCase{"no_version", "GET /\r\n\r\n", lineFailure("GET /\r\n")},
        MalformedCase{"blank_in_target", "GET /a b c HTTP/1.1\r\n\r\n",
                      lineFailure("GET /a b c HTTP/1.1\r\n")},
        MalformedCase{"word_after_version", "GET / HTTP/1.0 extra\r\n\r\n",
                      lineFailure("GET / HTTP/1.0 extra\r\n")},
        MalformedCase{"two_blanks", "GET  / HTTP/1.1\r\n\r\n", lineFailure("GET  / HTTP/1.1\r\n")},
        MalformedCase{"blank_before_method", " GET / HTTP/1.1\r\n\r\n",
                      lineFailure(" GET / HTTP/1.1\r\n")},
        MalformedCase{"blank_before_line_end", "GET / HTTP/1.1 \r\n\r\n",
                      lineFailure("GET / HTTP/1.1 \r\n")},
        MalformedCase{"tab_for_blank", "GET\t/ HTTP/1.1\r\n\r\n",
                      lineFailure("GET\t/ HTTP/1.1\r\n")},
        MalformedCase{"method_no_token", "GE(T / HTTP/1.1\r\n\r\n",
                      lineFailure("GE(T / HTTP/1.1\r\n")},
        MalformedCase{"version_two", "GET / HTTP/2.0\r\n\r\n", lineFailure("GET / HTTP/2.0\r\n")},
        MalformedCase{"version_lower_case", "GET / http/1.1\r\n\r\n",
                      lineFailure("GET / http/1.1\r\n")},
        MalformedCase{"version_long", "GET / HTTP/1.10\r\n\r\n",
                      lineFailure("GET / HTTP/1.10\r\n")},
        MalformedCase{"relative_target", "GET main.php HTTP/1.1\r\n\r\n",
                      lineFailure("GET main.php HTTP/1.1\r\n")},
        MalformedCase{"asterisk_with_get", "GET * HTTP/1.1\r\n\r\n",
                      lineFailure("GET * HTTP/1.1\r\n")},
        MalformedCase{"cr_inside_the_line", "GET / HTTP/1.1\rX\r\n\r\n",
                      lineFailure("GET / HTTP/1.1\rX\r\n")},
        MalformedCase{"blank_before_colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\na=1",
                      "parseRequestHead Header name that is no token: Content-Length "},
        MalformedCase{"blank_before_first_header", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
                      "parseRequestHead Header name that is no token:  Host"},
        MalformedCase{"differing_lengths",
                      "GET /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\na=1&b",
                      "receiveHTTP Request with differing Content-Length values: 3 and 5"},
        MalformedCase{"differing_lengths_in_one_list",
                      "POST /x HTTP/1.1\r\nContent-Length: 3, 5\r\n\r\na=1&b",
                      "receiveHTTP Request with differing Content-Length values: 3 and 5"},
        MalformedCase{"length_beside_chunked",
                      "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
                      "receiveHTTP Request with Content-Length beside Transfer-Encoding"},
        MalformedCase{"two_codings",
                      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n",
                      "receiveHTTP Unknown Transfer-Encoding"},
        MalformedCase{"coding_before_chunked",
                      "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                      "receiveHTTP Unknown Transfer-Encoding"},
        MalformedCase{"length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz",
                      "unrecognized Content-Length value abc"},
        MalformedCase{"chunk_size_not_hex", chunked("zz\r\n"),
                      "receiveHTTP Request chunk size not hexadecimal: zz"},
        MalformedCase{"chunk_size_after_a_chunk", chunked("1\r\na\r\n0x2\r\nbc\r\n0\r\n\r\n"),
                      "receiveHTTP Request chunk size not hexadecimal: 0x2"},
        MalformedCase{"chunk_size_after_a_blank", chunked(" 3\r\nabc\r\n0\r\n\r\n"),
                      "receiveHTTP Request chunk size not hexadecimal: 3"},
        MalformedCase{"chunk_longer_than_its_size", chunked("3\r\nabcdef\r\n0\r\n\r\n"),
                      "receiveHTTP Request chunk longer than its size line says"}),
    [](const auto& test) { return std::string(test.param.name); });

// A malformed request is refused alike however its bytes arrive.
TEST(ReceiveHTTP, SameRefusalAtEverySplitOffset) {
  for (const std::string& input :
       {std::string("\r\nGET /a b HTTP/1.1\r\nHost: h\r\n\r\n"),
        chunked("4\r\nname\r\n6;x\r\n=value\r\nzz\r\nX-After: 1\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02, 3\r\n\r\nab")}) {
    MemoryStream whole(input);
    const std::string expected = render(receiveHTTP(whole));
    ASSERT_EQ(expected.rfind("Left (ErrorParse ", 0), 0u) << expected;
    for (size_t split = 0; split <= input.size(); ++split) {
      testing_support::SplitStream stream(input, split);
      ReceivedRequest received = readBrowserRequest(stream);
      ASSERT_EQ(render(received.request), expected) << "split at " << split;
      ASSERT_EQ(received.refusalStatus, 400) << "split at " << split;
    }
  }
}

// A failure text quotes the start of what came, with the values that the "pass"
// rule hides hidden as in the logs, and the session cookie's too: the text is
// printed.
TEST(ReceiveHTTP, AQuotedLineShowsNoSecret) {
  const std::string pad(20'000, 'a');
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {"GET /x?password=secretHead HTTP/1.1\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 20; ++i) lines += "X-Line: " + std::string(4000, 'l') + "\r\n";
             return lines;
           }() +
           "\r\n",
       "receiveHTTP Request head over 65536 bytes: GET /x?password=... HTTP/1.1\r\n"},
      {"GET /x?password=secretLine&pad=" + pad + " HTTP/1.1\r\n\r\n",
       "receiveHTTP Request line or header line over 16384 bytes: GET /x?password=...&pad=" +
           std::string(quotedInputBytes - 24, 'a') + "..."},
      {"GET /x?password=secretJunk HTTP/1.1 extra\r\n\r\n",
       "parseRequestHead Request command line parse failure: GET /x?password=...\r\n"},
      {"GET /x?a=1&New%50assword=secretBroken&b=%zz HTTP/1.1\r\n\r\n",
       "parseRequestHead Request command line parse failure: GET "
       "/x?a=1&New%50assword=...&b=%zz HTTP/1.1\r\n"},
      {"GET / HTTP/1.1\r\nCookie: PHPSESSID=secretCookie; x=" + pad + "\r\n\r\n",
       "receiveHTTP Request line or header line over 16384 bytes: Cookie: ..."},
      {"GET / HTTP/1.1\r\nReferer: http://h/?pass=secretReferer&x=" + pad + "\r\n\r\n",
       "receiveHTTP Request line or header line over 16384 bytes: Referer: http://h/?pass=...&x=" +
           std::string(quotedInputBytes - 30, 'a') + "..."},
      {chunked("password=secretBody&x=1\r\n"),
       "receiveHTTP Request chunk size not hexadecimal: password=...&x=1"},
  };
  for (const auto& c : cases) {
    MemoryStream stream(c.input);
    Result<Request> result = receiveHTTP(stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(result.error().text().find("secret"), std::string::npos) << result.error().text();
  }
}

// Requests past the size limits: refused with their status as soon as a limit is
// passed, having taken in little more than the limit (the stream's read-ahead is
// one block of 64 KB), and quoting at most 200 bytes of what came.
struct RefusalCase {
  const char* name;
  std::string input;
  int status;
  std::string textStart;  // of the failure's text, after "receiveHTTP "
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

constexpr size_t readAhead = 64 * 1024;

TEST_P(RefusalTable, RefusesWithoutTakingEverythingIn) {
  const RefusalCase& c = GetParam();
  const RequestLimits limits;
  MemoryStream stream(c.input);
  ReceivedRequest received = readBrowserRequest(stream);
  ASSERT_FALSE(received.request.ok());
  EXPECT_EQ(received.refusalStatus, c.status);
  const StreamError& error = received.request.error();
  EXPECT_EQ(error.text().rfind("receiveHTTP " + c.textStart, 0), 0u) << error.text();
  EXPECT_LE(error.text().size(), 120 + quotedInputBytes + 3) << error.text();
  EXPECT_LE(stream.consumed(), limits.headBytes + readAhead);
}

std::string bigHeader(size_t valueBytes) {
  return "X-Big: " + std::string(valueBytes, 'h') + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Codec, RefusalTable,
    ::testing::Values(
        RefusalCase{"junk_request_line", std::string(5 * 1024 * 1024, 'j') + "\r\n\r\n", 431,
                    "Request line or header line over 16384 bytes: jjjj"},
        RefusalCase{"long_target", "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n", 431,
                    "Request line or header line over 16384 bytes: GET /aaa"},
        RefusalCase{"long_header_line", "GET / HTTP/1.1\r\n" + bigHeader(17'000) + "\r\n", 431,
                    "Request line or header line over 16384 bytes: X-Big: hhh"},
        RefusalCase{"endless_header_line",
                    "POST / HTTP/1.1\r\nX-Endless: " + std::string(200 * 1024 * 1024 / 64, 'c'),
                    431, "Request line or header line over 16384 bytes: X-Endless: ccc"},
        // The session cookie is never printed.
        RefusalCase{"endless_cookie_line",
                    "POST / HTTP/1.1\r\nCookie: " + std::string(200 * 1024 * 1024 / 64, 'c'), 431,
                    "Request line or header line over 16384 bytes: Cookie: ..."},
        RefusalCase{"many_header_lines",
                    [] {
                      std::string r = "GET /many HTTP/1.1\r\n";
                      for (int i = 0; i < 20; ++i) r += bigHeader(4000);
                      return r + "\r\n";
                    }(),
                    431, "Request head over 65536 bytes: GET /many HTTP/1.1"},
        RefusalCase{"endless_blank_lines", std::string(3 * 65536, '\n'), 431,
                    "Request head over 65536 bytes: "},
        RefusalCase{
            "length_over_the_limit",
            "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n" + std::string(1024 * 1024, 'b'),
            413, "Request body over 8388608 bytes: Content-Length 8388609"},
        RefusalCase{"huge_length", "POST / HTTP/1.1\r\nContent-Length: 40000000000\r\n\r\nbody",
                    413, "Request body over 8388608 bytes: Content-Length 40000000000"},
        RefusalCase{"chunks_over_the_limit",
                    [] {
                      std::string r = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
                      r += "8\r\n" + std::string(8, 'x') + "\r\n";
                      return r + "800000\r\n" + std::string(1024 * 1024, 'y');
                    }(),
                    413, "Request body over 8388608 bytes: chunks of 8 and 800000"},
        RefusalCase{"long_chunk_size_line",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                        std::string(20'000, 'e') + "\r\nx\r\n0\r\n\r\n",
                    413, "Request chunk-size line over 16384 bytes: 1;eee"},
        RefusalCase{"long_trailer_line",
                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                        bigHeader(17'000) + "\r\n",
                    431, "Request line or header line over 16384 bytes: X-Big: hhh"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ReceiveHTTP, TakesWhatLiesExactlyAtTheLimits) {
  const RequestLimits limits;
  // A line of exactly the line limit, its CR LF included, and a head of exactly the
  // head limit.
  std::string head = "GET /edge HTTP/1.1\r\n";
  const std::string line = bigHeader(limits.lineBytes - 9);
  ASSERT_EQ(line.size(), limits.lineBytes);
  head += line + line + line;
  head += bigHeader(limits.headBytes - head.size() - 2 - 9) + "\r\n";
  ASSERT_EQ(head.size(), limits.headBytes);
  MemoryStream atHead(head);
  EXPECT_TRUE(receiveHTTP(atHead).ok());
  MemoryStream pastHead(head.substr(0, head.size() - 2) + " \r\n\r\n");
  EXPECT_EQ(readBrowserRequest(pastHead).refusalStatus, 431);

  const std::string body(limits.bodyBytes, 'b');
  MemoryStream atBody("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
  Result<Request> taken = receiveHTTP(atBody);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value().body.size(), limits.bodyBytes);

  MemoryStream chunkedAtBody("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" +
                             body.substr(0, 0x400000) + "\r\n400000\r\n" +
                             body.substr(0, 0x400000) + "\r\n0\r\n\r\n");
  ASSERT_TRUE(receiveHTTP(chunkedAtBody).ok());
}

TEST(ReceiveHTTP, AParseFailureQuotesTheStartOfTheLineOnly) {
  MemoryStream junk(std::string(10'000, 'z') + "\r\n\r\n");
  Result<Request> result = receiveHTTP(junk);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "parseRequestHead Request command line parse failure: " +
                                       std::string(quotedInputBytes, 'z') + "...");
}

TEST(ReceiveHTTP, SameResultAtEverySplitOffset) {
  const std::string input =
      "\r\nPOST /submit[2]?q=1 HTTP/1.0\r\nHost: 127.0.0.1:18481\r\nCookie: PHPSESSID=abc\r\n"
      "X-Folded: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nname\r\n6;x\r\n=value\r\n0\r\nX-After: 1\r\n\r\n";
  MemoryStream whole(input);
  std::string expected = render(receiveHTTP(whole));
  ASSERT_EQ(expected,
            "POST /submit%5B2%5D?q=1 | X-HTTP-Version=HTTP/1.0; Host=127.0.0.1:18481; "
            "Cookie=PHPSESSID=abc; X-Folded=a   b; Transfer-Encoding=chunked; Content-Length=10; "
            "X-After=1; |name=value");
  for (size_t split = 0; split <= input.size(); ++split) {
    testing_support::SplitStream stream(input, split);
    ASSERT_EQ(render(receiveHTTP(stream)), expected) << "split at " << split;
  }
}

TEST(ReceiveHTTP, FailingReadsBecomeReadingResults) {
  testing_support::FailingStream<ConnectionResetError> reset("GET / HTTP/1.1\r\n");
  EXPECT_EQ(render(receiveHTTP(reset)), "Left ErrorReset");
  testing_support::FailingStream<TimeLimitError> slow("GET / HT");
  EXPECT_EQ(render(receiveHTTP(slow)), "Left (ErrorMisc \"read: simulated failure\")");
}

TEST(ParseRequestHead, EmptyFirstLineIsClosedAndAnOldVersionIsKept) {
  EXPECT_EQ(showLeft(parseRequestHead({""}).error()), "Left ErrorClosed");
  Result<RequestHead> head = parseRequestHead({"GET / HTTP/1.0\r\n", "\r\n"});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(headersToPairs(head.value().headers), (HeaderPairs{{"X-HTTP-Version", "HTTP/1.0"}}));
  // A request line that ends with the input, without its line end.
  EXPECT_TRUE(parseRequestHead({"GET / HTTP/1.1"}).ok());
}

TEST(WithVersionHeader, OnlyAVersionOtherThanOneOneIsKept) {
  Headers base{{KnownHeader::Host, "h"}};
  EXPECT_EQ(withVersionHeader({}, base), base);
  EXPECT_EQ(withVersionHeader({"HTTP/1.1", "x"}, base), base);
  EXPECT_EQ(headersToPairs(withVersionHeader({"HTTP/0.9"}, base)),
            (HeaderPairs{{"X-HTTP-Version", "HTTP/0.9"}, {"Host", "h"}}));
}

TEST(RespondHTTP, WritesHeadThenBodyExactly) {
  MemoryStream stream("");
  Response r{{2, 0, 0}, "", {}, "body\xff"};
  respondHTTP(stream, r);
  EXPECT_EQ(stream.written(), "HTTP/1.1 200 \r\n\r\nbody\xff");

  MemoryStream second("");
  respondHTTP(second, Response{{5, 0, 3},
                               "",
                               {{KnownHeader::ContentType, "text/plain; charset=UTF-8"},
                                {KnownHeader::CacheControl, "no-cache"}},
                               "Error: x"});
  EXPECT_EQ(second.written(),
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: "
            "no-cache\r\n\r\nError: x");
}

TEST(RespondHTTP, AGoneBrowserIsNotReported) {
  MemoryStream stream("");
  stream.shutdownWrite();
  EXPECT_NO_THROW(respondHTTP(stream, Response{{2, 0, 0}, "", {}, "x"}));
  stream.close();
  EXPECT_NO_THROW(respondHTTP(stream, Response{{2, 0, 0}, "", {}, "x"}));
}

TEST(CloseConnection, FlushesShutsDownDrainsAndCloses) {
  MemoryStream stream("GET / HTTP/1.1\r\n\r\nleftover the browser still sent");
  ASSERT_TRUE(receiveHTTP(stream).ok());
  stream.write("unflushed");
  closeConnection(stream);
  EXPECT_EQ(stream.written(), "unflushed");
  EXPECT_TRUE(stream.writeShutDown());
  EXPECT_TRUE(stream.isClosed());
  EXPECT_NO_THROW(closeConnection(stream));
}

}  // namespace
}  // namespace zem
