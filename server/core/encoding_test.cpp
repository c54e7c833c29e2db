/*
 * Pins down the encodings by fixed texts: known pairs are run both ways, and malformed or
 * non-canonical texts must be refused by the decoders. Base64 is tested in its filled and unfilled
 * forms from one table, hexadecimal for case, length and alphabet.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace vinu {
namespace {

TEST(Base64, RoundTripsRfc4648Vectors) {
  // The last pair reaches both symbols in which the alphabets differ: the bytes fb ff split into
  // 62, 63 and 60, giving "+/8=" or "-_8".
  struct Case {
    std::string_view plain, standard, url;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},           {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.standard);
    EXPECT_EQ(Base64UrlEncode(c.plain), c.url);
    auto std = Base64Decode(c.standard);
    ASSERT_TRUE(std) << c.standard;
    EXPECT_EQ(AsText(*std), c.plain);
    auto url = Base64UrlDecode(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(AsText(*url), c.plain);
  }
}

TEST(Base64, RefusesBadInput) {
  for (std::string_view bad : std::initializer_list<std::string_view>{"Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg==Zg==", "Zm9v=", "Zm9v!A==", "-_8=",
                               "Zm9v\nYmFy", "Zm 9v", std::string_view("Zm\0v", 4), "Zg=a",
                               // unused bits of the last symbol set: other spellings of "A" and "ab"
                               "QR==", "QS==", "QT==", "YWJ=", "YWK="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // Here "=" itself is an error, and "Z" alone holds 6 bits, too few for a byte. "QR" fails
  // because the low 4 bits of R (17) are 0001, not zero.
  for (std::string_view bad : {"Z", "Zg==", "Zg=", "+/8", "Zm9vY", "Zm9v Zm9v", "QR", "YWJ"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xde\xad", 4)), "007fdead");
  auto d = HexDecode("DEADbeef");
  ASSERT_TRUE(d);
  EXPECT_EQ(HexEncode(*d), "deadbeef");
  for (std::string_view bad : {"abc", "zz", "0g", " 00"}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_TRUE(IsLowerHex("00ff", 4));
  EXPECT_FALSE(IsLowerHex("00FF", 4));
  EXPECT_FALSE(IsLowerHex("00f", 4));
}

}  // namespace
}  // namespace vinu
