// Every byte string has exactly one text in each encoding, because key texts
// identify devices: whatever a decoder accepts must be the very text the
// encoder writes for the decoded bytes. Besides, the two base64 alphabets agree
// wherever they overlap, and hexadecimal accepts either case but writes lower.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.h"
#include "fuzz_check.h"

namespace {


bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto standard = Base64Decode(text);
  if (standard) {
    FUZZ_CHECK(Base64Encode(*standard) == text);
    std::size_t fill = 0;
    while (fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
    FUZZ_CHECK(text.size() % 4 == 0 && fill <= 2 && standard->size() == text.size() / 4 * 3 - fill);
  }
  const auto url = Base64UrlDecode(text);
  if (url) {
    FUZZ_CHECK(Base64UrlEncode(*url) == text);
    FUZZ_CHECK(!hasAny(text, "=+/"));
  }
  // A standard text without "=", "+" and "/" is also a url text of the same
  // bytes, and the other way round for a url text of whole groups without "-"
  // and "_".
  if (!hasAny(text, "=+/-_") && text.size() % 4 == 0) {
    FUZZ_CHECK(standard.has_value() == url.has_value());
    if (standard) FUZZ_CHECK(*standard == *url);
  }
  // The text of the decoded bytes in the other alphabet decodes to them too.
  if (standard) FUZZ_CHECK(Base64UrlDecode(Base64UrlEncode(*standard)).value() == *standard);
  if (url) FUZZ_CHECK(Base64Decode(Base64Encode(*url)).value() == *url);

  if (auto hex = HexDecode(text)) {
    FUZZ_CHECK(HexEncode(*hex) == lower(text));
    FUZZ_CHECK(IsLowerHex(HexEncode(*hex), text.size()));
  } else {
    // Refused only for an odd length or a character that is no hex digit.
    FUZZ_CHECK(text.size() % 2 != 0 || lower(text).find_first_not_of("0123456789abcdef") != std::string::npos);
  }
  return 0;
}
