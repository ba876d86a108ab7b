#include "platform/datetime.h"

#include "platform/error.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kavro {

namespace {
constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kSecsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The local time zone, remembered day by day. mktime and localtime_r consult the zone's rules at
// every call (mktime also reads TZ again and, without TZ, looks at /etc/localtime), which costs
// more than all the rest of decoding a punch line. A local day has one UTC offset from its start
// to its end, or one change of offset (DST) somewhere in it; either way both conversions are
// plain arithmetic once that is known. A day is learnt from what localtime_r says (offset and
// fields) at every hour from six hours before the day to three hours after it, and the second of
// a change is found by bisection. A day with more than one change or a change of more than three
// hours, fields that do not follow from the offset (a zone with leap seconds), a date outside
// 1900-2199, and a local time that a change skips or repeats go to the C library as before. Each
// thread keeps its own table; it starts afresh when TZ changes and at least once a second, when
// tzset() also picks up a change of the system's zone.
class ZoneDays {
 public:
  struct Day {
    int64_t days = INT64_MIN;    // the local date, days since 1970-01-01
    bool known = false;          // false: ask the C library for this day
    long before = 0;             // seconds east of UTC before the second `change`
    long after = 0;              // from it on (the same as `before` when nothing changes)
    int64_t change = INT64_MAX;  // UTC second of the change of offset
    int year = 0, month = 0, day = 0;

    long OffsetAt(int64_t secs) const { return secs < change ? before : after; }
  };

  int batches = 0;  // LocalZoneBatch objects alive in this thread: TZ is not looked at

  void Check() {
    if (batches > 0) return;
    const char* tz = std::getenv("TZ");
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const bool same_tz = tz ? has_tz_ && tz_ == tz : !has_tz_;
    if (same_tz && now.tv_sec == checked_) return;
    has_tz_ = tz != nullptr;
    tz_ = tz ? tz : "";
    checked_ = now.tv_sec;
    tzset();
    for (Day& d : table_) d = Day();
  }

  // The day of local date `days` (days since 1970-01-01), learnt on first use.
  const Day& Of(int64_t days) {
    Day& d = table_[static_cast<size_t>(days) & (kSize - 1)];
    if (d.days != days) Learn(d, days);
    return d;
  }

  // The known day that holds the UTC second `secs`, and the offset there; null when none.
  const Day* Holding(int64_t secs, long& offset) {
    const int64_t days = FloorDiv(secs + last_offset_, kSecsPerDay);
    const Day& d = Of(days);
    if (!d.known) return nullptr;
    offset = d.OffsetAt(secs);
    return FloorDiv(secs + offset, kSecsPerDay) == days ? &d : nullptr;
  }

  // The UTC second of the local second `local` (seconds since 1970-01-01 on the local clock) of
  // the known day `d`; false when the day's change skips or repeats that local time.
  static bool Utc(const Day& d, int64_t local, int64_t& secs) {
    const int64_t t1 = local - d.before, t2 = local - d.after;
    const bool first = t1 < d.change, second = t2 >= d.change;
    if (first == second) return false;
    secs = first ? t1 : t2;
    return true;
  }

 private:
  static constexpr size_t kSize = 64;
  static constexpr int64_t kMargin = int64_t{3} * 3600;
  static constexpr int64_t kFirstDay = -25567;  // 1900-01-01
  static constexpr int64_t kLastDay = 84005;    // 2199-12-31

  // The offset at UTC second u; false unless the fields that localtime_r gives follow from it.
  static bool OffsetOf(int64_t u, long& offset) {
    const std::time_t tt = static_cast<std::time_t>(u);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return false;
    offset = tm.tm_gmtoff;
    const int64_t local = u + offset, day = FloorDiv(local, kSecsPerDay);
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec == local - day * kSecsPerDay &&
           DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) == day;
  }

