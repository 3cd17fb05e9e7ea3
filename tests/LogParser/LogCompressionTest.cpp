/*
 * Checks that logs of earlier ascensions are replaced by bzip2 files without a log ever being
 * lost. The path under test writes a compressed copy to a temporary file, reads it back against
 * the original, puts it in place and then removes the original, calling a pause after each piece.
 * The tests use that pause both to count pieces and to alter files in the middle of a run. Later
 * ones cover leftovers of killed runs, SQLite journals beside a log, and reading a compressed log
 * again. Results are judged by the directory contents and the printed lines.
 */
#include <bzlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <random>

#include "LogParser.h"
#include "LogParser/LogCompression.h"
#include "LogParser/LogWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using fixtures::readFile;
using fixtures::writeFile;
using testing_support::Status;

// Any bzip2 reader must restore the file; this one is the library's own.
std::optional<std::string> bunzip(const std::string& compressed, size_t size) {
  // One byte more than expected, so that a result one byte too long comes back and is seen to
  // differ. It also keeps the buffer from having length zero for an empty file.
  std::string out(size + 1, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  unsigned got = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffDecompress(out.data(), &got, const_cast<char*>(compressed.data()),
                                 static_cast<unsigned>(compressed.size()), 0, 0) != BZ_OK) {
    return std::nullopt;
  }
  out.resize(got);
  return out;
}

// Bytes that bzip2 cannot shrink, so their compressed form spans several pieces.
std::string noise(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

class LogCompression : public testing_support::LogWorld {
 protected:
  // Counts the calls of the pause that is handed to the code under test.
  int pauses = 0;
  Pause count = [this] { ++pauses; };

  void SetUp() override {
    std::filesystem::create_directories(rawDir());
    std::filesystem::create_directories(detailedDir());
  }
};

// Numbers of 1 and below have no earlier ascension, and the call returns before it even creates
// the log directories.
TEST_F(LogCompression, FirstAscensionHasNothingToDo) {
  std::filesystem::remove_all(data.root() + "/logs");
  for (int64_t n : {1, 0, -3}) compress_old_logs("Bob", n, count);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(std::filesystem::exists(data.root() + "/logs"));
}

TEST_F(LogCompression, LookingUpThePathsCreatesTheDirectories) {
  std::filesystem::remove_all(data.root() + "/logs");
  compress_old_logs("Bob", 2, count);
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(std::filesystem::is_directory(rawDir()));
  EXPECT_TRUE(std::filesystem::is_directory(detailedDir()));
}

// Files go by ascension, and within one ascension the detailed log comes before the raw one. With
// 3 as the current number, both files of Bob-3 stay as they are.
TEST_F(LogCompression, EarlierAscensionsAreCompressedInOrderAndTheCurrentOneIsLeft) {
  const std::map<std::string, std::string> files = {
      {detailedDir() + "Bob-1-detailed.txt", "detailed one\n"},
      {rawDir() + "Bob-1.ascension-log.sqlite3", std::string(100000, 'a')},
      {rawDir() + "Bob-2.ascension-log.sqlite3", "two"},
      {rawDir() + "Bob-3.ascension-log.sqlite3", "current"},
      {detailedDir() + "Bob-3-detailed.txt", "current"},
  };
  for (const auto& [path, bytes] : files) writeFile(path, bytes);

  compress_old_logs("Bob", 3, count);

  std::vector<std::string> expected;
  for (const std::string& path :
       {detailedDir() + "Bob-1-detailed.txt", rawDir() + "Bob-1.ascension-log.sqlite3",
        rawDir() + "Bob-2.ascension-log.sqlite3"}) {
    expected.push_back("compressing " + path);
    expected.push_back("compressed " + path);
    expected.push_back("compression ok, removing file " + path);
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::string original = files.at(path);
    // A failed decompression gives an empty optional, which never equals a string, so a damaged
    // copy fails here as well.
    EXPECT_EQ(bunzip(readFile(path + ".bz2"), original.size()), original) << path;
  }
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(pauses, 6);  // each small file: one piece made, one piece read back
  EXPECT_EQ(entries(rawDir()), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2",
                                                         "Bob-2.ascension-log.sqlite3.bz2",
                                                         "Bob-3.ascension-log.sqlite3"}));
  EXPECT_EQ(entries(detailedDir()),
            (std::vector<std::string>{"Bob-1-detailed.txt.bz2", "Bob-3-detailed.txt"}));
}

