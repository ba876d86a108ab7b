#include "platform/datetime.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kavro {

namespace {
constexpr int64_t kOleEpochDays = -25569;  // 1899-12-30 relative to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;
}  // namespace

void InitProcessLocale() {
  // A locale that the system lacks leaves the C locale, which is a fine default for dates and times.
  (void)std::setlocale(LC_ALL, "");
  // Numbers keep the C form whatever the locale: JSON, SQL and logs must not get decimal commas.
  (void)std::setlocale(LC_NUMERIC, "C");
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
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalDateTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.millisecond = static_cast<int>(ms);
  out.utc_offset_seconds = tm.tm_gmtoff;
  return out;
}

SystemTime FromLocal(const LocalDateTime& local) {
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

std::string FormatIso8601(const LocalDateTime& l) {
  char buf[96];  // room for every field at its widest, so `n` never exceeds the buffer
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", l.year, l.month, l.day, l.hour,
                        l.minute, l.second, l.millisecond);
  std::string out(buf, static_cast<size_t>(n));
  if (l.utc_offset_seconds == 0) return out + "Z";
  const long off = l.utc_offset_seconds;
  const long a = off < 0 ? -off : off;
  (void)std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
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
