/*
 * Implements both calendar calls with the POSIX reentrant functions, which fill caller-owned
 * storage.
 */
#include "core/calendar.h"

namespace vinu {

bool UtcFields(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

long LocalOffsetSeconds(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace vinu