TEST_F(LogCompression, EmptyFileIsCompressedToo) {
  const std::string path = rawDir() + "Bob-1.ascension-log.sqlite3";
  writeFile(path, "");
  compress_log_file(path, count);
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string compressed = readFile(path + ".bz2");
  // Empty input still yields a complete bzip2 stream with header and trailer, so the compressed
  // file has bytes.
  EXPECT_FALSE(compressed.empty());
  EXPECT_EQ(bunzip(compressed, 0), "");
}

TEST_F(LogCompression, EveryPieceIsFollowedByAPause) {
  const std::string path = rawDir() + "Bob-1.ascension-log.sqlite3";
  writeFile(path, noise(200000));
  compress_log_file(path, count);
  const size_t size = readFile(path + ".bz2").size();
  // Makes sure that the copy spans at least three read pieces; with a single piece the count below
  // would show little.
  ASSERT_GT(size, 2 * 32760u);
  // Both divisions round up, because a last partial piece has its pause too. A copy of 201000
  // bytes would be made in 13 pieces of at most 16376 bytes and read back in 7 of at most 32760,
  // which makes 20 pauses.
  const size_t made = (size + 16375) / 16376, readBack = (size + 32759) / 32760;
  EXPECT_EQ(pauses, static_cast<int>(made + readBack));
}

TEST_F(LogCompression, ThrottleHandsBackEveryPieceInOrder) {
  std::vector<std::string> pieces = {"ab", "", "cd", "e"};
  size_t next = 0;
  auto pull = [&]() -> std::optional<std::string> {
    if (next == pieces.size()) return std::nullopt;
    return pieces[next++];
  };
  EXPECT_EQ(throttle_chunks(pull, count), "abcde");
  // The empty piece in the middle counts as a piece and does not end the loop. The end itself has
  // no pause, so the second call below leaves the count at 4.
  EXPECT_EQ(pauses, 4);
  EXPECT_EQ(throttle_chunks([] { return std::optional<std::string>(); }, count), "");
  EXPECT_EQ(pauses, 4);
}

TEST_F(LogCompression, FilesInTheWayAreLeftAlone) {
  // A directory under a plain file's name is no file; an existing compressed
  // file is never replaced, and the run goes on with the next file.
  std::filesystem::create_directories(detailedDir() + "Bob-1-detailed.txt");
  writeFile(rawDir() + "Bob-1.ascension-log.sqlite3", "plain");
  writeFile(rawDir() + "Bob-1.ascension-log.sqlite3.bz2", "placed by hand");
  writeFile(rawDir() + "Bob-2.ascension-log.sqlite3", "two");

  compress_old_logs("Bob", 3, count);

  const std::string placed = rawDir() + "Bob-1.ascension-log.sqlite3.bz2";
  ASSERT_FALSE(printed.empty());
  // This is the first line printed, so the directory standing under the detailed log's name was
  // passed over without a message.
  EXPECT_EQ(printed[0], "Error: \"" + placed + "\" already exists.");
  EXPECT_EQ(readFile(rawDir() + "Bob-1.ascension-log.sqlite3"), "plain");
  EXPECT_EQ(readFile(placed), "placed by hand");
  EXPECT_TRUE(std::filesystem::exists(rawDir() + "Bob-2.ascension-log.sqlite3.bz2"));
  EXPECT_TRUE(std::filesystem::is_directory(detailedDir() + "Bob-1-detailed.txt"));
}

// Changes a file between the compression and its verification: the pause after
// the first piece read back finds the temporary file written.
class Meddling : public LogCompression {
 protected:
  // This original is incompressible and thus large enough for the copy to be read back in several
  // pieces, which leaves a pause in the middle of the check.
  std::string plain = rawDir() + "Bob-1.ascension-log.sqlite3";
  std::string bytes = noise(200000);

