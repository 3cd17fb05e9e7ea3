// The final printing of a page: printer.lua over it, then its answer.
#include <gtest/gtest.h>

#include "PelliwayServer/PipelineWorld.h"

namespace pelliway {
namespace {

using namespace testing_support;

class HandlereqTest : public PipelineWorld {};

TEST_F(HandlereqTest, PrinterGetsBothUrisAndTheParametersInOrder) {
  installScripts();
  // Each source of parameters has a name of its own, which makes the order visible: which=2 from
  // the browser's URI, then x=9 from the page's URI, then f=v from the form.
  zem::Response response = handlereq(
      incoming(), zem::mkuri("/inv.php?which=2"), zem::mkuri(game.baseUrl() + "inv.php?x=9"),
      {{"Set-Cookie", "a=b"}}, zem::FormFields{{"f", "v"}}, "<html>page</html>");

  auto run = scripts.lastRunOf("printer");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->requestUri, "/inv.php?which=2");
  EXPECT_EQ(run->pageUri, game.baseUrl() + "inv.php?x=9");
  EXPECT_EQ(run->params, (zem::FormFields{{"which", "2"}, {"x", "9"}, {"f", "v"}}));
  EXPECT_EQ(zem::codeNumber(response.code), 200);
  EXPECT_EQ(response.body, "<html>page</html>[printer]");
  // The header handed in stays in front of those the answer adds. The size is asserted first
  // because indexing a shorter list would be undefined.
  ASSERT_EQ(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[0].value, "a=b");
  EXPECT_EQ(response.headers[1].value, "text/html; charset=UTF-8");
}

}  // namespace
}  // namespace pelliway
