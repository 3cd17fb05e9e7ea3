// The character's state store: the state maps of a loaded session and their
// tables, the settings snapshot kept on the game server, the chat state files and
// the page-load log. Every operation taking a RefType needs the request's state
// loaded (getStateRef) unless said otherwise, and raises InternalError
// "Invalid state while trying to read" before changing anything when it is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Zem/Core/UtilTypes.h"
#include "Zem/Store/Command.h"
#include "Zem/Util/Json.h"

namespace pelliway {

using zem::makeStateKey;
using zem::stateTableName;

// ---- Loading ------------------------------------------------------------------

// Makes the session's slot hold the state of the request's key and returns its
// maps. The same key as the slot's: no database, no output. Otherwise reads the
// session, character, ascension and day tables on the state-database writer
// (behind every change queued before) and waits for them, as the timed interval
// "read state from db"; a failure of that action comes back here and is raised,
// with the slot unchanged. The character summary and session key are taken once,
// on the caller's thread. Needs no loaded state.
zem::StateMaps loadStateFromDatabase(const zem::RefType& ref);
// loadStateFromDatabase for a caller that needs only the slot filled: the maps held
// are not copied out.
void ensureStateLoaded(const zem::RefType& ref);

// ---- State maps (kinds "request", "session", "character", "ascension", "day") --
// Any other kind raises InternalError "Invalid state table type: <kind>" with the
// state unchanged. Reads come from memory only; changes are made in memory and
// their table writes queued on the session's state-database writer, in one order,
// without waiting. A kind "request" change stays in memory.

std::optional<std::string> getState(const zem::RefType& ref, const std::string& kind,
                                    const std::string& name);
// Raises what getApiInfo raises while the table is named; then nothing has changed.
void setState(const zem::RefType& ref, const std::string& kind, const std::string& name,
              const std::string& value);
void unsetState(const zem::RefType& ref, const std::string& kind, const std::string& name);
// Removes every day variable whose name begins with "fight.".
void uglyhack_resetFightState(const zem::RefType& ref);
// Rewrites the character, ascension and day tables from memory in one transaction
// (rolled back on any failure) and waits for it; a failure is raised here.
void mirrorStateIntoDatabase(const zem::RefType& ref);

// ---- Settings snapshot --------------------------------------------------------

// {"character":{"name","state"},"ascension":{"ascension","state"},
//  "day":{"ascension-day","state"},"timestamp":{"turnsplayed"}}, all string members.
zem::Json makeStateJSON(const zem::RefType& ref, int64_t turnsplayed);
// Loads the stored snapshot's maps into the slot as far as they belong to the
// current character, ascension and day and are not older than `turnsplayed`.
// Returns the loaded groups ("account", "skills", "ascension flags", "day flags")
// or ["Nothing"]. A malformed snapshot raises InternalError with the slot unchanged.
std::vector<std::string> loadStateJSON(const zem::RefType& ref, const zem::Json& stored,
                                       int64_t turnsplayed);

// ---- Chat state files (in the state directory; the name must be plain) ----------

// A missing file reads as the empty map (and prints a line); content that is not
// one map, optionally followed by one line feed, raises InternalError
// "Error parsing file: <name>".
zem::StateMap readMapFromFile(const std::string& fileName);
// Replaces the file in one step (safeWriteFile).
void writeMapToFile(const std::string& fileName, const zem::StateMap& map);

// ---- Page-load log --------------------------------------------------------------

// Checks that the session variables "character" and "ascension number" are there,
// then queues the row on the session's page-log writer and returns. Needs the
// state loaded; the row's own failures are printed by the writer.
void log_pageload(const zem::RefType& ref, const std::string& statusbefore,
                  const zem::ZonedTime& time, const std::optional<zem::StateMaps>& statebefore,
                  const zem::Uri& requestedurl, const zem::OptFormFields& parameters,
                  const zem::Uri& retrievedurl, const std::string& pagetext,
                  const std::string& statusafter, const std::optional<zem::StateMaps>& stateafter);
// Queues the INSERT of one row through the session's withlogdb. Nothing in the
// proxy calls it now (log_pageload makes its row without a LogItem); it stays the
// store's way in for a row already held as a LogItem.
void write_pageload(const zem::RefType& ref, zem::LogItem item);

// Column texts of a row: the state columns (the character, ascension and day maps)
// and the parameters column, where the value of a field whose name contains "pass"
// (in any case) is written "...".
std::string stateColumnText(const zem::StateMaps& maps);
std::string parametersColumnText(const zem::FormFields& fields);

}  // namespace pelliway