  // Call once the directory holds its plain files.
  Pause meddle(std::function<void(const std::string& temporary)> change) {
    // The names present now are remembered, and the first one to appear later is taken for the
    // temporary file. A plain file written after this call would be mistaken for it.
    const std::vector<std::string> before = entries(rawDir());
    return [this, before, change, done = false]() mutable {
      for (const std::string& name : entries(rawDir())) {
        // The flag limits the change to one call, although the pause runs after every piece and
        // the new file stays visible.
        if (!done && std::find(before.begin(), before.end(), name) == before.end()) {
          done = true;
          change(rawDir() + name);
        }
      }
    };
  }
};

TEST_F(Meddling, ACorruptedCopyNeverRemovesTheOriginal) {
  writeFile(plain, bytes);
  Pause corrupt = meddle([](const std::string& temporary) {
    std::string copy = readFile(temporary);
    // At this pause the first 32760 bytes of the copy have been read already. The damage from
    // 40000 on lies in the part still to come, so the check has to meet it.
    for (size_t i = 40000; i < 41000; ++i) copy[i] = static_cast<char>(0xFF);
    writeFile(temporary, copy);
  });
  // A copy that cannot be decompressed is an exception, unlike one that merely differs from the
  // original. In both cases the temporary file is gone afterwards.
  EXPECT_THROW(compress_log_file(plain, corrupt), zem::IoError);
  EXPECT_TRUE(readFile(plain) == bytes);  // no dump of 200 KB on a failure
  EXPECT_EQ(entries(rawDir()), std::vector<std::string>{"Bob-1.ascension-log.sqlite3"});
}

TEST_F(Meddling, ADifferentOriginalIsKeptAndTheCopyDropped) {
  writeFile(plain, bytes);
  // The copy stays a sound bzip2 file here, but the original has grown by one byte since it was
  // compressed. This ends with a printed error and no exception.
  Pause change = meddle([this](const std::string&) { writeFile(plain, bytes + "x"); });
  compress_log_file(plain, change);
  EXPECT_EQ(printed.back(), "Error: compressed file is different from the original.");
  EXPECT_TRUE(readFile(plain) == bytes + "x");
  EXPECT_EQ(entries(rawDir()), std::vector<std::string>{"Bob-1.ascension-log.sqlite3"});
}

TEST_F(Meddling, AFailedRunEndsWithoutTouchingLaterFiles) {
  writeFile(plain, bytes);
  writeFile(rawDir() + "Bob-2.ascension-log.sqlite3", "two");
  // The failure does not leave compress_old_logs as an exception, yet it ends the loop: Bob-2
  // stays uncompressed even though nothing is wrong with it.
  compress_old_logs("Bob", 3,
                    meddle([](const std::string& temporary) { writeFile(temporary, "cut"); }));
  EXPECT_TRUE(readFile(plain) == bytes);  // no dump of 200 KB on a failure
  EXPECT_EQ(readFile(rawDir() + "Bob-2.ascension-log.sqlite3"), "two");
  EXPECT_EQ(entries(rawDir()), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3",
                                                         "Bob-2.ascension-log.sqlite3"}));
}

