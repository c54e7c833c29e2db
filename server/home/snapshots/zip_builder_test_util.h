// Hand-made ZIP archives for the reader's tests: any name bytes (NUL, "\\",
// duplicates), any file type in the attributes, stored or Deflate data, with
// sizes and checksums as declared by the test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vinu::home::snapshots::testutil {

struct rawEntry {
  std::string name;
  std::string data;  // stored as it is unless deflate
  bool deflate = false;
  std::uint8_t system = 3;         // Unix
  std::uint32_t mode = 0100600;    // the file type and permissions
  std::uint32_t dosAttributes = 0;
  bool badCrc = false;
  // Deflate data of this many zero bytes instead of data (a bomb).
  std::uint64_t zeros = 0;
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Raw Deflate of a string, or of n zero bytes.
inline std::string deflateRaw(const std::string& data, std::uint64_t zeros, std::uint32_t& crc) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string chunk(1 << 20, '\0');
  std::vector<char> buf(1 << 16);
  crc = crc32(0, nullptr, 0);
  auto pump = [&](const char* in, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (zeros == 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    pump(data.data(), data.size(), Z_FINISH);
  } else {
    for (std::uint64_t left = zeros; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
      left -= n;
      pump(chunk.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
  }
  deflateEnd(&z);
  return out;
}

inline std::string buildZip(const std::vector<rawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    std::uint32_t crc = 0;
    std::string body;
    std::uint64_t size = e.zeros != 0 ? e.zeros : e.data.size();
    if (e.deflate || e.zeros != 0) {
      body = deflateRaw(e.data, e.zeros, crc);
    } else {
      body = e.data;
      crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    }
    if (e.badCrc) crc ^= 1;
    const std::uint32_t method = (e.deflate || e.zeros != 0) ? 8 : 0;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& to) {
      put16(to, 0);  // flags
      put16(to, method);
      put16(to, 0);  // time
      put16(to, 0x21);  // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(body.size()));
      put32(to, static_cast<std::uint32_t>(size));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);  // extra
    };
    put32(out, 0x04034b50);
    put16(out, 20);
    common(out);
    out += e.name;
    out += body;
    put32(central, 0x02014b50);
    put16(central, (static_cast<std::uint32_t>(e.system) << 8) | 20);
    put16(central, 20);
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, (e.mode << 16) | e.dosAttributes);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

}  // namespace vinu::home::snapshots::testutil
