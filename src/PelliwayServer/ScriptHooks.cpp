#include "PelliwayServer/ScriptHooks.h"

#include <mutex>

#include "HardcodedGameStuff/DataFiles.h"
#include "Zem/Command.h"
#include "Zem/Time.h"

namespace pelliway {
namespace {

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}

ScriptHooks& table() {
  static ScriptHooks hooks = defaultScriptHooks();
  return hooks;
}

template <class F>
void keepUnlessEmpty(F& target, F&& replacement) {
  if (replacement) target = std::move(replacement);
}

}  // namespace

ScriptHooks defaultScriptHooks() {
  ScriptHooks hooks;
  hooks.process = run_process_script;
  hooks.printer = run_printer_script;
  hooks.chat = run_chat_script;
  hooks.automate = run_automate_script;
  hooks.intercept = run_intercept_script;
  hooks.loadState = [](const zem::RefType& ref) { zem::ensureStateLoaded(ref); };
  hooks.updateDataFiles = update_data_files;
  hooks.dataFilesDue = [] { return data_files_check_due(zem::nowUtc()); };
  return hooks;
}

ScriptHooks scriptHooks() {
  std::lock_guard<std::mutex> lock(tableMutex());
  return table();
}

ScopedScriptHooks::ScopedScriptHooks(ScriptHooks hooks) {
  std::lock_guard<std::mutex> lock(tableMutex());
  ScriptHooks& current = table();
  previous_ = current;
  keepUnlessEmpty(current.process, std::move(hooks.process));
  keepUnlessEmpty(current.printer, std::move(hooks.printer));
  keepUnlessEmpty(current.chat, std::move(hooks.chat));
  keepUnlessEmpty(current.automate, std::move(hooks.automate));
  keepUnlessEmpty(current.intercept, std::move(hooks.intercept));
  keepUnlessEmpty(current.loadState, std::move(hooks.loadState));
  keepUnlessEmpty(current.updateDataFiles, std::move(hooks.updateDataFiles));
  keepUnlessEmpty(current.dataFilesDue, std::move(hooks.dataFilesDue));
}

ScopedScriptHooks::~ScopedScriptHooks() {
  std::lock_guard<std::mutex> lock(tableMutex());
  table() = std::move(previous_);
}

}  // namespace pelliway
