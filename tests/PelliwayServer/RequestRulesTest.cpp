/*
 * Table-driven checks of the rules the proxy applies to single requests and settings: how a target
 * is normalised, which host names count as its own, which paths are light, which form fields and
 * user agent result, and how form values are masked for logs. The tests call the functions
 * directly, with no server or socket running, so a failure points at the rule itself. The state
 * they touch outside themselves is the process environment, changed through scoped overrides in
 * the address test. The last two tests cover the port setting and the sorting of accept errors.
 */
#include <gtest/gtest.h>

#include "PelliwayServer/Listener.h"
#include "PelliwayServer/ProxyMain.h"
#include "PelliwayServer/RequestRules.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/LineExcerpts.h"
#include "fixtures/ScopedDataDirectory.h"

namespace pelliway {
namespace {

using fixtures::ScopedEnv;

TEST(RequestRules, LeadingSlashesBecomeOne) {
  struct Case {
    std::string target, expected;
  } cases[] = {
      {"/game.php", "/game.php"},
      {"//game.php", "/game.php"},
      {"///game.php?x=1", "/game.php?x=1"},
      {"//pelliway-test", "/pelliway-test"},
      {"/", "/"},
      {"/a//b", "/a//b"},
      {"http://localhost:18481/main.php", "http://localhost:18481/main.php"},
  };
  for (const auto& c : cases) {
    // The comparison uses the whole target as sent, so the query has to survive and an absolute
    // URL has to keep its scheme and port. Only the leading run of slashes collapses: "/a//b"
    // comes back unchanged.
    zem::Uri uri = withSingleLeadingSlash(zem::mkuri(c.target));
    EXPECT_EQ(uri.wireStr(), c.expected) << c.target;
  }
  // "//pelliway-test" reads as an authority; after the rule it is a path.
  EXPECT_EQ(zem::mkuri("//pelliway-test").path(), "");
  EXPECT_EQ(withSingleLeadingSlash(zem::mkuri("//pelliway-test")).path(), "/pelliway-test");
}

// The port is compared as a number, so "018481" equals 18481, and a number too long for an integer
// is a plain mismatch. Other spellings of loopback, such as 127.1 or the long IPv6 form, do not
// count as the proxy's names even though they lead to the same machine.
TEST(RequestRules, TheProxysOwnNamesAtItsPort) {
  struct Case {
    std::string authority;
    bool named;
  } cases[] = {
      {"localhost:18481", true},
      {"LOCALHOST:18481", true},
      {"127.0.0.1:18481", true},
      {"[::1]:18481", true},
      {"localhost:018481", true},
      {"localhost", false},  // port 80
      {"localhost:", false},
      {"localhost:18482", false},
      {"localhost:18481:1", false},
      {"localhost:99999999999999999999", false},
      {"[::1]", false},
      {"[::1]18481", false},
      {"[::1", false},
      {"[0:0:0:0:0:0:0:1]:18481", false},
      {"127.0.0.2:18481", false},
      {"127.1:18481", false},
      {"localhost.:18481", false},
      {"attacker.example:18481", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesThisProxy(c.authority, 18481), c.named) << c.authority;
  // With no port, or nothing after the colon, port 80 is assumed. That is why "localhost" fails in
  // the table for 18481 and matches here.
  EXPECT_TRUE(namesThisProxy("localhost", 80));
  EXPECT_TRUE(namesThisProxy("127.0.0.1:", 80));
}

// The server picks the worker by this rule, so a trailing slash, a missing leading slash or a
// different letter case turns the request into an ordinary page.
TEST(RequestRules, LightPathsAreExact) {
  struct Case {
    std::string path;
    bool light;
  } cases[] = {
      {"/favicon.ico", true},
      {"/newchatmessages.php", true},
      {"/submitnewchat.php", true},
      {"/favicon.ICO", false},
      {"/newchatmessages.php/", false},
      {"newchatmessages.php", false},
      {"/main.php", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLightPath(c.path), c.light) << c.path;
  // The query never takes part.
  EXPECT_TRUE(isLightPath(zem::mkuri("/newchatmessages.php?lasttime=5").path()));
}

// An empty body gives no form at all, which differs from an empty list of fields. In
// "a=1&&b=x%41+y" the empty piece between the two ampersands becomes a field with empty name and
// value, %41 decodes to "A" and "+" to a space, while one trailing ampersand adds nothing. Only
// the first "=" splits, and repeated names are kept in order.
TEST(RequestRules, FormFieldsOfTheBody) {
  struct Case {
    std::string body;
    zem::OptFormFields expected;
  } cases[] = {
      {"", std::nullopt},
      {"a=1", zem::FormFields{{"a", "1"}}},
      {"a=1&&b=x%41+y", zem::FormFields{{"a", "1"}, {"", ""}, {"b", "xA y"}}},
      {"a=1&", zem::FormFields{{"a", "1"}}},
      {"flag", zem::FormFields{{"flag", ""}}},
      {"k=v=w", zem::FormFields{{"k", "v=w"}}},
      {"a=1&a=2", zem::FormFields{{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(requestForm(c.body), c.expected) << c.body;
}

// A missing browser header leaves the proxy's own text alone, but an empty one still adds the
// joining space. The workaround suffix goes to the text that names Safari without Chrome; the
// Chrome text also says Safari and gets none.
TEST(RequestRules, UpstreamUserAgent) {
  const std::string base = "pelliway/3.0alpha-3 (linux)";
  const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  struct Case {
    std::optional<std::string> browser;
    std::string expected;
  } cases[] = {
      {std::nullopt, base},
      {"Mozilla/5.0 Firefox/120.0", base + " Mozilla/5.0 Firefox/120.0"},
      {"Mozilla/5.0 Version/17.0 Safari/605.1.15",
       base + " Mozilla/5.0 Version/17.0 Safari/605.1.15" + workaround},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36", base + " Mozilla/5.0 Chrome/120.0 Safari/537.36"},
      {"Mozilla/5.0 safari/1.0", base + " Mozilla/5.0 safari/1.0"},
      {"", base + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamUserAgent(c.browser), c.expected);
}

TEST(RequestRules, GameServerAndPoolAddress) {
  {
    // Both variables are removed for this block, so the surrounding environment cannot change the
    // defaults. These overrides end with the block, before the second pair is set.
    ScopedEnv server("PELLIWAY_SERVER", std::nullopt);
    ScopedEnv proxy("PELLIWAY_USE_PROXY_SERVER", std::nullopt);
    EXPECT_EQ(gameServerBaseText(), defaultGameServer);
    EXPECT_EQ(poolAddressText(gameServerBaseText()), defaultGameServer);
  }
  ScopedEnv server("PELLIWAY_SERVER", "http://127.0.0.1:9/");
  ScopedEnv proxy("PELLIWAY_USE_PROXY_SERVER", "127.0.0.1:3128");
  EXPECT_EQ(gameServerBaseText(), "http://127.0.0.1:9/");
  EXPECT_EQ(poolAddressText(gameServerBaseText()), "proxy://127.0.0.1:3128/");
}

// On /login.php every value is hidden, with or without a query. On the other path a value is
// hidden when its field name holds "pass" in any letter case, as "NewPass" and "bypassed" do.
// Absent fields stay absent.
TEST(RequestRules, FormValuesHiddenInLogs) {
  const zem::FormFields form{{"loginname", "Tester"}, {"password", "hunter2"}, {"x", "1"}};
  struct Case {
    std::string uri;
    zem::OptFormFields form, expected;
  } cases[] = {
      {"/login.php", form,
       zem::FormFields{{"loginname", "..."}, {"password", "..."}, {"x", "..."}}},
      {"/account.php", form,
       zem::FormFields{{"loginname", "Tester"}, {"password", "..."}, {"x", "1"}}},
      {"/account.php", zem::FormFields{{"NewPass", "a"}, {"bypassed", "b"}, {"pwd", "c"}},
       zem::FormFields{{"NewPass", "..."}, {"bypassed", "..."}, {"pwd", "c"}}},
      {"/login.php", std::nullopt, std::nullopt},
      {"/login.php?x=1", zem::FormFields{{"a", "b"}}, zem::FormFields{{"a", "..."}}},
      // A long value shows as its excerpt; the login's dots stay dots.
      {"/account.php", zem::FormFields{{"text", std::string(5000, 't')}},
       zem::FormFields{{"text", zem::excerptForLines(std::string(5000, 't'))}}},
      {"/login.php", zem::FormFields{{std::string(5000, 'n'), std::string(5000, 'v')}},
       zem::FormFields{{zem::excerptForLines(std::string(5000, 'n')), "..."}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formForLogs(zem::mkuri(c.uri), c.form), c.expected) << c.uri;
}

TEST(RequestRules, LivenessAnswer) {
  zem::Response r = livenessResponse();
  EXPECT_EQ(zem::codeNumber(r.code), 200);
  EXPECT_EQ(r.reason, "");
  // The pairs are compared as an ordered list, so a further header or a changed order fails too.
  EXPECT_EQ(zem::headersToPairs(r.headers),
            (zem::HeaderPairs{{"Content-Type", "text/plain; charset=UTF-8"},
                              {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(r.body, "Pelliway is alive.");
}

// Unset means the default port, but an empty string counts as set and is refused. A set value must
// be a whole number from 1 to 65535 with nothing after it, and the long run of nines must be
// refused, not wrapped into range.
TEST(ProxyMainSetting, PortFromSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<int> port;  // nothing: refused
  } cases[] = {
      {std::nullopt, 18481},
      {"18500", 18500},
      {"1", 1},
      {"65535", 65535},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"18500 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.port) {
      EXPECT_EQ(portFromSetting(c.setting), *c.port) << c.setting.value_or("<unset>");
    } else {
      // Dereferencing the setting is valid here because the one unset case expects a port and
      // takes the other branch.
      EXPECT_THROW(portFromSetting(c.setting), zem::IoError) << *c.setting;
    }
  }
}

// Retry covers failures of a single connection or a passing moment. Pause covers exhausted
// descriptors or buffers, where accepting again at once would probably fail the same way. Fatal
// means the listening socket itself cannot be used.
TEST(ListenerRules, AcceptFailures) {
  struct Case {
    int error;
    AcceptFailure expected;
  } cases[] = {
      {EINTR, AcceptFailure::Retry},   {ECONNABORTED, AcceptFailure::Retry},
      {EPROTO, AcceptFailure::Retry},  {EAGAIN, AcceptFailure::Retry},
      {EMFILE, AcceptFailure::Pause},  {ENFILE, AcceptFailure::Pause},
      {ENOBUFS, AcceptFailure::Pause}, {EBADF, AcceptFailure::Fatal},
      {EINVAL, AcceptFailure::Fatal},  {ENOTSOCK, AcceptFailure::Fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAcceptFailure(c.error), c.expected) << c.error;
}

}  // namespace
}  // namespace pelliway
