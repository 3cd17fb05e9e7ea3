/*
 * Runs custom_logs_page against a private raw-log directory and checks what it returns and what it
 * leaves on disk. Without a name the page is a listing built from file names. With a name, the log
 * is copied or decompressed to temp-logparse-file.sqlite3, parsed from that copy, and the report
 * is both returned and written to a parsed-log file. The tests share the fixture's directories and
 * its captured printed lines, so the files must be in place before the page is asked for.
 */
#include <bzlib.h>

#include "LogParser.h"
#include "LogParser/LogWorld.h"
#include "Zem/Core/Errors.h"

namespace pelliway {
namespace {

using fixtures::readFile;
using fixtures::writeFile;
using testing_support::Status;

// Listings are compared byte for byte against this text, so an empty listing is exactly head
// followed by tail.
const char* const head =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the "
    "format and features are still being developed.<table>\n";
const char* const tail = "</table></body></html>";

// bzip2 straight from the library, so the page's reader is checked against it.
std::string bzip(const std::string& bytes) {
  // bzip2 asks for 1% plus 600 bytes of headroom for input that does not shrink: 5000 bytes of
  // input get a 5650-byte buffer.
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length.
  unsigned size = static_cast<unsigned>(out.size());
  // The C interface takes a non-const source but does not write to it, hence the cast.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), 9, 0, 0),
            BZ_OK);
  // Drops the unused zero bytes, which would otherwise trail the stream in the file.
  out.resize(size);
  return out;
}

class LogListPage : public testing_support::LogWorld {
 protected:
  // An empty file is enough for the listing tests, since a row is made from the name without
  // opening the log.
  void touch(const std::string& name) { writeFile(rawDir() + name, ""); }
  void SetUp() override { std::filesystem::create_directories(rawDir()); }

