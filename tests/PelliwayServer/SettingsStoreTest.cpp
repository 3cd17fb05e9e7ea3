// The settings kept in the game server's action-bar store: the store's members read
// one by one and written back, and loading and storing against the fake game server
// with the real state store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"
#include "Zem/Core/Notation.h"
#include "Zem/Store/Command.h"

namespace pelliway {
namespace {

using namespace testing_support;

using ::testing::HasSubstr;

// Each row's `stored` text spells this value out, so a change here has to be made there too.
const std::string state = "{\"v\":\"1\"}";

struct MemberCase {
  const char* name;
  std::string store;
  std::string stored;                     // storeWithState(members, state)
  std::optional<std::string> firstState;  // the first member's value, as JSON text
};

class StoreMembersTest : public ::testing::TestWithParam<MemberCase> {};

// One list of members serves both calls. In OursInTheMiddle our member leaves its place between
// "a" and "b" and the new one goes to the end, giving a, b, pelliway state.
TEST_P(StoreMembersTest, OurMemberIsReplacedAndTheGamesKeptAsWritten) {
  const MemberCase& c = GetParam();
  std::vector<StoreMember> members = readStoreMembers(c.store);
  EXPECT_EQ(storeWithState(members, zem::readJson(state)), c.stored);
  std::optional<zem::Json> first = firstStateMember(members);
  ASSERT_EQ(first.has_value(), c.firstState.has_value());
  if (first) {
    EXPECT_EQ(zem::dumpJson(*first), *c.firstState);
  }
  // This checks the table as well as the code: the expected text itself has to parse, even in the
  // Bytes row, whose bytes are not valid UTF-8.
  EXPECT_TRUE(zem::parseJson(c.stored).has_value()) << c.stored;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreMembersTest,
    ::testing::Values(
        MemberCase{"OursInTheMiddle", R"({"a":1,"pelliway state":{"x":"y"},"b":[1,2]})",
                   R"({"a":1,"b":[1,2],"pelliway state":{"v":"1"}})", R"({"x":"y"})"},
        MemberCase{"TwoOfOurs", R"({"pelliway state":1,"c":true,"pelliway state":2})",
                   R"({"c":true,"pelliway state":{"v":"1"}})", "1"},
        MemberCase{"Empty", "{}", R"({"pelliway state":{"v":"1"}})", std::nullopt},
        MemberCase{"BlanksAround", " \n{ } \n", R"({"pelliway state":{"v":"1"}})", std::nullopt},
        MemberCase{"GameDuplicatesKept", R"({"a":1,"a":2})",
                   R"({"a":1,"a":2,"pelliway state":{"v":"1"}})", std::nullopt},
        MemberCase{
            "ValuesAsWritten",
            "{ \"n\" : 1e2 , \"big\":123456789012345678901234567890,\"f\":1.50 }",
            R"({"n":1e2,"big":123456789012345678901234567890,"f":1.50,"pelliway state":{"v":"1"}})",
            std::nullopt},
        MemberCase{"BracketsInsideStrings", R"({"x":{"y":"},]"},"z":"\"{","w":[{"q":"]"}]})",
                   R"({"x":{"y":"},]"},"z":"\"{","w":[{"q":"]"}],"pelliway state":{"v":"1"}})",
                   std::nullopt},
        MemberCase{"EscapedName", R"({"pelliway\u0020state":5,"k":null})",
                   R"({"k":null,"pelliway state":{"v":"1"}})", "5"},
        MemberCase{"Bytes", "{\"caf\xe9\":\"\xff\"}",
                   "{\"caf\xe9\":\"\xff\",\"pelliway state\":{\"v\":\"1\"}}", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

class NotAStoreTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NotAStoreTest, AnythingButOneObjectIsAnInternalError) {
  EXPECT_THROW(readStoreMembers(GetParam()), zem::InternalError);
}

// The near misses are a JSON string that contains {}, an object cut off before its closing brace,
// and a whole object followed by a second one. They have to raise, not yield the part that could
// be read.
INSTANTIATE_TEST_SUITE_P(Texts, NotAStoreTest,
                         ::testing::Values("", "[]", "[{\"a\":1}]", "3", "null", "\"{}\"",
                                           "not json", "{\"a\":1", "{\"a\":1} {}",
                                           "<html>Please log in</html>"));

// ---- Against the game server -------------------------------------------------

class SettingsServerTest : public PipelineWorld {
 protected:
  SettingsServerTest() {
    installScripts();  // the real state load: no stand-in loads were given
    ref = makeRef(incoming());
  }

  std::vector<fake::RecordedRequest> storePosts() const {
    std::vector<fake::RecordedRequest> posts;
    for (const auto& r : game.requests())
      if (r.path == "/actionbar.php" && r.method == "POST") posts.push_back(r);
    return posts;
  }

