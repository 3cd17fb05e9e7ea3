// How scripts describe a request to the game server: a URL text and a table of form
// parameters, checked and turned into a link or a request path.
#include <cctype>
#include <map>

#include "Lua/Bridge.h"
#include "Zem/Core/Notation.h"

namespace pelliway {

using scripting::STACKKIND;

// A script's request is a URL text plus a list of rows such as { key = "a", value = "1" }.
// read_param_table turns the rows into ordered pairs, checkRequestUrl accepts a URL with a rooted
// path and no query, and requestWithParameters encodes the pairs behind that path and parses the
// result again. make_href takes these steps in that order and pushes the link. Bad input throws a
// user error, which the wrapper around raw functions reports to the script.
zem::FormFields read_param_table(lua_State* state, int index) {
  zem::FormFields fields;
  for (lua_Integer i = 1;; ++i) {
    // The deepest point is the row with a key and its value above it.
    scripting::checkstack(state, 4);
    scripting::pushinteger(state, i);
    // The row number was just pushed, so `index` has to count from the bottom of the stack; -1
    // would name that number instead of the table.
    scripting::gettable(state, index);
    const STACKKIND kind = scripting::kindat(state, -1);
    // The first gap ends the list: with rows 1, 2 and 4, row 4 is not read.
    if (kind == STACKKIND::TNIL) {
      scripting::pop(state, 1);
      return fields;
    }
    if (kind != STACKKIND::TTABLE) throw zem::IoError::user("Wrong types for params table");

    std::map<std::string, std::string> entries;
    scripting::pushnil(state);
    while (scripting::next(state, -2)) {
      const STACKKIND keyKind = scripting::kindat(state, -2);
      const STACKKIND valueKind = scripting::kindat(state, -1);
      // Numbers are refused rather than converted, so a script must write value = "5", not value =
      // 5.
      if (keyKind != STACKKIND::TSTRING || valueKind != STACKKIND::TSTRING) {
        throw zem::IoError::user("Table keys/values are not strings: (" +
                                 std::string(scripting::name(keyKind)) + "," +
                                 std::string(scripting::name(valueKind)) + ")");
      }
      // Both are strings, so reading them converts nothing under the walk.
      entries.emplace(scripting::tostring(state, -2), scripting::tobytes(state, -1));
      // Drops the value and leaves the key, which next needs to find the following entry.
      scripting::pop(state, 1);
    }
    auto key = entries.find("key");
    auto value = entries.find("value");
    // Other string entries in a row are allowed and ignored.
    if (key == entries.end() || value == entries.end()) {
      throw zem::IoError::user("key or value missing from param table");
    }
    // Rows keep their order, and a name that occurs twice is kept twice.
    fields.emplace_back(std::move(key->second), std::move(value->second));
    scripting::pop(state, 1);
  }
}

namespace {

bool keptInLink(unsigned char c) {
  // The bound keeps bytes from 128 up encoded, whatever the locale calls a letter.
  if (std::isalnum(c) != 0 && c < 128) return true;
  // "&", "=", "+" and "%" are absent because they carry meaning in a query: the value "a&b" must
  // become "a%26b" to stay one value.
  static const std::string kept = "-_.~:/?@!$'()*,;[]";
  return kept.find(static_cast<char>(c)) != std::string::npos;
}

// "#" is encoded too: left as it is, it would cut the query short at a fragment.
void appendEncoded(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  // Unsigned, so a high byte gives a valid index into hex: 0xE9 splits into 14 and 9 and becomes
  // "%E9".
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (keptInLink(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::string replaceAll(std::string text, char from, const std::string& to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The pairs ("a", "1 2") and ("b", "") give "a=1+2&b="; an empty list gives an empty text.
std::string formEncode(const zem::FormFields& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    appendEncoded(out, fields[i].first);
    out += '=';
    appendEncoded(out, fields[i].second);
  }
  return out;
}

zem::Uri checkRequestUrl(const std::string& name, const std::string& url) {
  std::optional<zem::Uri> parsed = zem::Uri::parse(url);
  if (!parsed) throw zem::IoError::user(name + " error: unknown url " + zem::show(url));
  // A query is refused because requestWithParameters adds its own "?". The rfind from position 0
  // tests just the start of the path.
  if (parsed->path().rfind('/', 0) != 0 || !parsed->query().empty()) {
    throw zem::IoError::user(name + " error: unknown url " + parsed->str());
  }
  return *parsed;
}

std::string requestWithParameters(const std::string& name, const zem::Uri& url,
                                  const zem::FormFields& fields) {
  std::string built = url.path() + "?" + formEncode(fields);
  // appendEncoded lets brackets through, so they are encoded here, those in the path included.
  built = replaceAll(replaceAll(built, '[', "%5B"), ']', "%5D");
  std::optional<zem::Uri> parsed = zem::Uri::parse(built);
  if (!parsed) {
    throw zem::IoError::user(name + " error: uri " + zem::show(built) + " not recognized.");
  }
  return parsed->str();
}

int make_href(lua_State* state) {
  const int top = scripting::gettop(state);
  if (top < 1) throw zem::IoError::user("Not enough parameters to make_href");
  std::optional<std::string> url = scripting::peek<std::string>(state, 1);
  if (!url) throw zem::IoError::user("Wrong parameters to make_href");
  std::optional<zem::FormFields> fields;
  // A nil second argument counts as none and gives the plain URL, while an empty table still goes
  // through requestWithParameters.
  if (top >= 2 && !scripting::isnil(state, 2)) {
    if (!scripting::istable(state, 2))
      throw zem::IoError::user("make_href parameter 2 is not a table");
    fields = read_param_table(state, 2);
  }
  const zem::Uri parsed = checkRequestUrl("make_href", *url);
  const std::string link =
      fields ? requestWithParameters("make_href", parsed, *fields) : parsed.str();
  scripting::pushstring(state, link);
  return 1;
}

}  // namespace pelliway
