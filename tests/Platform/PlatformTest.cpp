/*
 * Checks the Linux platform services: the fixed name and address, the resources path, the browser
 * opener and the cleanup of temporary files. The browser tests point PATH at a scratch directory
 * holding a fake xdg-open or nothing, and capture what is printed. The cleanup test fills a
 * scratch directory with near-miss names and looks at what survives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/SafeWrite.h"
#include "Platform/Services.h"
#include "State/StateWorld.h"
#include "fixtures/Files.h"
#include "fixtures/ScopedDataDirectory.h"
#include "fixtures/TemporaryDirectory.h"

namespace pelliway {
namespace {

using fixtures::readFile;
using fixtures::ScopedEnv;
using testing_support::CapturedLines;

TEST(Platform, NameAndAddress) {
  EXPECT_EQ(platformName(), "linux");
  EXPECT_EQ(localAddress(18481), "http://localhost:18481/");
}

TEST(Platform, ResourcesLieBesideTheExecutablesDirectory) {
  // /proc/self/exe links to the running binary. For /a/bin/test the directory is /a/bin and the
  // expected text is /a/bin/../Resources, compared without resolving the dots.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string dir = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(resourcesDirectory(), dir + "/../Resources");
}

// A stand-in browser opener that records each argument on a line of its own.
TEST(Platform, OpenBrowserHandsTheAddressAsOneArgument) {
  fixtures::TemporaryDirectory bin{"platform"};
  const std::string record = bin.path() + "/opened.txt";
  const std::string opener = bin.path() + "/xdg-open";
  {
    std::ofstream script(opener);
    // Each argument becomes its own line, so an address split in two would show up as two lines.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n";
  }
  ::chmod(opener.c_str(), 0755);
  // The scratch directory comes first so that the fake opener is found before a real one.
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  CapturedLines printed;

  openBrowser(18500);
  // The opener may still be running when openBrowser returns, so the record is polled for up to
  // ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(record).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(record), "http://localhost:18500/\n");
  EXPECT_TRUE(printed.lines().empty());
}

TEST(Platform, AMissingOpenerIsOneLineNotAFailure) {
  fixtures::TemporaryDirectory empty{"platform"};
  ScopedEnv path("PATH", empty.path());
  CapturedLines printed;
  EXPECT_NO_THROW(openBrowser(18481));
  ASSERT_EQ(printed.lines().size(), 1u);
  EXPECT_EQ(printed.lines()[0],
            "Could not open the browser (xdg-open not found); open http://localhost:18481/ "
            "yourself.");
}

// Only the safe writes' own temporary files go; everything else stays.
TEST(Platform, LeftoverTempFilesOfAKilledWriteAreRemoved) {
  fixtures::TemporaryDirectory dir{"platform"};
  const std::vector<std::string> leftovers{"temp-file1.tmp", "temp-file8301947562.tmp"};
  // Each name misses the pattern in one way: no digits, a letter after them, a further suffix, a
  // prefix, or another name altogether.
  const std::vector<std::string> kept{"temp-file.tmp",   "temp-file12x.tmp", "temp-file3.tmp.bak",
                                      "xtemp-file4.tmp", "notes.tmp",        "items"};
  for (const auto& name : leftovers) std::ofstream(dir.path() + "/" + name) << "half";
  for (const auto& name : kept) std::ofstream(dir.path() + "/" + name) << "keep";
  std::filesystem::create_directory(dir.path() + "/temp-file5.tmp");  // not a file

  // The count is 2: the directory fits the pattern but is neither counted nor removed.
  EXPECT_EQ(removeLeftoverTempFiles(dir.path()), leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + name));
  for (const auto& name : kept) EXPECT_EQ(readFile(dir.path() + "/" + name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/temp-file5.tmp"));
  EXPECT_EQ(removeLeftoverTempFiles(dir.path() + "/missing"), 0u);
}

}  // namespace
}  // namespace pelliway
