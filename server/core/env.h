// Environment variables as the backends read them, behind a function so tests
// can hand in a table instead of changing the process environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vinu {

using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, looked up at each call (so variables "read at each
// use" see changes).
Environment ProcessEnvironment();

// The variable's text, or the empty text when unset.
std::string EnvText(const Environment& env, std::string_view name);

// A decimal integer (optional sign, no white space); the fallback when the
// variable is unset, empty or not such a number.
std::int64_t EnvInt(const Environment& env, std::string_view name, std::int64_t fallback);

// The same, and a number outside [min, max] also gives the fallback: a setting
// pushed out of its range must never turn into "unlimited" or overflow later
// arithmetic.
std::int64_t EnvIntIn(const Environment& env, std::string_view name, std::int64_t fallback, std::int64_t min,
                      std::int64_t max);

}  // namespace vinu
