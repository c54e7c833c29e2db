/*
 * Turns looked-up variables into text or integers; an unusable number gives the caller's fallback
 * instead of an error.
 */
#include "core/env.h"

#include "core/env_variable.h"
#include "core/text.h"

namespace vinu {

Environment ProcessEnvironment() {
  return [](std::string_view name) { return platform::EnvironmentVariable(name); };
}

std::string EnvText(const Environment& env, std::string_view name) { return env(name).value_or(""); }

std::int64_t EnvInt(const Environment& env, std::string_view name, std::int64_t fallback) {
  long long v = 0;
  auto raw = env(name);
  if (!raw || !text::ParseInt64(*raw, v)) return fallback;
  return v;
}

std::int64_t EnvIntIn(const Environment& env, std::string_view name, std::int64_t fallback, std::int64_t min,
                      std::int64_t max) {
  const std::int64_t v = EnvInt(env, name, fallback);
  // The fallback itself is not checked against the range: with min 1, max 10 and fallback 0, "11"
  // gives 0.
  return v < min || v > max ? fallback : v;
}

}  // namespace vinu
