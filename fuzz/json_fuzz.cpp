// Any byte string: parsing never crashes, and whatever parses re-encodes to JSON
// that parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vinu::json;
  for (Mode mode : {Mode::Strict, Mode::Lenient}) {
    auto v = Parse(text, {.mode = mode});
    if (!v) continue;
    std::string once = Serialize(*v);
    auto again = Parse(once, {.mode = Mode::Strict});
    if (!again || Serialize(*again) != once) std::abort();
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
