// The game's reference data in cache/data/, as script values. Every call reads its
// file afresh, except the item lookups, which a session builds once.
#include <map>

#include "HardcodedGameStuff.h"
#include "Logging.h"
#include "Lua/Bridge.h"
#include "Zem/Core/LineExcerpts.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace pelliway {

namespace {

using Records = std::vector<DataRecord>;

// A Lua string literal that reads back to exactly these bytes. Printable ASCII stands
// as it is (a double quote and a backslash escaped); every other byte is a decimal
// escape of three digits, so a digit after it can never join it. The escapes of the
// text notation would not do: Lua reads "\SOH2" or "\DEL" as letters.
// Appended to `out`, plain runs at once: the parameters may hold a form at the body
// limit, and the literal is made once, in the one buffer of the chunk.
void appendLuaQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 32 || c >= 127 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text, i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
    }
    i = run + 1;
  }
  out += '"';
}

}  // namespace

std::string parse_table_string(const std::string& text) {
  auto pairs = zem::readMaybe<std::vector<std::pair<std::string, std::string>>>(text);
  if (!pairs) {
    zem::printLine("parse_table_string error: " + zem::show(zem::excerptForLines(text)));
    return "";
  }
  // The chunk is about as long as the text; each pair goes once it is written.
  std::string chunk = "return { ";
  chunk.reserve(text.size() + 40 * pairs->size() + 16);
  for (size_t i = 0; i < pairs->size(); ++i) {
    auto& [name, value] = (*pairs)[i];
    if (i > 0) chunk += ", ";
    chunk += "[" + std::to_string(i + 1) + "] = { key = ";
    appendLuaQuoted(chunk, name);
    chunk += ", value = ";
    appendLuaQuoted(chunk, value);
    chunk += " }";
    std::string().swap(name);
    std::string().swap(value);
  }
  chunk += " }";
  return chunk;
}

std::string get_recipes(const zem::RefType& ctx) {
  return logging::lua_log_line(ctx, "get_recipes", [] { return read_recipes_text(); });
}

int get_copybot_monsterlist(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_copybot_monsterlist", [&] {
    const Records records = read_monster_list();
    scripting::checkstack(state, 3);
    scripting::newtable(state);
    lua_Integer i = 1;
    for (const auto& record : records) {
      scripting::pushinteger(state, i++);
      push_string_map(state, record);
      scripting::settable(state, -3);
    }
    return 1;
  });
}

int get_pulverize_groups(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_pulverize_groups", [&] {
    const std::vector<PulverizeGroup> groups = read_pulverize_groups();
    scripting::checkstack(state, 6);
    scripting::newtable(state);
    lua_Integer i = 1;
    for (const auto& [label, items] : groups) {
      scripting::pushinteger(state, i++);
      scripting::newtable(state);
      scripting::pushstring(state, "label");
      scripting::pushstring(state, label);
      scripting::settable(state, -3);
      scripting::pushstring(state, "items");
      scripting::newtable(state);
      for (int64_t id : items) {
        scripting::pushinteger(state, id);
        scripting::pushboolean(state, true);
        scripting::settable(state, -3);
      }
      scripting::settable(state, -3);
      scripting::settable(state, -3);
    }
    return 1;
  });
}

int get_fallback_choicespoilers(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_fallback_choicespoilers", [&] {
    // Every record is checked before the script sees any of them.
    const auto spoilers = read_choice_spoiler_table();
    scripting::checkstack(state, 3);
    scripting::newtable(state);
    for (const auto& [choice, list] : spoilers) {
      scripting::pushinteger(state, choice);
      push_string_list(state, list);
      scripting::settable(state, -3);
    }
    return 1;
  });
}

int get_semirare_encounters(const zem::RefType& ctx, lua_State* state) {
  return logging::lua_log_line(ctx, "get_semirare_encounters", [&] {
    push_string_list(state, read_semirares());
    return 1;
  });
}

namespace {

// Builds what it can: a file that does not read as records breaks both lookups, a
// record without a good "id" or without a "name" only the lookup of that key.
ItemIndex buildItemIndex() {
  std::optional<Records> records;
  try {
    records = read_item_records();
  } catch (const zem::InternalError& e) {
    return ItemIndex{e.message(), e.message()};
  }
  static const std::string broken = "Data file items has a record without a usable ";
  ItemIndex index{broken + "\"id\"", broken + "\"name\""};
  std::map<int64_t, DataRecord> byId;
  std::map<std::string, DataRecord> byName;
  bool idsGood = true;
  bool namesGood = true;
  for (const auto& record : *records) {
    const std::optional<std::string> id = data_record_value(record, "id");
    std::optional<int64_t> number = id ? zem::readMaybe<int64_t>(*id) : std::nullopt;
    if (number) {
      byId[*number] = record;
    } else {
      idsGood = false;
    }
    if (const std::optional<std::string> name = data_record_value(record, "name")) {
      byName[*name] = record;
    } else {
      namesGood = false;
    }
  }
  if (idsGood) index.byId = std::move(byId);
  if (namesGood) index.byName = std::move(byName);
  return index;
}

template <class Key>
const DataRecord* lookUp(const std::variant<std::string, std::map<Key, DataRecord>>& by,
                         const Key& key) {
  if (const auto* failed = std::get_if<std::string>(&by)) throw zem::InternalError(*failed);
  const auto& map = std::get<1>(by);
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

template <class Key, class Find>
int itemLookup(const zem::RefType& ctx, lua_State* state, const std::string& label, Find find) {
  return logging::lua_log_line(ctx, label, [&] {
    std::optional<Key> key = scripting::peek<Key>(state, 1);
    if (!key) return 0;
    const auto index = get_item_index(ctx);
    const DataRecord* record = find(*index, *key);
    if (!record) return 0;
    push_string_map(state, *record);
    return 1;
  });
}

}  // namespace

std::shared_ptr<const ItemIndex> get_item_index(const zem::RefType& ctx) {
  const auto& slot = zem::getSessionData(ctx).itemindex;
  if (slot) {
    // Only this function writes the cell.
    if (auto index = slot->read()) return std::static_pointer_cast<const ItemIndex>(index);
  }
  auto index = std::make_shared<const ItemIndex>(buildItemIndex());
  if (slot) slot->write(index);
  return index;
}

int get_item_data_by_id(const zem::RefType& ctx, lua_State* state) {
  return itemLookup<lua_Integer>(
      ctx, state, "get_item_data_by_id",
      [](const ItemIndex& index, lua_Integer id) { return lookUp<int64_t>(index.byId, id); });
}

int get_item_data_by_name(const zem::RefType& ctx, lua_State* state) {
  return itemLookup<std::string>(ctx, state, "get_item_data_by_name",
                                 [](const ItemIndex& index, const std::string& name) {
                                   return lookUp<std::string>(index.byName, name);
                                 });
}

}  // namespace pelliway
