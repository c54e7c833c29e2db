#include "core/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vinu::qr {
namespace {

// The quiet zone every QR reader expects around the symbol, in modules.
constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// A symbol as rows of booleans (true = dark module).
struct Symbol {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]; }
};

Result<Symbol> encodeSymbol(std::string_view text) {
  if (text.empty()) return Fail("nothing to encode in a QR code");
  // No QR code holds more than 7089 characters (digits only, level L); a longer
  // text is refused before its length is narrowed to the encoder's int.
  if (text.size() > 7089) return Fail("content too long for a QR code");
  // Data mode takes any bytes, NUL included; version 0 picks the smallest
  // version that holds the text.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) {
    if (errno == ERANGE) return Fail("content too long for a QR code");
    return Fail(std::string("QR encoding failed: ") + std::strerror(errno));
  }
  Symbol s;
  s.width = code->width;
  s.dark.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.width));
  for (std::size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = (code->data[i] & 1) != 0;
  return s;
}

// Packs the image as 1-bit grey rows (bit set = white), most significant bit
// first, as PNG expects.
std::vector<Bytes> drawRows(const Symbol& s, int size, int scale) {
  const int drawn = (s.width + 2 * kQuietModules) * scale;
  const int offset = (size - drawn) / 2;
  const std::size_t rowBytes = (static_cast<std::size_t>(size) + 7) / 8;
  std::vector<Bytes> rows(static_cast<std::size_t>(size), Bytes(rowBytes, 0xff));
  for (int y = 0; y < size; ++y) {
    int my = y - offset;
    if (my < 0 || my >= drawn) continue;
    my = my / scale - kQuietModules;
    if (my < 0 || my >= s.width) continue;
    Bytes& row = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < size; ++x) {
      int mx = x - offset;
      if (mx < 0 || mx >= drawn) continue;
      mx = mx / scale - kQuietModules;
      if (mx < 0 || mx >= s.width || !s.at(mx, my)) continue;
      row[static_cast<std::size_t>(x) / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
    }
  }
  return rows;
}

// libpng reports errors by longjmp; these callbacks and writeImage keep every
// C++ object with a destructor outside the frames that jump skips.
struct PngSink {
  Bytes* out;
  char message[128];
};

void onPngError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::strncpy(sink->message, message != nullptr ? message : "png error", sizeof sink->message - 1);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

void onPngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) png_error(png, "out of memory");
}

void onPngFlush(png_structp) {}

bool writeImage(png_structp png, png_infop info, PngSink* sink, png_bytepp rows, png_uint_32 size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, onPngWrite, onPngFlush);
  // Fixed filter and compression, and no time or text chunks, so the bytes
  // depend on the picture alone.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, size, size, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

Result<Bytes> writePng(std::vector<Bytes>& rows, int size) {
  Bytes out;
  PngSink sink{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onPngError, onPngWarning);
  if (png == nullptr) return Fail("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Fail("png: cannot create writer");
  }
  std::vector<png_bytep> pointers;
  pointers.reserve(rows.size());
  for (auto& row : rows) pointers.push_back(row.data());
  bool written = writeImage(png, info, &sink, pointers.data(), static_cast<png_uint_32>(size));
  png_destroy_write_struct(&png, &info);
  if (!written) return Fail(std::string("png: ") + sink.message);
  return out;
}

}  // namespace

Result<Bytes> EncodePng(std::string_view text, int sizePixels) {
  auto symbol = encodeSymbol(text);
  if (!symbol) return Fail(symbol.error());
  const int modules = symbol->width + 2 * kQuietModules;
  const int scale = sizePixels / modules;
  if (scale < 1) return Fail("QR code does not fit " + std::to_string(sizePixels) + " pixels");
  auto rows = drawRows(*symbol, sizePixels, scale);
  return writePng(rows, sizePixels);
}

}  // namespace vinu::qr
