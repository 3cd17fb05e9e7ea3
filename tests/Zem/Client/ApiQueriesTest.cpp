/*
 * Sends the status and item queries to a fake game server and checks both ends: the request the
 * server recorded, and the value, exception or printed lines that the caller gets. Each test sets
 * the server's handler first, since the query is answered while the call runs.
 */
#include <gtest/gtest.h>

#include <string>

#include "FetchTestSupport.h"
#include "Zem/Client/Api.h"
#include "fixtures/FakeGameServer.h"

namespace zem {
namespace {

using fake::RecordedRequest;
using fake::Reply;
using testing_support::FakeServerTest;
using testing_support::PrintedLines;

// Compared character by character: the comma stays unescaped and blanks become "+". The version is
// written out here, so it has to change together with programVersion.
const std::string statusPath =
    "/api.php?what=status,inventory&for=pelliway+3.0alpha-3+by+Quenby&format=json";

class ApiQueriesTest : public FakeServerTest {};

TEST_F(ApiQueriesTest, TheStatusQueryAsksTheExactPathAndKeepsTheTextAsItCame) {
  // The blank before the comma would be lost if the answer were parsed and written out again.
  const std::string text = "{\"status\": {\"name\":\"TestChar\"} ,\"inventory\":{\"25\":1}}";
  server_.setHandler([&](const RecordedRequest&) { return Reply::json(text); });
  RefType context = ref("PHPSESSID=abc");
  auto cell = getSessionData(context).statuscache->read();

  EXPECT_EQ(getStatus(context), text);
  auto requests = server_.requests();
  // ASSERT, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pathQuery, statusPath);
  EXPECT_EQ(requests[0].header("Cookie"), "PHPSESSID=abc");
  // No status refresh: the session's status cell is left as it was.
  EXPECT_EQ(getSessionData(context).statuscache->read(), cell);
}

TEST_F(ApiQueriesTest, AnHtmlAnswerIsPrintedBetweenBannersAndRaised) {
  server_.setHandler([](const RecordedRequest&) { return Reply::html("<html>oops</html>"); });
  // In place before the query, so that it catches what the query prints.
  PrintedLines printed;
  try {
    getStatus(ref());
    ADD_FAILURE() << "expected ApiPageException";
  } catch (const ApiPageException& e) {
    EXPECT_EQ(e.page(), "<html>oops</html>");
  }
  EXPECT_TRUE(
      printed.has("API status,inventory returned:\n  ===\n\n<html>oops</html>\n\n  ===\n\n"))
      << ::testing::PrintToString(printed.lines());
}

TEST_F(ApiQueriesTest, AnAnswerFromTheLoginPageMeansNotLoggedIn) {
  // The API path redirects to the login page. An HTML answer from the API path itself raises
  // ApiPageException, so here it is the page the chain ended on that decides, not the body.
  server_.setHandler([](const RecordedRequest& r) {
    if (r.path == "/api.php") return Reply::redirect("/login.php");
    return Reply::html("<html>login</html>");
  });
  EXPECT_THROW(getStatus(ref()), NotLoggedInException);
  EXPECT_THROW(getItemInfoObj(25, ref()), NotLoggedInException);
}

TEST_F(ApiQueriesTest, TheItemQueryEndsWithTheIdAndGivesAnyJsonValue) {
  server_.setHandler([](const RecordedRequest& r) {
    if (r.param("id") == "25") return Reply::json(R"({"name":"meat","power":"-3"})");
    return Reply::json("[1,2]");
  });
  Json item = getItemInfoObj(25, ref());
  EXPECT_EQ(item.at("name"), "meat");
  // An array passes as well as an object: for an item the answer only has to be JSON.
  EXPECT_EQ(getItemInfoObj(7, ref()), Json::parse("[1,2]"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].pathQuery,
            "/api.php?what=item&for=pelliway+3.0alpha-3+by+Quenby&format=json&id=25");
}

TEST_F(ApiQueriesTest, AnItemAnswerThatIsNoJsonIsRaised) {
  server_.setHandler([](const RecordedRequest&) { return Reply::html("not json"); });
  PrintedLines printed;
  EXPECT_THROW(getItemInfoObj(25, ref()), ApiPageException);
  EXPECT_TRUE(printed.any("API item returned:\n  ===\n\nnot json"));
}

}  // namespace
}  // namespace zem
