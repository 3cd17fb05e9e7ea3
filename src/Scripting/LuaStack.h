// Script states and stack operations: the base layer of the binding over the embedded
// Lua 5.1 engine. Most operations make exactly one call into the engine's C interface
// with typed arguments and results; the few that do more say so.
//
// Texts are byte strings. They reach the engine and come back byte for byte, zero
// bytes included, and are never re-encoded through the locale.
//
// Errors: the binding adds no protection to these calls. An error that the engine
// raises inside one (indexing a value that is not a table, a failing metamethod, lack
// of memory) unwinds to the innermost protected call; outside every protected call the
// panic handler that newstate installs throws LuaPanic. Host-owned globals are the
// exception: getglobal and setglobal are raw and never run a script's metamethods.
//
// Threads: a state and its coroutines are used by one thread at a time; the binding
// takes no lock. Any engine call may call back into the host on the same thread.
#pragma once

#include <array>
#include <cstddef>
#include <lua5.1/lua.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scripting {

// The kind of value at a stack index, with the engine's codes.
enum class STACKKIND : int {
  TNONE = LUA_TNONE,  // the index lies above the top
  TNIL = LUA_TNIL,
  TBOOLEAN = LUA_TBOOLEAN,
  TLIGHTUSERDATA = LUA_TLIGHTUSERDATA,
  TNUMBER = LUA_TNUMBER,
  TSTRING = LUA_TSTRING,
  TTABLE = LUA_TTABLE,
  TFUNCTION = LUA_TFUNCTION,
  TUSERDATA = LUA_TUSERDATA,
  TTHREAD = LUA_TTHREAD,
};

inline constexpr std::array<STACKKIND, 10> allStackKinds = {
    STACKKIND::TNONE,     STACKKIND::TNIL,    STACKKIND::TBOOLEAN, STACKKIND::TLIGHTUSERDATA,
    STACKKIND::TNUMBER,   STACKKIND::TSTRING, STACKKIND::TTABLE,   STACKKIND::TFUNCTION,
    STACKKIND::TUSERDATA, STACKKIND::TTHREAD};

// Garbage-collector commands, with the engine's codes.
enum class GCCONTROL : int {
  GCSTOP = LUA_GCSTOP,
  GCRESTART = LUA_GCRESTART,
  GCCOLLECT = LUA_GCCOLLECT,
  GCCOUNT = LUA_GCCOUNT,
  GCCOUNTB = LUA_GCCOUNTB,
  GCSTEP = LUA_GCSTEP,
  GCSETPAUSE = LUA_GCSETPAUSE,
  GCSETSTEPMUL = LUA_GCSETSTEPMUL,
};

inline constexpr std::array<GCCONTROL, 8> allGcControls = {
    GCCONTROL::GCSTOP,   GCCONTROL::GCRESTART, GCCONTROL::GCCOLLECT,  GCCONTROL::GCCOUNT,
    GCCONTROL::GCCOUNTB, GCCONTROL::GCSTEP,    GCCONTROL::GCSETPAUSE, GCCONTROL::GCSETSTEPMUL};

// Printable names equal to the value names ("TSTRING", "GCCOLLECT").
std::string_view name(STACKKIND kind);
std::string_view name(GCCONTROL command);

constexpr int code(STACKKIND kind) { return static_cast<int>(kind); }
constexpr int code(GCCONTROL command) { return static_cast<int>(command); }
// Throws BindingError for a code outside -1..8.
STACKKIND kindFromCode(int code);

// Pseudo-indices and the result count that keeps every result of a call.
inline constexpr int registryindex = LUA_REGISTRYINDEX;
inline constexpr int environindex = LUA_ENVIRONINDEX;
inline constexpr int globalsindex = LUA_GLOBALSINDEX;
inline constexpr int multret = LUA_MULTRET;
constexpr int upvalueindex(int i) { return globalsindex - i; }

// ---- States --------------------------------------------------------------------------

struct StateCloser {
  void operator()(lua_State* state) const noexcept { lua_close(state); }
};
// Owns a state; closing it finalises every host-function value still inside.
using OwnedState = std::unique_ptr<lua_State, StateCloser>;

// A fresh state with an empty stack and the panic handler that throws LuaPanic.
// Throws std::bad_alloc when the engine cannot allocate it.
OwnedState newstate();
inline void close(OwnedState& state) { state.reset(); }
inline void openlibs(lua_State* state) { luaL_openlibs(state); }

