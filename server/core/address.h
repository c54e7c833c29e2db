// Network addresses as text: host:port pairs, IP literals and their classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty
};

// "host:port" or "[ipv6]:port". An IPv6 host without brackets ("::1:80") is an
// error, as are a missing port separator and stray brackets. The host and the
// port may be empty (":8080"); callers that need them check.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Brackets the host when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A decimal port from 0 to 65535 without sign.
std::optional<std::uint16_t> ParsePort(std::string_view port);

// An IPv4 or IPv6 address. IPv4 is kept in its IPv4-mapped IPv6 form, so an
// IPv4-mapped IPv6 literal ("::ffff:1.2.3.4") is the same address as "1.2.3.4".
class IpAddress {
 public:
  static std::optional<IpAddress> Parse(std::string_view text);
  static IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress FromBytes16(const std::array<std::uint8_t, 16>& bytes) { return IpAddress(bytes); }

  bool Is4() const;  // IPv4 or IPv4-mapped
  const std::array<std::uint8_t, 16>& Bytes16() const { return bytes_; }
  std::array<std::uint8_t, 4> Bytes4() const;  // only meaningful when Is4()

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsPrivate() const;
  bool IsLimitedBroadcast() const;
  // Not unspecified, limited broadcast, loopback, multicast or link-local.
  bool IsGlobalUnicast() const;
  // 100.64.0.0/10, 192.0.0.0/24, 192.0.2.0/24, 198.18.0.0/15, 198.51.100.0/24,
  // 203.0.113.0/24 and 240.0.0.0/4: shared, protocol, documentation, benchmarking
  // and reserved ranges that a relay must never reach.
  bool IsSpecialPurpose4() const;
  // Within prefix/bits, both taken in the same family as this address.
  bool InPrefix(const IpAddress& prefix, int bits) const;

  // Dotted quad for IPv4, RFC 5952 text for IPv6.
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  explicit IpAddress(const std::array<std::uint8_t, 16>& b) : bytes_(b) {}
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vinu::net
