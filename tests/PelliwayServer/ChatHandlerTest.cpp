// The light handler: chat and the favicon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::IsEmpty;

struct FontCase {
  const char* text;
  const char* expected;
};

class FixChatFontTagsTest : public ::testing::TestWithParam<FontCase> {};

// The match is the full six characters "</fon>". A tag cut off at the end of the text, as in
// "hi</fon", is left alone, and "</font>" is left alone because a 't' follows "</fon" there. In
// "</fon></fon>>" both tags are mended and the extra '>' stays.
TEST_P(FixChatFontTagsTest, MendsOnlyTheBrokenClosingTag) {
  EXPECT_EQ(fixChatFontTags(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FixChatFontTagsTest,
    ::testing::Values(FontCase{"", ""}, FontCase{"</fo", "</fo"}, FontCase{"hi</fon", "hi</fon"},
                      FontCase{"</fon>", "</font>"},
                      FontCase{"<font>a</fon><font>b</fon>", "<font>a</font><font>b</font>"},
                      FontCase{"<font>ok</font>", "<font>ok</font>"},
                      FontCase{"</fon></fon>>", "</font></font>>"},
                      FontCase{"<</fon>>", "<</font>>"}));

class ChatHandlerTest : public PipelineWorld {
 protected:
  // Clears the game's record just before the call, so the request counts a test checks cover this
  // one chat request.
  zem::Response chat(const std::string& uri, const zem::OptFormFields& form = std::nullopt) {
    if (!hooks) installScripts();
    game.clearRequests();
    return chatHandler(zem::mkuri(uri), form, incoming(true));
  }
};

TEST_F(ChatHandlerTest, SubmittedChatLineHasItsClosingTagMended) {
  zem::Response response = chat("/submitnewchat.php?pwd=" + game.pwdOf(sessionId) + "&graf=hello");
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, "<font color=green>hello</font>");
  EXPECT_THAT(response.headers, IsEmpty());
  // A submitted line takes the tag mending alone; no script runs on it.
  EXPECT_TRUE(scripts.runs().empty());
}

TEST_F(ChatHandlerTest, NewMessagesGoThroughTheChatScript) {
  zem::Response response = chat("/newchatmessages.php?lasttime=5", zem::FormFields{{"j", "1"}});
  const std::string fetched = "<font color=green>Welcome to chat.</font><!--lastseen:1000-->";
  EXPECT_EQ(response.body, fetched + "[chat]");
  EXPECT_THAT(response.headers, IsEmpty());
  auto run = scripts.lastRunOf("chat");
  ASSERT_TRUE(run);
  // The script gets the query's field twice and then the form's: "?lasttime=5" with the form j=1
  // gives lasttime, lasttime, j. The comparison covers order and duplicates, so merging them would
  // fail here.
  EXPECT_EQ(run->params, (zem::FormFields{{"lasttime", "5"}, {"lasttime", "5"}, {"j", "1"}}));
  EXPECT_FALSE(run->stateloaded);
}

TEST_F(ChatHandlerTest, FailingChatScriptLeavesThePageUnchanged) {
  // Set ahead of chat(), which installs the scripts if none are installed yet.
  scripts.chat = [](const std::string&) { return Scripts::fails("chat broke", "tb"); };
  zem::Response response = chat("/newchatmessages.php");
  EXPECT_EQ(response.body, "<font color=green>Welcome to chat.</font><!--lastseen:1000-->");
  EXPECT_EQ(printed.count("chat error: chat broke\ntb"), 1u);
}

TEST_F(ChatHandlerTest, FaviconIsAnsweredAsFetchedWithNoHeaders) {
  zem::Response response = chat("/favicon.ico");
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  // The game's own text about a missing page comes through as the body, still under code 200.
  EXPECT_THAT(response.body, ::testing::HasSubstr("No such page: /favicon.ico"));
  EXPECT_THAT(response.headers, IsEmpty());
}

TEST_F(ChatHandlerTest, LightRequestLogsNothingAndRefreshesNoStatus) {
  chat("/newchatmessages.php");
  EXPECT_EQ(requestsFor("/api.php"), 0u);
  // The single request is the page itself; a status refresh would have added one for /api.php.
  EXPECT_EQ(game.requestCount(), 1u);
  EXPECT_EQ(discard->size(), 0u);
  EXPECT_EQ(rows.rows().size(), 0u);
}

// A game that closes without an answer yields no error page here: the exception leaves
// chatHandler, and its caller has to deal with it.
TEST_F(ChatHandlerTest, FailedLightFetchRaises) {
  installScripts();
  game.setHandler([](const fake::RecordedRequest&) { return fake::Reply::closeWithoutAnswer(); });
  EXPECT_THROW(chatHandler(zem::mkuri("/newchatmessages.php"), std::nullopt, incoming(true)),
               zem::ConnectionException);
}

}  // namespace
}  // namespace pelliway
