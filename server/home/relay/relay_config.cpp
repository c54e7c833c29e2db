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
  const auto parsedPort = hp ? net::ParsePort(hp->port) : std::nullopt;
  const std::int64_t port = parsedPort.value_or(0);
  const auto listenIp = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  const auto publicIp = net::IpAddress::Parse(cfg.PublicIP);
  if (!listenIp || port == 0 || !publicIp || !publicIp->Is4() || publicIp->IsUnspecified() || publicIp->IsMulticast())
    return Fail("invalid TURN listen/public IPv4");

  // 2. Relay range and allocation limit; the control port must not be a relay port.
  if (cfg.MinPort < 1024 || cfg.MaxPort < cfg.MinPort || cfg.MaxPort > 65535 ||
      cfg.MaxPort - cfg.MinPort > kMaxPortSpan || cfg.MaxAllocations < 1 || cfg.MaxAllocations > kMaxAllocations ||
      cfg.MaxAllocations > cfg.MaxPort - cfg.MinPort + 1 || (port >= cfg.MinPort && port <= cfg.MaxPort))
    return Fail("invalid TURN relay port range/allocation limit");
  return {};
}

}  // namespace vinu::home::relay