  // A log of one day in one zone whose one turn was spent fighting `monster`.
  void writeLog(const std::string& path, const std::string& monster) {
    // The row goes from turnsthisrun 0 to 1, so the report has one spent turn to describe.
    Status after{.turns = 1};
    testing_support::writeLog(
        path, {{Status{}.text(), after.text(), "/fight.php", "http://game.invalid/fight.php",
                ">You're fighting <span id='monname'>" + monster + "</span><"}});
  }
};

TEST_F(LogListPage, EmptyDirectory) {
  EXPECT_EQ(custom_logs_page(std::nullopt), std::string(head) + tail);
}

TEST_F(LogListPage, MissingDirectoryIsCreated) {
  // SetUp has already made the directory, so it has to go before the page can be seen to create
  // it.
  std::filesystem::remove_all(rawDir());
  EXPECT_EQ(custom_logs_page(std::nullopt), std::string(head) + tail);
  EXPECT_TRUE(std::filesystem::is_directory(rawDir()));
}

// Plain and compressed logs of one character share a row. The highest number comes first at full
// size and the older one follows inside a small element.
TEST_F(LogListPage, RowsPerCharacterNewestAscensionFirst) {
  touch("Bob-2.ascension-log.sqlite3");
  touch("Bob-1.ascension-log.sqlite3.bz2");
  touch("Al-3.ascension-log.sqlite3");
  EXPECT_EQ(custom_logs_page(std::nullopt),
            std::string(head) +
                "<tr><td>Al</td><td><a href=\"custom-logs?which=Al-3\">3</a></td></tr>\n"
                "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-2\">2</a>, <small><a "
                "href=\"custom-logs?which=Bob-1\">1</a></small></td></tr>\n" +
                tail);
}

// The character is what precedes the last hyphen, so Mr-X-12 is log 12 of Mr-X. Leading zeros are
// dropped (007 becomes 7), and a 24-digit number survives whole, which a 64-bit integer could not
// hold. The name is HTML-escaped in its cell but percent-encoded in the link, where even the dot
// becomes %2E.
TEST_F(LogListPage, WhichNamesAreListedAndHow) {
  struct {
    const char* file;
    const char* row;  // nullptr: not listed
  } cases[] = {
      {"Bob-0.ascension-log.sqlite3",
       "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-0\">0</a>"},
      {"Bob-007.ascension-log.sqlite3",
       "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-7\">7</a>"},
      {"Mr-X-12.ascension-log.sqlite3",
       "<tr><td>Mr-X</td><td><a href=\"custom-logs?which=Mr-X-12\">12</a>"},
      {"Bob-123456789012345678901234.ascension-log.sqlite3",
       "which=Bob-123456789012345678901234\">123456789012345678901234</a>"},
      {"<i>&-1.ascension-log.sqlite3",
       "<tr><td>&lt;i&gt;&amp;</td><td><a href=\"custom-logs?which=%3Ci%3E%26-1\">1</a>"},
      {"Bob Smith-1.ascension-log.sqlite3",
       "<tr><td>Bob Smith</td><td><a href=\"custom-logs?which=Bob%20Smith-1\">1</a>"},
      {"100%.x_y~z-2.ascension-log.sqlite3",
       "<tr><td>100%.x_y~z</td><td><a href=\"custom-logs?which=100%25%2Ex_y~z-2\">2</a>"},
      {"Bob.ascension-log.sqlite3", nullptr},
      {"Bob-3.ascension-log.sqlite3-journal", nullptr},
      {"Bob-3Xascension-log.sqlite3", nullptr},
      {"Bob-3.ascension-log.sqlite3.bz2.tmp", nullptr},
      {"notes.txt", nullptr},
  };
  for (const auto& c : cases) {
    // Each case needs the directory to itself, because an unlisted name is proved by a page equal
    // to the empty listing.
    std::filesystem::remove_all(rawDir());
    std::filesystem::create_directories(rawDir());
    touch(c.file);
    const std::string page = custom_logs_page(std::nullopt);
    if (c.row) {
      EXPECT_NE(page.find(c.row), std::string::npos) << c.file << "\n" << page;
    } else {
      EXPECT_EQ(page, std::string(head) + tail) << c.file;
    }
  }
}

// Names compare by character code, so Zed precedes al. Numbers compare by value, so 10 precedes 9
// although text order would reverse them, and the 21-digit one comes first despite exceeding 64
// bits.
TEST_F(LogListPage, SortsByCodeThenByNumberDescending) {
  for (const char* name : {"al-1", "Zed-1", "Bob-9", "Bob-10", "Bob-123456789012345678901"}) {
    touch(std::string(name) + ".ascension-log.sqlite3");
  }
  const std::string page = custom_logs_page(std::nullopt);
  const size_t bob = page.find("<td>Bob</td>"), zed = page.find("<td>Zed</td>"),
               al = page.find("<td>al</td>");
  EXPECT_LT(bob, zed);
  EXPECT_LT(zed, al);
  // The enclosing brackets tie each match to a whole link text, so a 9 inside the long number is
  // not taken for log 9.
  const size_t big = page.find(">123456789012345678901<"), ten = page.find(">10<"),
               nine = page.find(">9<");
  EXPECT_LT(big, ten);
  EXPECT_LT(ten, nine);
  // npos is the largest size_t, so a missing 9 would pass the comparison above.
  EXPECT_NE(nine, std::string::npos);
}

TEST_F(LogListPage, PlainLogReport) {
  writeLog(rawDir() + "Bob-3.ascension-log.sqlite3", "a plain bat");
  const std::string page = custom_logs_page("Bob-3");
  EXPECT_NE(page.find("a plain bat<br>\n"), std::string::npos);
  // rfind from position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(page.rfind("<html>\n<head>\n", 0), 0u);
  // The closing text is 16 characters: two line breaks and two seven-character tags.
  EXPECT_EQ(page.substr(page.size() - 16), "\n</body>\n</html>");
  EXPECT_EQ(readFile("parsed-log-Bob-3.html"), page);
  // Parsing must leave the working copy identical to the log it came from.
  EXPECT_EQ(readFile("temp-logparse-file.sqlite3"),
            readFile(rawDir() + "Bob-3.ascension-log.sqlite3"));
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "processing " + rawDir() + "Bob-3.ascension-log.sqlite3", "  parsing log",
                         "temp-logparse-file.sqlite3 length rsgood: 1", "log parsing done!"}));
}

