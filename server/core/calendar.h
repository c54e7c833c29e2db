// The C library's calendar calls that differ between systems: broken-down UTC
// time and the local zone's offset from UTC at an instant.
#pragma once

#include <ctime>

namespace vinu {

// The calendar fields of t in UTC; false when the system cannot represent t.
bool UtcFields(std::time_t t, std::tm& out);

// Seconds east of UTC of local time at t (summer time included), as the
// process's zone (TZ) says; 0 when it cannot be known.
long LocalOffsetSeconds(std::time_t t);

}  // namespace vinu
