/*
 * Checks how getPlayerId turns a character name into a numeric id through the game's chat. The
 * lookup takes the form token from the API's status, sends a /whois command with it to the chat
 * page, and reads the id from the player link in the answer. Each test sets the fake server's
 * handler first, then makes the call, then looks at the result or at the requests recorded. The
 * outcomes covered are an id, an empty optional when the answer is not a single clear link, and an
 * exception when the login page answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "FetchTestSupport.h"
#include "Zem/Client/Info.h"
#include "fixtures/FakeGameServer.h"

namespace zem {
namespace {

using fake::RecordedRequest;
using fake::Reply;
using testing_support::FakeServerTest;

// The pwd value is the form token that the chat query is later expected to repeat.
const std::string status =
    R"({"status":{"name":"TestChar","turnsplayed":10,"ascensions":0,"daysthisrun":1,)"
    R"("pwd":"0123abcd"},"inventory":{}})";
const std::string playerLink = R"(<a target=mainpane href="showplayer.php?who=1234">Some Body</a>)";

// The chat page answers with `chatAnswer`; the API with a status of form token 0123abcd.
class InfoTest : public FakeServerTest {
 protected:
  // Must run before the lookup. Any path other than /api.php gets the chat answer, so a request to
  // a wrong page shows up in chatPathQuery, not here.
  void answerChatWith(std::string chatAnswer) {
    server_.setHandler([answer = std::move(chatAnswer)](const RecordedRequest& r) {
      if (r.path == "/api.php") return Reply::json(status);
      return Reply::html(answer);
    });
  }
  // Returns the first chat request as sent, still escaped, or an empty string if there was none.
  std::string chatPathQuery() const {
    for (const auto& r : server_.requests())
      if (r.path == "/submitnewchat.php") return r.pathQuery;
    return "";
  }
};

struct LinkCase {
  std::string label;
  std::string page;
  std::optional<int64_t> id;
};

class InfoLinkTest : public InfoTest, public ::testing::WithParamInterface<LinkCase> {};

// Two links give no id even when both name the same player, so matches are counted and not merged
// by id. A link with a further attribute ahead of target does not count as a match.
TEST_P(InfoLinkTest, OnlyASingleLinkGivesAnId) {
  answerChatWith(GetParam().page);
  EXPECT_EQ(getPlayerId("Some Body", ref()), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InfoLinkTest,
    ::testing::Values(LinkCase{"None", "<html>Unknown player</html>", std::nullopt},
                      LinkCase{"One", "<b>" + playerLink + "</b> (#1234)", 1234},
                      LinkCase{"TwoSame", playerLink + " and " + playerLink, std::nullopt},
                      LinkCase{
                          "TwoOthers",
                          playerLink + R"(<a target=mainpane href="showplayer.php?who=99">x</a>)",
                          std::nullopt},
                      LinkCase{"OtherAttributes",
                               R"(<a class=x target=mainpane href="showplayer.php?who=1234">y</a>)",
                               std::nullopt}),
    [](const auto& test) { return test.param.label; });

struct NameCase {
  std::string name;
  std::string graf;  // as it stands in the query
};

class InfoNameTest : public InfoTest, public ::testing::WithParamInterface<NameCase> {};

// Checks the query twice: as the exact escaped text, and decoded again to the original command.
TEST_P(InfoNameTest, TheWhoisCommandCarriesTheFormTokenAndTheName) {
  answerChatWith(playerLink);
  EXPECT_EQ(getPlayerId(GetParam().name, ref()), 1234);
  EXPECT_EQ(chatPathQuery(), "/submitnewchat.php?pwd=0123abcd&graf=" + GetParam().graf);
  for (const auto& r : server_.requests()) {
    if (r.path == "/submitnewchat.php") {
      EXPECT_EQ(r.param("graf"), "/whois " + GetParam().name);
    }
  }
}

// Here # and the square brackets are escaped, whereas encodeForm leaves them as they are; the
// slash of the command stays plain in both.
INSTANTIATE_TEST_SUITE_P(Names, InfoNameTest,
                         ::testing::Values(NameCase{"Some Body", "/whois+Some+Body"},
                                           NameCase{"a&b=c", "/whois+a%26b%3Dc"},
                                           NameCase{"Bad#Name[1]", "/whois+Bad%23Name%5B1%5D"}));

// The status still succeeds, so it is the chat request's redirect to the login page that raises.
// Returning an empty optional would make a lost session look like an unknown player.
TEST_F(InfoTest, AnAnswerFromTheLoginPageMeansNotLoggedIn) {
  server_.setHandler([](const RecordedRequest& r) {
    if (r.path == "/api.php") return Reply::json(status);
    if (r.path == "/submitnewchat.php") return Reply::redirect("/login.php");
    return Reply::html("login");
  });
  EXPECT_THROW(getPlayerId("Some Body", ref()), NotLoggedInException);
}

}  // namespace
}  // namespace zem
