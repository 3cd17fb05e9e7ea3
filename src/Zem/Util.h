// Small operations every subsystem uses: identification texts, regular
// expressions, digests, the session key, environment, data directories and
// query decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zem/Notation.h"
#include "Zem/Uri.h"
#include "Zem/UtilTypes.h"

namespace zem {

inline const std::string programVersion = "3.0alpha-3";
inline const std::string userAgent = "pelliway/" + programVersion;

// Every non-overlapping match of a POSIX extended expression (leftmost-longest,
// case-sensitive, line breaks ordinary), each as the texts of its capture groups
// (an unmatched group gives ""). Each pattern is compiled once and kept (a bounded
// number of them). Thread-safe. Never fails: an expression that does not compile
// gives no matches and prints one line.
std::vector<std::vector<std::string>> getMatches(std::string_view pattern, std::string_view subject);

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5String(std::string_view text);

// The session key: md5String of the single PHPSESSID=[0-9a-z]+ value, else nothing.
std::optional<std::string> getSessionHash(const std::optional<std::string>& cookieHeader);

// A cookie as it may appear in a printed line: its name, never its value
// ("PHPSESSID=abc" becomes "PHPSESSID=(withheld)").
std::string withheldCookie(std::string_view cookie);

// The variable's value read afresh, or nothing when unset.
std::optional<std::string> getEnvVar(const std::string& name);

// The data directory of a kind ("detailed log", "log", "sqlite3 log", "state"),
// ending in "/", created when missing with mode 0700 (and so are its parents).
// Raises InternalError for another kind, IoError when it cannot be created.
std::string getDirectory(const std::string& kind);
std::string getFilePath(const std::string& kind, const std::string& fileName);

// Raises InternalError unless `name` is a plain file name: not empty, no "/",
// no NUL, not "." or "..". Every file name built from outside input passes here.
void checkPlainName(const std::string& name);

// application/x-www-form-urlencoded decoding ("+" is a blank, %XX a byte).
FormFields decodeForm(std::string_view text);
// The same for one name or value, which may hold "&" and "=" as they are.
std::string decodeFormComponent(std::string_view text);
// The query pairs of a URI; nothing when it has no query.
std::optional<FormFields> getQueryParams(const Uri& uri);

inline bool stateAvailable(const RefType& ref) { return ref.stateloaded; }

}  // namespace zem
