// The seam between the request pipeline and the work it hands off: the five
// script runners, the loading of a session's state and the data-file check. The
// table defaults to the real operations; tests put recording stand-ins in force
// with ScopedScriptHooks. The table is the server's, not part of the world of
// Zem/Core/Env.h: what it names lies above Zem.
//
// Thread-safe. A page takes one copy of the table when it starts, so threads it
// forks keep using that copy even if the table is replaced meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Lua.h"
#include "Zem/Base/Layers.h"
#include "Zem/Core/Uri.h"
#include "Zem/Core/UtilTypes.h"

namespace pelliway {

using PageScriptRunner = std::function<ScriptOutcome<std::string>(
    const zem::RefType& ref, const zem::Uri& requestUri, const zem::Uri& pageUri,
    const std::string& page, const zem::FormFields& params)>;
using InterceptScriptRunner = std::function<ScriptOutcome<std::optional<InterceptedPage>>(
    const zem::RefType& ref, const zem::Uri& requestUri, const zem::FormFields& params,
    const std::string& requestType)>;

struct ScriptHooks {
  PageScriptRunner process;   // process-page.lua
  PageScriptRunner printer;   // printer.lua
  PageScriptRunner chat;      // chat.lua
  PageScriptRunner automate;  // automate.lua
  InterceptScriptRunner intercept;
  // Loads the session's state into its slot, or raises.
  std::function<void(const zem::RefType& ref)> loadState;
  // The per-page check of the cached data files; may take minutes.
  std::function<void()> updateDataFiles;
  // Whether that check is due now; reads no file, asked for every page.
  std::function<bool()> dataFilesDue;
};

// The real operations of Lua.h, State.h and HardcodedGameStuff/DataFiles.h.
ScriptHooks defaultScriptHooks();

// A copy of the table in force.
std::shared_ptr<const ScriptHooks> scriptHooks();

// Puts `hooks` in force while it lives (tests): an empty member keeps the operation
// that was in force. The table in force is always the real one changed by every
// override alive, in the order they began, so overrides may end in any order.
// Made and ended on one thread at a time.
class ScopedScriptHooks {
 public:
  explicit ScopedScriptHooks(ScriptHooks hooks);
  ~ScopedScriptHooks();
  ScopedScriptHooks(const ScopedScriptHooks&) = delete;
  ScopedScriptHooks& operator=(const ScopedScriptHooks&) = delete;

 private:
  zem::Layers<ScriptHooks>::Change change_;
};

}  // namespace pelliway
