/*
 * Checks RFC 3339 text in both directions, the manual clock and calendar-year arithmetic. Instants
 * are built from Unix seconds plus nanoseconds, and local formatting is steered by setting TZ
 * through ZoneGuard. The format table also drives the parser, so its rows must read back to the
 * same instant. The edge rows sit at the two ends of what a 64-bit nanosecond count holds.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include "core/test_env.h"

namespace vinu {
namespace {

// The zones are written as POSIX TZ rules with fixed offsets, which the
// Windows C runtime reads the same way.
struct ZoneGuard : testutil::ScopedEnv {
  // POSIX TZ offsets count west of UTC, so the sign is the reverse of the text's: MSK-3 prints as
  // +03:00 and EST5 as -05:00.
  explicit ZoneGuard(const char* tz) : ScopedEnv("TZ", tz) {}
};

// nanos may be negative. The earliest row needs that, because its whole second taken downward
// would already be out of range.
TimePoint at(std::int64_t secs, std::int64_t nanos) {
  return FromUnixSeconds(secs) + std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

TEST(Rfc3339, FormatsFractionsAndZones) {
  struct Case {
    std::int64_t secs, nanos;
    const char* tz;
    std::string_view want;
  } cases[] = {
      {0, 0, "UTC0", "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, "UTC0", "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, "UTC0", "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 1000, "UTC0", "2023-11-14T22:13:20.000001Z"},
      {1700000000, 0, "MSK-3", "2023-11-15T01:13:20+03:00"},
      {1700000000, 250000000, "IST-5:30", "2023-11-15T03:43:20.25+05:30"},
      {1700000000, 0, "EST5", "2023-11-14T17:13:20-05:00"},
      {-1, 0, "UTC0", "1969-12-31T23:59:59Z"},
      {951782400, 0, "UTC0", "2000-02-29T00:00:00Z"},
      {1700000000, 0, "LMT-0:19:32", "2023-11-14T22:13:20Z"},  // an offset with seconds
      {9223372036, 854775807, "UTC0", "2262-04-11T23:47:16.854775807Z"},    // the latest TimePoint
      {-9223372036, -854775808, "UTC0", "1677-09-21T00:12:43.145224192Z"},  // the earliest
  };
  for (const auto& c : cases) {
    // The zone must be set before the call that formats with Zone::Local.
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatRfc3339(at(c.secs, c.nanos), Zone::Local), c.want);
    auto back = ParseRfc3339(c.want);
    ASSERT_TRUE(back) << c.want;
    // The LMT row passes as well, since its text was written in UTC and still names the same
    // instant.
    EXPECT_EQ(*back, at(c.secs, c.nanos)) << c.want;
  }
  ZoneGuard zone("MSK-3");
  // The zone is three hours east here, so the Z and the unshifted hour show that Zone::Utc ignores
  // TZ. Fraction::None drops the 9 ns.
  EXPECT_EQ(FormatRfc3339(at(1700000000, 9), Zone::Utc, Fraction::None), "2023-11-14T22:13:20Z");
}

TEST(Rfc3339, RefusesMalformedTimes) {
  for (std::string_view bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                               "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z",
                               "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20+0300", "2023-11-14T22:13:20Zjunk",
                               // one nanosecond past either end of what a TimePoint holds, and far past
                               "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                               "9999-12-31T23:59:59Z", "0000-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  auto clock = ManualClock::AtUnix(1000);
  EXPECT_EQ(clock.UnixSeconds(), 1000);
  clock.Advance(std::chrono::seconds(90));
  EXPECT_EQ(clock.UnixSeconds(), 1090);
  // The clock now stands at 1089.999 s.
  clock.Advance(std::chrono::milliseconds(-1));
  EXPECT_EQ(clock.UnixSeconds(), 1089);  // floors, like Unix seconds of a time before 1090
  clock.Set(FromUnixSeconds(5));
  EXPECT_EQ(clock.UnixSeconds(), 5);
}

// The 2028 rows differ in the target year: 2033 has no 29 February and rolls to 1 March, while
// 2032 keeps it. The 1969 row starts from a negative second count.
TEST(CalendarYears, KeepTheTimeOfDayAndRollLeapDaysForward) {
  struct Case {
    const char* from;
    int years;
    const char* to;
  };
  const Case cases[] = {
      {"2026-12-17T04:05:06Z", 5, "2031-12-17T04:05:06Z"},
      {"2028-02-29T23:59:59Z", 5, "2033-03-01T23:59:59Z"},
      {"2028-02-29T00:00:00Z", 4, "2032-02-29T00:00:00Z"},
      {"2026-12-31T12:00:00Z", 10, "2036-12-31T12:00:00Z"},
      {"1969-12-31T23:59:59Z", 1, "1970-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto from = ParseRfc3339(c.from);
    ASSERT_TRUE(from) << c.from;
    EXPECT_EQ(FormatRfc3339(FromUnixSeconds(AddCalendarYears(ToUnixSeconds(*from), c.years)), Zone::Utc), c.to)
        << c.from;
  }
}

}  // namespace
}  // namespace vinu
