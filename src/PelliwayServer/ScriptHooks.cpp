#include "PelliwayServer/ScriptHooks.h"

#include <cstdint>
#include <utility>

#include "HardcodedGameStuff/DataFiles.h"
#include "State.h"
#include "Zem/Base/LastValue.h"
#include "Zem/Base/Layers.h"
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

// Never destroyed, as the real table.
zem::Layers<ScriptHooks>& inForce() {
  static zem::NoDestructor<zem::Layers<ScriptHooks>> held([] { return realHooks(); });
  return *held;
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

// Asked for several times a page: each thread keeps the table it last saw until it
// changed, as with the world.
std::shared_ptr<const ScriptHooks> scriptHooks() {
  thread_local zem::LastValue<uint64_t, std::shared_ptr<const ScriptHooks>> seen;
  zem::Layers<ScriptHooks>& held = inForce();
  return seen.get(held.generation(), [&] { return held.current(); });
}

ScopedScriptHooks::ScopedScriptHooks(ScriptHooks hooks)
    : change_([hooks = std::move(hooks)](ScriptHooks& next) {
        keepUnlessEmpty(next.process, hooks.process);
        keepUnlessEmpty(next.printer, hooks.printer);
        keepUnlessEmpty(next.chat, hooks.chat);
        keepUnlessEmpty(next.automate, hooks.automate);
        keepUnlessEmpty(next.intercept, hooks.intercept);
        keepUnlessEmpty(next.loadState, hooks.loadState);
        keepUnlessEmpty(next.updateDataFiles, hooks.updateDataFiles);
        keepUnlessEmpty(next.dataFilesDue, hooks.dataFilesDue);
      }) {
  inForce().add(&change_);
}

ScopedScriptHooks::~ScopedScriptHooks() { inForce().remove(&change_); }

}  // namespace pelliway