  // Changes the value in memory alone: the loaded state is copied, the copy altered and then
  // written to the slot as a whole, so a holder of the earlier pointer sees no change. The state
  // has to be loaded already, as its pointer is dereferenced.
  void setInMemory(const std::string& name, const std::string& value) {
    auto slot = zem::getStateRef(ref);
    auto next = std::make_shared<zem::LoadedState>(*slot->loaded());
    next->maps.character[name] = value;
    slot->write(std::move(next));
  }
  std::optional<std::string> inMemory(const std::string& name) {
    // The map is copied, so the iterator stays valid once the temporary pointer to the state is
    // gone.
    auto maps = zem::getStateRef(ref)->loaded()->maps.character;
    auto found = maps.find(name);
    if (found == maps.end()) return std::nullopt;
    return found->second;
  }

  zem::RefType ref;
};

TEST_F(SettingsServerTest, StorePostsTheGamesMembersThenOurs) {
  ASSERT_TRUE(ref.stateloaded);
  game.setActionBar("TestChar", R"({"bar1":[1,2],"pelliway state":{"old":"1"},"bar2":"x"})");
  setInMemory("favourite", "wand");
  std::string stored = storeSettingsOnServer(ref);

  EXPECT_EQ(game.actionBar("TestChar"), stored);
  std::vector<StoreMember> members = readStoreMembers(stored);
  // Four members would mean that the old {"old":"1"} was kept beside the new value.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "bar1");
  EXPECT_EQ(members[0].rawValue, "[1,2]");
  EXPECT_EQ(members[1].name, "bar2");
  EXPECT_EQ(members[2].name, "pelliway state");
  EXPECT_THAT(members[2].rawValue, HasSubstr("favourite"));

  auto posts = storePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].formPairs(), (fake::Pairs{{"action", "set"},
                                               {"for", "pelliway 3.0alpha-3 by Quenby"},
                                               {"format", "json"},
                                               {"bar", stored}}));
}

TEST_F(SettingsServerTest, StoredSettingsLoadBackWhileCurrent) {
  setInMemory("favourite", "wand");
  storeSettingsOnServer(ref);
  // Changed after storing, so "wand" can come back only from the server's copy.
  setInMemory("favourite", "changed since");

  EXPECT_EQ(loadSettingsFromServer(ref), zem::show(std::vector<std::string>{
                                             "account", "skills", "ascension flags", "day flags"}));
  EXPECT_EQ(inMemory("favourite"), "wand");
}

TEST_F(SettingsServerTest, OlderCopyLoadsNothingButTheDatabaseIsRewritten) {
  storeSettingsOnServer(ref);
  // Ten more turns than at the time of storing make the server's copy the older one.
  game.updateAccount("TestChar", [](fake::Account& a) { a.turnsPlayed += 10; });
  setInMemory("only in memory", "yes");

  // "Nothing" tells an outdated copy from a store without our member, which gives std::nullopt.
  EXPECT_EQ(loadSettingsFromServer(ref), zem::show(std::vector<std::string>{"Nothing"}));
  EXPECT_EQ(inMemory("only in memory"), "yes");
  // Rows are written through a queue, which has to run empty before the query. The value was put
  // in memory only, so finding its row shows that the load had the database rewritten.
  ASSERT_TRUE(states->drainAll(waitLimit));
  zem::Database db(zem::getFilePath("state", "character-TestChar.state.sqlite3"));
  auto found = zem::dbQuery(db, "SELECT value FROM character WHERE name = ?;", {"only in memory"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0], "yes");
}

TEST_F(SettingsServerTest, StoreWithoutOurMemberLoadsNothing) {
  game.setActionBar("TestChar", R"({"bar1":[]})");
  EXPECT_EQ(loadSettingsFromServer(ref), std::nullopt);
  EXPECT_TRUE(storePosts().empty());
}

TEST_F(SettingsServerTest, ExpiredSessionFailsBeforeAnythingChanges) {
  game.setActionBar("TestChar", R"({"bar1":[]})");
  // Only the store's path is redirected to the login page; other requests still go to the usual
  // handler, captured before it is replaced.
  game.setHandler([real = game.gameHandler()](const fake::RecordedRequest& r) {
    if (r.path == "/actionbar.php") return fake::Reply::redirect("/login.php");
    return real(r);
  });
  EXPECT_THROW(loadSettingsFromServer(ref), zem::NotLoggedInException);
  EXPECT_THROW(storeSettingsOnServer(ref), zem::NotLoggedInException);
  EXPECT_TRUE(storePosts().empty());
  EXPECT_EQ(game.actionBar("TestChar"), R"({"bar1":[]})");
}

TEST_F(SettingsServerTest, StoreThatIsNoObjectChangesNothing) {
  // Our name stands inside an array here. Both calls have to raise on the outer value, and storing
  // has to do so before it posts.
  game.setActionBar("TestChar", R"([{"pelliway state":{}}])");
  setInMemory("favourite", "wand");
  EXPECT_THROW(loadSettingsFromServer(ref), zem::InternalError);
  EXPECT_THROW(storeSettingsOnServer(ref), zem::InternalError);
  EXPECT_TRUE(storePosts().empty());
  EXPECT_EQ(inMemory("favourite"), "wand");
}

}  // namespace
}  // namespace pelliway