// Coroutines: the thread is owned by the engine's collector and lives while reachable.
inline lua_State* newthread(lua_State* state) { return lua_newthread(state); }
inline int status(lua_State* state) { return lua_status(state); }
inline int resume(lua_State* state, int nargs) { return lua_resume(state, nargs); }
inline int yield(lua_State* state, int nresults) { return lua_yield(state, nresults); }
inline void xmove(lua_State* from, lua_State* to, int n) { lua_xmove(from, to, n); }

// ---- Stack ---------------------------------------------------------------------------

// Every push needs a free slot: the host starts with 20, a host function gets 20;
// ask for more with checkstack before pushing more.
inline bool checkstack(lua_State* state, int extra) { return lua_checkstack(state, extra) != 0; }
inline int gettop(lua_State* state) { return lua_gettop(state); }
inline void settop(lua_State* state, int index) { lua_settop(state, index); }
inline void pop(lua_State* state, int n) { lua_settop(state, -n - 1); }
inline void pushvalue(lua_State* state, int index) { lua_pushvalue(state, index); }
inline void remove(lua_State* state, int index) { lua_remove(state, index); }
inline void insert(lua_State* state, int index) { lua_insert(state, index); }
inline void replace(lua_State* state, int index) { lua_replace(state, index); }

// ---- Kinds ---------------------------------------------------------------------------

inline STACKKIND kindat(lua_State* state, int index) {
  return kindFromCode(lua_type(state, index));
}
inline bool isnil(lua_State* s, int i) { return kindat(s, i) == STACKKIND::TNIL; }
inline bool isboolean(lua_State* s, int i) { return kindat(s, i) == STACKKIND::TBOOLEAN; }
inline bool islightuserdata(lua_State* s, int i) {
  return kindat(s, i) == STACKKIND::TLIGHTUSERDATA;
}
inline bool istable(lua_State* s, int i) { return kindat(s, i) == STACKKIND::TTABLE; }
inline bool isfunction(lua_State* s, int i) { return kindat(s, i) == STACKKIND::TFUNCTION; }
inline bool isthread(lua_State* s, int i) { return kindat(s, i) == STACKKIND::TTHREAD; }
// True for numbers and for strings that convert to one.
inline bool isnumber(lua_State* s, int i) { return lua_isnumber(s, i) != 0; }
// True for strings and numbers.
inline bool isstring(lua_State* s, int i) { return lua_isstring(s, i) != 0; }
inline bool iscfunction(lua_State* s, int i) { return lua_iscfunction(s, i) != 0; }
// True for full and light userdata.
inline bool isuserdata(lua_State* s, int i) { return lua_isuserdata(s, i) != 0; }
// The engine's name of a kind: "no value", "nil", ..., "userdata" for both userdata kinds.
// (Named with a trailing underscore because `typename` is a C++ keyword.)
std::string typename_(lua_State* state, STACKKIND kind);

// ---- Comparison (may run metamethods, and so raise) ------------------------------------

inline bool equal(lua_State* s, int a, int b) { return lua_equal(s, a, b) != 0; }
inline bool rawequal(lua_State* s, int a, int b) { return lua_rawequal(s, a, b) != 0; }
inline bool lessthan(lua_State* s, int a, int b) { return lua_lessthan(s, a, b) != 0; }

// ---- Reading -------------------------------------------------------------------------

inline double tonumber(lua_State* s, int i) { return lua_tonumber(s, i); }
// 0 when the slot holds no number, or one that is NaN or outside lua_Integer's range
// (where the engine's own conversion is undefined). Truncates toward zero.
lua_Integer tointeger(lua_State* state, int index);
inline bool toboolean(lua_State* s, int i) { return lua_toboolean(s, i) != 0; }
// Length of a string, size of a table's array part, size of a userdata block.
inline size_t objlen(lua_State* s, int i) { return lua_objlen(s, i); }
inline lua_CFunction tocfunction(lua_State* s, int i) { return lua_tocfunction(s, i); }
inline void* touserdata(lua_State* s, int i) { return lua_touserdata(s, i); }
inline lua_State* tothread(lua_State* s, int i) { return lua_tothread(s, i); }
inline const void* topointer(lua_State* s, int i) { return lua_topointer(s, i); }
// The bytes of the string or number at the index, zero bytes included; empty for any
// other value. A number is converted in place: the slot holds its string afterwards
// (so never use these on a key while a next() walk is running).
std::string tostring(lua_State* state, int index);
std::string tobytes(lua_State* state, int index);

// ---- Pushing -------------------------------------------------------------------------

