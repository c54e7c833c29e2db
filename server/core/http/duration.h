// The one duration type of the HTTP runtime's interface: a span of monotonic
// time, so deadlines never move when the wall clock is set.
#pragma once

#include <chrono>

namespace vinu::http {

using Duration = std::chrono::steady_clock::duration;

}  // namespace vinu::http
