// Small text helpers shared by the parsers of settings and requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vinu::text {

// Removes white space from both ends: ASCII space, tab, line feed, vertical tab,
// form feed and carriage return, and the Unicode space characters (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

std::vector<std::string_view> Split(std::string_view s, char sep);

// Strict base-10 integer: optional sign, digits, nothing else, no overflow.
bool ParseInt64(std::string_view s, long long& out);

}  // namespace vinu::text
