#include "core/encoding.h"

#include <array>

namespace vinu {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStdReverse = reverse(kStd);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode64(ByteView data, const char* alphabet, bool fill) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (fill) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (fill) out.push_back('=');
  }
  return out;
}

Error badByte(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes groups of four symbols; only the canonical text of some bytes is
// accepted. With fill, the text length must be a multiple
// of four and "=" may only close the last group; without fill, "=" is refused and
// a final group of two or three symbols stands for one or two bytes.
Result<Bytes> decode64(std::string_view text, const std::array<std::int8_t, 256>& table, bool fill) {
  std::size_t symbols = text.size();
  if (fill) {
    if (text.size() % 4 != 0) return Fail(badByte(text.size() - text.size() % 4));
    if (!text.empty() && text.back() == '=') --symbols;
    if (symbols > 0 && symbols + 1 == text.size() && text[symbols - 1] == '=') --symbols;
    if (text.size() - symbols > 0 && symbols % 4 < 2) return Fail(badByte(symbols));
  } else if (symbols % 4 == 1) {
    return Fail(badByte(symbols - 1));
  }
  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(badByte(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The bits of the last symbol that carry no data must be zero: otherwise
  // several texts ("QQ==", "QR==", ...) would stand for the same bytes, and key
  // texts identify devices.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail(badByte(symbols - 1));
  return out;
}

}  // namespace

std::string Base64Encode(ByteView data) { return encode64(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return decode64(text, kStdReverse, true); }
std::string Base64UrlEncode(ByteView data) { return encode64(data, kUrl, false); }
Result<Bytes> Base64UrlDecode(std::string_view text) { return decode64(text, kUrlReverse, false); }

std::string HexEncode(ByteView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex byte at input byte " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool IsLowerHex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vinu
