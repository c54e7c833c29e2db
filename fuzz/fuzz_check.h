// A property of a fuzz target: when it does not hold, the target names it and
// aborts, which libFuzzer reports as a crash and saves the input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// For parsers that read files: one scratch file for the whole run, rewritten
// with each input.
inline const std::string& ScratchFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/vinu-fuzz-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

inline void WriteScratch(std::string_view data) {
  FILE* f = std::fopen(ScratchFile().c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
    std::abort();
}

}  // namespace vinu::fuzz

#define FUZZ_CHECK(...) \
  ((__VA_ARGS__) ? static_cast<void>(0) : ::vinu::fuzz::PropertyFailed(#__VA_ARGS__, __FILE__, __LINE__))
