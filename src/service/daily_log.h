// The service's daily log files: "<folder>/log_yyyymmdd.log" (and "error_yyyymmdd.log"), one
// line per message with the regional short date and long time in front, CR LF line ends, in the
// ANSI code page without a byte-order mark. Each message is appended with one write(2); the file
// is never read back. Writing never fails the caller: a line that cannot be written is lost.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kavro {

class DailyLog {
 public:
  // pattern: the file path with one "%s" where the date (yyyymmdd) goes.
  DailyLog(std::string pattern, Clock& clock);
  ~DailyLog();
  DailyLog(const DailyLog&) = delete;
  DailyLog& operator=(const DailyLog&) = delete;

  void Write(std::string_view message) noexcept;

  // The file that a line written at `t` goes to.
  std::string FileFor(SystemTime t) const;
  const std::string& pattern() const { return pattern_; }

  // The bytes of one entry in UTF-8: date, time, " - ", the message, CR LF. Every line break of
  // the message (CR LF, LF or CR) becomes CR LF, so a message breaks into several lines.
  static std::string FormatEntry(SystemTime t, std::string_view message);

  // UTF-8 to the ANSI code page of text files ($KAVRO_ANSI_CODEPAGE, default CP1252); a
  // character the code page cannot hold becomes "?"; an unknown code page leaves the text in UTF-8.
  static std::string ToAnsi(std::string_view utf8);

 private:
  std::string pattern_;
  Clock& clock_;
  std::mutex mutex_;
};

}  // namespace kavro
