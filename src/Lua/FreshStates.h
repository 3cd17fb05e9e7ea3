// Engine states with the standard libraries open and nothing else in them, made
// ahead of need on a thread of their own, so that a fresh script instance does not
// pay for newstate and openlibs on the page's path; the same thread closes the
// states that runs are done with. Thread-safe.
#pragma once

#include "Scripting/LuaModded.h"

namespace pelliway {

// A state as newstate followed by openlibs gives it: an empty stack, the standard
// libraries, the throwing panic handler, never used before. Taken from the stock
// when there is one (the stock is then topped up in the background), else made on
// the caller's thread. Throws std::bad_alloc when the engine cannot allocate one.
scripting::OwnedState take_fresh_state();

// Closes a state that a run is done with, on the thread that makes the fresh ones,
// within a few milliseconds; on the caller's thread when that thread cannot be
// started. Host functions still in the state are finalised there.
void close_used_state(scripting::OwnedState state);

}  // namespace pelliway
