/*
 * Tests saving to disk in a scoped data directory: named state files that hold one map as text,
 * and the safe write that replaces a file through a temporary one. Where the exact bytes matter,
 * the tests read or write the file raw on one side and use the state functions on the other.
 * Directory listings afterwards show that no temporary file stays behind, and threads writing one
 * target show that their texts do not mix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "Platform/SafeWrite.h"
#include "State.h"
#include "State/StateWorld.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"
#include "fixtures/Files.h"
#include "fixtures/ScopedDataDirectory.h"

namespace pelliway {
namespace {

namespace fs = std::filesystem;
using fixtures::readFile;
using fixtures::writeFile;
using zem::StateMap;

// Names directories as well as files, and sorts them because the iteration order is unspecified.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ChatState : public ::testing::Test {
 protected:
  fixtures::ScopedDataDirectory dir;
  testing_support::CapturedLines printed;
  std::string path(const std::string& name) { return zem::getFilePath("state", name); }
};

TEST_F(ChatState, RoundTripKeepsEveryByte) {
  std::string high;
  for (int c = 128; c < 256; ++c) high += static_cast<char>(c);
  const StateMap map = {{"quote\"d", "back\\slash"},
                        {"lines", "one\ntwo\r\n"},
                        {high, high + "\t\x01"},
                        {"", "empty name"},
                        {"empty value", ""}};
  writeMapToFile("chat-Tester.state", map);
  EXPECT_EQ(readMapFromFile("chat-Tester.state"), map);
  EXPECT_EQ(filesIn(zem::getDirectory("state")), std::vector<std::string>{"chat-Tester.state"});
}

TEST_F(ChatState, FileHoldsTheMapAndOneLineFeed) {
  // Entries given as b, a are written in key order, and the empty map is written out as text too,
  // since an empty file does not parse.
  writeMapToFile("chat-Tester.state", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(readFile(path("chat-Tester.state")), "fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n");
  writeMapToFile("chat-Tester.state", {});
  EXPECT_EQ(readFile(path("chat-Tester.state")), "fromList []\n");
  EXPECT_EQ(readMapFromFile("chat-Tester.state"), StateMap{});
}

TEST_F(ChatState, WritingReplacesTheWholeFile) {
  writeMapToFile("chat-Tester.state", {{"old", "1"}, {"kept", "1"}});
  writeMapToFile("chat-Tester.state", {{"kept", "2"}});
  EXPECT_EQ(readMapFromFile("chat-Tester.state"), (StateMap{{"kept", "2"}}));
}

TEST_F(ChatState, MissingFileReadsEmptyAndCreatesNothing) {
  EXPECT_EQ(readMapFromFile("chat-Nobody.state"), StateMap{});
  EXPECT_EQ(printed.lines(),
            std::vector<std::string>{"State file chat-Nobody.state does not already exist."});
  EXPECT_TRUE(filesIn(zem::getDirectory("state")).empty());
}

TEST_F(ChatState, ContentMustBeOneMapAndAtMostOneLineFeed) {
  struct Case {
    const char* content;
    bool reads;
  };
  // Leading spaces are accepted, but after the map only one line feed may follow: a trailing
  // space, a carriage return or a second line feed fails. An empty file fails too, unlike a
  // missing one, which reads as an empty map.
  const Case cases[] = {
      {"fromList [(\"a\",\"1\")]", true},
      {"fromList [(\"a\",\"1\")]\n", true},
      {"  fromList [(\"a\",\"1\")]", true},
      {"fromList [(\"a\",\"1\")]\n\n", false},
      {"fromList [(\"a\",\"1\")] ", false},
      {"fromList [(\"a\",\"1\")]\r\n", false},
      {"", false},
      {"fromList []fromList []", false},
      {"[(\"a\",\"1\")]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path("chat-Tester.state"), c.content);
    if (c.reads) {
      EXPECT_EQ(readMapFromFile("chat-Tester.state"), (StateMap{{"a", "1"}}));
    } else {
      try {
        readMapFromFile("chat-Tester.state");
        ADD_FAILURE() << "expected a failure";
      } catch (const zem::InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing file: chat-Tester.state");
      }
      // A failed read must leave the file as it was, so that its content is not lost.
      EXPECT_EQ(readFile(path("chat-Tester.state")), c.content);
    }
  }
}

TEST_F(ChatState, NamesMustBePlain) {
  for (const char* name : {"../chat-x.state", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(readMapFromFile(name), zem::InternalError);
    EXPECT_THROW(writeMapToFile(name, {{"a", "1"}}), zem::InternalError);
  }
  // The first name would land one level above the state directory.
  EXPECT_FALSE(fs::exists(dir.root() + "/chat-x.state"));
}

TEST_F(ChatState, UnreadablePathReachesTheCaller) {
  // A directory under the file's name exists but cannot be read as a file; giving an empty map, as
  // for a missing file, would hide the failure.
  fs::create_directories(path("chat-Dir.state"));
  EXPECT_THROW(readMapFromFile("chat-Dir.state"), zem::IoError);
}

class SafeWrite : public ::testing::Test {
 protected:
  fixtures::ScopedDataDirectory dir;
};

TEST_F(SafeWrite, FailureLeavesTheTargetAndNoTemporaryFile) {
  const std::string target = dir.root() + "/target";
  writeFile(target, "old\n");
  // The rename fails: the target is a directory that is not empty.
  const std::string blocked = dir.root() + "/blocked";
  fs::create_directories(blocked + "/inside");
  // The temporary directory is usable here and the rename is what fails, so the listing at the end
  // also shows that the temporary file was removed.
  EXPECT_THROW(safeWriteFile(blocked, dir.root(), "new"), zem::IoError);
  // The temporary directory does not exist.
  EXPECT_THROW(safeWriteFile(target, dir.root() + "/missing", "new"), zem::IoError);
  EXPECT_EQ(readFile(target), "old\n");
  EXPECT_EQ(filesIn(dir.root()), (std::vector<std::string>{"blocked", "target"}));
}

TEST_F(SafeWrite, ConcurrentWritesUseTheirOwnTemporaryFiles) {
  constexpr int threadCount = 8, writes = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < writes; ++i) {
        // Length and letter both tell the writer: thread 3 writes the letter d 1003 times, and its
        // file has 1004 bytes with the line feed that the write adds.
        const std::string text(1000 + t, static_cast<char>('a' + t));
        safeWriteFile(dir.root() + "/shared", dir.root(), text);
        safeWriteFile(dir.root() + "/own" + std::to_string(t), dir.root(), text);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whichever rename came last, the file is one writer's whole text.
  std::string shared = readFile(dir.root() + "/shared");
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(shared, std::string(shared.size() - 1, shared[0]) + "\n");
  for (int t = 0; t < threadCount; ++t) {
    EXPECT_EQ(readFile(dir.root() + "/own" + std::to_string(t)),
              std::string(1000 + t, static_cast<char>('a' + t)) + "\n");
  }
  // Nine entries are expected: shared, and own0 to own7.
  EXPECT_EQ(filesIn(dir.root()).size(), static_cast<size_t>(threadCount + 1)) << "temporaries left";
}

}  // namespace
}  // namespace pelliway
