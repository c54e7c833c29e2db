#include "core/text.h"

#include <gtest/gtest.h>

namespace vinu::text {
namespace {

TEST(Text, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xe2\x80\xa9"), "");
  EXPECT_EQ(TrimSpace("\xc2\xa1x"), "\xc2\xa1x");  // U+00A1 is not space
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Text, ParsesStrictIntegers) {
  long long v = 0;
  EXPECT_TRUE(ParseInt64("+42", v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(ParseInt64("-9223372036854775808", v));
  for (std::string_view bad : {"", "+", "-", "+-1", "1 ", "0x10", "9223372036854775808", "1.0"})
    EXPECT_FALSE(ParseInt64(bad, v)) << bad;
  EXPECT_EQ(ToUpperAscii("light"), "LIGHT");
  EXPECT_TRUE(EqualFoldAscii("HTTPS", "https"));
  EXPECT_EQ(Split("a,,b", ',').size(), 3u);
}

}  // namespace
}  // namespace vinu::text
