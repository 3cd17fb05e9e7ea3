// Message records: header names, heads on the wire, failure text forms.
#include <gtest/gtest.h>

#include <set>

#include "Zem/HttpLowlevel.h"

namespace zem {
namespace {

// The loop casts each index below knownHeaderCount to KnownHeader, so the enumerators must run
// from zero without gaps.
TEST(HeaderName, EveryKnownNameHasItsFixedSpellingWhateverTheCase) {
  std::set<std::string> spellings;
  for (size_t i = 0; i < knownHeaderCount; ++i) {
    HeaderName known(static_cast<KnownHeader>(i));
    std::string text(known.text());
    spellings.insert(text);
    std::string lower = text, upper = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Lookup by text ignores case for known names, and text() then gives the one fixed spelling,
    // so "ETAG" and "etag" both come back as "ETag".
    EXPECT_EQ(HeaderName::fromText(lower), known) << text;
    EXPECT_EQ(HeaderName::fromText(upper).text(), text);
  }
  // The set swallows duplicates, so 51 also proves that no two known headers share a spelling. A
  // new known header changes this number.
  EXPECT_EQ(spellings.size(), 51u);
  EXPECT_TRUE(spellings.count("WWW-Authenticate") && spellings.count("TE") &&
              spellings.count("Content-MD5") && spellings.count("ETag") &&
              spellings.count("Content-Transfer-Encoding") && spellings.count("Content-Base"));
}

TEST(HeaderName, CustomNamesAreKeptAsWritten) {
  // fromText does not trim: the outer and inner blanks belong to a custom name.
  HeaderName custom = HeaderName::fromText(" X-Odd Name ");
  EXPECT_FALSE(custom.known());
  EXPECT_EQ(custom.text(), " X-Odd Name ");
  // Custom names compare letter by letter, case included, unlike the known ones.
  EXPECT_FALSE(HeaderName::fromText("x-thing") == HeaderName::fromText("X-Thing"));
  // One extra letter makes the name custom; a known name must match as a whole, not as a prefix.
  EXPECT_FALSE(HeaderName::fromText("Content-Lengths") == HeaderName(KnownHeader::ContentLength));
}

TEST(Headers, LookupGivesTheFirstOccurrenceAndPairsKeepOrder) {
  // The lines carry their line ends, which parsing strips together with the blank after the colon.
  // Both cookie lines survive as separate entries.
  Headers headers =
      parseHeaderLines({"set-cookie: a=1; path=/\r\n", "Set-Cookie: b=2\r\n", "X-A: 1\r\n"});
  EXPECT_EQ(findHeader(headers, KnownHeader::SetCookie), "a=1; path=/");
  EXPECT_EQ(findHeader(headers, KnownHeader::Location), std::nullopt);
  EXPECT_EQ(headersToPairs(headers),
            (HeaderPairs{{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"X-A", "1"}}));
}

TEST(RequestMethod, NamesAndCustomWords) {
  for (const char* word : {"HEAD", "PUT", "GET", "POST", "DELETE", "OPTIONS", "TRACE", "CONNECT"}) {
    RequestMethod m = RequestMethod::fromWord(word);
    EXPECT_NE(m.kind(), RequestMethod::Custom) << word;
    EXPECT_EQ(m.name(), word);
  }
  // Method words keep their case: "POST" is known, while "Post" is a custom word.
  EXPECT_EQ(RequestMethod::fromWord("Post").kind(), RequestMethod::Custom);
  EXPECT_EQ(RequestMethod::fromWord("PATCH").name(), "PATCH");
}

TEST(WireForm, RequestHead) {
  // The versionHeaderName entry is not sent as a header line. Its value ends the request line
  // instead, and the other headers keep their order.
  Request r{mkuri("http://game.invalid:8080/a.php?x=1"),
            RequestMethod::Post,
            {{KnownHeader::UserAgent, "ua"},
             {HeaderName::custom(versionHeaderName), "HTTP/1.0"},
             {KnownHeader::Host, "game.invalid:8080"}},
            "body is not part of the head"};
  EXPECT_EQ(requestHeadText(r),
            "POST http://game.invalid:8080/a.php?x=1 HTTP/1.0\r\nUser-Agent: ua\r\n"
            "Host: game.invalid:8080\r\n\r\n");
}

TEST(WireForm, ResponseHead) {
  // An empty reason still leaves the blank after the code, and with no version entry the line
  // starts with HTTP/1.1.
  EXPECT_EQ(responseHeadText({2, 0, 0}, "", {}), "HTTP/1.1 200 \r\n\r\n");
  EXPECT_EQ(responseHeadText({3, 0, 2}, "Found", {{KnownHeader::Location, "game.php"}}),
            "HTTP/1.1 302 Found\r\nLocation: game.php\r\n\r\n");
  EXPECT_EQ(
      responseHeadText({2, 0, 0}, "OK", {{HeaderName::custom(versionHeaderName), "HTTP/1.0"}}),
      "HTTP/1.0 200 OK\r\n\r\n");
}

TEST(WireForm, LineBreaksInsideAValueCannotStartAHeader) {
  // Each CR and each LF turns into one blank, so "/x\r\nSet-Cookie" gets two blanks and stays on
  // the Location line. The same holds for names and the reason.
  Headers headers{{KnownHeader::Location, "/x\r\nSet-Cookie: evil=1"},
                  {HeaderName::custom("X-\nName"), "v\n"}};
  EXPECT_EQ(responseHeadText({3, 0, 2}, "Fo\r\nund", headers),
            "HTTP/1.1 302 Fo  und\r\nLocation: /x  Set-Cookie: evil=1\r\nX- Name: v \r\n\r\n");
}

TEST(StreamError, TextForms) {
  struct Case {
    StreamError error;
    const char* shown;
    const char* left;
  };
  // parse joins its two texts with one blank. Quotes and line breaks are escaped, and showLeft
  // adds parentheses only when the error carries a text.
  const Case cases[] = {
      {StreamError::reset(), "ErrorReset", "Left ErrorReset"},
      {StreamError::closed(), "ErrorClosed", "Left ErrorClosed"},
      {StreamError::parse("where", "what \"q\""), "ErrorParse \"where what \\\"q\\\"\"",
       "Left (ErrorParse \"where what \\\"q\\\"\")"},
      {StreamError::misc("line\nbreak"), "ErrorMisc \"line\\nbreak\"",
       "Left (ErrorMisc \"line\\nbreak\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(c.error), c.shown);
    EXPECT_EQ(showLeft(c.error), c.left);
  }
}

TEST(ResponseCode, DigitsAndNumbers) {
  EXPECT_EQ(codeNumber({3, 0, 2}), 302);
  EXPECT_EQ(codeFromNumber(417), (ResponseCode{4, 1, 7}));
  // Small numbers are padded with leading zero digits.
  EXPECT_EQ(codeFromNumber(7), (ResponseCode{0, 0, 7}));
}

}  // namespace
}  // namespace zem