  void Learn(Day& d, int64_t days) {
    d = Day();
    d.days = days;
    if (days < kFirstDay || days > kLastDay) return;
    long noon = 0;  // a first guess of the day's offset
    if (!OffsetOf(days * kSecsPerDay + int64_t{12} * 3600, noon) || noon < -18L * 3600 || noon > 18L * 3600)
      return;
    // With every offset within three hours of the noon one, this window holds the UTC seconds of
    // every local second of the day, under either offset.
    const int64_t first = days * kSecsPerDay - noon - 2 * kMargin;
    const int64_t last = (days + 1) * kSecsPerDay - noon + kMargin;
    long before = 0;
    if (!OffsetOf(first, before)) return;
    long after = before;
    int64_t change = INT64_MAX;
    for (int64_t u = first + 3600; u <= last; u += 3600) {
      long offset = 0;
      if (!OffsetOf(u, offset)) return;
      if (offset == after) continue;
      if (change != INT64_MAX) return;  // a second change
      // The first second of the new offset, after the hour u - 3600 and at most at u.
      int64_t lo = u - 3600, hi = u;
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        long at = 0;
        if (!OffsetOf(mid, at) || (at != before && at != offset)) return;
        (at == before ? lo : hi) = mid;
      }
      change = hi;
      after = offset;
    }
    if (before - noon > kMargin || noon - before > kMargin || after - noon > kMargin ||
        noon - after > kMargin)
      return;
    d.before = before;
    d.after = after;
    d.change = change;
    CivilFromDays(days, d.year, d.month, d.day);
    d.known = true;
    last_offset_ = after;
  }

  Day table_[kSize];
  long last_offset_ = 0;
  std::string tz_;
  bool has_tz_ = false;
  time_t checked_ = -1;
};

ZoneDays& ThreadZone() {
  thread_local ZoneDays zone;
  return zone;
}

ZoneDays& Zone() {
  ZoneDays& zone = ThreadZone();
  zone.Check();
  return zone;
}

char* Digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

void InitProcessLocale() {
  // A locale that the system lacks leaves the C locale, which is a fine default for dates and times.
  (void)std::setlocale(LC_ALL, "");
  // Numbers keep the C form whatever the locale: JSON, SQL and logs must not get decimal commas.
  (void)std::setlocale(LC_NUMERIC, "C");
}

LocalZoneBatch::LocalZoneBatch() {
  ++Zone().batches;
}

LocalZoneBatch::~LocalZoneBatch() {
  --ThreadZone().batches;
}

int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

bool IsValidDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max = 29;
  return day <= max;
}

bool IsValidTime(int hour, int minute, int second, int millisecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         millisecond >= 0 && millisecond < 1000;
}

LocalDateTime ToLocal(SystemTime t) {
  const auto ms_total = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  LocalDateTime out;
  out.millisecond = static_cast<int>(ms);
  long offset = 0;
  if (const ZoneDays::Day* day = Zone().Holding(secs, offset)) {
    const int64_t secs_of_day = secs + offset - day->days * kSecsPerDay;
    out.year = day->year;
    out.month = day->month;
    out.day = day->day;
    out.hour = static_cast<int>(secs_of_day / 3600);
    out.minute = static_cast<int>(secs_of_day / 60 % 60);
    out.second = static_cast<int>(secs_of_day % 60);
    out.utc_offset_seconds = offset;
    return out;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.utc_offset_seconds = tm.tm_gmtoff;
  return out;
}

SystemTime FromLocal(const LocalDateTime& local) {
  // The instants of the system clock (nanoseconds in 64 bits) span the years 1678 to 2262.
  if (local.year < kFirstInstantYear || local.year > kLastInstantYear)
    throw Error("Invalid argument to date encode");
  if (IsValidDate(local.year, local.month, local.day) &&
      IsValidTime(local.hour, local.minute, local.second)) {
    const int64_t days = DaysFromCivil(local.year, local.month, local.day);
    const ZoneDays::Day& day = Zone().Of(days);
    int64_t secs = 0;
    if (day.known &&
        ZoneDays::Utc(
            day, days * kSecsPerDay + int64_t{local.hour} * 3600 + int64_t{local.minute} * 60 + local.second,
            secs))
      return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(secs)) +
             Millis(local.millisecond);
  }
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  const std::time_t tt = mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt) + Millis(local.millisecond);
}

double ToOleDate(const LocalDateTime& l) {
  const int64_t days = DaysFromCivil(l.year, l.month, l.day) - kOleEpochDays;
  const int64_t ms = ((static_cast<int64_t>(l.hour) * 60 + l.minute) * 60 + l.second) * 1000 + l.millisecond;
  const double frac = static_cast<double>(ms) / kMsPerDay;
  // Before the epoch the fraction counts away from zero, as the stored form defines it.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

double ToOleDate(SystemTime t) {
  return ToOleDate(ToLocal(t));
}

LocalDateTime OleDateToLocal(double ole) {
  const double whole = std::trunc(ole);
  int64_t days = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(ole - whole) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    days += ole >= 0 ? 1 : -1;
  }
  LocalDateTime out;
  CivilFromDays(days + kOleEpochDays, out.year, out.month, out.day);
  out.hour = static_cast<int>(ms / 3600000);
  out.minute = static_cast<int>(ms / 60000 % 60);
  out.second = static_cast<int>(ms / 1000 % 60);
  out.millisecond = static_cast<int>(ms % 1000);
  return out;
}

