// A property of a fuzz target: when it does not hold, the target names it and
// aborts, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vinu::fuzz {

[[noreturn]] inline void PropertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\nproperty failed: %s\n  at %s:%d\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

// With VINU_FUZZ_TRACE set, targets describe what each input did, which shows
// whether seeds reach the cases they are named after.
inline bool Tracing() {
  static const bool on = std::getenv("VINU_FUZZ_TRACE") != nullptr;
  return on;
}

}  // namespace vinu::fuzz

#define FUZZ_CHECK(...) \
  ((__VA_ARGS__) ? static_cast<void>(0) : ::vinu::fuzz::PropertyFailed(#__VA_ARGS__, __FILE__, __LINE__))
