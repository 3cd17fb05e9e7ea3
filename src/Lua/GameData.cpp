// The game's reference data in cache/data/, as script values. Every call reads its
// file afresh, except the item lookups, which a session builds once.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Logging.h"
#include "Lua/Bridge.h"
#include "Zem/Notation.h"
#include "Zem/Print.h"

namespace pelliway {

namespace {

std::string readDataFile(const std::string& name) {
  const std::string path = "cache/data/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw zem::IoError::general(path + ": openFile: does not exist or cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw zem::IoError::general(path + ": cannot be read");
  return text.str();
}

template <class T>
T parseDataFile(const std::string& name) {
  std::optional<T> value = zem::readMaybe<T>(readDataFile(name));
  if (!value)
    throw zem::InternalError("Data file cache/data/" + name + " is not in its expected form");
  return std::move(*value);
}

const std::string* firstValue(const zem::DataRecord& record, const std::string& key) {
  for (const auto& [k, v] : record) {
    if (k == key) return &v;
  }
  return nullptr;
}

using Records = std::vector<zem::DataRecord>;

}  // namespace

std::string parse_table_string(const std::string& text) {
  auto pairs = zem::readMaybe<std::vector<std::pair<std::string, std::string>>>(text);
  if (!pairs) {
    zem::printLine("parse_table_string error: " + zem::show(text));
    return "";
  }
  std::string items;
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i > 0) items += ", ";
    items += "[" + std::to_string(i + 1) + "] = { key = " + zem::show((*pairs)[i].first) +
             ", value = " + zem::show((*pairs)[i].second) + " }";
  }
  return "return { " + items + " }";
}

std::string get_recipes(const zem::RefType& ctx) {
  return zem::lua_log_line(ctx, "get_recipes", [] { return readDataFile("recipes"); });
}

int get_copybot_monsterlist(const zem::RefType& ctx, lua_State* state) {
  return zem::lua_log_line(ctx, "get_copybot_monsterlist", [&] {
    const Records records = parseDataFile<Records>("copybot-monsterlist");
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
  using Groups = std::vector<std::pair<std::string, std::vector<int64_t>>>;
  return zem::lua_log_line(ctx, "get_pulverize_groups", [&] {
    const Groups groups = parseDataFile<Groups>("pulverize-groups");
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
  return zem::lua_log_line(ctx, "get_fallback_choicespoilers", [&] {
    const Records records = parseDataFile<Records>("choice-spoilers");
    // Every record is checked before the script sees any of them.
    std::vector<std::pair<int64_t, std::vector<std::string>>> spoilers;
    for (const auto& record : records) {
      const std::string* number = firstValue(record, "choice number");
      const std::string* texts = firstValue(record, "spoilers");
      std::optional<int64_t> choice = number ? zem::readMaybe<int64_t>(*number) : std::nullopt;
      std::optional<std::vector<std::string>> list =
          texts ? zem::readMaybe<std::vector<std::string>>(*texts) : std::nullopt;
      if (!choice || !list) {
        throw zem::InternalError("Invalid choice spoiler, id: " + zem::show(record));
      }
      spoilers.emplace_back(*choice, std::move(*list));
    }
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
  return zem::lua_log_line(ctx, "get_semirare_encounters", [&] {
    push_string_list(state, parseDataFile<std::vector<std::string>>("semirares"));
    return 1;
  });
}

namespace {

zem::ItemIndex buildItemIndex(const std::string& text) {
  static const std::string broken = "Data file cache/data/items is not in its expected form";
  zem::ItemIndex index{broken, broken};
  std::optional<Records> records = zem::readMaybe<Records>(text);
  if (!records) return index;

  std::map<int64_t, zem::DataRecord> byId;
  std::map<std::string, zem::DataRecord> byName;
  bool idsGood = true;
  bool namesGood = true;
  for (const auto& record : *records) {
    const std::string* id = firstValue(record, "id");
    std::optional<int64_t> number = id ? zem::readMaybe<int64_t>(*id) : std::nullopt;
    if (number) {
      byId[*number] = record;
    } else {
      idsGood = false;
    }
    if (const std::string* name = firstValue(record, "name")) {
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
const zem::DataRecord* lookUp(const std::variant<std::string, std::map<Key, zem::DataRecord>>& by,
                              const Key& key) {
  if (const auto* failed = std::get_if<std::string>(&by)) throw zem::InternalError(*failed);
  const auto& map = std::get<1>(by);
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

template <class Key, class Find>
int itemLookup(const zem::RefType& ctx, lua_State* state, const std::string& label, Find find) {
  return zem::lua_log_line(ctx, label, [&] {
    std::optional<Key> key = scripting::peek<Key>(state, 1);
    if (!key) return 0;
    const auto index = get_item_index(ctx);
    const zem::DataRecord* record = find(*index, *key);
    if (!record) return 0;
    push_string_map(state, *record);
    return 1;
  });
}

}  // namespace

std::shared_ptr<const zem::ItemIndex> get_item_index(const zem::RefType& ctx) {
  const auto& slot = zem::getSessionData(ctx).itemindex;
  if (slot) {
    if (auto index = slot->read()) return index;
  }
  auto index = std::make_shared<const zem::ItemIndex>(buildItemIndex(readDataFile("items")));
  if (slot) slot->write(index);
  return index;
}

int get_item_data_by_id(const zem::RefType& ctx, lua_State* state) {
  return itemLookup<lua_Integer>(
      ctx, state, "get_item_data_by_id",
      [](const zem::ItemIndex& index, lua_Integer id) { return lookUp<int64_t>(index.byId, id); });
}

int get_item_data_by_name(const zem::RefType& ctx, lua_State* state) {
  return itemLookup<std::string>(ctx, state, "get_item_data_by_name",
                                 [](const zem::ItemIndex& index, const std::string& name) {
                                   return lookUp<std::string>(index.byName, name);
                                 });
}

}  // namespace pelliway
