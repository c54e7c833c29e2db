// Time as every component sees it. Components take a Clock so that tests move
// time (24-hour expiry, 90-second windows) instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  std::int64_t UnixSeconds() const;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // One shared instance for production wiring.
  static const SystemClock& Instance();
};

// A clock that only moves when told to. Safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  static ManualClock AtUnix(std::int64_t seconds);

  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::duration::rep> now_;
};

TimePoint FromUnixSeconds(std::int64_t seconds);
// The same time of day, years calendar years later in UTC; 29 February in a
// year that has none becomes 1 March, as certificate lifetimes count it.
std::int64_t AddCalendarYears(std::int64_t unixSeconds, int years);
std::int64_t ToUnixSeconds(TimePoint t);

enum class Zone { Local, Utc };
enum class Fraction { Nanos, None };

// RFC 3339 text: up to nine fractional digits with trailing zeros dropped (none
// when the time is whole seconds or Fraction::None), then "Z" when the offset is
// zero, otherwise "+hh:mm" or "-hh:mm". A local offset that is not whole minutes
// is written as UTC, so that the text always reads back to the same time.
std::string FormatRfc3339(TimePoint t, Zone zone, Fraction fraction = Fraction::Nanos);

// Reads what FormatRfc3339 writes, with any offset and 1 to 9 fractional digits.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace vinu
