#include <gtest/gtest.h>

#include "Zem/Core/StateSlot.h"
#include "Zem/Core/UtilTypes.h"

namespace zem {
namespace {

TEST(UtilTypes, StateRefRefusedUnlessLoaded) {
  RefType ref;
  ref.otherstuff.sessiondata = newSessionData();
  try {
    getStateRef(ref);
    FAIL() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.shown(), "InternalError \"Invalid state while trying to read\"");
  }
  ref.stateloaded = true;
  RefType other = ref;  // a second request of the same session
  EXPECT_EQ(getStateRef(ref), getStateRef(other));
}

TEST(UtilTypes, CellsAreSharedBetweenCopies) {
  RefType page;
  page.otherstuff.sessiondata = newSessionData();
  RefType light = page;
  auto loaded = std::make_shared<LoadedState>();
  loaded->maps.character["x"] = "1";
  page.otherstuff.sessiondata.statecache->write(loaded);
  EXPECT_EQ(light.otherstuff.sessiondata.statecache->read()->maps.character.at("x"), "1");
}

TEST(UtilTypes, ShownTexts) {
  EXPECT_EQ(InternalError("a\"b\nc").shown(), "InternalError \"a\\\"b\\nc\"");
  EXPECT_EQ(NotLoggedInException().shown(), "Not logged in");
  EXPECT_EQ(ApiPageException("<html>x</html>").shown(),
            "Error loading API, page returned: <html>x</html>");
  EXPECT_EQ(UrlMismatchException("/a.php", "http://h/b.php").shown(),
            "Error loading URL: /a.php, received: http://h/b.php");
  HttpRequestException e("/fight.php", std::make_exception_ptr(IoError::general("refused")));
  EXPECT_EQ(e.shown(), "Network connection error while loading /fight.php (exception: refused)");
  EXPECT_EQ(IoError::user("boom").shown(), "user error (boom)");
}

TEST(UtilTypes, UnsetPageOperationFailsLoudly) {
  RefType ref;
  EXPECT_THROW(getRawFetch(ref), InternalError);
}

}  // namespace
}  // namespace zem
