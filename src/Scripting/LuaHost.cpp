#include "Scripting/LuaHost.h"

#include <memory>
#include <string>

#include "Scripting/LuaErrors.h"

namespace scripting {

namespace {

constexpr std::string_view metatableKey = "pelliway.hostfunction";

// What a host-function value's userdata points at. The value holds one use; each
// running call holds another, so a script that releases the value while its own host
// function is running (by hand through "__gc", or by dropping the last reference and
// collecting) cannot free the function under the call. One thread per state at a time,
// so the count needs no atomics.
struct HostFunctionBox {
  explicit HostFunctionBox(RawHostFunction f) : function(std::move(f)) {}
  RawHostFunction function;
  int uses = 1;
};

void release(HostFunctionBox* box) {
  if (--box->uses == 0) delete box;
}

class CallUse {
 public:
  explicit CallUse(HostFunctionBox* box) : box_(box) { ++box_->uses; }
  ~CallUse() { release(box_); }
  CallUse(const CallUse&) = delete;
  CallUse& operator=(const CallUse&) = delete;

 private:
  HostFunctionBox* box_;
};

// Every host-function value that the binding has made, by identity: a table in the
// registry whose weak keys are the userdata and whose values are the boxes they were
// made with, as light userdata. A userdata counts only when it is a key there and still
// holds that box. Its size or its metatable prove nothing: a script can give any
// userdata the shared metatable (debug.setmetatable), and a file handle is a userdata
// of pointer size whose content is no box. The collector drops an entry only after the
// value's finaliser has run.
constexpr std::string_view valuesKey = "pelliway.hostfunction.values";

// Pushes the table of made values, creating it on first use. Raw access throughout: a
// script can reach the registry through the debug library and give it a metatable.
void pushMadeValues(lua_State* state) {
  pushstring(state, valuesKey);
  lua_rawget(state, LUA_REGISTRYINDEX);
  if (lua_type(state, -1) == LUA_TTABLE) return;
  lua_settop(state, -2);
  lua_createtable(state, 0, 0);
  lua_createtable(state, 0, 1);
  pushstring(state, "__mode");
  pushstring(state, "k");
  lua_rawset(state, -3);
  lua_setmetatable(state, -2);
  pushstring(state, valuesKey);
  lua_pushvalue(state, -2);
  lua_rawset(state, LUA_REGISTRYINDEX);
}

// The userdata slot of the host-function value at the absolute index, or null when the
// value is not one the binding made. The slot of a released value holds null.
HostFunctionBox** hostSlotAt(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TUSERDATA) return nullptr;
  if (lua_objlen(state, index) != sizeof(HostFunctionBox*)) return nullptr;
  auto** slot = static_cast<HostFunctionBox**>(lua_touserdata(state, index));
  pushMadeValues(state);
  lua_pushvalue(state, index);
  lua_rawget(state, -2);
  const bool made = lua_type(state, -1) == LUA_TLIGHTUSERDATA;
  const void* box = made ? lua_touserdata(state, -1) : nullptr;
  lua_settop(state, -3);
  if (!made || (*slot != nullptr && *slot != box)) return nullptr;
  return slot;
}

constexpr std::string_view notAHostFunction =
    "host function entry called with a value that is not a live host function";

// The dispatcher behind "__call". Everything the host code creates lives inside this
// frame, so it is gone before the trampoline raises.
int hostmethod__call(lua_State* state) {
  HostFunctionBox** slot = hostSlotAt(state, 1);
  if (slot == nullptr || *slot == nullptr) {
    pushstring(state, notAHostFunction);
    return -1;
  }
  HostFunctionBox* box = *slot;
  lua_remove(state, 1);
  std::string failure;
  {
    CallUse use(box);
    try {
      return box->function(state);
    } catch (const LuaPanic&) {
      // Nothing protects this call: the engine has reset the stack already, so the
      // panic goes on to the host as it is.
      throw;
    } catch (const std::exception& e) {
      // Only host failures: the engine's own errors are not std::exceptions and unwind
      // on to the protected call that waits for them.
      failure = e.what();
    }
  }
  pushstring(state, failure);
  return -1;
}

int hostcall_trampoline(lua_State* state) {
  int count = hostmethod__call(state);
  if (count < 0) return lua_error(state);
  return count;
}

// The finaliser behind "__gc"; raises by itself, as it is not behind the trampoline.
int hostmethod__gc(lua_State* state) {
  HostFunctionBox** slot = hostSlotAt(state, 1);
  if (slot == nullptr) {
    pushstring(state, notAHostFunction);
    return lua_error(state);
  }
  if (*slot != nullptr) {
    HostFunctionBox* box = *slot;
    *slot = nullptr;
    release(box);
  }
  return 0;
}

// Pushes the shared metatable, making it on first use. Raw access throughout: a script
// can reach the registry through the debug library and give it a metatable.
void pushHostMetatable(lua_State* state) {
  pushstring(state, metatableKey);
  lua_rawget(state, LUA_REGISTRYINDEX);
  if (lua_type(state, -1) == LUA_TTABLE) return;
  lua_settop(state, -2);
  lua_createtable(state, 0, 2);
  pushstring(state, "__gc");
  lua_pushcfunction(state, hostmethod__gc);
  lua_rawset(state, -3);
  pushstring(state, "__call");
  lua_pushcfunction(state, hostcall_trampoline);
  lua_rawset(state, -3);
  pushstring(state, metatableKey);
  lua_pushvalue(state, -2);
  lua_rawset(state, LUA_REGISTRYINDEX);
}

struct ArgumentErrorRequest {
  int n;
  const char* message;
};

int raiseArgumentError(lua_State* state) {
  auto* request = static_cast<ArgumentErrorRequest*>(lua_touserdata(state, 1));
  return luaL_argerror(state, request->n, request->message);
}

}  // namespace

void pushrawhostfunction(lua_State* state, RawHostFunction raw) {
  // Until the userdata holds it, the box is ours to free should the engine raise.
  auto box = std::make_unique<HostFunctionBox>(std::move(raw));
  auto** slot = static_cast<HostFunctionBox**>(lua_newuserdata(state, sizeof(HostFunctionBox*)));
  *slot = nullptr;
  pushHostMetatable(state);
  lua_setmetatable(state, -2);
  pushMadeValues(state);
  lua_pushvalue(state, -2);
  lua_pushlightuserdata(state, box.get());
  lua_rawset(state, -3);
  lua_settop(state, -2);
  *slot = box.release();
}

namespace detail {

int importargerror(lua_State* state, int n, STACKKIND expected) {
  std::string message =
      typename_(state, expected) + " expected, got " + typename_(state, kindat(state, n));
  ArgumentErrorRequest request{n, message.c_str()};
  // Raised from a native function called by a native one, the engine knows no name for
  // it ('?') and adds no position; the protected call leaves the text on top.
  lua_cpcall(state, raiseArgumentError, &request);
  return -1;
}

}  // namespace detail

}  // namespace scripting
