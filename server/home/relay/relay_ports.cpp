/*
 * Hands out the relay's UDP ports and decides which peers relayed data may reach. Allocate opens a
 * socket on a free port and wraps it in a RelayPacket, whose Close puts the port back. WriteTo
 * checks the destination with Peer, then swaps the public address for the local one; ReadFrom
 * makes the opposite swap. Both directions depend on the set of open ports guarded by mu_: a port
 * under the public address counts as a peer only while it is in that set.
 */
#include "home/relay/relay_ports.h"

namespace vinu::home::relay {

std::optional<std::uint32_t> Ipv4Of(const net::IpAddress& ip) {
  if (!ip.Is4()) return std::nullopt;
  const auto b = ip.Bytes4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::string Ipv4Text(std::uint32_t ip) {
  return net::IpAddress::V4(static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                            static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip))
      .ToString();
}

bool PublicPeer(const std::optional<net::IpAddress>& ip) {
  if (!ip) return false;
  if (!ip->IsGlobalUnicast() || ip->IsPrivate() || ip->IsLoopback() || ip->IsLinkLocalUnicast()) return false;
  if (ip->Is4() && ip->IsSpecialPurpose4()) return false;
  return true;
}

bool PublicPeer(std::uint32_t ipv4) {
  return PublicPeer(net::IpAddress::V4(static_cast<std::uint8_t>(ipv4 >> 24), static_cast<std::uint8_t>(ipv4 >> 16),
                                       static_cast<std::uint8_t>(ipv4 >> 8), static_cast<std::uint8_t>(ipv4)));
}

RelayPorts::RelayPorts(const Config& cfg, UdpSocketOpener opener) : cfg_(cfg), opener_(std::move(opener)) {
  // An address that does not parse, or is not IPv4, leaves publicIp_ at 0.
  if (auto ip = net::IpAddress::Parse(cfg.PublicIP)) publicIp_ = Ipv4Of(*ip).value_or(0);
  if (auto hp = net::SplitHostPort(cfg.Listen))
    if (auto ip = net::IpAddress::Parse(hp->host)) localIp_ = Ipv4Of(*ip).value_or(0);
  // A relay listening on every interface reaches its own allocations over loopback.
  if (localIp_ == 0) localIp_ = 0x7F000001;
}

Result<std::unique_ptr<RelayPacket>> RelayPorts::Allocate(bool evenPort) {
  std::lock_guard lock(mu_);
  if (count_ >= static_cast<std::size_t>(cfg_.MaxAllocations)) return Fail("TURN allocation capacity");
  // The counter is wider than a port: with MaxPort 65535 a 16-bit one would wrap to 0 and the loop
  // would not end.
  for (std::int64_t p = cfg_.MinPort; p <= cfg_.MaxPort; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (evenPort && port % 2 != 0) continue;
    if (ports_.contains(port)) continue;
    auto socket = opener_(port);
    if (!socket) continue;  // held by another program: skip it
    ++count_;
    ports_.insert(port);
    return std::make_unique<RelayPacket>(*this, std::move(*socket), port);
  }
  return Fail("no free TURN relay port");
}

void RelayPorts::Release(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // The count drops only when the port was in the set, which keeps the two in step.
  if (ports_.erase(port) != 0) --count_;
}

bool RelayPorts::IsRelayPort(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  return ports_.contains(port);
}

std::size_t RelayPorts::OpenCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool RelayPorts::Peer(const Endpoint& peer) const {
  // The public address is settled here and never falls through to PublicPeer, so a port of this
  // host that is no open relay port is refused. IsRelayPort locks mu_, so the caller must not hold
  // it.
  if (peer.ip == publicIp_) return IsRelayPort(peer.port);
  return PublicPeer(peer.ip);
}

bool RelayPorts::PermissionAllowed(std::uint32_t ip) const { return ip == publicIp_ || PublicPeer(ip); }

Result<void> RelayPacket::WriteTo(const Endpoint& to, ByteView data) {
  if (!ports_.Peer(to)) return Fail("TURN peer denied");
  Endpoint dest = to;
  // Swapped after the check, because Peer would refuse a loopback destination.
  if (dest.ip == ports_.PublicIp()) dest.ip = ports_.LocalIp();
  socket_->SendTo(dest, data);
  return {};
}

Endpoint RelayPacket::ReadFrom(const Endpoint& from) const {
  if (from.ip == ports_.LocalIp() && ports_.IsRelayPort(from.port)) return Endpoint{ports_.PublicIp(), from.port};
  return from;
}

Result<void> RelayPacket::Close() {
  bool first = false;
  Result<void> result;
  std::call_once(closed_, [&] {
    first = true;
    ports_.Release(port_);
    result = socket_->Close();
  });
  // Later calls report success; an error from the socket reaches the first caller alone.
  return first ? result : Result<void>{};
}

}  // namespace vinu::home::relay