// Both forms of Bob-3 exist with different monsters, so the name in the report tells which one was
// read.
TEST_F(LogListPage, CompressedLogIsPreferredAndDecompressed) {
  writeLog(rawDir() + "Bob-3.ascension-log.sqlite3", "a plain bat");
  writeLog("source.sqlite3", "a compressed bat");
  const std::string original = readFile("source.sqlite3");
  writeFile(rawDir() + "Bob-3.ascension-log.sqlite3.bz2", bzip(original));

  const std::string page = custom_logs_page("Bob-3");
  EXPECT_NE(page.find("a compressed bat<br>\n"), std::string::npos);
  EXPECT_EQ(readFile("temp-logparse-file.sqlite3"), original);
  EXPECT_EQ(readFile("parsed-log-Bob-3.html"), page);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed[0], "processing compressed " + rawDir() + "Bob-3.ascension-log.sqlite3.bz2");
}

TEST_F(LogListPage, FailuresLeaveAnEarlierReportAlone) {
  writeFile("parsed-log-Bob-3.html", "earlier report");
  writeFile("temp-logparse-file.sqlite3", "old copy");

  // No log at all: the working copy is emptied, the open fails.
  EXPECT_THROW(custom_logs_page("Bob-3"), zem::IoError);
  // Checked before the later attempts, because printed keeps growing through the test.
  EXPECT_EQ(printed,
            std::vector<std::string>{"processing " + rawDir() + "Bob-3.ascension-log.sqlite3"});
  EXPECT_EQ(readFile("temp-logparse-file.sqlite3"), "");

  // A compressed log that is cut short.
  std::string compressed = bzip(std::string(5000, 'x'));
  // Half a stream lacks its end mark, so the reader has to report running out of input instead of
  // accepting what it got.
  writeFile(rawDir() + "Bob-3.ascension-log.sqlite3.bz2",
            compressed.substr(0, compressed.size() / 2));
  EXPECT_THROW(custom_logs_page("Bob-3"), zem::IoError);

  // Not a compressed stream at all.
  writeFile(rawDir() + "Bob-3.ascension-log.sqlite3.bz2", "plain text");
  EXPECT_THROW(custom_logs_page("Bob-3"), zem::IoError);

  // A file that is no page-load log.
  std::filesystem::remove(rawDir() + "Bob-3.ascension-log.sqlite3.bz2");
  // The compressed file had to be removed first, as it would be chosen over this one.
  writeFile(rawDir() + "Bob-3.ascension-log.sqlite3", "not a database, just text");
  EXPECT_ANY_THROW(custom_logs_page("Bob-3"));

  // Four failed runs have gone by, and none may have replaced the report.
  EXPECT_EQ(readFile("parsed-log-Bob-3.html"), "earlier report");
}

TEST_F(LogListPage, WhatSQLiteLeftBesideAnEarlierWorkingCopyIsRemovedFirst) {
  // A report run cut short left its working copy with a hot journal beside it; the
  // journal must not be rolled back into the next copy.
  writeLog(rawDir() + "Bob-3.ascension-log.sqlite3", "a plain bat");
  testing_support::writeCrashedLog("crashed.sqlite3");
  // SQLite finds a journal by the database's name plus a suffix, so both files must be renamed
  // together to stay a pair.
  std::filesystem::rename("crashed.sqlite3", "temp-logparse-file.sqlite3");
  std::filesystem::rename("crashed.sqlite3-journal", "temp-logparse-file.sqlite3-journal");

  const std::string page = custom_logs_page("Bob-3");
  EXPECT_NE(page.find("a plain bat<br>\n"), std::string::npos);
  // Byte equality shows that no page from the old journal was written into the new copy.
  EXPECT_EQ(readFile("temp-logparse-file.sqlite3"),
            readFile(rawDir() + "Bob-3.ascension-log.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists("temp-logparse-file.sqlite3-journal"));
}

TEST_F(LogListPage, NamesThatAreNoPlainFileNamesTouchNothing) {
  std::filesystem::create_directories(data.root() + "/logs/sub");
  // This is where ../Bob-3 leads from the raw directory, so the refusal cannot come from the log
  // being absent.
  writeLog(data.root() + "/logs/Bob-3.ascension-log.sqlite3", "outside");
  for (const char* name : {"../Bob-3", "sub/Bob-3", "/etc/passwd"}) {
    EXPECT_THROW(custom_logs_page(std::string(name)), zem::InternalError) << name;
  }
  // Nothing printed and no working copy: the name is refused before any work begins.
  EXPECT_TRUE(printed.empty());
  EXPECT_FALSE(std::filesystem::exists("temp-logparse-file.sqlite3"));
}

}  // namespace
}  // namespace pelliway
