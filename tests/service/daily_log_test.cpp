// The daily log file: format, line breaks, day change, code page, appending.
#include "service/daily_log.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kavro {
namespace {

using test::LocalTime;

class DailyLogTest : public ::testing::Test {
 protected:
  std::string File(const std::string& ymd) { return test::ReadFile(dir / ("log_" + ymd + ".log")); }
  test::TempDir dir;
  test::FakeClock clock{LocalTime(2025, 9, 16, 10, 20, 30)};
  DailyLog log{(dir / "log_%s.log").string(), clock};
};

// The tests run in the C locale, whose short date and long time are "%m/%d/%y %H:%M:%S".
TEST_F(DailyLogTest, OneLinePerMessageWithBreaksAndEmptyLines) {
  log.Write("START refresh-punch: (1).");
  log.Write("first\r\nsecond");
  log.Write("KAVRO_VELTRANO: Start - V.2.0.2\r\n");
  log.Write("lf\nand lone cr\rend");
  EXPECT_EQ(File("20250916"),
            "09/16/25 10:20:30 - START refresh-punch: (1).\r\n"
            "09/16/25 10:20:30 - first\r\nsecond\r\n"
            "09/16/25 10:20:30 - KAVRO_VELTRANO: Start - V.2.0.2\r\n\r\n"
            "09/16/25 10:20:30 - lf\r\nand lone cr\r\nend\r\n");
}

TEST_F(DailyLogTest, ALineAfterMidnightGoesToTheNewDaysFile) {
  clock.Set(LocalTime(2025, 12, 31, 23, 59, 59, 999));
  log.Write("last of the year");
  clock.Advance(Millis(2));
  log.Write("first of the year");
  EXPECT_EQ(File("20251231"), "12/31/25 23:59:59 - last of the year\r\n");
  EXPECT_EQ(File("20260101"), "01/01/26 00:00:00 - first of the year\r\n");
}

TEST_F(DailyLogTest, AppendsBehindWhatTheFileHolds) {
  // Whatever is there stays byte for byte: the file is never read and rewritten.
  test::WriteFile(dir / "log_20250916.log", "old line without break\xff");
  log.Write("new");
  EXPECT_EQ(File("20250916"),
            "old line without break\xff"
            "09/16/25 10:20:30 - new\r\n");
}

TEST_F(DailyLogTest, WrittenInTheAnsiCodePageWithoutMark) {
  struct Case {
    const char* codepage;
    std::string expected;
  } cases[] = {
      {nullptr, "C\xe0rrega 5 \x80 ?"},  // CP1252
      {"1252", "C\xe0rrega 5 \x80 ?"},    {"CP1252", "C\xe0rrega 5 \x80 ?"},
      {"ISO-8859-1", "C\xe0rrega 5 ? ?"}, {"UTF-8", "Càrrega 5 € 日"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv cp("KAVRO_ANSI_CODEPAGE",
                       c.codepage ? std::optional<std::string>(c.codepage) : std::nullopt);
    test::TempDir d;
    DailyLog l((d / "log_%s.log").string(), clock);
    l.Write("Càrrega 5 € 日");
    EXPECT_EQ(test::ReadFile(d / "log_20250916.log"), "09/16/25 10:20:30 - " + c.expected + "\r\n")
        << (c.codepage ? c.codepage : "default");
  }
  // Broken UTF-8 does not stop the line.
  log.Write("a\xc3 b");
  EXPECT_EQ(File("20250916"), "09/16/25 10:20:30 - a? b\r\n");
}

TEST_F(DailyLogTest, WritingNeverFailsTheCaller) {
  DailyLog nowhere((dir / "missing" / "log_%s.log").string(), clock);
  EXPECT_NO_THROW(nowhere.Write("lost"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace kavro
