#include "core/calendar.h"

namespace vinu {

bool UtcFields(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }

long LocalOffsetSeconds(std::time_t t) {
  // The C runtime has no tm_gmtoff; the local fields read back as if they
  // were UTC differ from t by the offset.
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return 0;
  const std::time_t asUtc = ::_mkgmtime(&local);
  if (asUtc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<long>(asUtc - t);
}

}  // namespace vinu
