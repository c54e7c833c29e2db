#include "core/qr.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace vinu::qr {
namespace {

// What a real reader (Debian's zbarimg) finds in a PNG, without its final line feed.
std::string scan(const Bytes& png) {
  testutil::TempDir temp;
  const std::string path = temp / "code.png";
  EXPECT_TRUE(files::WriteAtomic(path, AsText(png)));
  const std::string command = "zbarimg --raw -q " + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::uint32_t bigEndian32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string pattern(std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[(i * 7 + i / 64) % 64]);
  return s;
}

TEST(QrPng, RealReaderDecodesSquareImagesOfEverySize) {
#ifdef _WIN32
  GTEST_SKIP() << "the independent reader (zbarimg) is a Linux program; tests/windows/smoke.sh reads a QR code "
                  "written by the Windows vinu-keygen with it";
#endif
  struct Case {
    std::string text;
    int size;
  };
  const Case cases[] = {
      {"x", 512},
      {"vinu://join/VINU1." + pattern(180), 512},
      {"VINU1." + pattern(220), 768},
      // A JSON invitation carrying a private authority's certificate.
      {"vinu://join/VINU3." + pattern(1500), 512},
      {"VINU3." + pattern(1500), 768},
      // The largest text that fits: version 40 holds 2331 bytes at level M.
      {pattern(2331), 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes at " + std::to_string(c.size));
    auto png = EncodePng(c.text, c.size);
    ASSERT_TRUE(png) << png.error().text();
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(AsText(*png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(AsText(*png).substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(*png, 16), static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(bigEndian32(*png, 20), static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(scan(*png), c.text);
  }
}

TEST(QrPng, EqualInputGivesIdenticalBytes) {
  const std::string text = "vinu://join/VINU1." + pattern(180);
  auto a = EncodePng(text, 768);
  auto b = EncodePng(text, 768);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto other = EncodePng(text + "A", 768);
  ASSERT_TRUE(other);
  EXPECT_NE(*a, *other);
}

TEST(QrPng, RefusesWhatCannotBeDrawn) {
  struct Case {
    std::string text;
    int size;
    std::string error;
  };
  const Case cases[] = {
      {pattern(2332), 768, "content too long for a QR code"},
      {pattern(20000), 768, "content too long for a QR code"},
      {"", 512, "nothing to encode in a QR code"},
      // Version 1 is 21 modules plus 8 of quiet zone.
      {"x", 28, "QR code does not fit 28 pixels"},
      {"x", 0, "QR code does not fit 0 pixels"},
      {"x", -5, "QR code does not fit -5 pixels"},
  };
  for (const auto& c : cases) {
    auto png = EncodePng(c.text, c.size);
    ASSERT_FALSE(png) << c.text.size() << " bytes at " << c.size;
    EXPECT_EQ(png.error().text(), c.error);
  }
  EXPECT_TRUE(EncodePng("x", 29));
}

}  // namespace
}  // namespace vinu::qr
