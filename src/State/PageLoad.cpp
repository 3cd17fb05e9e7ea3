// The page-load log: one row of `pageloads` per page fetched while the state is
// loaded, written on the writer thread of the ascension's log database.
#include "Logging.h"
#include "State.h"
#include "Zem/Core/Notation.h"
#include "Zem/Store/Database.h"

namespace pelliway {
namespace {

const char* const insertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

void requireSessionVariable(const zem::RefType& ref, const char* name) {
  if (!getState(ref, "session", name)) {
    throw zem::InternalError(std::string("Missing session variable while logging: ") + name);
  }
}

}  // namespace

std::string stateColumnText(const zem::StateMaps& maps) {
  using Group = std::pair<std::string, zem::StateMap>;
  return zem::show(std::vector<Group>{
      {"character", maps.character}, {"ascension", maps.ascension}, {"day", maps.day}});
}

// A password typed into a form must not end up in the log in clear. The text is
// written from the fields themselves, not from a redacted copy of a form that may
// be at the body limit.
std::string parametersColumnText(const zem::FormFields& fields) {
  std::vector<std::pair<std::string_view, std::string_view>> shown;
  shown.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    shown.emplace_back(name, zem::namesASecret(name) ? std::string_view("...") : value);
  }
  return zem::show(shown);
}

namespace {

// The ten column texts in column order; nothing when a snapshot is absent.
using RowValues = std::optional<std::vector<zem::DbValue>>;

RowValues rowValues(const zem::ZonedTime& time, const std::string& statusbefore,
                    const std::string& statusafter,
                    const std::optional<zem::StateMaps>& statebefore,
                    const std::optional<zem::StateMaps>& stateafter, std::string sessionid,
                    const zem::Uri& requestedurl, const zem::OptFormFields& parameters,
                    const zem::Uri& retrievedurl, const std::string& pagetext) {
  if (!statebefore || !stateafter) return std::nullopt;
  zem::DbValue parametersText;
  if (parameters) parametersText = parametersColumnText(*parameters);
  return std::vector<zem::DbValue>{zem::show(time),
                                   statusbefore,
                                   statusafter,
                                   stateColumnText(*statebefore),
                                   stateColumnText(*stateafter),
                                   std::move(sessionid),
                                   zem::redactUri(requestedurl),
                                   std::move(parametersText),
                                   zem::redactUri(retrievedurl),
                                   pagetext};
}

// The column texts are made on the recording thread of the page, so that the one
// writer of the file only inserts: it serves every page of the character, and
// whatever it spends per row bounds the rows per second it keeps up with.
void queueRow(const zem::RefType& ref, RowValues values) {
  auto row = std::make_shared<const RowValues>(std::move(values));
  zem::getSessionData(ref).withlogdb(ref, [row](zem::Database& db) {
    // An absent snapshot fails on the writer, as any other failure of the row.
    if (!*row) throw zem::InternalError("Invalid state while logging");
    zem::dbExec(db, insertSql, **row);
  });
}

}  // namespace

void log_pageload(const zem::RefType& ref, const std::string& statusbefore,
                  const zem::ZonedTime& time, const std::optional<zem::StateMaps>& statebefore,
                  const zem::Uri& requestedurl, const zem::OptFormFields& parameters,
                  const zem::Uri& retrievedurl, const std::string& pagetext,
                  const std::string& statusafter, const std::optional<zem::StateMaps>& stateafter) {
  requireSessionVariable(ref, "character");
  requireSessionVariable(ref, "ascension number");
  // The row is made from the arguments themselves: a LogItem would copy both
  // snapshots and the page only to be turned into texts.
  queueRow(ref, rowValues(time, statusbefore, statusafter, statebefore, stateafter,
                          zem::requireSessionKey(ref), requestedurl, parameters, retrievedurl,
                          pagetext));
}

void write_pageload(const zem::RefType& ref, zem::LogItem item) {
  queueRow(ref, rowValues(item.time, item.statusbefore, item.statusafter, item.statebefore,
                          item.stateafter, std::move(item.sessionid), item.requestedurl,
                          item.parameters, item.retrievedurl, item.pagetext));
}

}  // namespace pelliway