inline void pushnil(lua_State* s) { lua_pushnil(s); }
inline void pushnumber(lua_State* s, double n) { lua_pushnumber(s, n); }
inline void pushinteger(lua_State* s, lua_Integer n) { lua_pushinteger(s, n); }
inline void pushboolean(lua_State* s, bool b) { lua_pushboolean(s, b ? 1 : 0); }
inline void pushlightuserdata(lua_State* s, void* p) { lua_pushlightuserdata(s, p); }
// True when the state is the main thread.
inline bool pushthread(lua_State* s) { return lua_pushthread(s) != 0; }
// A plain native function must not throw: the engine turns an escaping C++ exception
// into a meaningless error. Host code that may fail belongs in a host function.
inline void pushcclosure(lua_State* s, lua_CFunction f, int n) { lua_pushcclosure(s, f, n); }
inline void pushcfunction(lua_State* s, lua_CFunction f) { lua_pushcclosure(s, f, 0); }
// Both push the bytes exactly; the two names say what the caller holds.
void pushstring(lua_State* state, std::string_view text);
inline void pushbytes(lua_State* state, std::string_view bytes) { pushstring(state, bytes); }
inline void concat(lua_State* s, int n) { lua_concat(s, n); }

// ---- Tables and metatables -----------------------------------------------------------

inline void createtable(lua_State* s, int narr, int nrec) { lua_createtable(s, narr, nrec); }
inline void newtable(lua_State* s) { lua_createtable(s, 0, 0); }
inline void gettable(lua_State* s, int i) { lua_gettable(s, i); }
inline void settable(lua_State* s, int i) { lua_settable(s, i); }
inline void rawget(lua_State* s, int i) { lua_rawget(s, i); }
inline void rawset(lua_State* s, int i) { lua_rawset(s, i); }
inline void rawgeti(lua_State* s, int i, int n) { lua_rawgeti(s, i, n); }
inline void rawseti(lua_State* s, int i, int n) { lua_rawseti(s, i, n); }
inline bool next(lua_State* s, int i) { return lua_next(s, i) != 0; }
inline bool getmetatable(lua_State* s, int i) { return lua_getmetatable(s, i) != 0; }
inline void setmetatable(lua_State* s, int i) { lua_setmetatable(s, i); }
inline void getfenv(lua_State* s, int i) { lua_getfenv(s, i); }
inline int setfenv(lua_State* s, int i) { return lua_setfenv(s, i); }
// Field access with the exact bytes of the name, metamethods included: getfield pushes
// t[name], setfield pops the top value into t[name].
void getfield(lua_State* state, int index, std::string_view name);
void setfield(lua_State* state, int index, std::string_view name);
// Raw access to the globals table: a script's metatable on _G is never consulted.
// getglobal pushes the global; setglobal pops the top value into it.
void getglobal(lua_State* state, std::string_view name);
void setglobal(lua_State* state, std::string_view name);
// Pushes the value named by a dotted path (a.b.c; empty names are dropped, so a..b and
// .a.b. mean a.b) and nothing else. The walk runs inside a protected call: indexing a
// value that is not a table, or a failing metamethod, throws ScriptError with the
// engine's message and leaves the stack as it was. A path without a name throws
// BindingError before the stack is touched. Needs two free slots.
void getglobalpath(lua_State* state, std::string_view path);
// 1 when the registry's metatable of that name was created, 0 when it already existed.
inline int newmetatable(lua_State* s, const std::string& name) {
  return luaL_newmetatable(s, name.c_str());
}

// ---- Userdata, upvalues, environment -------------------------------------------------

inline void* newuserdata(lua_State* s, size_t size) { return lua_newuserdata(s, size); }
// The upvalue's name (empty for a native function's upvalue) with its value pushed, or
// nothing, with nothing pushed, when the function has no such upvalue.
std::optional<std::string> getupvalue(lua_State* state, int funcindex, int n);
// Pops the top value into the upvalue and gives its name; nothing, with nothing popped,
// when there is no such upvalue.
std::optional<std::string> setupvalue(lua_State* state, int funcindex, int n);

// ---- Errors and collector ------------------------------------------------------------

// Raises the engine's "bad argument #n to 'name' (message)"; never returns.
[[noreturn]] void argerror(lua_State* state, int narg, const std::string& message);
inline int gc(lua_State* s, GCCONTROL command, int data) { return lua_gc(s, code(command), data); }

// Compiles the text (all of its bytes) as a chunk named after its own text, and pushes
// the function (status 0) or the engine's message (LUA_ERRSYNTAX, LUA_ERRMEM).
int loadstring(lua_State* state, std::string_view chunk);

}  // namespace scripting
