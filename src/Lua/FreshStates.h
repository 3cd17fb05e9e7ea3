// Engine states with the standard libraries open and nothing else in them, made
// ahead of need on a thread of their own, so that a fresh script instance does not
// pay for newstate and openlibs on the page's path. Thread-safe.
#pragma once

#include "Scripting/LuaModded.h"

namespace pelliway {

// A state as newstate followed by openlibs gives it: an empty stack, the standard
// libraries, the throwing panic handler, never used before. Taken from the stock
// when there is one (the stock is then topped up in the background), else made on
// the caller's thread. Throws std::bad_alloc when the engine cannot allocate one.
scripting::OwnedState take_fresh_state();

}  // namespace pelliway