// A run killed while it verifies its copy (a child process that ends there) leaves
// the copy's temporary file; the start-up clean-up removes exactly such files.
TEST_F(Meddling, AKilledRunLeavesItsCopyWhichTheStartUpCleanUpRemovesAlone) {
  writeFile(plain, bytes);
  // The child works on the same directory as the parent. It must leave through _exit, which runs
  // no destructors or exit handlers, so that it neither tears down the fixture nor cleans up its
  // copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    compress_old_logs("Bob", 2, meddle([](const std::string&) { ::_exit(0); }));
    ::_exit(1);  // the run ended without having written its copy
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 comes from the pause that saw the temporary file. A 1 would mean that the run
  // finished without one, and the rest of the test would have nothing to work on.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string leftover = plain + ".bz2.tmp";
  ASSERT_TRUE(std::filesystem::exists(leftover));

  writeFile(detailedDir() + "Bob-7-detailed.txt.bz2.tmp", "a detailed log's copy");
  // Only looking alike: not a copy in the making, or not where one is made.
  const std::vector<std::string> kept = {
      rawDir() + "Bob-2.ascension-log.sqlite3.bz2",
      rawDir() + "Bob-2.ascension-log.sqlite3.tmp",
      rawDir() + "Bob-02.ascension-log.sqlite3.bz2.tmp",
      rawDir() + "Bob.ascension-log.sqlite3.bz2.tmp",
      rawDir() + "Bob-2-detailed.txt.bz2.tmp",
      rawDir() + "notes.bz2.tmp",
      detailedDir() + "Bob-2.ascension-log.sqlite3.bz2.tmp",
      detailedDir() + "Bob-x-detailed.txt.bz2.tmp",
      data.root() + "/state/Bob-2.ascension-log.sqlite3.bz2.tmp",
  };
  // Each name in the list misses one condition: the full ending, a number, a number without
  // leading zeros, the kind of log that belongs to the directory, or the directory itself.
  std::filesystem::create_directories(data.root() + "/state");
  for (const std::string& path : kept) writeFile(path, "mine");
  // The name fits, but it is a directory, so it is neither removed nor counted.
  std::filesystem::create_directories(detailedDir() + "Bob-8-detailed.txt.bz2.tmp");

  // The two are the child's leftover and the detailed copy of Bob-7.
  EXPECT_EQ(remove_compression_leftovers(), 2u);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(detailedDir() + "Bob-7-detailed.txt.bz2.tmp"));
  for (const std::string& path : kept) EXPECT_EQ(readFile(path), "mine") << path;
  EXPECT_TRUE(std::filesystem::is_directory(detailedDir() + "Bob-8-detailed.txt.bz2.tmp"));
  EXPECT_EQ(readFile(plain), bytes);

  // The next run compresses the log as if nothing had happened.
  compress_old_logs("Bob", 2, count);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_EQ(bunzip(readFile(plain + ".bz2"), bytes.size()), bytes);
}

// The run has to start from the directory listing, since counting up to the largest 64-bit number
// would never end. Names are matched strictly: Bob-01 has a leading zero, Bobby is another
// character, x is no number, and the twenty nines do not fit into 64 bits. All of these stay
// untouched.
TEST_F(LogCompression, OnlyTheFilesThatArePresentAreVisitedHoweverLargeTheAscension) {
  for (const std::string& path :
       {detailedDir() + "Bob-5-detailed.txt", rawDir() + "Bob-1.ascension-log.sqlite3",
        rawDir() + "Bob-5.ascension-log.sqlite3", rawDir() + "Bob-01.ascension-log.sqlite3",
        rawDir() + "Bobby-2.ascension-log.sqlite3", rawDir() + "Bob-x.ascension-log.sqlite3",
        rawDir() + "Bob-99999999999999999999.ascension-log.sqlite3",
        detailedDir() + "Bob-2-detailed.txt.bz2"}) {
    writeFile(path, "bytes");
  }
  // Bob-2's detailed log is compressed already; its plain name is a directory.
  std::filesystem::create_directories(rawDir() + "Bob-2.ascension-log.sqlite3");

  compress_old_logs("Bob", std::numeric_limits<int64_t>::max(), count);

  std::vector<std::string> compressed;
  for (const std::string& line : printed) {
    // The prefix is 12 characters long with its blank, which leaves the path. The lines for a
    // finished file begin differently and are not collected.
    if (line.rfind("compressing ", 0) == 0) compressed.push_back(line.substr(12));
  }
  EXPECT_EQ(compressed, (std::vector<std::string>{rawDir() + "Bob-1.ascension-log.sqlite3",
                                                  detailedDir() + "Bob-5-detailed.txt",
                                                  rawDir() + "Bob-5.ascension-log.sqlite3"}));
  // Three lines for each of the three files, so the skipped names and the directory caused no
  // output.
  EXPECT_EQ(printed.size(), 9u);
  EXPECT_EQ(entries(rawDir()), (std::vector<std::string>{
                                   "Bob-01.ascension-log.sqlite3",
                                   "Bob-1.ascension-log.sqlite3.bz2",
                                   "Bob-2.ascension-log.sqlite3",
                                   "Bob-5.ascension-log.sqlite3.bz2",
                                   "Bob-99999999999999999999.ascension-log.sqlite3",
                                   "Bob-x.ascension-log.sqlite3",
                                   "Bobby-2.ascension-log.sqlite3",
                               }));

  // The ascension itself is never compressed, nor any after it.
  printed.clear();
  writeFile(rawDir() + "Bob-7.ascension-log.sqlite3", "current");
  writeFile(rawDir() + "Bob-8.ascension-log.sqlite3", "later");
  // Number 7 itself and 8 are present, while everything below 7 that qualifies was compressed by
  // the first call, so there is nothing to print.
  compress_old_logs("Bob", 7, count);
  EXPECT_TRUE(printed.empty());
}

