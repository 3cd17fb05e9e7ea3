/*
 * Reads the system clock, attaches the local zone, takes differences and writes the results as
 * text. An instant before 1970 has negative seconds while its picoseconds still count forward,
 * which is why the seconds are split with a floor. Both date notations share one road from seconds
 * to day, time of day and calendar date; durations share only the fraction's text with them.
 */
#include "Zem/Base/Time.h"

#include <cstdio>
#include <ctime>

namespace zem {
namespace {

// Days since the epoch to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Day 0 becomes 0000-03-01, so a leap day is the last day of its counted year.
  z += 719468;
  // Division truncates toward zero; the shift makes it a floor, so doe stays within 0 .. 146096
  // for negative days too.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March: 1970-01-01 comes here as year 1969, doy
  // 306, mp 10, and becomes 1970.
  if (m <= 2) ++y;
}

// "." and up to twelve digits, trailing zeros removed; "" for a whole second.
std::string fraction(int64_t picos) {
  if (picos == 0) return "";
  char buf[16];
  // The leading zeros hold the place value: 1'000'000 picoseconds give ".000001".
  std::snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(picos));
  std::string digits(buf);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string dateAndTime(int64_t seconds, int64_t picos) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Second -1 leaves rest -1 on day 0; this makes it 86399 on day -1, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf + fraction(picos);
}

}  // namespace

UtcTime nowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec) * 1000};
}

ZonedTime toLocal(const UtcTime& t) {
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm local {};
  localtime_r(&secs, &local);
  ZonedTime z;
  z.utc = t;
  z.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  z.zone = local.tm_zone ? local.tm_zone : "";
  return z;
}

ZonedTime nowLocal() { return toLocal(nowUtc()); }

Picos picosBetween(const UtcTime& a, const UtcTime& b) {
  // Widened before subtracting, so far apart instants cannot overflow.
  return (static_cast<Picos>(b.seconds) - a.seconds) * picosPerSecond +
         (static_cast<Picos>(b.picos) - a.picos);
}

double millisBetween(const UtcTime& a, const UtcTime& b) {
  const int64_t seconds = b.seconds - a.seconds;
  const int64_t picos = b.picos - a.picos;
  // The parts may differ in sign: from 1.9 s to 2.1 s is 1000 - 800 = 200 ms.
  const int64_t wholeMs = seconds * 1000 + picos / picosPerMilli;
  const int64_t restPicos = picos % picosPerMilli;
  return static_cast<double>(wholeMs) + static_cast<double>(restPicos) / 1e9;
}

Duration durationBetween(const UtcTime& a, const UtcTime& b) {
  return Duration{picosBetween(a, b)};
}

std::string show(const UtcTime& t) { return dateAndTime(t.seconds, t.picos) + " UTC"; }

std::string show(const ZonedTime& t) {
  std::string out = dateAndTime(t.utc.seconds + t.offsetSeconds, t.utc.picos) + " ";
  if (!t.zone.empty()) return out + t.zone;
  int32_t off = t.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[16];
  // An offset of -12600 seconds prints as "-0330".
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

std::string show(const Duration& d) {
  // Unsigned, so that even the most negative count has a magnitude.
  using Magnitude = unsigned __int128;
  const Magnitude magnitude =
      d.picos < 0 ? static_cast<Magnitude>(-(d.picos + 1)) + 1 : static_cast<Magnitude>(d.picos);
  std::string seconds;
  Magnitude whole = magnitude / picosPerSecond;
  // Runs at least once, so an empty span reads "0s".
  do {
    seconds.insert(seconds.begin(), static_cast<char>('0' + static_cast<int>(whole % 10)));
    whole /= 10;
  } while (whole != 0);
  return (d.picos < 0 ? "-" : "") + seconds +
         fraction(static_cast<int64_t>(magnitude % picosPerSecond)) + "s";
}

}  // namespace zem
