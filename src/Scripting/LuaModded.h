// The script-engine binding over Lua 5.1: the one place where the proxy talks to the
// embedded engine. Include this header; its parts are
//   LuaStack.h   states, stack indices and the operations of one engine call each;
//   LuaValue.h   StackValue: how host values cross the stack;
//   LuaHost.h    host functions offered to scripts as callable values;
//   LuaCall.h    protected calls, typed calls by dotted name, chunk loading and dumping;
//   LuaErrors.h  what the binding throws.
#pragma once

#include "Scripting/LuaCall.h"
#include "Scripting/LuaErrors.h"
#include "Scripting/LuaHost.h"
#include "Scripting/LuaStack.h"
#include "Scripting/LuaValue.h"