// The target is absent when the run starts and appears during the check of the copy. It must
// therefore be tested again when the copy is put in place; a look at the start alone would let the
// copy overwrite it.
TEST_F(Meddling, ACompressedFileThatAppearsMeanwhileIsNeverReplaced) {
  writeFile(plain, bytes);
  const std::string target = plain + ".bz2";
  Pause appear = meddle([&](const std::string&) { writeFile(target, "placed meanwhile"); });
  compress_log_file(plain, appear);
  EXPECT_EQ(printed.back(), "Error: \"" + target + "\" already exists.");
  EXPECT_EQ(readFile(target), "placed meanwhile");
  EXPECT_TRUE(readFile(plain) == bytes);
  EXPECT_EQ(entries(rawDir()), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3",
                                                         "Bob-1.ascension-log.sqlite3.bz2"}));
}

size_t pageloadRows(const std::string& path) {
  // Opening and querying the file also makes SQLite roll back a journal lying beside it, if there
  // is one.
  zem::Database db(path);
  return zem::dbQuery(db, "SELECT idx FROM pageloads;").size();
}

TEST_F(LogCompression, AHotJournalIsRolledBackBeforeTheLogIsCompressed) {
  const std::string plain = rawDir() + "Bob-1.ascension-log.sqlite3";
  testing_support::writeCrashedLog(plain);
  // The log must hold pages of the unfinished transaction. If it equalled the committed state,
  // compressing it without a rollback would pass as well.
  ASSERT_NE(readFile(plain), readFile("committed.sqlite3")) << "the transaction did not spill";

  compress_old_logs("Bob", 2, count);

  // The journal has gone together with the log. Had the log been compressed as it was, its
  // unfinished pages would have been kept without the means to undo them.
  EXPECT_EQ(entries(rawDir()), std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"});
  const std::string committed = readFile("committed.sqlite3");
  // The size is just room for the output, with a margin, because the rolled-back file need not
  // have the same length as the committed one.
  const auto restored = bunzip(readFile(plain + ".bz2"), committed.size() + 100000);
  ASSERT_TRUE(restored.has_value());
  writeFile("restored.sqlite3", *restored);
  // The restored copy stands alone without a journal, so the single committed row has to come from
  // the file itself.
  EXPECT_EQ(pageloadRows("restored.sqlite3"), 1u);
  EXPECT_FALSE(std::filesystem::exists("restored.sqlite3-journal"));
}

TEST_F(LogCompression, ALogInTheMiddleOfATransactionIsLeftForTheNextLogin) {
  const std::string plain = rawDir() + "Bob-1.ascension-log.sqlite3";
  testing_support::writeLog(plain, {});
  const std::string journal = plain + "-journal";
  {
    zem::Database writer(plain);
    // Takes the write lock at once, and the insert that follows brings the journal into being.
    // Another connection can then neither write nor treat the journal as abandoned.
    zem::dbQuery(writer, "BEGIN IMMEDIATE;");
    zem::dbQuery(writer,
                 "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, "
                 "retrievedurl, pagetext) VALUES('t', 's', 's', 'k', '/x', '/x', 'p');");
    ASSERT_TRUE(std::filesystem::exists(journal));
    compress_old_logs("Bob", 2, count);
    // The write lock it could not take is printed as any failing query is, then why
    // the log stays.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), "db exception: SQLite error 5: database is locked");
    EXPECT_EQ(printed.back(),
              "Error: \"" + journal + "\" is still there; " + plain + " is left uncompressed.");
    EXPECT_EQ(entries(rawDir()), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3",
                                                           "Bob-1.ascension-log.sqlite3-journal"}));
    // The commit removes the journal and the end of the scope closes the connection, so the next
    // run finds a finished log.
    zem::dbQuery(writer, "COMMIT;");
  }
  printed.clear();
  compress_old_logs("Bob", 2, count);
  EXPECT_EQ(entries(rawDir()), std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"});
}

