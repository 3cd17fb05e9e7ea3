#include "Zem/Util/Regex.h"

#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Zem/Base/Limits.h"
#include "Zem/Base/NoDestructor.h"
#include "Zem/Core/Notation.h"
#include "Zem/Core/Print.h"

namespace zem {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a valid interval "{n}", "{n,}" or "{n,m}" starting at `open`, else 0.
size_t intervalLength(std::string_view p, size_t open) {
  size_t i = open + 1;
  size_t digits = i;
  while (i < p.size() && isDigit(p[i])) ++i;
  if (i == digits) return 0;
  if (i < p.size() && p[i] == ',') {
    ++i;
    while (i < p.size() && isDigit(p[i])) ++i;
  }
  if (i < p.size() && p[i] == '}') return i + 1 - open;
  return 0;
}

// Length of the bracket expression starting at `open` ("[...]"), or 0 when it
// is not closed (then regcomp reports it).
size_t bracketLength(std::string_view p, size_t open) {
  size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size()) {
    if (p[i] == '[' && i + 1 < p.size() &&
        (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      char kind = p[i + 1];
      size_t close = p.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return 0;
      i = close + 2;
    } else if (p[i] == ']') {
      return i + 1 - open;
    } else {
      ++i;
    }
  }
  return 0;
}

bool isSpecial(char c) {
  switch (c) {
    case '.':
    case '[':
    case ']':
    case '(':
    case ')':
    case '*':
    case '+':
    case '?':
    case '{':
    case '}':
    case '|':
    case '^':
    case '$':
    case '\\':
      return true;
    default:
      return false;
  }
}

// glibc reads "\w", "\b", "\<", "\1" and the like as its own operators and
// refuses a "{" that opens no interval. Our patterns are plain POSIX, where a
// backslash only makes the next character literal and braces around text are
// just braces, so the pattern is rewritten into that subset first. Bracket
// expressions are copied as they stand (a backslash is a member there).
std::string posixPattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool atomBefore = false;  // whether a "{" here could repeat something
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += "\\\\";
        i += 1;
      } else {
        char next = p[i + 1];
        if (isSpecial(next)) out += '\\';
        out += next;
        i += 2;
      }
      atomBefore = true;
    } else if (c == '[') {
      size_t len = bracketLength(p, i);
      if (len == 0) len = p.size() - i;
      out.append(p.substr(i, len));
      i += len;
      atomBefore = true;
    } else if (c == '{') {
      size_t len = atomBefore ? intervalLength(p, i) : 0;
      if (len > 0) {
        out.append(p.substr(i, len));
        i += len;
      } else {
        out += "\\{";
        i += 1;
        atomBefore = true;
      }
    } else if (c == '}') {
      out += "\\}";
      i += 1;
      atomBefore = true;
    } else {
      out += c;
      i += 1;
      atomBefore = !(c == '(' || c == '|' || c == '^');
    }
  }
  return out;
}

// Matching runs under the C locale whatever the process has, so every byte is
// one character and ranges compare by code.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(cLocale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  static locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
  }
  locale_t previous_;
};

class CompiledRegex {
 public:
  explicit CompiledRegex(const std::string& pattern) {
    rc_ = regcomp(&re_, pattern.c_str(), REG_EXTENDED);
  }
  ~CompiledRegex() {
    if (rc_ == 0) regfree(&re_);
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  bool ok() const { return rc_ == 0; }
  std::string error() const {
    char buffer[256];
    regerror(rc_, &re_, buffer, sizeof buffer);
    return buffer;
  }
  const regex_t* get() const { return &re_; }

 private:
  regex_t re_{};
  int rc_ = 0;
};

// Compiled patterns by their text as the caller wrote it, so each is rewritten and
// compiled once: the session key alone is matched several times per page. glibc
// lets several threads match with one compiled pattern at once. A failed compile
// is not kept (its line is printed every time anyway). Past compiledPatterns the
// pattern used longest ago goes; a match still using it keeps it alive.
class PatternCache {
 public:
  // Compiles under the caller's locale, which getMatches sets.
  std::shared_ptr<const CompiledRegex> get(std::string_view pattern) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = entries_.find(pattern);
      if (found != entries_.end()) {
        found->second.lastUse = ++uses_;
        return found->second.compiled;
      }
    }
    auto compiled = std::make_shared<const CompiledRegex>(posixPattern(pattern));
    if (!compiled->ok()) return compiled;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= compiledPatterns) evictOldest();
    Entry& entry = entries_[std::string(pattern)];
    // Two threads may have compiled it at once; either result serves.
    if (!entry.compiled) entry.compiled = compiled;
    entry.lastUse = ++uses_;
    return entry.compiled;
  }

 private:
  struct Entry {
    std::shared_ptr<const CompiledRegex> compiled;
    uint64_t lastUse = 0;
  };
  void evictOldest() {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t uses_ = 0;
};

// Never destroyed: threads that nobody joins (a page-load row, a data-file check)
// may still match while the process ends.
PatternCache& patternCache() {
  static NoDestructor<PatternCache> cache;
  return *cache;
}

}  // namespace

std::vector<std::vector<std::string>> getMatches(std::string_view pattern,
                                                 std::string_view subject) {
  std::vector<std::vector<std::string>> matches;
  CLocaleScope locale;
  const std::shared_ptr<const CompiledRegex> compiled = patternCache().get(pattern);
  const CompiledRegex& re = *compiled;
  if (!re.ok()) {
    printLine("getMatches: cannot compile " + show(std::string(pattern)) + ": " + re.error());
    return matches;
  }
  size_t groups = re.get()->re_nsub;
  std::vector<regmatch_t> found(groups + 1);
  const char* data = subject.empty() ? "" : subject.data();
  size_t start = 0;
  while (start <= subject.size()) {
    found[0].rm_so = static_cast<regoff_t>(start);
    found[0].rm_eo = static_cast<regoff_t>(subject.size());
    int flags = REG_STARTEND | (start > 0 ? REG_NOTBOL : 0);
    if (regexec(re.get(), data, found.size(), found.data(), flags) != 0) break;
    std::vector<std::string> match;
    match.reserve(groups);
    for (size_t g = 1; g <= groups; ++g) {
      if (found[g].rm_so < 0) {
        match.emplace_back();
      } else {
        match.emplace_back(subject.substr(static_cast<size_t>(found[g].rm_so),
                                          static_cast<size_t>(found[g].rm_eo - found[g].rm_so)));
      }
    }
    matches.push_back(std::move(match));
    size_t end = static_cast<size_t>(found[0].rm_eo);
    // An empty match would be found again at the same place; step past it.
    start = found[0].rm_so == found[0].rm_eo ? end + 1 : end;
  }
  return matches;
}

}  // namespace zem
