/*
 * Parses and writes JSON whose strings are plain bytes, although the JSON library works on UTF-8.
 * On the way in, the whole text is widened so that any byte is valid UTF-8, and NarrowingBuilder
 * turns strings and names back into bytes while the tree is built. On the way out, dumpJson widens
 * a copy of the tree, prints it and narrows the result. parseJson and readJson share one parser
 * and differ in how they report failure.
 */
#include "Zem/Util/Json.h"

#include <cstdint>
#include <vector>

#include "Zem/Base/Limits.h"
#include "Zem/Core/Errors.h"

namespace zem {
namespace {

// Builds the value straight from the reader's events, narrowing strings and member
// names as they come, so no second walk over the tree is needed.
class NarrowingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit NarrowingBuilder(RepeatedMember repeated) : repeated_(repeated) {}

  Json root;
  std::string error;

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool val) override { return place(Json(val)) != nullptr; }
  bool number_integer(number_integer_t val) override { return place(Json(val)) != nullptr; }
  bool number_unsigned(number_unsigned_t val) override { return place(Json(val)) != nullptr; }
  bool number_float(number_float_t val, const string_t&) override {
    return place(Json(val)) != nullptr;
  }
  bool string(string_t& val) override { return place(Json(narrowUtf8(val))) != nullptr; }
  bool binary(binary_t&) override {
    error = "binary values are not JSON text";
    return false;
  }
  bool key(string_t& val) override {
    // The name waits here for the value event that follows. Nested members may overwrite it, which
    // does no harm, since the next member brings its own name first.
    key_ = narrowUtf8(val);
    return true;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Containers being filled, innermost last. A parent never grows while a child of
  // it is open, so the pointers stay valid.
  std::vector<Json*> open_;
  std::string key_;
  bool haveRoot_ = false;
  RepeatedMember repeated_;
  // While the value of a repeated member is read and dropped: its containers still open.
  size_t skipping_ = 0;
  Json dropped_;

  // Inside a dropped value, or at a repeated member whose first value is kept.
  bool dropsNextValue() const {
    if (skipping_ > 0) return true;
    if (open_.empty() || !open_.back()->is_object() || repeated_ != RepeatedMember::FirstValue) {
      return false;
    }
    return open_.back()->contains(key_);
  }

  Json* place(Json value) {
    // Callers take a null pointer as a stop signal, so a dropped value still returns an address,
    // that of a dummy.
    if (dropsNextValue()) return &dropped_;
    if (open_.empty()) {
      root = std::move(value);
      haveRoot_ = true;
      return &root;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    // A repeated member name that reaches here keeps its first place and takes the
    // last value.
    Json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(Json container) {
    // Dropped containers count towards the depth too. If the limit were 2, [[1]] would pass and
    // [[[1]]] would stop the parse at its third bracket.
    if (open_.size() + skipping_ >= jsonMaxDepth) {
      error = "nesting deeper than " + std::to_string(jsonMaxDepth);
      return false;
    }
    if (dropsNextValue()) {
      // Dropped containers are only counted, never pushed on open_, so close() must use up this
      // count before it pops a real one.
      ++skipping_;
      return true;
    }
    Json* slot = place(std::move(container));
    open_.push_back(slot);
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      open_.pop_back();
    }
    return true;
  }
};

std::optional<Json> parseWithReason(std::string_view bytes, std::string& reason,
                                    RepeatedMember repeated = RepeatedMember::LastValue) {
  const std::string utf8 = widenBytes(bytes);
  NarrowingBuilder builder(repeated);
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but blanks after the value, so "1 2"
    // fails.
    ok = Json::sax_parse(utf8, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    reason = e.what();
    return std::nullopt;
  }
  if (!ok) {
    reason = builder.error.empty() ? "not a JSON value" : builder.error;
    return std::nullopt;
  }
  return std::move(builder.root);
}

// Needed before dump, which expects UTF-8 in strings and names. It calls itself once per nesting
// level and leaves the original unchanged; numbers, booleans and null are copied as they are.
Json widenedCopy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return Json(widenBytes(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(widenedCopy(element));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [name, member] : value.items()) {
        // Different byte names stay different when widened, so emplace never meets a name that is
        // already taken.
        out.get_ref<Json::object_t&>().emplace(widenBytes(name), widenedCopy(member));
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

std::string widenBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      // Byte 0xE9 becomes 0xC3 0xA9: its top two bits go into the first byte and the low six into
      // the second.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string narrowUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4;
      code = lead & 0x07;
    }
    // The length is checked before the loop reads on, so a sequence cut off by the end of the text
    // counts as invalid.
    bool valid = length > 0 && i + length <= utf8.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (cont & 0x3F);
    }
    if (!valid) {
      // An invalid byte is kept as it is and reading resumes at the very next byte, so a valid
      // character right after it is still decoded.
      out += utf8[i];
      ++i;
      continue;
    }
    // Only the low eight bits survive: 0xC3 0xA9 gives 0xE9, while a character beyond 255, such as
    // U+20AC from an escape, becomes 0xAC.
    out += static_cast<char>(code & 0xFF);
    i += length;
  }
  return out;
}

// Nothing means that the text did not parse; the JSON text null gives a value that holds null.
std::optional<Json> parseJson(std::string_view bytes, RepeatedMember repeated) {
  std::string reason;
  return parseWithReason(bytes, reason, repeated);
}

// A repeated member takes its last value here, by the default of parseWithReason.
Json readJson(std::string_view bytes) {
  std::string reason;
  std::optional<Json> value = parseWithReason(bytes, reason);
  if (!value) throw InternalError("Error parsing JSON: " + reason);
  return std::move(*value);
}

std::string dumpJson(const Json& value) {
  // Prints on one line without escaping non-ASCII characters, so that narrowing can turn each one
  // back into its byte.
  return narrowUtf8(widenedCopy(value).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace zem
