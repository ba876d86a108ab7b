// Local date and time: broken-down fields, the 8-byte "days since 1899-12-30" form that the
// settings store keeps, the regional text of the log (the process's LC_TIME, "%x %X") and the
// ISO 8601 text with milliseconds and the local offset that remote services receive.
// Local time and its offset come from the C library, so TZ and DST are honoured.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace kavro {

struct LocalDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  long utc_offset_seconds = 0;  // offset of local time from UTC at that instant (filled by ToLocal)
  bool operator==(const LocalDateTime&) const = default;
};

// Applies the environment's locale to LC_TIME (and LC_CTYPE); programs call it once at start.
void InitProcessLocale();

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int millisecond = 0);

LocalDateTime ToLocal(SystemTime t);
// The conversions of ToLocal and FromLocal look at TZ every time, so that a change counts at
// once. While an object of this class lives, they take this thread's time zone as it was when the
// object was made: for loops that convert many times in one go (decoding a punch file).
class LocalZoneBatch {
 public:
  LocalZoneBatch();
  ~LocalZoneBatch();
  LocalZoneBatch(const LocalZoneBatch&) = delete;
  LocalZoneBatch& operator=(const LocalZoneBatch&) = delete;
};

// The years whose every instant the system clock can hold.
inline constexpr int kFirstInstantYear = 1678;
inline constexpr int kLastInstantYear = 2261;
// The instant of a local date and time. In a DST gap the C library's choice applies. Fails with
// "Invalid argument to date encode" for a year the system clock cannot hold.
SystemTime FromLocal(const LocalDateTime& local);

// Days since 1899-12-30 00:00 local time, the fraction being the time of day (to the millisecond).
double ToOleDate(const LocalDateTime& local);
double ToOleDate(SystemTime t);
LocalDateTime OleDateToLocal(double ole);
SystemTime FromOleDate(double ole);

// "yyyymmdd", as in log file names.
std::string FormatYmd(const LocalDateTime& local);
// The machine's short date and long time ("%x %X" of LC_TIME).
std::string FormatRegional(SystemTime t);
// 2025-09-16T10:20:30.000+02:00, or ...Z when the local offset at that instant is zero.
std::string FormatIso8601(SystemTime t);
std::string FormatIso8601(const LocalDateTime& local);  // uses local.utc_offset_seconds
// The same text appended to `out` (for callers that build many texts in one buffer).
void AppendIso8601(std::string& out, const LocalDateTime& local);
// "YYYY-MM-DD hh:mm:ss.zzz"
std::string FormatDateTimeMs(const LocalDateTime& local);
// Parses "YYYY-MM-DD hh:mm[:ss[.zzz]]" (also with 'T'); false when malformed or impossible.
bool ParseDateTimeMs(const std::string& text, LocalDateTime& out);

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace kavro
