// The settings kept on the game server: one member, "pelliway state", of the
// account's action-bar store. Every other member belongs to the game and is written
// back exactly as the game sent it, in its order, duplicates included.
#include <cctype>

#include "PelliwayServer/Pipeline.h"
#include "State.h"
#include "Zem/Client/Api.h"
#include "Zem/Client/Http.h"
#include "Zem/Core/Notation.h"
#include "Zem/Util.h"

namespace pelliway {
namespace {

using zem::InternalError;
using zem::Json;

const std::string stateMemberName = "pelliway state";

[[noreturn]] void notAStore(const std::string& why) {
  throw InternalError("Settings store is not a JSON object: " + why);
}

// Walks the top level of a text already known to be one JSON object, so only
// member boundaries are found here; every piece is read by the JSON boundary.
class MemberScanner {
 public:
  // Keeps a reference only, so the text must outlive the scanner.
  explicit MemberScanner(const std::string& text) : text_(text) {}

  // Cuts the object into members in text order, keeping both the raw and the decoded name. For
  // {"a" : 1, "b":[2,3]} the raw pairs are "a" with 1 and "b" with [2,3]; blanks around the pieces
  // are dropped, those inside a value stay.
  std::vector<StoreMember> members() {
    std::vector<StoreMember> out;
    skipBlanks();
    expect('{');
    skipBlanks();
    if (peek() == '}') return out;
    while (true) {
      skipBlanks();
      StoreMember member;
      member.rawName = stringToken();
      std::optional<Json> name = zem::parseJson(member.rawName);
      if (!name || !name->is_string()) notAStore("unreadable member name");
      member.name = name->get<std::string>();
      skipBlanks();
      expect(':');
      skipBlanks();
      member.rawValue = valueToken();
      if (!zem::parseJson(member.rawValue)) notAStore("unreadable value of " + member.name);
      out.push_back(std::move(member));
      skipBlanks();
      char next = take();
      if (next == '}') return out;
      if (next != ',') notAStore("expected , or }");
    }
  }

 private:
  // Gives '\0' at the end instead of throwing; valueToken checks the position as well to tell the
  // end from a real zero character.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  char take() {
    if (pos_ >= text_.size()) notAStore("unexpected end");
    return text_[pos_++];
  }
  void expect(char c) {
    if (take() != c) notAStore(std::string("expected ") + c);
  }
  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  std::string stringToken() {
    size_t start = pos_;
    expect('"');
    skipStringRest();
    return text_.substr(start, pos_ - start);
  }
  // After the opening quote: up to and including the closing one.
  void skipStringRest() {
    while (true) {
      char c = take();
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string and an escaped backslash does not hide the closing quote.
      if (c == '\\') {
        take();
      } else if (c == '"') {
        return;
      }
    }
  }
  // A value ends at the first "," or "}" outside strings and brackets.
  std::string valueToken() {
    size_t start = pos_;
    int depth = 0;
    while (true) {
      char c = peek();
      if (c == '\0' && pos_ >= text_.size()) notAStore("unexpected end");
      // Tested before the character is taken, so the separator is left for members() to read. In
      // [1,{"x":2}],"b" the first two closing or separating marks lie at depth 1 or 2 and are
      // passed; the comma after the last bracket is at depth 0 and ends the value.
      if (depth == 0 && (c == ',' || c == '}')) break;
      take();
      // Strings are passed whole, so brackets and commas inside them neither change the depth nor
      // end the value.
      if (c == '"') {
        skipStringRest();
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    // The scan runs up to the separator, so blanks before it are trimmed off here.
    size_t end = pos_;
    while (end > start && std::isspace(static_cast<unsigned char>(text_[end - 1]))) --end;
    return text_.substr(start, end - start);
  }

  const std::string& text_;
  size_t pos_ = 0;
};

std::vector<StoreMember> fetchStore(const zem::RefType& ref) {
  std::string text = zem::rawGetPage(
      "/actionbar.php?action=fetch&for=pelliway+" + zem::programVersion + "+by+Quenby&format=json",
      ref);
  return readStoreMembers(text);
}

}  // namespace

// The full parse comes first because MemberScanner checks only boundaries and relies on the text
// being one valid object. Anything else throws InternalError.
std::vector<StoreMember> readStoreMembers(const std::string& text) {
  std::optional<Json> whole = zem::parseJson(text);
  if (!whole) notAStore("not JSON");
  if (!whole->is_object()) notAStore("its top level is " + std::string(whole->type_name()));
  return MemberScanner(text).members();
}

// With duplicates the first one wins; nullopt means that the store has no such member.
std::optional<Json> firstStateMember(const std::vector<StoreMember>& members) {
  for (const StoreMember& member : members) {
    if (member.name == stateMemberName) return zem::readJson(member.rawValue);
  }
  return std::nullopt;
}

// Drops every old state member, duplicates included, and appends a single new one at the end.
// Members "a":1, "pelliway state":{}, "b":2 become "a":1,"b":2 and then the new state. As the
// state always comes last, the comma written after each kept member is never left dangling, even
// when no member is kept.
std::string storeWithState(const std::vector<StoreMember>& members, const Json& state) {
  std::string out = "{";
  for (const StoreMember& member : members) {
    if (member.name == stateMemberName) continue;
    out += member.rawName + ":" + member.rawValue + ",";
  }
  out += zem::dumpJson(Json(stateMemberName)) + ":" + zem::dumpJson(state) + "}";
  return out;
}

// With nothing stored it returns before the API call, leaving the session's state as it was.
// Otherwise the state is loaded before it is mirrored, so the database gets the loaded values.
std::optional<std::string> loadSettingsFromServer(const zem::RefType& ref) {
  std::optional<Json> stored = firstStateMember(fetchStore(ref));
  if (!stored) return std::nullopt;
  zem::ApiInfo info = zem::getApiInfo(ref);
  std::vector<std::string> loaded = loadStateJSON(ref, *stored, info.turnsplayed);
  mirrorStateIntoDatabase(ref);
  return zem::show(loaded);
}

// The post sends the whole store as one field, so the game's current members are fetched first and
// carried along. If the fetched text is not a JSON object, readStoreMembers throws before anything
// is posted.
std::string storeSettingsOnServer(const zem::RefType& ref) {
  std::vector<StoreMember> members = fetchStore(ref);
  zem::ApiInfo info = zem::getApiInfo(ref);
  std::string store = storeWithState(members, makeStateJSON(ref, info.turnsplayed));
  zem::postPageChecked("/actionbar.php",
                       {{"action", "set"},
                        {"for", "pelliway " + zem::programVersion + " by Quenby"},
                        {"format", "json"},
                        {"bar", store}},
                       ref);
  return store;
}

}  // namespace pelliway
