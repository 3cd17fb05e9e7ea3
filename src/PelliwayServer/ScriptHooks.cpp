#include "PelliwayServer/ScriptHooks.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "HardcodedGameStuff/DataFiles.h"
#include "State.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Base/Time.h"

namespace pelliway {
namespace {

// Never destroyed: threads that nobody joins may still start work while the
// process ends.
const ScriptHooks& realHooks() {
  static const zem::NoDestructor<ScriptHooks> hooks(defaultScriptHooks());
  return *hooks;
}

template <class F>
void keepUnlessEmpty(F& target, const F& replacement) {
  if (replacement) target = replacement;
}

struct HooksInForce {
  std::mutex mutex;
  std::shared_ptr<const ScriptHooks> current = std::make_shared<const ScriptHooks>(realHooks());
  std::vector<const ScriptHooks*> overrides;  // of those alive, in the order they began
};

// Never destroyed, as the real table.
HooksInForce& inForce() {
  static zem::NoDestructor<HooksInForce> held;
  return *held;
}

// Under the lock of `held`.
void rebuild(HooksInForce& held) {
  ScriptHooks next = realHooks();
  for (const ScriptHooks* hooks : held.overrides) {
    keepUnlessEmpty(next.process, hooks->process);
    keepUnlessEmpty(next.printer, hooks->printer);
    keepUnlessEmpty(next.chat, hooks->chat);
    keepUnlessEmpty(next.automate, hooks->automate);
    keepUnlessEmpty(next.intercept, hooks->intercept);
    keepUnlessEmpty(next.loadState, hooks->loadState);
    keepUnlessEmpty(next.updateDataFiles, hooks->updateDataFiles);
    keepUnlessEmpty(next.dataFilesDue, hooks->dataFilesDue);
  }
  held.current = std::make_shared<const ScriptHooks>(std::move(next));
}

}  // namespace

ScriptHooks defaultScriptHooks() {
  ScriptHooks hooks;
  hooks.process = run_process_script;
  hooks.printer = run_printer_script;
  hooks.chat = run_chat_script;
  hooks.automate = run_automate_script;
  hooks.intercept = run_intercept_script;
  hooks.loadState = [](const zem::RefType& ref) { ensureStateLoaded(ref); };
  hooks.updateDataFiles = update_data_files;
  hooks.dataFilesDue = [] { return data_files_check_due(zem::nowUtc()); };
  return hooks;
}

std::shared_ptr<const ScriptHooks> scriptHooks() {
  HooksInForce& held = inForce();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.current;
}

ScopedScriptHooks::ScopedScriptHooks(ScriptHooks hooks) : hooks_(std::move(hooks)) {
  HooksInForce& held = inForce();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.overrides.push_back(&hooks_);
  try {
    rebuild(held);
  } catch (...) {
    held.overrides.pop_back();
    throw;
  }
}

ScopedScriptHooks::~ScopedScriptHooks() {
  HooksInForce& held = inForce();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.overrides.erase(std::find(held.overrides.begin(), held.overrides.end(), &hooks_));
  rebuild(held);
}

}  // namespace pelliway
