// Any byte string: parsing never crashes; a value that parses is written by our
// writer to text that parses again to an equal value and reaches a stable text;
// Strict accepts nothing Lenient refuses; and nesting is accepted exactly up to
// the parser's depth limit, so a hostile document cannot exhaust the stack.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"

namespace {

namespace bj = boost::json;


// The JSON text with every number "-0" written "0" (strings left alone).
std::string WithoutNegativeZeros(std::string_view json) {
  std::string out;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < json.size() && json[i + 1] == '0' &&
               (i + 2 == json.size() || std::string_view(",]}").find(json[i + 2]) != std::string_view::npos)) {
      continue;  // drop the sign of a bare zero
    }
    out.push_back(c);
  }
  return out;
}

// An integral double equals an integer of the same value: the writer prints
// whole doubles below 1e21 without a fraction, which read back as integers.
bool sameNumber(const bj::value& a, const bj::value& b) {
  auto asInt = [](const bj::value& v, std::int64_t& i, std::uint64_t& u) -> int {
    if (v.is_int64()) return i = v.get_int64(), 1;
    if (v.is_uint64()) return u = v.get_uint64(), 2;
    return 0;
  };
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double() || b.is_double()) {
    const double d = a.is_double() ? a.get_double() : b.get_double();
    const bj::value& other = a.is_double() ? b : a;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    const int kind = asInt(other, i, u);
    if (std::trunc(d) != d) return false;
    if (kind == 1) return d >= -0x1p63 && d < 0x1p63 && static_cast<std::int64_t>(d) == i;
    return d >= 0 && d < 0x1p64 && static_cast<std::uint64_t>(d) == u;
  }
  // Both integers: equal values whatever their kinds.
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const std::int64_t i = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  return i >= 0 && static_cast<std::uint64_t>(i) == u;
}

bool same(const bj::value& a, const bj::value& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && sameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const auto* other = y.if_contains(member.key());
        if (other == nullptr || !same(member.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Arrays and objects nested in each other; a scalar has depth 0.
std::size_t depthOf(const bj::value& v) {
  std::size_t inner = 0;
  if (v.is_array())
    for (const auto& item : v.get_array()) inner = std::max(inner, depthOf(item));
  else if (v.is_object())
    for (const auto& member : v.get_object()) inner = std::max(inner, depthOf(member.value()));
  else
    return 0;
  return inner + 1;
}

// The value inside `levels` more arrays.
std::string nested(const std::string& json, std::size_t levels) {
  return std::string(levels, '[') + json + std::string(levels, ']');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vinu::json;
  const std::size_t limit = kMaxDepth;
  FUZZ_CHECK(ParseOptions{}.maxDepth == kMaxDepth);
  auto strict = Parse(text, {.mode = Mode::Strict});
  auto lenient = Parse(text, {.mode = Mode::Lenient});
  if (strict) FUZZ_CHECK(lenient && same(*strict, *lenient));
  for (auto* v : {&strict, &lenient}) {
    if (!*v) continue;
    const bj::value& value = **v;
    FUZZ_CHECK(depthOf(value) <= limit);
    std::string once = Serialize(value);
    auto again = Parse(once, {.mode = Mode::Strict});
    FUZZ_CHECK(again && same(value, *again));
    // A double -0 is written "-0", which reads back as the integer 0: the one
    // change a second round may make.
    FUZZ_CHECK(Serialize(*again) == WithoutNegativeZeros(once));
    if (value.is_object()) {
      std::string s;
      std::int64_t i = 0;
      std::uint64_t u = 0;
      double d = 0;
      bool b = false;
      std::vector<std::string> list;
      ObjectReader r(value.as_object(), Mode::Lenient);
      r.Field("type", s).Field("ts", i).Field("n", u).Field("x", d).Field("b", b).Field("to", list);
      (void)r.Finish();
    }
  }
  // Wrapped to the depth limit the value still parses; one level more and it
  // is refused.
  if (lenient) {
    const std::string once = Serialize(*lenient);
    const std::size_t depth = depthOf(*lenient);
    FUZZ_CHECK(Parse(nested(once, limit - depth), {.mode = Mode::Strict}).has_value());
    FUZZ_CHECK(!Parse(nested(once, limit - depth + 1), {.mode = Mode::Strict}).has_value());
  }
  return 0;
}