SystemTime FromOleDate(double ole) {
  return FromLocal(OleDateToLocal(ole));
}

std::string FormatYmd(const LocalDateTime& l) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%04d%02d%02d", l.year, l.month, l.day);
  return buf;
}

std::string FormatRegional(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}

void AppendIso8601(std::string& out, const LocalDateTime& l) {
  const long off = l.utc_offset_seconds;
  const long a = off < 0 ? -off : off;
  if (l.year >= 0 && l.year <= 9999 && l.month >= 0 && l.month <= 99 && l.day >= 0 && l.day <= 99 &&
      l.hour >= 0 && l.hour <= 99 && l.minute >= 0 && l.minute <= 99 && l.second >= 0 && l.second <= 99 &&
      l.millisecond >= 0 && l.millisecond <= 999 && a < 100L * 3600) {
    // The common case without printf: "yyyy-mm-ddThh:nn:ss.zzz" and "Z" or "+hh:nn".
    char buf[32];
    char* p = Digits(buf, l.year, 4);
    *p++ = '-';
    p = Digits(p, l.month, 2);
    *p++ = '-';
    p = Digits(p, l.day, 2);
    *p++ = 'T';
    p = Digits(p, l.hour, 2);
    *p++ = ':';
    p = Digits(p, l.minute, 2);
    *p++ = ':';
    p = Digits(p, l.second, 2);
    *p++ = '.';
    p = Digits(p, l.millisecond, 3);
    if (off == 0) {
      *p++ = 'Z';
    } else {
      *p++ = off < 0 ? '-' : '+';
      p = Digits(p, static_cast<int>(a / 3600), 2);
      *p++ = ':';
      p = Digits(p, static_cast<int>(a / 60 % 60), 2);
    }
    out.append(buf, static_cast<size_t>(p - buf));
    return;
  }
  char buf[96];  // room for every field at its widest, so `n` never exceeds the buffer
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", l.year, l.month, l.day, l.hour,
                        l.minute, l.second, l.millisecond);
  out.append(buf, static_cast<size_t>(n));
  if (off == 0) {
    out += 'Z';
    return;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out.append(buf, static_cast<size_t>(n));
}

std::string FormatIso8601(const LocalDateTime& l) {
  std::string out;
  AppendIso8601(out, l);
  return out;
}

std::string FormatIso8601(SystemTime t) {
  return FormatIso8601(ToLocal(t));
}

std::string FormatDateTimeMs(const LocalDateTime& l) {
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", l.year, l.month, l.day, l.hour,
                      l.minute, l.second, l.millisecond);
  return buf;
}

bool ParseDateTimeMs(const std::string& text, LocalDateTime& out) {
  int y, mo, d, h, mi, s = 0, ms = 0;
  char sep = 0;
  int consumed = 0;
  // Every field has a width of at most four digits, so no conversion can overflow.
  // NOLINTNEXTLINE(cert-err34-c)
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &consumed) != 6)
    return false;
  if (sep != ' ' && sep != 'T') return false;
  const char* rest = text.c_str() + consumed;
  if (*rest == ':') {
    int c2 = 0;
    if (std::sscanf(rest, ":%2d%n", &s, &c2) != 1) return false;  // NOLINT(cert-err34-c): two digits
    rest += c2;
    if (*rest == '.') {
      int c3 = 0;
      char digits[4] = {0};
      if (std::sscanf(rest, ".%3[0-9]%n", digits, &c3) != 1) return false;
      std::string dg(digits);
      while (dg.size() < 3) dg += '0';
      ms = std::stoi(dg);
      rest += c3;
    }
  }
  if (*rest != '\0') return false;
  if (!IsValidDate(y, mo, d) || !IsValidTime(h, mi, s, ms)) return false;
  out = LocalDateTime{y, mo, d, h, mi, s, ms, 0};
  return true;
}

}  // namespace kavro
