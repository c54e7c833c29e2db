#include "home/relay/relay_config.h"

#include "core/address.h"

namespace vinu::home::relay {
namespace {

// At most 1001 relay ports and 256 allocations: enough for a family's calls,
// few enough that a stolen credential cannot hold a large part of the host.
constexpr std::int64_t kMaxPortSpan = 1000;
constexpr std::int64_t kMaxAllocations = 256;

}  // namespace

std::string ListenPort(const Config& cfg) {
  auto hp = net::SplitHostPort(cfg.Listen);
  return hp ? hp->port : std::string();
}

Result<void> Validate(const Config& cfg) {
  // 1. Control address and public IPv4.
  auto hp = net::SplitHostPort(cfg.Listen);
  // A plain number rather than an optional: g++ 12 at -O3 warns that an
  // optional port chosen by a conditional may be read uninitialised.
  std::int64_t controlPort = 0;
  if (hp)
    if (auto parsed = net::ParsePort(hp->port)) controlPort = *parsed;
  const auto listenIp = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  const auto publicIp = net::IpAddress::Parse(cfg.PublicIP);
  if (!listenIp || controlPort == 0 || !publicIp || !publicIp->Is4() || publicIp->IsUnspecified() ||
      publicIp->IsMulticast())
    return Fail("invalid TURN listen/public IPv4");

  // 2. Relay range and allocation limit; the control port must not be a relay port.
  if (cfg.MinPort < 1024 || cfg.MaxPort < cfg.MinPort || cfg.MaxPort > 65535 ||
      cfg.MaxPort - cfg.MinPort > kMaxPortSpan || cfg.MaxAllocations < 1 || cfg.MaxAllocations > kMaxAllocations ||
      cfg.MaxAllocations > cfg.MaxPort - cfg.MinPort + 1 || (controlPort >= cfg.MinPort && controlPort <= cfg.MaxPort))
    return Fail("invalid TURN relay port range/allocation limit");
  return {};
}

}  // namespace vinu::home::relay