// The page-log writer keeps the journal between commits with its header zeroed: such
// a log is finished, is compressed, and its journal goes with it.
TEST_F(LogCompression, ALogWhoseKeptJournalHoldsNothingIsCompressedWithoutIt) {
  const std::string plain = rawDir() + "Bob-1.ascension-log.sqlite3";
  testing_support::writeLog(plain, {});
  const std::string journal = plain + "-journal";
  {
    zem::Database writer(plain);
    // In this mode a commit overwrites the journal's header with zeros instead of deleting the
    // file. The mere presence of a journal therefore does not prove an open transaction.
    zem::dbQuery(writer, "PRAGMA journal_mode=PERSIST;");
    zem::dbQuery(writer,
                 "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, "
                 "retrievedurl, pagetext) VALUES('t', 's', 's', 'k', '/x', '/x', 'p');");
  }
  ASSERT_TRUE(std::filesystem::exists(journal));
  // The journal has to be long enough to hold the 8-byte mark that starts a live one. An empty
  // file would not test how a zeroed header is treated.
  ASSERT_GE(std::filesystem::file_size(journal), 8u);
  const std::string committed = readFile(plain);
  compress_old_logs("Bob", 2, count);
  EXPECT_EQ(entries(rawDir()), std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"});
  const auto restored = bunzip(readFile(plain + ".bz2"), committed.size() + 100000);
  ASSERT_TRUE(restored.has_value());
  // Nothing was rolled back or rewritten: the compressed bytes are those of the log as it was
  // after the writer closed it.
  EXPECT_TRUE(*restored == committed);
}

TEST_F(LogCompression, CharacterNamesNeverReachOutsideTheLogDirectories) {
  // The file lies directly in logs, where a name beginning with ../ would lead from a directory
  // inside it. With number 2 given, x-1 would count as an earlier ascension and be compressed.
  const std::string outside = data.root() + "/logs/x-1.ascension-log.sqlite3";
  writeFile(outside, "not ours");
  compress_old_logs("../x", 2, count);
  EXPECT_EQ(readFile(outside), "not ours");
  EXPECT_FALSE(std::filesystem::exists(outside + ".bz2"));
}

TEST_F(LogCompression, ACompressedLogStaysListedAndReportable) {
  const std::string plain = rawDir() + "Bob-1.ascension-log.sqlite3";
  testing_support::writeLog(plain, {});
  const std::string original = readFile(plain);
  compress_old_logs("Bob", 2, count);
  ASSERT_FALSE(std::filesystem::exists(plain));

  // The listing links to the log by character and number, without the ending that changed when it
  // was compressed.
  EXPECT_NE(custom_logs_page(std::nullopt).find("<small><a href=\"custom-logs?which=Bob-1\">1</a>"),
            std::string::npos);
  printed.clear();
  EXPECT_NO_THROW(custom_logs_page("Bob-1"));
  // For the report the log is unpacked into this file in the working directory, and it must match
  // the original byte for byte.
  EXPECT_EQ(readFile("temp-logparse-file.sqlite3"), original);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], "processing compressed " + plain + ".bz2");
}

}  // namespace
}  // namespace pelliway
