/*
 * Moves chunks into and out of the script engine and does the untemplated half of the typed calls.
 * load and dump each lend the engine a local struct through a void pointer, which its callback
 * casts back. For a typed call, prepareCall pushes the function, the header's template pushes the
 * arguments above it, and finishCall runs it and turns a failure into an exception.
 */
#include "Scripting/LuaCall.h"

#include <cerrno>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>

namespace scripting {

namespace {

// Hands the engine the whole chunk on the first call, then the end of input.
struct ChunkReader {
  std::string_view chunk;
  bool given = false;
};

const char* readChunk(lua_State*, void* data, size_t* size) {
  auto* reader = static_cast<ChunkReader*>(data);
  if (reader->given) return nullptr;
  reader->given = true;
  *size = reader->chunk.size();
  return reader->chunk.empty() ? "" : reader->chunk.data();
}

struct DumpWriter {
  std::string bytes;
  bool outOfMemory = false;
};

// The engine's dump is not a protected call, so a failed append is reported to it as a
// writer error (which stops the dump) and thrown once the engine has returned.
int writeChunk(lua_State*, const void* data, size_t size, void* target) {
  auto* writer = static_cast<DumpWriter*>(target);
  try {
    writer->bytes.append(static_cast<const char*>(data), size);
    return 0;
  } catch (const std::bad_alloc&) {
    writer->outOfMemory = true;
    return 1;
  }
}

}  // namespace

void register_(lua_State* state, std::string_view name, lua_CFunction f) {
  lua_pushcclosure(state, f, 0);
  setglobal(state, name);
}

int load(lua_State* state, std::string_view chunk, const std::string& chunkname) {
  ChunkReader reader{chunk};
  return lua_load(state, readChunk, &reader, chunkname.c_str());
}

int loadfile(lua_State* state, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on file, so it goes on as an empty chunk.
  text << file.rdbuf();
  if (file.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  return load(state, text.str(), path);
}

std::string dump(lua_State* state) {
  DumpWriter writer;
  lua_dump(state, writeChunk, &writer);
  // The status of lua_dump is not looked at, so a native function simply gives empty bytes.
  if (writer.outOfMemory) throw std::bad_alloc();
  return std::move(writer.bytes);
}

namespace detail {

void prepareCall(lua_State* state, std::string_view path, int nargs) {
  getglobalpath(state, path);
  if (lua_checkstack(state, nargs) == 0) {
    // Pops the function that getglobalpath pushed.
    lua_settop(state, -2);
    throw BindingError("no stack space for " + std::to_string(nargs) + " call arguments");
  }
}

void finishCall(lua_State* state, int nargs, int nresults) {
  if (lua_pcall(state, nargs, nresults, 0) == 0) return;
  // A failed call leaves one error value in place of the function and its arguments. Numbers count
  // as text here, so error(42) becomes a ScriptError.
  if (lua_isstring(state, -1) == 0) {
    throw BindingError("the script raised an error value that is not text, a " +
                       typename_(state, kindat(state, -1)));
  }
  // Copied before the pop, after which the engine may collect its own string.
  std::string message = tobytes(state, -1);
  lua_settop(state, -2);
  throw ScriptError(std::move(message));
}

// Takes kinds rather than a stack index, since callfunction has popped the result by then.
void throwResultType(lua_State* state, STACKKIND expected, STACKKIND got) {
  throw ScriptError("Incorrect result type (" + typename_(state, expected) + " expected, got " +
                    typename_(state, got) + ")");
}

}  // namespace detail

}  // namespace scripting
