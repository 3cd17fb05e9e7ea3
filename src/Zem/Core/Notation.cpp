/*
 * Writes texts and numbers in a quoted, backslash-escaped notation and reads them back, together
 * with booleans and times. The readers share a Cursor: each moves `pos` past what it accepted and
 * returns false on a mismatch. token and fixedDigits leave the cursor where it was when they fail,
 * so another form can be tried; the larger readers may stop midway, so a caller that wants to try
 * again must save the position itself. The writer and parseText have to agree on escapes, above
 * all on where one ends.
 */
#include "Zem/Core/Notation.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "Zem/Base/Limits.h"
#include "Zem/Core/Errors.h"

namespace zem {
namespace {

// Codes 0-31 as the writer names them (7-13 by their one-letter escapes).
const char* const controlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",
                                      "b",   "t",   "n",   "v",   "f",   "r",   "SO",  "SI",
                                      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                      "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

struct NamedCode {
  std::string_view name;
  unsigned char code;
};

// Every name a reader accepts after a backslash, longest first, so that "SOH"
// wins over "SO" followed by H.
constexpr NamedCode readNames[] = {
    {"NUL", 0},  {"SOH", 1},  {"STX", 2},  {"ETX", 3},  {"EOT", 4},  {"ENQ", 5},   {"ACK", 6},
    {"BEL", 7},  {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20},  {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"SUB", 26}, {"ESC", 27}, {"DEL", 127}, {"BS", 8},
    {"HT", 9},   {"LF", 10},  {"VT", 11},  {"FF", 12},  {"CR", 13},  {"SO", 14},   {"SI", 15},
    {"EM", 25},  {"FS", 28},  {"GS", 29},  {"RS", 30},  {"US", 31},  {"SP", 32}};

// Our texts are bytes, so a code above 255 has no character to stand for.
constexpr unsigned maxCode = 255;

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool isSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

// Characters that continue a word, so that "Justx" or "True1" is one unknown word.
// Bytes are characters of codes 0-255: the letters and digits among 128-255 count.
bool isIdentChar(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || isDigit(static_cast<char>(ch)))
    return true;
  if (ch == '_' || ch == '\'') return true;
  // In Latin-1 the codes picked out here are the ordinal signs, the superscript digits, the micro
  // sign and the fractions; 0xD7 and 0xF7, the multiplication and division signs, are left out of
  // the letter range.
  if (ch < 0xAA) return false;
  if (ch == 0xAA || ch == 0xB2 || ch == 0xB3 || ch == 0xB5 || ch == 0xB9 || ch == 0xBA) return true;
  if (ch >= 0xBC && ch <= 0xBE) return true;
  return ch >= 0xC0 && ch != 0xD7 && ch != 0xF7;
}

// The value of `ch` as a digit of `base`, or -1.
int digitValue(char ch, int base) {
  int v = -1;
  if (ch >= '0' && ch <= '9')
    v = ch - '0';
  else if (ch >= 'a' && ch <= 'f')
    v = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F')
    v = ch - 'A' + 10;
  // Also turns away digits too large for the base: "8" in base 8 gives -1 and so ends the run.
  return v < base ? v : -1;
}

bool atEnd(const notation::Cursor& c) { return c.pos >= c.text.size(); }
char peekChar(const notation::Cursor& c) { return atEnd(c) ? '\0' : c.text[c.pos]; }

// Reads a maximal run of digits of `base` into `out`, at least one. False when there
// is none or the value exceeds `limit` (the run is still consumed).
bool readDigits(notation::Cursor& c, int base, uint64_t limit, uint64_t& out) {
  const size_t start = c.pos;
  uint64_t value = 0;
  bool tooBig = false;
  while (!atEnd(c)) {
    const int d = digitValue(c.text[c.pos], base);
    if (d < 0) break;
    if (!tooBig) {
      // Tests before multiplying, so `value` cannot wrap. With limit 255 and base 10, after "25" a
      // 5 passes, as (255 - 5) / 10 = 25, but a 6 does not, as (255 - 6) / 10 = 24. The
      // subtraction needs a limit no smaller than the digit; the callers pass 255 or more.
      if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
        tooBig = true;
      else
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    ++c.pos;
  }
  if (c.pos == start || tooBig) return false;
  out = value;
  return true;
}

// Exactly `n` decimal digits.
bool fixedDigits(notation::Cursor& c, int n, int& out) {
  // The cursor moves only once all the digits are found, which parseZoned relies on when the
  // minutes of an offset are absent.
  if (c.pos + static_cast<size_t>(n) > c.text.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char ch = c.text[c.pos + static_cast<size_t>(i)];
    if (!isDigit(ch)) return false;
    v = v * 10 + (ch - '0');
  }
  c.pos += static_cast<size_t>(n);
  out = v;
  return true;
}

bool literal(notation::Cursor& c, char ch) {
  if (atEnd(c) || c.text[c.pos] != ch) return false;
  ++c.pos;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year. For 1970-01-01 the
  // year becomes 1969: era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, since it indexes the table; parseWallClock checks the month before it calls
// this.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" as seconds of the wall clock since the epoch
// and picoseconds. The year has four digits or more.
bool parseWallClock(notation::Cursor& c, int64_t& seconds, int64_t& picos) {
  notation::skipSpace(c);
  const size_t yearStart = c.pos;
  int64_t year = 0;
  while (!atEnd(c) && isDigit(c.text[c.pos])) {
    // At most nine digits, which keeps the year and the seconds computed from it well inside 64
    // bits.
    if (c.pos - yearStart >= 9) return false;
    year = year * 10 + (c.text[c.pos] - '0');
    ++c.pos;
  }
  if (c.pos - yearStart < 4) return false;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!literal(c, '-') || !fixedDigits(c, 2, month) || !literal(c, '-') ||
      !fixedDigits(c, 2, day) || !literal(c, ' ') || !fixedDigits(c, 2, hour) || !literal(c, ':') ||
      !fixedDigits(c, 2, minute) || !literal(c, ':') || !fixedDigits(c, 2, second))
    return false;
  // The order matters: the month is checked before daysInMonth uses it. A second of 60 is refused,
  // so leap seconds cannot be read.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  picos = 0;
  if (peekChar(c) == '.') {
    ++c.pos;
    int digits = 0;
    while (!atEnd(c) && isDigit(c.text[c.pos])) {
      if (++digits > 12) return false;
      picos = picos * 10 + (c.text[c.pos] - '0');
      ++c.pos;
    }
    if (digits == 0) return false;
    // Scales a short fraction up to picoseconds: ".5" is read as 5 and multiplied by ten eleven
    // times, giving 500000000000. More than twelve digits fail above rather than being rounded.
    for (; digits < 12; ++digits) picos *= 10;
  }
  seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + minute * 60 + second;
  return true;
}

// The offset of a zone name as the local system uses it at about that wall time.
std::optional<int32_t> localOffsetNamed(std::string_view name, int64_t wall) {
  // The wall time is used as if it were UTC, so the true instant may lie some hours to either
  // side; the half-day probes cover that. The probes about half a year away find the zone's other
  // name, where summer and winter time differ. The first probe whose name matches decides the
  // offset.
  const int64_t probes[] = {wall, wall - 43200, wall + 43200, wall - 182 * 86400,
                            wall + 182 * 86400};
  for (int64_t probe : probes) {
    const time_t t = static_cast<time_t>(probe);
    struct tm local {};
    if (!localtime_r(&t, &local)) continue;
    if (local.tm_zone && name == local.tm_zone) return static_cast<int32_t>(local.tm_gmtoff);
  }
  return std::nullopt;
}

// The fallback for names the local zone does not use; the match is exact, capitals included.
std::optional<int32_t> wellKnownOffset(std::string_view name) {
  struct Known {
    std::string_view name;
    int hours;
  };
  static constexpr Known known[] = {{"UTC", 0},  {"UT", 0},   {"GMT", 0},  {"EST", -5},
                                    {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                    {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const Known& k : known)
    if (k.name == name) return k.hours * 3600;
  return std::nullopt;
}

}  // namespace

std::string show(const std::string& text) {
  std::string out;
  notation::appendText(out, text);
  return out;
}

std::string show(bool b) { return b ? "True" : "False"; }

namespace notation {

void appendNumber(std::string& out, int64_t n) {
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room; it writes no terminator, hence the append by range.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendText(std::string& out, std::string_view text) {
  const size_t n = text.size();
  if (n >= longTextBytes) {
    // Grown by doubling, a buffer just past a power of two would take twice the
    // text's size: a form at the body limit shows as 8 MB and some bytes. A little
    // room is left for the escapes and the brackets that follow.
    const size_t wanted = out.size() + n + n / 64 + 64;
    // Growing by at least half of the capacity keeps a series of long appends from copying the
    // whole buffer each time.
    if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() + out.capacity() / 2));
  }
  out += '"';
  size_t i = 0;
  while (i < n) {
    // Plain characters go out in runs.
    size_t run = i;
    while (run < n) {
      const unsigned char ch = static_cast<unsigned char>(text[run]);
      if (ch < 32 || ch > 126 || ch == '\\' || ch == '"') break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    if (run == n) break;
    i = run;
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    // A numeric escape has no fixed length, so a digit behind it would be read as part of it. Byte
    // 200 followed by "1" is written \200\&1; without the \& the reader would see 2001, which is
    // above maxCode, and fail.
    const bool nextIsDigit = i + 1 < n && isDigit(text[i + 1]);
    if (ch > 127) {
      out += '\\';
      appendNumber(out, static_cast<int64_t>(ch));
      if (nextIsDigit) out += "\\&";
    } else if (ch == 127) {
      out += "\\DEL";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else {
      out += '\\';
      out += controlNames[ch];
      // Code 14 is written \SO, and an H right behind it would turn it into \SOH, code 1, when
      // read back.
      if (ch == 14 && i + 1 < n && text[i + 1] == 'H') out += "\\&";
    }
    ++i;
  }
  out += '"';
}

void skipSpace(Cursor& c) {
  while (!atEnd(c) && isSpace(c.text[c.pos])) ++c.pos;
}

// Skips leading white space, then matches `tok` exactly. On failure the cursor returns to where it
// was before the white space, so callers can try one token after another.
bool token(Cursor& c, std::string_view tok) {
  const size_t start = c.pos;
  skipSpace(c);
  if (c.text.substr(c.pos, tok.size()) != tok) {
    c.pos = start;
    return false;
  }
  const size_t end = c.pos + tok.size();
  // Only a token that ends in a word character needs a boundary behind it: "True" does not match
  // in "True1", while "(" matches whatever follows.
  const bool isWord = !tok.empty() && isIdentChar(static_cast<unsigned char>(tok.back()));
  if (isWord && end < c.text.size() && isIdentChar(static_cast<unsigned char>(c.text[end]))) {
    c.pos = start;
    return false;
  }
  c.pos = end;
  return true;
}

// Takes nested opening brackets, with or without blanks between them; the count can be given to
// closeUpTo as its `most`.
size_t countOpen(Cursor& c) {
  size_t n = 0;
  while (token(c, "(")) ++n;
  return n;
}

// Stops at `most`, so a closing bracket that belongs to something further out stays unread. A
// result below `most` means that some brackets were not closed.
size_t closeUpTo(Cursor& c, size_t most) {
  size_t n = 0;
  while (n < most && token(c, ")")) ++n;
  return n;
}

// Accepts white space before the number and between the minus and the digits, but no plus sign.
// `out` is written only on success.
bool parseInteger(Cursor& c, int64_t& out) {
  skipSpace(c);
  bool negative = false;
  if (peekChar(c) == '-') {
    negative = true;
    ++c.pos;
    skipSpace(c);
  }
  if (atEnd(c) || !isDigit(c.text[c.pos])) return false;
  int base = 10;
  // A prefix counts only when a digit of its base follows: "0x1F" is 31, while "0xg" is read as 0
  // and leaves "xg" for the caller.
  if (c.text[c.pos] == '0' && c.pos + 2 < c.text.size()) {
    const char marker = c.text[c.pos + 1];
    const int b = (marker == 'x' || marker == 'X') ? 16 : (marker == 'o' || marker == 'O') ? 8 : 0;
    // "0x" with no digit after it is the number 0 followed by an x.
    if (b != 0 && digitValue(c.text[c.pos + 2], b) >= 0) {
      base = b;
      c.pos += 2;
    }
  }
  // The negative side reaches one further: the magnitude may be 2^63 after a minus, but only 2^63
  // - 1 without one.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  if (!readDigits(c, base, limit, magnitude)) return false;
  // Negates while still unsigned, because the magnitude 2^63 has no positive int64_t to negate; it
  // becomes the smallest int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Decodes straight into `out`, so after a failure `out` holds the part read so far. A text that
// ends before its closing quote fails.
bool parseText(Cursor& c, std::string& out) {
  skipSpace(c);
  if (!literal(c, '"')) return false;
  out.clear();
  const std::string_view t = c.text;
  while (true) {
    size_t run = c.pos;
    while (run < t.size() && t[run] != '"' && t[run] != '\\') ++run;
    out.append(t.data() + c.pos, run - c.pos);
    c.pos = run;
    if (atEnd(c)) return false;
    if (t[c.pos] == '"') {
      ++c.pos;
      return true;
    }
    ++c.pos;  // the backslash
    if (atEnd(c)) return false;
    const char e = t[c.pos];
    switch (e) {
      case 'a':
        out += '\a';
        ++c.pos;
        continue;
      case 'b':
        out += '\b';
        ++c.pos;
        continue;
      case 'f':
        out += '\f';
        ++c.pos;
        continue;
      case 'n':
        out += '\n';
        ++c.pos;
        continue;
      case 'r':
        out += '\r';
        ++c.pos;
        continue;
      case 't':
        out += '\t';
        ++c.pos;
        continue;
      case 'v':
        out += '\v';
        ++c.pos;
        continue;
      case '\\':
      case '"':
      case '\'':
        out += e;
        ++c.pos;
        continue;
      case '&':
        // Adds nothing to the text; its use is to end the escape before it, as appendText needs.
        ++c.pos;
        continue;
      default:
        break;
    }
    if (isSpace(e)) {
      // A gap: backslash, white space, backslash stands for nothing.
      skipSpace(c);
      if (!literal(c, '\\')) return false;
      continue;
    }
    uint64_t code = 0;
    if (isDigit(e)) {
      // Takes as many digits as there are: \65 gives the letter A, and a code above 255 fails
      // instead of being cut to a byte.
      if (!readDigits(c, 10, maxCode, code)) return false;
    } else if (e == 'o' || e == 'O' || e == 'x' || e == 'X') {
      ++c.pos;
      if (!readDigits(c, (e == 'o' || e == 'O') ? 8 : 16, maxCode, code)) return false;
    } else if (e == '^') {
      ++c.pos;
      if (atEnd(c)) return false;
      const unsigned char ch = static_cast<unsigned char>(t[c.pos]);
      // The control form takes the characters from "@" to "_", codes 64 to 95, and maps them to 0
      // to 31: \^A is 65 - 64 = 1.
      if (ch < 64 || ch > 95) return false;
      code = ch - 64u;
      ++c.pos;
    } else {
      bool found = false;
      // The first match wins, so the table's longest-first order decides between names that begin
      // alike.
      for (const NamedCode& nc : readNames) {
        if (t.substr(c.pos, nc.name.size()) == nc.name) {
          code = nc.code;
          c.pos += nc.name.size();
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    out += static_cast<char>(static_cast<unsigned char>(code));
  }
}

// A failed token leaves the cursor in place, so "False" is tried from the same point as "True".
bool parseBool(Cursor& c, bool& out) {
  if (token(c, "True")) {
    out = true;
    return true;
  }
  if (token(c, "False")) {
    out = false;
    return true;
  }
  return false;
}

bool parseUtc(Cursor& c, UtcTime& out) {
  int64_t seconds = 0, picos = 0;
  if (!parseWallClock(c, seconds, picos) || !literal(c, ' ')) return false;
  // Compared directly and not through token, so exactly one blank must stand before "UTC", and
  // what follows it is left for the caller to judge.
  if (c.text.substr(c.pos, 3) != "UTC") return false;
  c.pos += 3;
  out = UtcTime{seconds, picos};
  return true;
}

bool parseZoned(Cursor& c, ZonedTime& out) {
  int64_t wall = 0, picos = 0;
  if (!parseWallClock(c, wall, picos) || !literal(c, ' ')) return false;
  const char first = peekChar(c);
  int32_t offset = 0;
  std::string zone;
  if (first == '+' || first == '-') {
    // `start` keeps the position of the sign, so that a short offset can be stored as the zone's
    // name with its sign.
    const size_t start = c.pos++;
    int hours = 0, minutes = 0;
    if (!fixedDigits(c, 2, hours) || hours > 23) return false;
    // When no two digits follow, `minutes` stays 0 and the cursor stays behind the hours: "+03"
    // gives 10800 seconds and the zone "+03", while "+0330" gives 12600 and an empty zone.
    const bool hasMinutes = fixedDigits(c, 2, minutes);
    if (minutes > 59) return false;
    offset = (hours * 3600 + minutes * 60) * (first == '-' ? -1 : 1);
    // The system names some zones by a short offset ("+03"); keep such a name.
    if (!hasMinutes) zone = std::string(c.text.substr(start, c.pos - start));
  } else {
    const size_t start = c.pos;
    while (!atEnd(c) && ((c.text[c.pos] >= 'A' && c.text[c.pos] <= 'Z') ||
                         (c.text[c.pos] >= 'a' && c.text[c.pos] <= 'z')))
      ++c.pos;
    if (c.pos == start) return false;
    zone = std::string(c.text.substr(start, c.pos - start));
    // The local system is asked first, so a name it uses with another offset than the table's,
    // such as "CST", keeps its local meaning. A name unknown to both fails, as no offset can be
    // given.
    std::optional<int32_t> known = localOffsetNamed(zone, wall);
    if (!known) known = wellKnownOffset(zone);
    if (!known) return false;
    offset = *known;
  }
  // The offset is how far the wall clock is ahead of UTC, so it is subtracted: 12:00 at +0200 is
  // 10:00 UTC.
  out.utc = UtcTime{wall - offset, picos};
  out.offsetSeconds = offset;
  out.zone = std::move(zone);
  return true;
}

}  // namespace notation

// Returns the number when readMaybe finds one and otherwise throws. The error is of the User kind,
// so its shown text is wrapped as "user error (...)"; the refused text is part of it.
int64_t read_e(std::string_view text) {
  if (std::optional<int64_t> n = readMaybe<int64_t>(text)) return *n;
  const std::pair<std::string, std::optional<int64_t>> given(std::string(text), std::nullopt);
  throw IoError::user("read_e error: for type Integer: " + show(given));
}

}  // namespace zem
