// Instants with picosecond precision, in UTC or with a local zone.
#pragma once

#include <cstdint>
#include <string>

namespace zem {

inline constexpr int64_t picosPerSecond = 1'000'000'000'000;
inline constexpr int64_t picosPerMilli = 1'000'000'000;

// A count of picoseconds wide enough for the difference of any two instants.
using Picos = __int128;

struct UtcTime {
  int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  int64_t picos = 0;    // 0 .. 999'999'999'999
  auto operator<=>(const UtcTime&) const = default;
};

// A local date-time: the instant, the zone's offset from UTC and its name
// ("" when the system gives the zone no abbreviation).
struct ZonedTime {
  UtcTime utc;
  int32_t offsetSeconds = 0;
  std::string zone;
  bool operator==(const ZonedTime&) const = default;
};

// A span of time for messages, in picoseconds.
struct Duration {
  Picos picos = 0;
};

UtcTime nowUtc();
ZonedTime nowLocal();
// The local zone at the given instant.
ZonedTime toLocal(const UtcTime& t);

// Picoseconds from a to b, exact for any two instants.
Picos picosBetween(const UtcTime& a, const UtcTime& b);
// Milliseconds from a to b (for the timing logs): the whole milliseconds and the
// rest convert exactly, and only their sum rounds.
double millisBetween(const UtcTime& a, const UtcTime& b);
// From a to b as a duration.
Duration durationBetween(const UtcTime& a, const UtcTime& b);

// Text notation: "2011-10-01 12:34:56.5 UTC", local times with the zone name or
// "+0100", durations as "86400s".
std::string show(const UtcTime& t);
std::string show(const ZonedTime& t);
std::string show(const Duration& d);

}  // namespace zem
