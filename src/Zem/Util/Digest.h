// Digests, the session key taken from a cookie, and a cookie as a printed line may
// show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zem {

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5String(std::string_view text);

// The session key: md5String of the single PHPSESSID=[0-9a-z]+ value, else nothing.
std::optional<std::string> getSessionHash(const std::optional<std::string>& cookieHeader);

// A cookie as it may appear in a printed line: its name, never its value
// ("PHPSESSID=abc" becomes "PHPSESSID=(withheld)").
std::string withheldCookie(std::string_view cookie);

}  // namespace zem
