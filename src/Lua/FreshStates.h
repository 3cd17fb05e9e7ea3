// Engine states made ahead of need on a thread of their own, so that a fresh script
// instance does not pay for newstate, openlibs and the registration of its level's
// functions on the page's path; the same thread closes the states that runs are done
// with. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "Scripting/LuaModded.h"

namespace pelliway {

class ScriptContext;

// A state as newstate followed by openlibs gives it: an empty stack, the standard
// libraries, the throwing panic handler, never used before. Taken from the stock
// when there is one (the stock is then topped up in the background), else made on
// the caller's thread. Throws std::bad_alloc when the engine cannot allocate one.
scripting::OwnedState take_fresh_state();

// A fresh state as prepare_script_state leaves it for `level`: its functions bound
// to `context`, which the taker binds to the run's context before any of them is
// called. Taken from the level's stock like take_fresh_state; made on the spot the
// first time a level is asked for, so an unknown level raises InternalError here.
struct PreparedState {
  scripting::OwnedState state;
  std::shared_ptr<ScriptContext> context;
};
PreparedState take_prepared_state(const std::string& level);

// Closes a state that a run is done with, on the thread that makes the fresh ones,
// within a few milliseconds; on the caller's thread when that thread cannot be
// started. Host functions still in the state are finalised there.
void close_used_state(scripting::OwnedState state);

}  // namespace pelliway
