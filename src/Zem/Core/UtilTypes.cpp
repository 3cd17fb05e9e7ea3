/*
 * Gives checked access to the operations and the state slot that a request context carries, and
 * makes the cells of a new session. An unset operation raises InternalError by name instead of
 * failing as an empty std::function call.
 */
#include "Zem/Core/UtilTypes.h"

#include "Zem/Core/StateSlot.h"

namespace zem {
namespace {

// Returns a reference into the context, without a copy, so the context must outlive its use.
template <class F>
const F& requireSet(const F& f, const char* name) {
  if (!f) throw InternalError(std::string("page operation not set: ") + name);
  return f;
}

}  // namespace

const decltype(ProcessingRefStuff::fetchprocessed)& getProcessPage(const RefType& ref) {
  return requireSet(ref.processingstuff.fetchprocessed, "fetchprocessed");
}
const decltype(ProcessingRefStuff::fetchasync)& getGetPage(const RefType& ref) {
  return requireSet(ref.processingstuff.fetchasync, "fetchasync");
}
const decltype(ProcessingRefStuff::rawfetch)& getRawFetch(const RefType& ref) {
  return requireSet(ref.processingstuff.rawfetch, "rawfetch");
}
StatusAction getStatusAction(const RefType& ref) {
  return requireSet(ref.processingstuff.cachedstatus, "cachedstatus")(ref);
}

std::string getStatusText(const RefType& ref) {
  StatusReader reader = getStatusAction(ref)();
  return reader();
}

void refreshStatus(const RefType& ref) { (void)getStatusText(ref); }

// Checks the context's own flag, not the slot's content; StateSlot::loaded makes that second
// check.
std::shared_ptr<StateSlot> getStateRef(const RefType& ref) {
  if (!ref.stateloaded) throw InternalError("Invalid state while trying to read");
  return ref.otherstuff.sessiondata.statecache;
}

// The status cell starts with no status, so its first reader fetches one. The database functions
// and stateowed stay unset here.
SessionDataType newSessionData() {
  SessionDataType s;
  s.statuscache = std::make_shared<MutableCell<std::shared_ptr<StatusCell>>>(
      std::make_shared<StatusCell>(std::nullopt));
  s.lastrequesttime = std::make_shared<MutableCell<UtcTime>>(nowUtc());
  s.itemindex = std::make_shared<ItemIndexCell>();
  s.statecache = std::make_shared<StateSlot>();
  s.scriptinstances = std::make_shared<ScriptInstanceCell>();
  return s;
}

}  // namespace zem
