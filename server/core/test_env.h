// For tests: an environment variable of this process set for the life of the
// object and put back afterwards. The C library's idea of the local time zone
// is re-read both times, so TZ takes effect at once. Header-only so that no
// program links it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vinu::testutil {

class ScopedEnv {
 public:
  // nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    put(value);
  }
  ~ScopedEnv() { put(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
    ::_tzset();
#else
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
    ::tzset();
#endif
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vinu::testutil
