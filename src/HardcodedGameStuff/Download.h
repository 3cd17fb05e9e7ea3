// Fetching the reference data files: from the data mirror on the update server
// first, from the site that the mirror copies when the mirror fails. The hosts are
// settings read afresh from the environment at every fetch:
//   PELLIWAY_UPDATE_SERVER   the update server with the data mirror (http://update.invalid/)
//   PELLIWAY_DATA_REPOSITORY the companion tool's repository (http://repository.invalid/)
//   PELLIWAY_USER_SCRIPT_SITE the user-script site (http://userscripts.invalid/)
//   PELLIWAY_MONSTER_LIST_SERVICE the monster-list service (http://monsterlist.invalid/)
// Downloaded text is data only: it is parsed, never run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zem/Core/ByteStream.h"

namespace pelliway {

enum class DataHost { UpdateServer, Repository, UserScriptSite, MonsterListService };

// The host's base URL followed by `path` (which starts with "/").
std::string data_host_url(DataHost host, const std::string& path);

// The mirror's directory on the update server.
inline const std::string dataMirrorPath = "/pelliway/files/data-mirror/";

// One GET of the URL (User-Agent userAgent, no cookie, no redirect): the body and
// the status code. It is whole within timeLimits().download, connect included, and
// within the bound of this thread's ScopedDownloadBound when there is one. A body
// cut short (the stream ended before its length or its last chunk) or larger than
// the codec's zem::maxBodyBytes raises IoError, as does every failure of the fetch.
struct Downloaded {
  std::string body;
  int code = 0;
};
Downloaded download_url(const std::string& url);

// While it lives, every download on the constructing thread also ends by `at`,
// failing with `what` past it: one bound over a run of downloads (the start-up
// refresh). Bounds do not nest: the inner one replaces the outer while it lives.
class ScopedDownloadBound {
 public:
  ScopedDownloadBound(std::chrono::steady_clock::time_point at, std::string what);
  ~ScopedDownloadBound();
  ScopedDownloadBound(const ScopedDownloadBound&) = delete;
  ScopedDownloadBound& operator=(const ScopedDownloadBound&) = delete;

 private:
  std::optional<zem::ByteStream::Deadline> outer_;
};

// The body of download_url. An answer other than status 200 is a failure (IoError),
// never data.
std::string fetch_data_url(const std::string& url);

// The mirror's copy, else the source. A failed mirror prints "load_data_file
// exception: " and its failure; a failed source raises its failure.
std::string load_data_file(const std::string& sourceUrl, const std::string& mirrorUrl);

// The text cut at line feeds (a final line feed adds no line; "\r" stays).
std::vector<std::string> split_lines(std::string_view text);

using Fields = std::vector<std::string>;
// The TAB-separated fields of one line; empty fields count.
Fields split_fields(const std::string& line);

// The fields of every data line of a table: the first line and every empty or
// "#" line dropped. Raises InternalError for an empty text.
std::vector<Fields> table_rows(const std::string& name, const std::string& text);

// The companion tool's table `name` (mirror, then repository) through `row`: the
// rows it gives, in line order. `name` is one of the fixed table names.
template <class Row>
std::vector<Row> load_tabbed_data_file(const std::string& name,
                                       const std::function<std::optional<Row>(const Fields&)>& row);

// The text of load_data_file for the table `name`.
std::string load_table_text(const std::string& name);

template <class Row>
std::vector<Row> load_tabbed_data_file(
    const std::string& name, const std::function<std::optional<Row>(const Fields&)>& row) {
  std::vector<Row> rows;
  for (const Fields& fields : table_rows(name, load_table_text(name)))
    if (std::optional<Row> r = row(fields)) rows.push_back(std::move(*r));
  return rows;
}

}  // namespace pelliway
