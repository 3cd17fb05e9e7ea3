/*
 * Fetches reference data over HTTP and cuts tab-separated tables into fields. load_data_file tries
 * the mirror and then the source, each through fetch_data_url, which accepts one status only, and
 * download_url, which sets the deadline. The one state kept between calls is the thread-local
 * threadBound: a ScopedDownloadBound sets it and puts the former value back, so downloads on other
 * threads do not see it. The text of a table then passes through split_lines and split_fields in
 * table_rows.
 */
#include "HardcodedGameStuff/Download.h"

#include "Zem/Client/Http.h"
#include "Zem/Core/Errors.h"
#include "Zem/Core/Network.h"
#include "Zem/Core/Print.h"
#include "Zem/Core/Uri.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

struct HostSetting {
  const char* variable;
  const char* fallback;
};

HostSetting setting(DataHost host) {
  switch (host) {
    case DataHost::UpdateServer:
      return {"PELLIWAY_UPDATE_SERVER", "http://update.invalid/"};
    case DataHost::Repository:
      return {"PELLIWAY_DATA_REPOSITORY", "http://repository.invalid/"};
    case DataHost::UserScriptSite:
      return {"PELLIWAY_USER_SCRIPT_SITE", "http://userscripts.invalid/"};
    case DataHost::MonsterListService:
      return {"PELLIWAY_MONSTER_LIST_SERVICE", "http://monsterlist.invalid/"};
  }
  throw zem::InternalError("Unknown data host");
}

// The bound of the run of downloads under way on this thread, if any.
thread_local std::optional<zem::ByteStream::Deadline> threadBound;

}  // namespace

std::string data_host_url(DataHost host, const std::string& path) {
  const HostSetting s = setting(host);
  std::string base = zem::getEnvVar(s.variable).value_or(s.fallback);
  if (base.empty()) base = s.fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// The former bound is kept in outer_ for the destructor to put back, so bounds on one thread must
// end in the reverse order of their construction, as local variables do.
ScopedDownloadBound::ScopedDownloadBound(std::chrono::steady_clock::time_point at, std::string what)
    : outer_(std::move(threadBound)) {
  threadBound = zem::ByteStream::Deadline{at, std::move(what)};
}

ScopedDownloadBound::~ScopedDownloadBound() { threadBound = std::move(outer_); }

Downloaded download_url(const std::string& url) {
  const std::chrono::milliseconds limit = zem::timeLimits().download;
  zem::ByteStream::Deadline deadline{zem::ByteStream::Clock::now() + limit,
                                     "no whole download within " + zem::showLimit(limit)};
  // The earlier deadline is taken together with its text, so the failure names the limit that was
  // really hit. With 10 s left of the bound and a download limit of 60 s, the download gets 10 s
  // and the bound's message.
  if (threadBound && threadBound->at < deadline.at) deadline = *threadBound;
  zem::UrlAnswer answer = zem::fetchUrlWithStatus(zem::userAgent, zem::mkuri(url), deadline);
  // A cut body would be parsed and saved as if it were the whole file.
  if (answer.cutShort) throw zem::IoError::user(url + " ended before its whole body came");
  return Downloaded{std::move(answer.body), answer.code};
}

std::string fetch_data_url(const std::string& url) {
  Downloaded answer = download_url(url);
  if (answer.code != 200)
    throw zem::IoError::user(url + " answered with status " + std::to_string(answer.code));
  return std::move(answer.body);
}

// Each of the two fetches gets a download limit of its own, so without a thread bound the call can
// last about twice that limit. With a bound both share its end, and a mirror that used it up
// leaves the source no time.
std::string load_data_file(const std::string& sourceUrl, const std::string& mirrorUrl) {
  try {
    return fetch_data_url(mirrorUrl);
  } catch (const std::exception& e) {
    zem::printLine("load_data_file exception: " + zem::shownText(e));
  }
  return fetch_data_url(sourceUrl);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; start then lands past the size
    // and ends the loop. "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line with n tabs gives n + 1 fields, so an empty line gives one empty field and "a\t\tb" gives
// "a", "" and "b". Callers check the count before they index.
Fields split_fields(const std::string& line) {
  Fields fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::vector<Fields> table_rows(const std::string& name, const std::string& text) {
  const std::vector<std::string> lines = split_lines(text);
  if (lines.empty()) throw zem::InternalError("Empty data file: " + name);
  std::vector<Fields> rows;
  // The first line is dropped whatever it holds, so a text of one line gives no rows and raises
  // nothing.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(split_fields(line));
  }
  return rows;
}

std::string load_table_text(const std::string& name) {
  return load_data_file(data_host_url(DataHost::Repository, "/svnroot/tallyman/src/data/" + name),
                        data_host_url(DataHost::UpdateServer, dataMirrorPath + name));
}

}  // namespace pelliway
