// Any byte string: parsing never crashes, and whatever parses re-encodes to JSON
// that parses again and reaches a stable text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vinu::json;
  for (Mode mode : {Mode::Strict, Mode::Lenient}) {
    auto v = Parse(text, {.mode = mode});
    if (!v) continue;
    std::string once = Serialize(*v);
    auto again = Parse(once, {.mode = Mode::Strict});
    if (!again) std::abort();
    // A double -0 is written "-0", which reads back as the integer 0: the one
    // change a second round may make.
    std::string twice = Serialize(*again);
    if (twice != WithoutNegativeZeros(once)) std::abort();
    if (v->is_object()) {
      std::string s;
      std::int64_t i = 0;
      std::uint64_t u = 0;
      double d = 0;
      bool b = false;
      std::vector<std::string> list;
      ObjectReader r(v->as_object(), mode);
      r.Field("type", s).Field("ts", i).Field("n", u).Field("x", d).Field("b", b).Field("to", list);
      (void)r.Finish();
    }
  }
  return 0;
}
