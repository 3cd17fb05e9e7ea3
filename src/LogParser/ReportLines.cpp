// The texts of one run of page loads: its turn range, its stat change, and the
// line of a turn group saying what its turns were spent on.
#include <cinttypes>
#include <cstdio>

#include "LogParser.h"
#include "Zem/Core/Errors.h"
#include "Zem/Store/Database.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

const char* const monsterName = ">You're fighting <span id='monname'>([^<]*)</span><";
const char* const resultsBox =
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr>"
    "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center>"
    "<b>([^<]*)</b>";
const char* const blueBoxHeading =
    "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";

// The one group of the pattern's only match in the text, or nothing when the
// pattern matches never or more than once.
std::optional<std::string> onlyMatch(const char* pattern, const std::string& text) {
  auto matches = zem::getMatches(pattern, text);
  if (matches.size() != 1 || matches[0].empty()) return std::nullopt;
  return matches[0][0];
}

bool isAdventurePath(const std::string& path) {
  return path == "/fight.php" || path == "/choice.php" || path == "/adventure.php";
}

std::string pageText(zem::Database& db, int64_t logidx) {
  auto rows =
      zem::dbQuery(db, "SELECT pagetext FROM pageloads WHERE idx = ?;", {std::to_string(logidx)});
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
    throw zem::IoError::general("page text lookup failed for the page load with idx " +
                                std::to_string(logidx));
  }
  return *rows[0][0];
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A run that ends below the turn it began at (the counter went back) keeps the
// same form as a forward range, so the report still shows both numbers.
std::string format_number_range(int64_t first, int64_t end) {
  if (first == end) return "#";
  if (first == end - 1) return std::to_string(first);
  return std::to_string(first) + "-" + std::to_string(end - 1);
}

std::string turnrange_span(const std::string& format, Run run) {
  std::string range = format_number_range(run.front().turn_before, run.back().turn_after);
  std::string content = format;
  if (auto at = content.find("%s"); at != std::string::npos) content.replace(at, 2, range);
  return std::string("<span class=\"turnrange inside") + (format == "(%s)" ? " pageload" : "") +
         "\">" + content + "</span>";
}

std::string stats_change_text(Run run) {
  const auto& before = run.front().stats_before;
  const auto& after = run.back().stats_after;
  char text[128];
  std::snprintf(text, sizeof text, "(%+" PRId64 " mus, %+" PRId64 " mys, %+" PRId64 " mox)",
                after[0] - before[0], after[1] - before[1], after[2] - before[2]);
  return text;
}

std::optional<std::string> page_title(const std::string& pagetext) {
  if (auto name = onlyMatch(monsterName, pagetext)) return name;
  if (auto bold = onlyMatch(resultsBox, pagetext)) return bold;
  if (auto heading = onlyMatch(blueBoxHeading, pagetext)) {
    if (*heading != "Results:" && *heading != "Adventure Results:") return heading;
  }
  return std::nullopt;
}

// Titles are pieces of the game's own page HTML (they hold no "<") and go in as
// the game wrote them; paths come from the log and are escaped.
std::string page_description(zem::Database& db, std::span<const LogPageload> newestFirst,
                             const std::optional<std::string>& previousPath) {
  std::optional<std::string> previous = previousPath;
  for (const LogPageload& record : newestFirst) {
    const std::string text = pageText(db, record.logidx);
    const std::string& path = record.effuri.path();
    const bool adventure = isAdventurePath(path);
    const std::optional<std::string> title = page_title(text);
    if (title && (record.turn_before != record.turn_after || adventure)) return *title;
    if (adventure && (!previous || *previous == path)) {
      previous = path;
      continue;
    }
    return "??? " + htmlEscape(previous.value_or("?")) + " <- " + htmlEscape(path) + " ???";
  }
  return "??? " + htmlEscape(previous.value_or("?")) + " ???";
}

std::vector<std::string> turn_line(zem::Database& db, Run group) {
  if (group.front().turn_before == group.back().turn_after) return {};
  std::vector<LogPageload> newestFirst(group.rbegin(), group.rend());
  return {turnrange_span("(%s)", group) + " " + page_description(db, newestFirst, std::nullopt) +
          "<br>\n"};
}

}  // namespace pelliway
