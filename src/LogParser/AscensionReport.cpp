// The HTML report of one ascension: days, zone containers and zones as folding
// sections, and a line for each turn group that spent turns.
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "LogParser.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Print.h"
#include "Zem/Store/Database.h"

namespace pelliway {
namespace {

// The blocks from report_section depend on this head: the style sheet hides the details at first
// while their inline display value is still empty, so the first click takes the else branch and
// opens them.
const char* const pageHead[] = {
    "<html>",
    "<head>",
    "  <style>",
    "    body { font-family: monospace; }",
    "    .expander { color: green; }",
    "    .turnrange { color: blue; }",
    "    .turnrange.pageload { color: darkcyan; }",
    "    .inside { min-width: 12em; }",
    "    .details { margin-left: 20px; color: dimgray; display: none; }",
    "  </style>",
    "  <script type=\"text/javascript\">",
    "    function toggle(t, id) {",
    "      if (id.style.display == 'block') {",
    "        t.innerHTML = '[+]'",
    "        id.style.display = 'none'",
    "        return false",
    "      } else {",
    "        t.innerHTML = '[-]'",
    "        id.style.display = 'block'",
    "        return false",
    "      }",
    "    }",
    "  </script>",
    "</head>",
    "<body>",
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

using ChildOp = std::function<std::vector<std::string>(Run)>;
using SameKey = std::function<bool(const LogPageload&, const LogPageload&)>;
using Header = std::function<std::string(Run)>;

// Maximal stretches whose records have the key of the stretch's first record.
std::vector<Run> runsBy(Run records, const SameKey& same) {
  std::vector<Run> runs;
  size_t start = 0;
  // Goes one past the last record so that the final stretch is closed too: keys A A B give [0,2)
  // at i=2 and [2,3) at i=3. Equal keys further apart stay separate stretches.
  for (size_t i = 1; i <= records.size(); ++i) {
    if (i == records.size() || !same(records[start], records[i])) {
      if (i > start) runs.push_back(records.subspan(start, i - start));
      start = i;
    }
  }
  return runs;
}

// Builds one level of the report: splits the run by childKey, has child render each part and wraps
// the texts in a titled block. Exactly one text is returned, whatever the number of children.
std::vector<std::string> report_section(const std::string& letter, const ChildOp& child,
                                        int64_t& counter, const SameKey& childKey,
                                        const Header& header, Run run) {
  // The number is used up even when the section gives way to its only child below, so ids may have
  // gaps but do not repeat within a letter.
  const std::string n = std::to_string(counter++);
  const std::string title = turnrange_span("[%s]", run) + " " + header(run);
  const std::string stats = stats_change_text(run);
  std::vector<std::string> children;
  for (Run part : runsBy(run, childKey)) {
    for (std::string& text : child(part)) children.push_back(std::move(text));
  }
  // A lone child replaces its section, title and stats included: a day with one container, holding
  // one zone with one turn line, is reduced to that line.
  if (children.size() == 1) return children;
  std::string text = "<div id=\"" + letter + n + "\" class=\"" + letter + "\">\n";
  // Without children there is nothing to unfold, so the title stands without the link.
  if (children.empty()) return {text + title + " " + stats + "<br>\n</div>\n"};
  // The bare id, such as dd1 for the first day section, works as a script variable because
  // browsers expose element ids as globals.
  text += title + " " + stats + " <a href=\"#\" onclick=\"return toggle(this, " + letter + "d" + n +
          ");\" class=\"expander\">[+]</a><br>\n";
  text += "  <div id=\"" + letter + "d" + n + "\" class=\"details\">\n";
  for (const std::string& section : children) text += section;
  return {text + "  </div>\n</div>\n"};
}

std::vector<LogPageload> readAll(zem::Database& db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), pageloadRowQuery, -1, &raw, nullptr);
  // Takes ownership before rc is checked, so the statement is finalized on the throw as well;
  // finalizing null does nothing.
  Statement statement(raw);
  if (rc != SQLITE_OK) throw zem::SqliteError(rc, sqlite3_errmsg(db.handle()));
  std::vector<LogPageload> records = read_pageloads(statement.get(), {});
  // read_pageloads returns the last row first, while a Run must be in log order.
  std::reverse(records.begin(), records.end());
  return records;
}

}  // namespace

std::vector<std::string> parse_log_file(const std::string& path) {
  zem::Database db(path);
  const std::vector<LogPageload> records = readAll(db);
  zem::printLine(path + " length rsgood: " + std::to_string(records.size()));

  // Passed by reference through the levels, so numbering goes on from day to day and ids stay
  // unique in the page.
  int64_t days = 1, containers = 1, zones = 1;
  // Names from the log are escaped: they are the game's texts, not markup.
  const ChildOp zoneLevel = [&](Run zone) {
    return report_section(
        "z", [&](Run group) { return turn_line(db, group); }, zones,
        [](const auto& a, const auto& b) { return a.turn_before == b.turn_before; },
        [](Run r) { return htmlEscape(r.front().zonename); }, zone);
  };
  const ChildOp containerLevel = [&](Run container) {
    return report_section(
        "c", zoneLevel, containers,
        [](const auto& a, const auto& b) { return a.zonename == b.zonename; },
        [](Run r) { return htmlEscape(r.front().zonecontainer); }, container);
  };

  std::vector<std::string> report(std::begin(pageHead), std::end(pageHead));
  const SameKey sameDay = [](const auto& a, const auto& b) {
    return a.ascensionday == b.ascensionday;
  };
  // An empty log gives no days, leaving just the head and the closing tags.
  for (Run day : runsBy(records, sameDay)) {
    std::vector<std::string> text = report_section(
        "d", containerLevel, days,
        [](const auto& a, const auto& b) { return a.zonecontainer == b.zonecontainer; },
        [](Run r) { return "Day " + std::to_string(r.front().ascensionday); }, day);
    report.push_back(std::move(text.front()));
  }
  report.push_back("</body>");
  report.push_back("</html>");
  return report;
}

}  // namespace pelliway
