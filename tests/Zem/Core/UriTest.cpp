#include <gtest/gtest.h>

#include "Zem/Core/Errors.h"
#include "Zem/Core/Uri.h"

namespace zem {
namespace {

struct ComponentCase {
  std::string text;
  std::string scheme, userInfo, host, port, path, query, fragment;
  bool hasAuthority;
};

class UriComponents : public testing::TestWithParam<ComponentCase> {};

TEST_P(UriComponents, SplitsAsWrittenAndWritesBack) {
  const ComponentCase& c = GetParam();
  Uri uri = mkuri(c.text);
  EXPECT_EQ(uri.scheme(), c.scheme);
  EXPECT_EQ(uri.userInfo(), c.userInfo);
  EXPECT_EQ(uri.host(), c.host);
  EXPECT_EQ(uri.port(), c.port);
  EXPECT_EQ(uri.path(), c.path);
  EXPECT_EQ(uri.query(), c.query);
  EXPECT_EQ(uri.fragment(), c.fragment);
  EXPECT_EQ(uri.hasAuthority(), c.hasAuthority);
  EXPECT_EQ(uri.wireStr(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UriComponents,
    testing::Values(
        ComponentCase{"http://game.invalid/", "http", "", "game.invalid", "", "/", "", "", true},
        ComponentCase{"http://game.invalid", "http", "", "game.invalid", "", "", "", "", true},
        ComponentCase{"http://127.0.0.1:8080/main.php?a=1&b=%21#top", "http", "", "127.0.0.1",
                      "8080", "/main.php", "?a=1&b=%21", "#top", true},
        ComponentCase{"http://u:pw@h.invalid:81/x", "http", "u:pw", "h.invalid", "81", "/x", "", "",
                      true},
        ComponentCase{"http://[::1]:18481/p", "http", "", "[::1]", "18481", "/p", "", "", true},
        ComponentCase{"/fight.php?", "", "", "", "", "/fight.php", "?", "", false},
        ComponentCase{"fight.php", "", "", "", "", "fight.php", "", "", false},
        ComponentCase{"?which=x", "", "", "", "", "", "?which=x", "", false},
        ComponentCase{"#frag", "", "", "", "", "", "", "#frag", false},
        ComponentCase{"", "", "", "", "", "", "", "", false},
        ComponentCase{"//other.invalid/p", "", "", "other.invalid", "", "/p", "", "", true},
        ComponentCase{"file:///tmp/x", "file", "", "", "", "/tmp/x", "", "", true},
        ComponentCase{"mailto:a@b.invalid", "mailto", "", "", "", "a@b.invalid", "", "", false},
        ComponentCase{"/a?b#c?d/e", "", "", "", "", "/a", "?b", "#c?d/e", false},
        ComponentCase{"/p?q=/x:y@z", "", "", "", "", "/p", "?q=/x:y@z", "", false}));

TEST(Uri, RejectsTextsThatAreNoReference) {
  for (const char* text : {"/a b", "/a\"b", "/%zz", "/%4", "%", "http://h/\n", "/\x80",
                           "http://[::1/", "1a:b", "http://h:x/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uri::parse(text).has_value());
    EXPECT_THROW(mkuri(text), InternalError);
  }
}

TEST(Uri, ErrorNamesTheText) {
  try {
    mkuri("/a b");
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid URI: /a b");
  }
}

TEST(Uri, PasswordIsHiddenInTextForm) {
  Uri uri = mkuri("http://player:secret@h.invalid/p");
  EXPECT_EQ(uri.str(), "http://player:...@h.invalid/p");
  EXPECT_EQ(show(uri), "http://player:...@h.invalid/p");
  EXPECT_EQ(uri.wireStr(), "http://player:secret@h.invalid/p");
  EXPECT_EQ(mkuri("http://player@h.invalid/").str(), "http://player@h.invalid/");
  EXPECT_EQ(mkuri("http://player:@h.invalid/").str(), "http://player:...@h.invalid/");
}

struct ResolveCase {
  std::string reference;
  std::string expected;
};

class UriResolve : public testing::TestWithParam<ResolveCase> {};

// The normal examples of RFC 3986 section 5.4.1 and a few the proxy meets.
TEST_P(UriResolve, AgainstBase) {
  Uri base = mkuri("http://a/b/c/d;p?q");
  EXPECT_EQ(mkuri(GetParam().reference).relativeTo(base).wireStr(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc3986, UriResolve,
    testing::Values(ResolveCase{"g:h", "g:h"}, ResolveCase{"g", "http://a/b/c/g"},
                    ResolveCase{"./g", "http://a/b/c/g"}, ResolveCase{"g/", "http://a/b/c/g/"},
                    ResolveCase{"/g", "http://a/g"}, ResolveCase{"//g", "http://g"},
                    ResolveCase{"?y", "http://a/b/c/d;p?y"}, ResolveCase{"g?y", "http://a/b/c/g?y"},
                    ResolveCase{"#s", "http://a/b/c/d;p?q#s"},
                    ResolveCase{"", "http://a/b/c/d;p?q"}, ResolveCase{".", "http://a/b/c/"},
                    ResolveCase{"..", "http://a/b/"}, ResolveCase{"../g", "http://a/b/g"},
                    ResolveCase{"../../../g", "http://a/g"}, ResolveCase{"/./g", "http://a/g"},
                    ResolveCase{"g;x=1/../y", "http://a/b/c/y"}));

TEST(Uri, ResolvedKeepsBaseCredentialsAndPort) {
  Uri base = mkuri("http://u:pw@game.invalid:8080/main.php");
  Uri resolved = mkuri("fight.php?ireallymeanit=1").relativeTo(base);
  EXPECT_EQ(resolved.wireStr(), "http://u:pw@game.invalid:8080/fight.php?ireallymeanit=1");
  EXPECT_EQ(resolved.str(), "http://u:...@game.invalid:8080/fight.php?ireallymeanit=1");
  EXPECT_EQ(resolved.authority(), "game.invalid:8080");
}

TEST(Uri, ResolvingAgainstRelativeBaseFails) {
  EXPECT_THROW(mkuri("g").relativeTo(mkuri("/b/c")), InternalError);
}

TEST(Uri, PathAndQueryOfRequestLine) {
  EXPECT_EQ(mkuri("http://h.invalid").pathAndQuery(), "/");
  EXPECT_EQ(mkuri("http://h.invalid?x=1").pathAndQuery(), "/?x=1");
  EXPECT_EQ(mkuri("http://h.invalid/a/b?x=1#f").pathAndQuery(), "/a/b?x=1");
}

TEST(Uri, RebuiltCopies) {
  Uri uri = mkuri("http://h.invalid/a?x=1#f");
  EXPECT_EQ(uri.withQuery("?y=2").wireStr(), "http://h.invalid/a?y=2#f");
  EXPECT_EQ(uri.withQuery("").wireStr(), "http://h.invalid/a#f");
  EXPECT_EQ(uri.withQuery("y=2").query(), "?y=2");
  EXPECT_EQ(uri.withPath("/b").wireStr(), "http://h.invalid/b?x=1#f");
  EXPECT_EQ(uri.withPath("b").wireStr(), "http://h.invalid/b?x=1#f");
  EXPECT_EQ(uri.withoutFragment().wireStr(), "http://h.invalid/a?x=1");
  EXPECT_EQ(uri.wireStr(), "http://h.invalid/a?x=1#f");  // the original is unchanged
}

TEST(Uri, EqualityIsByWrittenForm) {
  EXPECT_EQ(mkuri("http://h.invalid/a"), mkuri("http://h.invalid/a"));
  EXPECT_FALSE(mkuri("http://h.invalid/a?") == mkuri("http://h.invalid/a"));
  EXPECT_FALSE(mkuri("http://u:x@h.invalid/") == mkuri("http://u:y@h.invalid/"));
}

}  // namespace
}  // namespace zem
