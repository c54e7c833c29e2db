/*
 * Converts between instants, calendar dates and RFC 3339 text in integer arithmetic; only the
 * local zone's offset comes from the system, through LocalOffsetSeconds. Formatting floors the
 * time to seconds, adds the offset, splits off the day number and hands it to civilFromDays.
 * Parsing goes the other way through daysFromCivil and refuses what a TimePoint cannot hold.
 * Rounding down instead of toward zero is what keeps times before 1970 on the right day.
 */
#include "core/clock.h"

#include <ctime>

#include "core/calendar.h"

namespace vinu {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. For 1970-01-01 the year is 1969 and the month 10,
  // so doy = (1530 + 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 1970-01-01 gives 4 * 146097 + 135080 = 719468, which the
  // subtraction brings to day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of daysFromCivil: doy 306 gives 1532 / 153 = month 10 and day 1,
  // which is 1 January, and the return then adds one to the year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity, where plain division rounds toward zero: floorDiv(-1, 86400) is
// -1, so one second before 1970 is day -1 at second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t AddCalendarYears(std::int64_t unixSeconds, int years) {
  const std::int64_t days = floorDiv(unixSeconds, 86400);
  const std::int64_t timeOfDay = unixSeconds - days * 86400;
  const Civil c = civilFromDays(days);
  // daysFromCivil is linear in the day, so 29 February of a common year lands
  // on the day after 28 February.
  return daysFromCivil(c.year + years, c.month, c.day) * 86400 + timeOfDay;
}

std::int64_t Clock::UnixSeconds() const { return ToUnixSeconds(Now()); }

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

ManualClock ManualClock::AtUnix(std::int64_t seconds) { return ManualClock(FromUnixSeconds(seconds)); }

TimePoint FromUnixSeconds(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

std::int64_t ToUnixSeconds(TimePoint t) {
  // Half a second before 1970 gives -1 here, not 0.
  return floorDiv(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), 1'000'000'000);
}

std::string FormatRfc3339(TimePoint t, Zone zone, Fraction fraction) {
  const std::int64_t nanosTotal = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = floorDiv(nanosTotal, 1'000'000'000);
  // The remainder taken directly: secs * 10^9 overflows within the last second
  // before the earliest time a TimePoint holds.
  const std::int64_t nanos = (nanosTotal % 1'000'000'000 + 1'000'000'000) % 1'000'000'000;

  long offset = 0;
  if (zone == Zone::Local) {
    offset = LocalOffsetSeconds(static_cast<std::time_t>(secs));
    // Local mean time before zones were standardised has offsets with seconds
    // (Amsterdam: +00:19:32), which "+hh:mm" cannot carry; UTC states the same
    // instant exactly.
    if (offset % 60 != 0) offset = 0;
  }
  // The offset goes in before the split into days, so the date moves with local midnight: 22:13:20
  // on 14 November at +03:00 is 01:13:20 on the 15th.
  const std::int64_t shifted = secs + offset;
  const std::int64_t days = floorDiv(shifted, 86400);
  const std::int64_t sod = shifted - days * 86400;
  const Civil c = civilFromDays(days);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(c.year),
                        c.month, c.day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // A zero fraction must not get here: stripping its zeros would leave a bare point. 500000000
  // becomes .500000000 and then .5.
  if (fraction == Fraction::Nanos && nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the divisions need the magnitude: -19800 gives a = 19800
    // and -05:30.
    long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

Result<TimePoint> ParseRfc3339(std::string_view s) {
  auto bad = [] { return Fail("invalid rfc 3339 time"); };
  std::size_t pos = 0;
  // Moves pos only on success and checks the length first, so a short text fails without reading
  // past its end.
  auto digits = [&](std::size_t n, std::int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  // Accepts a lower-case t where T is expected; other characters must match exactly.
  auto expect = [&](char c) {
    if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) return false;
    ++pos;
    return true;
  };
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) || !expect('T') ||
      !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return bad();
  static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested first because month - 1 indexes the table. The table allows 29
  // February, which the leap test then limits.
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return bad();
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    // A tenth digit is refused rather than dropped, since nanoseconds could not keep it.
    if (n == 0 || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) return bad();
    // Scales to nanoseconds: .5 reads as 5 with n = 1, and eight multiplications make it
    // 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time minus its offset is UTC, so 01:13:20+03:00 becomes 22:13:20 the day before.
  std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  // Four digits of year reach far past what nanoseconds in 64 bits hold (1677 to
  // 2262). Such a time is refused: wrapped, it would silently become another date.
  // Seconds rounded toward zero first, since before 1970 the whole seconds alone
  // can overflow where the time itself still fits.
  if (secs < 0 && nanos > 0) {
    // The earliest time arrives as -9223372037 s + 145224192 ns, whose product overflows; as
    // -9223372036 s - 854775808 ns it fits.
    ++secs;
    nanos -= 1'000'000'000;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, nanos, &total))
    return bad();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(total)));
}

}  // namespace vinu
