// The page-load log: one row of `pageloads` per page fetched while the state is
// loaded, written on the writer thread of the ascension's log database.
#include "Logging.h"
#include "State.h"
#include "Zem/Database.h"
#include "Zem/Notation.h"

namespace pelliway {
namespace {

const char* const insertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

std::string snapshotText(const std::optional<zem::StateMaps>& maps) {
  if (!maps) throw zem::InternalError("Invalid state while logging");
  return stateColumnText(*maps);
}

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

// A password typed into a form must not end up in the log in clear.
std::string parametersColumnText(const zem::FormFields& fields) {
  return zem::show(*zem::redactFormFields(fields));
}

void log_pageload(const zem::RefType& ref, const std::string& statusbefore,
                  const zem::ZonedTime& time, const std::optional<zem::StateMaps>& statebefore,
                  const zem::Uri& requestedurl, const zem::OptFormFields& parameters,
                  const zem::Uri& retrievedurl, const std::string& pagetext,
                  const std::string& statusafter, const std::optional<zem::StateMaps>& stateafter) {
  requireSessionVariable(ref, "character");
  requireSessionVariable(ref, "ascension number");
  zem::LogItem item{time,         statusbefore, statusafter,
                    statebefore,  stateafter,   zem::requireSessionKey(ref),
                    requestedurl, parameters,   retrievedurl,
                    pagetext};
  write_pageload(ref, std::move(item));
}

void write_pageload(const zem::RefType& ref, zem::LogItem item) {
  auto row = std::make_shared<const zem::LogItem>(std::move(item));
  zem::getSessionData(ref).withlogdb(ref, [row](zem::Database& db) {
    zem::DbValue parameters;
    if (row->parameters) parameters = parametersColumnText(*row->parameters);
    zem::dbExec(
        db, insertSql,
        {zem::show(row->time), row->statusbefore, row->statusafter, snapshotText(row->statebefore),
         snapshotText(row->stateafter), row->sessionid, zem::redactUri(row->requestedurl),
         parameters, zem::redactUri(row->retrievedurl), row->pagetext});
  });
}

}  // namespace pelliway
