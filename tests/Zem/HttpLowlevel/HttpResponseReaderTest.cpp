// The game-server side of the codec: answers read from memory streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "Zem/Core/Env.h"
#include "Zem/Core/Print.h"
#include "Zem/HttpLowlevel.h"
#include "Zem/HttpLowlevel/HttpTestStreams.h"

namespace zem {
namespace {

using testing_support::SplitStream;

// The reader needs the request for two things: its method decides whether a body follows the head,
// and its head and body are written out when the server asks for them.
Request getRequest(RequestMethod method = RequestMethod::Get, std::string body = "") {
  Request r;
  r.uri = mkuri("http://game.invalid/main.php");
  r.method = method;
  r.headers = {{KnownHeader::UserAgent, "ua"}, {KnownHeader::Host, "game.invalid"}};
  r.body = std::move(body);
  return r;
}

// One comparable text: the failure's text form, or code, reason, headers and body.
std::string render(const Result<Response>& result) {
  // A failure gives only its "Left ..." text. A success always has both bars, so an empty header
  // list reads "200 OK | |body" and a missing body leaves nothing after the second bar.
  if (!result.ok()) return showLeft(result.error());
  const Response& r = result.value();
  std::string out = std::to_string(codeNumber(r.code)) + " " + r.reason + " |";
  for (const auto& [name, value] : headersToPairs(r.headers)) out += " " + name + "=" + value + ";";
  // The mark makes a body that stopped early differ from a complete one with the same bytes.
  return out + " |" + r.body + (r.cutShort ? " <cut short>" : "");
}

std::string readAnswer(ByteStream& stream, const Request& request = getRequest()) {
  // The head is read before switchResponse is entered, since it is one of its arguments. The false
  // says the request body has not been sent yet, so an interim 100 makes the reader write it.
  return render(switchResponse(stream, false, readResponseHead(stream), request));
}

// What the stream still holds after the reader stopped.
std::string rest(ByteStream& stream) { return stream.isClosed() ? "<closed>" : stream.readToEnd(); }

// One answer and what must become of it. The input may hold more than one answer, so a case checks
// both what was read and where reading stopped.
struct AnswerCase {
  const char* name;
  std::string input;
  // HEAD matters here: the same head that announces ten body bytes then has no body, and those ten
  // bytes stay in the stream.
  RequestMethod method;
  // The text that render gives, for instance "200 OK | Content-Length=5; |hello".
  std::string expected;
  std::string left;  // bytes the reader must not have taken
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

// Comparing the leftover bytes matters as much as the result: on a kept connection the next answer
// starts exactly there, so one byte too many or too few would spoil the following read.
TEST_P(AnswerTable, ReadsAsExpected) {
  const AnswerCase& c = GetParam();
  ScopedEnvOverride quiet(&Env::output, [](const std::string&) {});
  MemoryStream stream(c.input);
  EXPECT_EQ(readAnswer(stream, getRequest(c.method)), c.expected);
  EXPECT_EQ(rest(stream), c.left);
}

// A complete second answer, put behind the one under test. It must come back whole from rest().
const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";

// Codes 101, 204, 205 and 304 and answers to HEAD take no body, whatever length they claim. The
// coding name matches without regard to case or hyphens, but "gzip, chunked" fails. Chunk sizes
// are hexadecimal and end at the semicolon: "1a;name=x" means 26 bytes. A size that is not hex
// ends the body as zero does. "12abc" is refused as a length, not read as 12. A stream ending
// inside a counted body gives what came, marked cut short. A folded line's CR, LF and tab become
// three blanks, and a line without a colon is dropped.
INSTANTIATE_TEST_SUITE_P(
    Codec, AnswerTable,
    ::testing::Values(
        AnswerCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + next,
                   RequestMethod::Get, "200 OK | Content-Length=5; |hello", next},
        AnswerCase{"no_content_with_length",
                   "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n0123456789",
                   RequestMethod::Get, "204 No Content | Content-Length=10; |", "0123456789"},
        AnswerCase{"head_request", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                   RequestMethod::Head, "200 OK | Content-Length=10; |", "0123456789"},
        AnswerCase{"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n" + next, RequestMethod::Get,
                   "304 Not Modified | |", next},
        AnswerCase{"reset_content", "HTTP/1.1 205 Reset\r\n\r\n" + next, RequestMethod::Get,
                   "205 Reset | |", next},
        AnswerCase{"switching", "HTTP/1.1 101 Switching Protocols\r\n\r\nraw", RequestMethod::Get,
                   "101 Switching Protocols | |", "raw"},
        AnswerCase{"redirect_body",
                   "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nab",
                   RequestMethod::Get, "302 Found | Location=/x; Content-Length=2; |ab", ""},
        AnswerCase{"server_error_head", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy",
                   RequestMethod::Head, "503 Busy | Content-Length=4; |", "busy"},
        AnswerCase{"chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
                   "world\r\n0\r\n\r\n" +
                       next,
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |hello world", next},
        AnswerCase{"chunked_capital",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
                   RequestMethod::Get, "200 OK | Transfer-Encoding=Chunked; |a", ""},
        AnswerCase{"chunked_hyphen",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun-ked\r\n\r\n1\r\na\r\n0\r\n\r\n",
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chun-ked; |a", ""},
        AnswerCase{"chunked_leading_blank",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding:  chunked\r\n\r\n0\r\n\r\n",
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |", ""},
        AnswerCase{"gzip_chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                   RequestMethod::Get,
                   "Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")", "0\r\n\r\n"},
        AnswerCase{"latin1_letter_spoils_chunked",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunk\xE9"
                   "d\r\n\r\n",
                   RequestMethod::Get,
                   "Left (ErrorParse \"switchResponse Unknown Transfer-Encoding\")", ""},
        AnswerCase{"chunk_extension",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=x\r\n" +
                       std::string(26, 'z') + "\r\n0\r\n\r\n",
                   RequestMethod::Get,
                   "200 OK | Transfer-Encoding=chunked; |" + std::string(26, 'z'), ""},
        AnswerCase{
            "chunk_size_not_hex_ends_body",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n\r\n" + next,
            RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |ab", next},
        AnswerCase{"trailer_dropped",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n2\r\nab\r\n0\r\nX-Trailer: t\r\nExpires: 0\r\n\r\n" +
                       next,
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |ab", next},
        AnswerCase{"length_with_letters",
                   "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab",
                   RequestMethod::Get,
                   "Left (ErrorParse \"unrecognized content-length value 12abc\")", "0123456789ab"},
        AnswerCase{"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc",
                   RequestMethod::Get, "Left (ErrorParse \"unrecognized content-length value -5\")",
                   "abc"},
        AnswerCase{"zero_length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + next,
                   RequestMethod::Get, "200 OK | Content-Length=0; |", next},
        AnswerCase{"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                   RequestMethod::Get, "200 OK | Content-Length=10; |abc <cut short>", ""},
        AnswerCase{"ends_inside_chunk",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |abc <cut short>", ""},
        AnswerCase{"ends_inside_a_later_chunk",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n5\r\ncd",
                   RequestMethod::Get, "200 OK | Transfer-Encoding=chunked; |abcd <cut short>", ""},
        AnswerCase{"ends_right_after_its_length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
                   RequestMethod::Get, "200 OK | Content-Length=3; |abc", ""},
        AnswerCase{"code_600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", RequestMethod::Get,
                   "Left (ErrorParse \"Invalid response: Response code 600 not recognised\")", ""},
        AnswerCase{"code_099", "HTTP/1.1 099 Odd\r\n\r\n", RequestMethod::Get,
                   "Left (ErrorParse \"Invalid response: Response code 099 not recognised\")", ""},
        AnswerCase{
            "code_not_digits", "HTTP/1.1 2x0 OK\r\n\r\n", RequestMethod::Get,
            "Left (ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 "
            "2x0 OK\\r\\n\")",
            ""},
        AnswerCase{
            "code_two_digits", "HTTP/1.1 20 OK\r\n\r\n", RequestMethod::Get,
            "Left (ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 "
            "20 OK\\r\\n\")",
            ""},
        AnswerCase{"one_word_status", "HTTP/1.1\r\n\r\n", RequestMethod::Get,
                   "Left (ErrorParse \"parseResponseHead Response status line parse failure: "
                   "HTTP/1.1\\r\\n\")",
                   ""},
        AnswerCase{"old_version", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
                   RequestMethod::Get, "200 OK | X-HTTP-Version=HTTP/1.0; Content-Length=1; |x",
                   ""},
        AnswerCase{"reason_of_words", "HTTP/1.1 404 Not  Found Here\r\nContent-Length: 0\r\n\r\n",
                   RequestMethod::Get, "404 Not Found Here | Content-Length=0; |", ""},
        AnswerCase{"names_canonical_and_custom",
                   "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nCONNECTION: close\r\nX-Thing:  v \r\n"
                   "Content-Length: 0\r\n\r\n",
                   RequestMethod::Get,
                   "200 OK | Set-Cookie=a=1; Connection=close; X-Thing=v; Content-Length=0; |", ""},
        AnswerCase{"continuation_and_tabs",
                   "HTTP/1.1 200 OK\r\nX-Long: "
                   "one\r\n\ttwo\r\nNoColonLine\r\nX-Tab:\ta\tb\r\nContent-Length: 0\r\n\r\n",
                   RequestMethod::Get, "200 OK | X-Long=one   two; X-Tab=a b; Content-Length=0; |",
                   ""},
        AnswerCase{"lone_lf_lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi" + next,
                   RequestMethod::Get, "200 OK | Content-Length=2; |hi", next}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SwitchResponse, NoLengthWarnsReadsToEndAndCloses) {
  std::vector<std::string> lines;
  // The sink stores into lines by reference, so lines is declared first and outlives it.
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { lines.push_back(line); });
  // With neither a length nor a transfer coding, only the end of the stream can end the body. Line
  // breaks inside it are kept as they came.
  MemoryStream stream("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nall of it\r\nand more");
  EXPECT_EQ(readAnswer(stream), "200 OK | Content-Type=text/html; |all of it\r\nand more");
  EXPECT_THAT(lines, ::testing::ElementsAre("WARNING! No content-length header!"));
  // Nothing can follow a body that ran to the end, so the reader closes the stream. A later read
  // raises IoError instead of returning a failed result.
  EXPECT_TRUE(stream.isClosed());
  EXPECT_THROW(readResponseHead(stream), IoError);
}

TEST(SwitchResponse, QuietFormPrintsNothing) {
  std::vector<std::string> lines;
  ScopedEnvOverride sink(&Env::output, [&](const std::string& line) { lines.push_back(line); });
  MemoryStream stream("HTTP/1.1 200 OK\r\n\r\nbody");
  Request request = getRequest();
  // The body is framed as in switchResponse, by the end of the stream; only the warning about the
  // length is left out.
  EXPECT_EQ(render(switchResponseQuiet(stream, false, readResponseHead(stream), request)),
            "200 OK | |body");
  EXPECT_TRUE(lines.empty());
}

TEST(SwitchResponse, ContinueWritesTheBodyOnceBetweenHeads) {
  Request post = getRequest(RequestMethod::Post, "a=1&b=2");
  // Both interim heads are skipped until the final 200 arrives. The body must go out once, not
  // once per interim head, or the server would take the second copy for a new request.
  MemoryStream stream(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(readAnswer(stream, post), "200 OK | Content-Length=2; |ok");
  EXPECT_EQ(stream.written(), "a=1&b=2");
}

TEST(SwitchResponse, ContinueAfterTheBodyWasSentWritesNothing) {
  Request post = getRequest(RequestMethod::Post, "a=1");
  MemoryStream stream("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The true says the body already went out with the head, so the 100 is only skipped. Writing
  // here would send the body twice.
  EXPECT_EQ(render(switchResponse(stream, true, readResponseHead(stream), post)),
            "200 OK | Content-Length=0; |");
  EXPECT_EQ(stream.written(), "");
}

TEST(SwitchResponse, AnExpectationFailedSendsTheRequestOnceMoreWithoutExpectThenIsFinal) {
  Request post = getRequest(RequestMethod::Post, "x=1");
  post.headers.push_back({KnownHeader::Expect, "100-continue"});
  // The first 417 below has neither length nor body. The reader must not read it to the end of the
  // stream, because the answer to the repeated request follows directly.
  const std::string final = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno";
  // One resend is allowed, so the first 417 triggers it and the second is returned with its body
  // "no". The untouched next shows that no third answer was read.
  MemoryStream stream("HTTP/1.1 417 Expectation Failed\r\n\r\n" + final + next);
  EXPECT_EQ(readAnswer(stream, post), "417 Expectation Failed | Content-Length=2; |no");
  Request again = getRequest(RequestMethod::Post, "x=1");
  // The repeat is the whole request, head and body, with the Expect header taken out; that is why
  // again is built without it.
  EXPECT_EQ(stream.written(), requestHeadText(again) + "x=1");
  EXPECT_EQ(rest(stream), next);
}

TEST(SwitchResponse, TheBodyOfAnExpectationFailedIsDroppedBeforeTheNextAnswer) {
  Request post = getRequest(RequestMethod::Post, "x=1");
  // The three bytes "abc" must be taken off the stream before the next head is read, else the next
  // status line would begin "abcHTTP/1.1" and fail to parse.
  MemoryStream stream(
      "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny");
  EXPECT_EQ(readAnswer(stream, post), "200 OK | Content-Length=1; |y");
  // The post has no Expect header here, and it is still sent once more, unchanged.
  EXPECT_EQ(stream.written(), requestHeadText(post) + "x=1");
}

TEST(SwitchResponse, OnAPipelinedConnectionAnExpectationFailedIsFinal) {
  Request post = getRequest(RequestMethod::Post, "x=1");
  MemoryStream stream("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno" + next);
  // Zero resends makes the first 417 final. Answers to later requests may already be waiting on a
  // pipelined connection, so the answer to a repeat would not be the next one in the stream.
  // Nothing is written and next stays in place.
  EXPECT_EQ(render(switchResponse(stream, true, readResponseHead(stream), post,
                                  ReadingRules{.resendsOnExpectationFailed = 0})),
            "417 Expectation Failed | Content-Length=2; |no");
  EXPECT_EQ(stream.written(), "");
  EXPECT_EQ(rest(stream), next);
}

TEST(SwitchResponse, FailedHeadIsPassedOnWithoutReading) {
  MemoryStream stream("untouched");
  // An error result in place of a head comes back unchanged, and no byte is taken from the stream.
  Result<ResponseHead> failed = StreamError::closed();
  EXPECT_EQ(render(switchResponse(stream, false, failed, getRequest())), "Left ErrorClosed");
  EXPECT_EQ(stream.readToEnd(), "untouched");
}

TEST(ReadRawLine, KeepsCrAndAddsMissingLf) {
  // Three endings: CR LF, a lone LF, and the end of the stream. The last line gets an LF added, so
  // callers can count on each line ending in one.
  MemoryStream stream("one\r\ntwo\nlast");
  EXPECT_EQ(readRawLine(stream), "one\r\n");
  EXPECT_EQ(readRawLine(stream), "two\n");
  EXPECT_EQ(readRawLine(stream), "last\n");
  // Only an end of stream with no bytes before it raises; "last" without its LF was still a line.
  EXPECT_THROW(readRawLine(stream), EndOfStreamError);
}

TEST(ReadHeadLines, EndsAtTheBlankLineOrALoneLf) {
  MemoryStream crlf("\r\nrest");
  // The blank line that ends the head is part of the returned list, in the form it arrived. The
  // bytes after it stay in the stream.
  EXPECT_THAT(readHeadLines(crlf), ::testing::ElementsAre("\r\n"));
  MemoryStream lf("A: 1\n\nrest");
  EXPECT_THAT(readHeadLines(lf), ::testing::ElementsAre("A: 1\n", "\n"));
  EXPECT_EQ(lf.readToEnd(), "rest");
}

TEST(ReadResponseHead, EndOfStreamIsRaisedNotAReadingResult) {
  MemoryStream empty("");
  // An answer that cannot be parsed comes back as an error result, but a stream that ends before
  // the head is complete throws, so callers have to handle both ways.
  EXPECT_THROW(readResponseHead(empty), EndOfStreamError);
  MemoryStream cut("HTTP/1.1 200 OK\r\nContent-");
  EXPECT_THROW(readResponseHead(cut), EndOfStreamError);
  // The stream ends after a complete chunk, where the next size line is due. That throws, while an
  // end inside the chunk's data gives a body marked cut short.
  MemoryStream chunkCut("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n");
  EXPECT_THROW(readAnswer(chunkCut), EndOfStreamError);
}

TEST(SwitchResponse, HugeClaimedSizesReadOnlyWhatCame) {
  // The claimed length is far above maxBodyBytes, yet only five bytes arrive. The limit applies to
  // bytes received, not to the claim, and the claim must not be used to reserve memory.
  MemoryStream length("HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\nsmall");
  EXPECT_EQ(readAnswer(length), "200 OK | Content-Length=9000000000000000000; |small <cut short>");
  // The size has more hex digits than a 64-bit number can hold. It has to count as huge; wrapping
  // round could turn it into a small size and end the chunk early.
  MemoryStream chunk(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\nsmall");
  EXPECT_EQ(readAnswer(chunk), "200 OK | Transfer-Encoding=chunked; |small <cut short>");
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  // Reserving first avoids regrowing: 100000 interim heads of 25 bytes make 2.5 million bytes.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What an answer may hold: up to each limit it reads, one past it is a failure.
struct LimitCase {
  const char* name;
  std::string input;
  std::string failure;  // "" when the answer reads
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTable, ReadsUpToTheLimitAndFailsPastIt) {
  const LimitCase& c = GetParam();
  ScopedEnvOverride quiet(&Env::output, [](const std::string&) {});
  MemoryStream stream(c.input);
  if (c.failure.empty()) {
    // Only the start is compared, since the headers of a passing case can be close to a megabyte
    // long and would flood the output on a mismatch.
    EXPECT_EQ(readAnswer(stream).rfind("200 OK |", 0), 0u);
    return;
  }
  try {
    // Passing a limit raises AnswerLimitError; it does not come back as an error result. If the
    // call returns, ADD_FAILURE reports it, and another exception type escapes the catch and fails
    // the test too.
    readAnswer(stream);
    ADD_FAILURE() << "expected AnswerLimitError";
  } catch (const AnswerLimitError& e) {
    EXPECT_EQ(e.message(), c.failure);
  }
}

const std::string continueHead = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string statusLine = "HTTP/1.1 200 OK\r\n";
// Holds the last header line and the blank line that ends the head, so it must come last in a
// built answer.
const std::string emptyBody = "Content-Length: 0\r\n\r\n";
// A header line that makes the head exactly maxHeadBytes long, plus `extra` bytes.
std::string headOfSize(size_t extra) {
  // The fixed parts are 17 bytes of status line, 21 of emptyBody and 5 of "X: " with its line end,
  // 43 in all. The value fills the rest, so the limit covers the status line and the closing blank
  // line too.
  size_t fixed = statusLine.size() + emptyBody.size() + std::string("X: \r\n").size();
  return statusLine + "X: " + std::string(maxHeadBytes - fixed + extra, 'h') + "\r\n" + emptyBody;
}

// Cases come in pairs around each limit. Ten interim heads pass and the eleventh fails. 999 lines
// plus Content-Length make exactly 1000, so the status line and the blank line are not counted.
// The endless inputs show that reading stops at the limit even if no line end or final head ever
// comes. A trailer is bound by the same line count as a head, although its lines are dropped, and
// an overlong chunk size line has a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Codec, LimitTable,
    ::testing::Values(
        LimitCase{"ten_interim_heads", repeated(continueHead, 10) + next, ""},
        LimitCase{"eleven_interim_heads", repeated(continueHead, 11) + next,
                  "more than 10 interim (1xx) heads in one answer"},
        LimitCase{"endless_interim_heads", repeated(continueHead, 100000),
                  "more than 10 interim (1xx) heads in one answer"},
        LimitCase{"head_of_the_limit", headOfSize(0), ""},
        LimitCase{"head_past_the_limit", headOfSize(1), "answer head larger than 1 MB"},
        LimitCase{"status_line_without_end", "HTTP/1.1 200 " + std::string(maxHeadBytes + 10, 's'),
                  "answer head larger than 1 MB"},
        // The Content-Length line is one of the header lines.
        LimitCase{"thousand_header_lines", statusLine + repeated("X: 1\r\n", 999) + emptyBody, ""},
        LimitCase{"thousand_and_one_header_lines",
                  statusLine + repeated("X: 1\r\n", 1000) + emptyBody,
                  "more than 1000 header lines in one answer head"},
        LimitCase{
            "endless_chunk_size_line",
            statusLine + "Transfer-Encoding: chunked\r\n\r\n" + std::string(maxHeadBytes + 10, 'a'),
            "answer line longer than 1 MB"},
        LimitCase{"endless_trailer",
                  statusLine + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
                      repeated("T: 1\r\n", 2000) + "\r\n",
                  "more than 1000 header lines in one answer head"}),
    [](const auto& test) { return std::string(test.param.name); });

// Bodies are built one at a time: each is as large as the limit.
TEST(SwitchResponse, ABodyPastTheLimitFailsHoweverItIsFramed) {
  // The last framing has no length and would print the warning.
  ScopedEnvOverride quiet(&Env::output, [](const std::string&) {});
  const std::string atLimit(maxBodyBytes, 'b');
  // Two chunks of about half the limit each: neither is too large alone, so only a running total
  // over all chunks can catch the extra byte.
  auto chunked = [&](size_t extra) {
    const size_t half = maxBodyBytes / 2;
    std::ostringstream out;
    out << statusLine << "Transfer-Encoding: chunked\r\n\r\n"
        << std::hex << half << "\r\n"
        << atLimit.substr(0, half) << "\r\n"
        << (maxBodyBytes - half + extra) << "\r\n"
        << atLimit.substr(half) << std::string(extra, 'b') << "\r\n0\r\n\r\n";
    return out.str();
  };
  // The same body framed by length, by chunks and by the end of the stream. The lambdas have
  // different types, so std::function lets one array hold them. They refer to atLimit, which must
  // outlive the loop.
  const std::function<std::string(size_t)> framings[] = {
      [&](size_t extra) {
        return statusLine + "Content-Length: " + std::to_string(maxBodyBytes + extra) + "\r\n\r\n" +
               atLimit + std::string(extra, 'b');
      },
      chunked,
      [&](size_t extra) { return statusLine + "\r\n" + atLimit + std::string(extra, 'b'); },
  };
  for (const auto& framing : framings) {
    {
      // The inner block frees this stream and the body read from it before the next input of the
      // same size is built.
      MemoryStream fits(framing(0));
      Result<Response> read = switchResponse(fits, true, readResponseHead(fits), getRequest());
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read.value().body.size(), maxBodyBytes);
    }
    // A single byte over the limit is enough to fail.
    MemoryStream tooLarge(framing(1));
    try {
      switchResponse(tooLarge, true, readResponseHead(tooLarge), getRequest());
      ADD_FAILURE() << "expected AnswerLimitError";
    } catch (const AnswerLimitError& e) {
      EXPECT_EQ(e.message(), "answer body larger than 64 MB");
    }
  }
}

// A pipelined stream of answers gives the same result however the bytes are split.
TEST(SwitchResponse, SameResultAtEverySplitOffset) {
  // Five heads but four answers: the 100 is skipped while the 302 is read. The 204 claims three
  // bytes that are not there, so reading them would eat the start of the next head. The answer
  // without a length has to be last because it takes everything up to the end and closes the
  // stream.
  const std::string input =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\n\r\n"
      "4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nTrailer-Thing: 1\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.0 302 Found\r\nLocation: /next\r\nContent-Length: 5\r\n\r\nmoved"
      "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"
      "HTTP/1.1 200 OK\nX-Lf: only\n\nno length, to the end";
  auto readAll = [](ByteStream& stream) {
    std::vector<std::string> answers;
    // The body is empty, so the interim 100 has nothing to send.
    Request post = getRequest(RequestMethod::Post, "");
    for (int i = 0; i < 4; ++i) answers.push_back(readAnswer(stream, post));
    return answers;
  };
  ScopedEnvOverride quiet(&Env::output, [](const std::string&) {});
  MemoryStream whole(input);
  std::vector<std::string> expected = readAll(whole);
  // Checks the unsplit reading itself first; otherwise every split could agree on the same wrong
  // result.
  ASSERT_EQ(expected.back(), "200 OK | X-Lf=only; |no length, to the end");
  // Offsets 0 and input.size() are included, where one of the two parts is empty. The others fall
  // inside line ends, chunk sizes and header names.
  for (size_t split = 0; split <= input.size(); ++split) {
    SplitStream stream(input, split);
    ASSERT_EQ(readAll(stream), expected) << "split at " << split;
  }
  // With one byte at a time, every boundary is a split at once, such as between a CR and its LF,
  // which a single split offset cannot cover.
  MemoryStream byteByByte(input, 1);
  EXPECT_EQ(readAll(byteByByte), expected);
}

}  // namespace
}  // namespace zem
