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
