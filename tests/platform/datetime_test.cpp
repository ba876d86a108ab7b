#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <ctime>

#include "test_support.h"

namespace kavro {
namespace {

using test::TzScope;

TEST(OleDate, KnownValuesAndMillisecondRoundTrip) {
  TzScope tz("Europe/Madrid");
  EXPECT_DOUBLE_EQ(ToOleDate(LocalDateTime{1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(ToOleDate(LocalDateTime{2025, 9, 16, 12, 0, 0, 0}), 45916.5);
  EXPECT_DOUBLE_EQ(ToOleDate(LocalDateTime{1899, 12, 29, 6, 0, 0, 0}), -1.25);
  for (const LocalDateTime l :
       {LocalDateTime{2025, 9, 16, 10, 20, 30, 123}, LocalDateTime{2024, 2, 29, 23, 59, 59, 999},
        LocalDateTime{2026, 3, 29, 1, 59, 59, 1}}) {
    EXPECT_EQ(OleDateToLocal(ToOleDate(l)), l);
    const SystemTime t = FromLocal(l);
    EXPECT_EQ(FromOleDate(ToOleDate(t)), t);
  }
}

TEST(Iso8601, OffsetOrZ) {
  {
    TzScope tz("Europe/Madrid");
    EXPECT_EQ(FormatIso8601(FromLocal({2025, 9, 16, 10, 20, 30, 0})), "2025-09-16T10:20:30.000+02:00");
    EXPECT_EQ(FormatIso8601(FromLocal({2025, 1, 16, 10, 20, 30, 45})), "2025-01-16T10:20:30.045+01:00");
  }
  {
    TzScope tz("UTC");
    EXPECT_EQ(FormatIso8601(FromLocal({2025, 9, 16, 10, 20, 30, 0})), "2025-09-16T10:20:30.000Z");
  }
  {
    TzScope tz("America/St_Johns");
    EXPECT_EQ(FormatIso8601(FromLocal({2025, 1, 16, 10, 0, 0, 0})), "2025-01-16T10:00:00.000-03:30");
  }
}

// Conversions remember each local day's offset; they must agree with the C library everywhere,
// also on the days around offset changes and in zones with odd offsets and rules.
TEST(LocalZone, ConversionsAgreeWithTheCLibraryAcrossOffsetChanges) {
  for (const char* zone : {"Europe/Madrid", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                           "Pacific/Apia", "Europe/Dublin", "Africa/Casablanca", "UTC"}) {
    TzScope tz(zone);
    const SystemTime from = FromLocal({2010, 12, 20, 0, 0, 0, 0});
    for (SystemTime t = from; t < from + std::chrono::hours(24 * 380); t += std::chrono::seconds(1217)) {
      const std::time_t tt = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      const LocalDateTime l = ToLocal(t);
      const LocalDateTime expected{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min,         tm.tm_sec,     0,          tm.tm_gmtoff};
      ASSERT_EQ(l, expected) << zone << " at " << tt;
      // Every local time that exists converts back to itself (an hour that comes twice: either
      // of the two, so the offset is not compared).
      LocalDateTime back = ToLocal(FromLocal(l));
      back.utc_offset_seconds = l.utc_offset_seconds;
      ASSERT_EQ(back, l) << zone << " at " << tt;
    }
  }
}

TEST(LocalZone, FollowsAChangeOfTz) {
  TzScope tz("Europe/Madrid");
  const LocalDateTime noon{2025, 1, 16, 12, 0, 0, 0};
  const SystemTime madrid = FromLocal(noon);
  EXPECT_EQ(ToLocal(madrid).utc_offset_seconds, 3600);
  {
    // As mktime does, a new TZ counts at once, even before anyone calls tzset().
    test::ScopedEnv ny("TZ", "America/New_York");
    EXPECT_EQ(FromLocal(noon) - madrid, std::chrono::hours(6));
    EXPECT_EQ(ToLocal(madrid).utc_offset_seconds, -5 * 3600);
  }
  EXPECT_EQ(FromLocal(noon), madrid);
  {
    // A batch keeps the zone of its start until it ends.
    const LocalZoneBatch batch;
    test::ScopedEnv ny("TZ", "America/New_York");
    EXPECT_EQ(FromLocal(noon), madrid);
  }
  EXPECT_EQ(FromLocal(noon), madrid);
}

// A punch dated 2524 must fail as a date, not wrap around the clock's range.
TEST(LocalZone, YearsTheClockCannotHoldFailAsADate) {
  for (int year : {1600, 1677, 2262, 2524, 9999})
    EXPECT_EQ(test::MessageOf([&] {
                FromLocal({year, 3, 5, 8, 15, 0, 0});
              }),
              "Invalid argument to date encode")
        << year;
  EXPECT_NO_THROW(FromLocal({2261, 12, 31, 23, 59, 59, 999}));
  EXPECT_NO_THROW(FromLocal({1678, 1, 1, 0, 0, 0, 0}));
}

TEST(ParseDateTimeMs, AcceptsOptionalPartsAndRejectsImpossible) {
  LocalDateTime l;
  ASSERT_TRUE(ParseDateTimeMs("2025-09-16 10:20:30.123", l));
  EXPECT_EQ(l, (LocalDateTime{2025, 9, 16, 10, 20, 30, 123}));
  ASSERT_TRUE(ParseDateTimeMs("2025-09-16 10:20", l));
  EXPECT_EQ(l, (LocalDateTime{2025, 9, 16, 10, 20, 0, 0}));
  ASSERT_TRUE(ParseDateTimeMs("2025-09-16T10:20:30.5", l));
  EXPECT_EQ(l.millisecond, 500);
  for (const char* bad :
       {"2025-02-30 10:00", "2025-09-16 24:00", "2025-09-16", "x", "2025-09-16 10:20:30.123x"})
    EXPECT_FALSE(ParseDateTimeMs(bad, l)) << bad;
}

}  // namespace
}  // namespace kavro
