// The one JSON boundary of the proxy. Texts in the proxy are bytes (one character
// per byte), JSON wants UTF-8: parsing widens every byte 128-255 to its two-byte
// UTF-8 form first and narrows every string and member name of the result back,
// and dumping does the reverse, so bytes survive a round trip unchanged and one
// stray byte never makes a good answer unreadable. Every JSON use goes through here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zem {

// Members keep the order in which they stand in the text. Strings and member names
// inside a Json value are always bytes, never UTF-8.
using Json = nlohmann::ordered_json;

// What a member name that stands twice in one object gets: its first place and the
// last value (the reader's own rule), or its first place and the first value.
enum class RepeatedMember { LastValue, FirstValue };

// The value of the whole text, or nothing when it is not exactly one JSON value.
// A character escaped as \uXXXX above 255 keeps the low 8 bits of its code.
std::optional<Json> parseJson(std::string_view bytes,
                              RepeatedMember repeated = RepeatedMember::LastValue);

// The same, raising InternalError "Error parsing JSON: " and the reader's reason.
Json readJson(std::string_view bytes);

// Compact text of the value; string bytes come out as they are (no \u escapes for
// bytes 128-255). Never throws for values whose strings are bytes.
std::string dumpJson(const Json& value);

// Byte text to UTF-8 (each byte 128-255 becomes the character of that code).
std::string widenBytes(std::string_view bytes);
// UTF-8 to byte text: each character becomes the low 8 bits of its code. Bytes
// that do not form UTF-8 are kept as they are.
std::string narrowUtf8(std::string_view utf8);

}  // namespace zem
