/*
 * Splits and joins "host:port" strings, parses ports and IP addresses, and classifies addresses by
 * range. Each address is 16 bytes in network order, with IPv4 held in its IPv4-mapped IPv6 form,
 * so Is4 looks at the first 12 bytes and the IPv4 tests read bytes 12 to 15. Parsing, V4 and the
 * range tests all rely on that one layout. Splitting leaves the port as text, which ParsePort
 * turns into a number.
 */
#include "core/address.h"

#include "core/socket_headers.h"

#include <cstring>

namespace vinu::net {

// Cuts at the last colon: "[::1]:80" gives "::1" and "80", while a bare "::1" is refused because
// its host part would still hold a colon. The port may come back empty or non-numeric.
Result<HostPort> SplitHostPort(std::string_view hp) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  HostPort out;
  // Brackets may only appear where they enclose the host.
  std::size_t bracketOpenFrom = 0, bracketCloseFrom = 0;
  if (!hp.empty() && hp[0] == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == hp.size()) return Fail("missing port in address");
    // The previous check guarantees a character after the bracket. "[::1]:80:90" has its last
    // colon further on and fails here.
    if (close + 1 != colon) return Fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    bracketOpenFrom = 1;
    bracketCloseFrom = close + 1;
    out.host = std::string(hp.substr(1, close - 1));
  } else {
    out.host = std::string(hp.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return Fail("too many colons in address");
  }
  // Each search starts past the enclosing bracket already accepted, and runs on through the port.
  if (hp.substr(bracketOpenFrom).find('[') != std::string_view::npos) return Fail("unexpected '[' in address");
  if (hp.substr(bracketCloseFrom).find(']') != std::string_view::npos) return Fail("unexpected ']' in address");
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

// Expects a host without brackets, since one with a colon gains them here, so that SplitHostPort
// can take the result apart again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::optional<std::uint16_t> ParsePort(std::string_view port) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

namespace {
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal fields from 0 to 255, no leading zeros (they read as octal in
// some parsers, so refusing them avoids two programs disagreeing on an address).
std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    // Stops after three digits, so in "1234" the fourth is left over and fails the dot or end
    // check.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}
}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse4(text);
    if (!v4) return std::nullopt;
    return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  // Leaves room for the terminator that inet_pton needs.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return IpAddress(b);
}

IpAddress IpAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin());
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IpAddress(bytes);
}

bool IpAddress::Is4() const { return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin()); }

std::array<std::uint8_t, 4> IpAddress::Bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

// bits counts within the address's own family, 0 to 32 or 0 to 128; more would read past the 16
// bytes. For IPv4 the 96 mapped bits are added: a /8 compares 104. Different families never match.
bool IpAddress::InPrefix(const IpAddress& prefix, int bits) const {
  if (Is4() != prefix.Is4()) return false;
  int offset = Is4() ? 96 : 0;
  int total = offset + bits;
  for (int i = 0; i < total; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((bytes_[byte] >> bit) & 1) != ((prefix.bytes_[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool IpAddress::IsUnspecified() const {
  if (Is4()) return Bytes4() == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  return bytes_ == std::array<std::uint8_t, 16>{};
}

bool IpAddress::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

bool IpAddress::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return bytes_[0] == 0xff;
}

bool IpAddress::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The mask keeps the top two bits, so fe80 to febf match.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IpAddress::IsInterfaceLocalMulticast() const { return !Is4() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01; }

bool IpAddress::IsPrivate() const {
  if (Is4()) {
    // The mask covers 172.16 to 172.31.
    return bytes_[12] == 10 || (bytes_[12] == 172 && (bytes_[13] & 0xf0) == 16) ||
           (bytes_[12] == 192 && bytes_[13] == 168);
  }
  return (bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddress::IsLimitedBroadcast() const { return Is4() && Bytes4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}; }

bool IpAddress::IsGlobalUnicast() const {
  return !IsUnspecified() && !IsLimitedBroadcast() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool IpAddress::IsSpecialPurpose4() const {
  if (!Is4()) return false;
  struct Range {
    IpAddress prefix;
    int bits;
  };
  static const Range ranges[] = {
      {V4(100, 64, 0, 0), 10},  {V4(192, 0, 0, 0), 24},   {V4(192, 0, 2, 0), 24}, {V4(198, 18, 0, 0), 15},
      {V4(198, 51, 100, 0), 24}, {V4(203, 0, 113, 0), 24}, {V4(240, 0, 0, 0), 4},
  };
  for (const auto& r : ranges) {
    if (InPrefix(r.prefix, r.bits)) return true;
  }
  return false;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  // Mapped addresses print as dotted IPv4, never as "::ffff:".
  if (Is4()) {
    auto b = Bytes4();
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace vinu::net
