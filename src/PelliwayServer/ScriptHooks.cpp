#include "PelliwayServer/ScriptHooks.h"

#include "HardcodedGameStuff/DataFiles.h"
#include "State.h"
#include "Zem/NoDestructor.h"
#include "Zem/Time.h"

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
  // Made once: the hooks are asked for several times a page. Never destroyed, as
  // the hooks themselves.
  static const zem::NoDestructor<std::shared_ptr<const ScriptHooks>> real(
      std::make_shared<const ScriptHooks>(realHooks()));
  std::shared_ptr<const zem::Env> world = zem::env();
  return world->scriptHooks ? world->scriptHooks : *real;
}

zem::EnvChange withScriptHooks(ScriptHooks hooks) {
  return [hooks = std::move(hooks)](zem::Env& world) {
    ScriptHooks next = world.scriptHooks ? *world.scriptHooks : realHooks();
    keepUnlessEmpty(next.process, hooks.process);
    keepUnlessEmpty(next.printer, hooks.printer);
    keepUnlessEmpty(next.chat, hooks.chat);
    keepUnlessEmpty(next.automate, hooks.automate);
    keepUnlessEmpty(next.intercept, hooks.intercept);
    keepUnlessEmpty(next.loadState, hooks.loadState);
    keepUnlessEmpty(next.updateDataFiles, hooks.updateDataFiles);
    keepUnlessEmpty(next.dataFilesDue, hooks.dataFilesDue);
    world.scriptHooks = std::make_shared<const ScriptHooks>(std::move(next));
  };
}

}  // namespace pelliway
