/*
 * Checks the exact status, headers and body of the answers the proxy builds. The HTML, plain and
 * redirect builders share one signature, so a single parameterised test runs a table of them,
 * while the error and loading answers have tests of their own. Headers are turned into ordered
 * name and value pairs before comparison, because order, repeats and the spelling of names all
 * matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PelliwayServer/Responses.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using zem::HeaderPairs;

// (printed name, value) of each header, in order.
HeaderPairs printed(const zem::Response& response) {
  HeaderPairs pairs;
  // Takes the name's text and not a known-header value, so "content-type" and "Content-Type" stay
  // distinct, and a repeated header stays as separate entries.
  for (const auto& h : response.headers) pairs.emplace_back(std::string(h.name.text()), h.value);
  return pairs;
}

const zem::Uri anyUri = zem::mkuri("http://game.invalid/main.php?x=1");
const zem::TextPair htmlType{"Content-Type", "text/html; charset=UTF-8"};
const zem::TextPair noCache{"Cache-Control", "no-cache"};

using Builder =
    std::function<zem::Response(const std::string&, const zem::Uri&, const HeaderPairs&)>;

// One row of the table: extra is what the caller hands to the builder, headers the complete list
// expected back. The label becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores.
struct BuilderCase {
  const char* label;
  Builder build;
  HeaderPairs extra;
  int code;
  HeaderPairs headers;
};

class ResponseBuilders : public testing::TestWithParam<BuilderCase> {};

TEST_P(ResponseBuilders, StatusAndHeadersInOrder) {
  const BuilderCase& c = GetParam();
  // Eight bytes of text and then all 256 byte values, 264 in total, show that the body passes
  // through as raw bytes: nothing is escaped, re-encoded or cut at the zero byte.
  std::string body = "<html>\r\n";
  for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  const zem::Response response = c.build(body, anyUri, c.extra);
  EXPECT_EQ(zem::codeNumber(response.code), c.code);
  EXPECT_EQ(response.reason, "");
  EXPECT_EQ(printed(response), c.headers);
  EXPECT_EQ(response.body, body);
  // The URI plays no part.
  const zem::Response other = c.build(body, zem::mkuri("/elsewhere.php"), c.extra);
  EXPECT_EQ(printed(other), c.headers);
}

// Holds two Location entries; the redirect must keep both in this order and not merge or replace
// them.
const HeaderPairs loginHeaders{
    {"Set-Cookie", "PHPSESSID=abc; path=/"}, {"Location", "main.php"}, {"Location", "game.php"}};

// The HTML and redirect builders put the caller's headers first and then add their own type and
// cache rule, even if the caller gave a Content-Type already. The plain builder adds nothing, so
// its caller has to supply the type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseBuilders,
    testing::Values(
        BuilderCase{"html_plain", makeHtmlResponse, {}, 200, {htmlType, noCache}},
        BuilderCase{"html_caller_content_type_first",
                    makeHtmlResponse,
                    {{"Content-Type", "text/plain"}},
                    200,
                    {{"Content-Type", "text/plain"}, htmlType, noCache}},
        BuilderCase{"html_names_sent_as_given",
                    makeHtmlResponse,
                    {{"x-odd Name", "1"}, {"content-type", "a"}, {"X-Dup", "1"}, {"X-Dup", "2"}},
                    200,
                    {{"x-odd Name", "1"},
                     {"content-type", "a"},
                     {"X-Dup", "1"},
                     {"X-Dup", "2"},
                     htmlType,
                     noCache}},
        BuilderCase{"ok_no_headers", makeOkResponse, {}, 200, {}},
        BuilderCase{"ok_exactly_the_callers",
                    makeOkResponse,
                    {{"Content-Type", "text/plain; charset=UTF-8"}, noCache},
                    200,
                    {{"Content-Type", "text/plain; charset=UTF-8"}, noCache}},
        BuilderCase{"redirect_login",
                    makeRedirectResponse,
                    loginHeaders,
                    302,
                    {loginHeaders[0], loginHeaders[1], loginHeaders[2], htmlType, noCache}},
        BuilderCase{
            "redirect_adds_no_location", makeRedirectResponse, {}, 302, {htmlType, noCache}}),
    [](const testing::TestParamInfo<BuilderCase>& test) { return std::string(test.param.label); });

// The caller's headers arrive as plain text pairs, yet a lookup by known name has to find them as
// well as the ones the builder adds.
TEST(ResponseBuilders, KnownNamesStayFindable) {
  const zem::Response response = makeRedirectResponse("", anyUri, {{"Location", "game.php"}});
  EXPECT_EQ(zem::findHeader(response.headers, zem::KnownHeader::Location), "game.php");
  EXPECT_EQ(zem::findHeader(response.headers, zem::KnownHeader::ContentType),
            "text/html; charset=UTF-8");
}

// Copies noCache while globals are being initialised, so it has to stay below that definition;
// within one source file they are set up from top to bottom.
const HeaderPairs plainHeaders{{"Content-Type", "text/plain; charset=UTF-8"}, noCache};

TEST(FixedResponses, ErrorAnswer) {
  const zem::Response response =
      makeErrorResponse(zem::InternalError("Invalid state while trying to read").shown());
  EXPECT_EQ(zem::codeNumber(response.code), 500);
  EXPECT_EQ(response.reason, "");
  EXPECT_EQ(printed(response), plainHeaders);
  EXPECT_EQ(response.body, "Error:\n\nInternalError \"Invalid state while trying to read\"");
  // An empty error text still yields the prefix, so the body is not blank.
  EXPECT_EQ(makeErrorResponse("").body, "Error:\n\n");
}

TEST(FixedResponses, StillLoadingAnswer) {
  const zem::Response response = makeStillLoadingResponse();
  EXPECT_EQ(zem::codeNumber(response.code), 503);
  EXPECT_EQ(response.reason, "");
  EXPECT_EQ(printed(response), plainHeaders);
  // The server's loading test spells out the same sentence, so a change of wording has to be made
  // in both places.
  EXPECT_EQ(response.body, "Error: Pelliway is still loading data files. Try again in a minute.");
}

}  // namespace
}  // namespace pelliway
