// The "/custom-logs" page: the list of every page-load log, and the report of
// the one the player picks.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "LogParser.h"
#include "LogParser/Bzip2.h"
#include "LogParser/Files.h"
#include "Zem/Core/Print.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

const char* const plainEnding = ".ascension-log.sqlite3";
const char* const compressedEnding = ".ascension-log.sqlite3.bz2";
const char* const workingCopy = "temp-logparse-file.sqlite3";
constexpr size_t copyPiece = 32760;

// Reports run on the page worker one at a time already; the lock keeps the one
// working copy safe for any other caller too.
std::mutex reportLock;

struct ListingEntry {
  std::string name;
  std::string number;  // decimal digits without leading zeros, so of any size
  bool compressed = false;
};

std::string withoutLeadingZeros(const std::string& digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool numberLess(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<ListingEntry> listingEntry(const std::string& fileName) {
  auto matches = zem::getMatches(
      "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const std::string& ending = matches[0][2];
  if (ending != plainEnding && ending != compressedEnding) return std::nullopt;
  return ListingEntry{matches[0][0], withoutLeadingZeros(matches[0][1]),
                      ending == compressedEnding};
}

// Every byte but letters, digits, "-", "_" and "~" as %XX: a blank, "%", "&", "#" or
// "." in a name would otherwise end or change the query value ("." ends the log
// name), and none of the results needs HTML escaping.
std::string percentEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Names come from the directory: escaped in the cell, percent-encoded in the link,
// which the log page decodes once.
std::string entryLink(const ListingEntry& e) {
  std::string link = "<a href=\"custom-logs?which=" + percentEncoded(e.name + "-" + e.number) +
                     "\">" + e.number + "</a>";
  return e.compressed ? "<small>" + link + "</small>" : link;
}

std::string listPage() {
  std::vector<ListingEntry> entries;
  for (const auto& dirEntry :
       std::filesystem::directory_iterator(zem::getDirectory("sqlite3 log"))) {
    if (auto entry = listingEntry(dirEntry.path().filename().string())) entries.push_back(*entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    return numberLess(b.number, a.number);
  });

  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the "
      "format and features are still being developed.<table>\n";
  for (size_t i = 0; i < entries.size();) {
    std::string row = "<tr><td>" + htmlEscape(entries[i].name) + "</td><td>";
    size_t j = i;
    for (; j < entries.size() && entries[j].name == entries[i].name; ++j) {
      if (j > i) row += ", ";
      row += entryLink(entries[j]);
    }
    page += row + "</td></tr>\n";
    i = j;
  }
  return page + "</table></body></html>";
}

// The working copy is emptied before the log is opened, as a failed run leaves it.
void decompressInto(const std::string& compressed, const std::string& target) {
  logfiles::OutputFile out(target);
  logfiles::InputFile in(compressed);
  bzip2::Decompressor decompressor([&](std::string_view piece) { out.write(piece); });
  while (auto piece = in.readPiece(copyPiece)) decompressor.feed(*piece);
  decompressor.finish();
  out.close();
}

void copyInto(const std::string& plain, const std::string& target) {
  logfiles::OutputFile out(target);
  logfiles::InputFile in(plain);
  while (auto piece = in.readPiece(copyPiece)) out.write(*piece);
  out.close();
}

std::string reportPage(const std::string& which) {
  const std::string compressedName = which + compressedEnding;
  const std::string plainName = which + plainEnding;
  const std::string reportName = "parsed-log-" + which + ".html";
  // The name comes from a link anyone could write: it must name a file in the log
  // directory and the working directory, never a path elsewhere.
  for (const std::string* name : {&compressedName, &plainName, &reportName}) {
    zem::checkPlainName(*name);
  }

  std::lock_guard<std::mutex> hold(reportLock);
  // Whatever SQLite left beside an earlier working copy (a run cut short) belongs to
  // that copy: a journal there would be rolled back into the new one.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    std::filesystem::remove(std::string(workingCopy) + side);
  }
  const std::string compressed = zem::getFilePath("sqlite3 log", compressedName);
  if (std::filesystem::is_regular_file(compressed)) {
    zem::printLine("processing compressed " + compressed);
    decompressInto(compressed, workingCopy);
  } else {
    const std::string plain = zem::getFilePath("sqlite3 log", plainName);
    zem::printLine("processing " + plain);
    copyInto(plain, workingCopy);
  }

  zem::printLine("  parsing log");
  const std::vector<std::string> texts = parse_log_file(workingCopy);
  std::string page;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) page += '\n';
    page += texts[i];
  }
  logfiles::OutputFile report(reportName);
  report.write(page);
  report.close();
  zem::printLine("log parsing done!");
  return page;
}

}  // namespace

std::string custom_logs_page(const std::optional<std::string>& logName) {
  return logName ? reportPage(*logName) : listPage();
}

}  // namespace pelliway
