// Where relayed traffic may go, and the relay's UDP ports.
//
// The relay must never become a way into the operator's own network or into
// the machine itself, so a peer is either a public Internet address or another
// allocation of this same relay (reached by its public address). Relay ports
// come from a fixed range in increasing order, at most MaxAllocations at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/address.h"
#include "core/bytes.h"
#include "core/error.h"
#include "home/relay/relay_config.h"
#include "home/relay/stun_message.h"

namespace vinu::home::relay {

// Whether relayed traffic may go to ip: only global unicast addresses outside
// the private, shared, documentation, benchmarking and reserved ranges.
bool PublicPeer(const std::optional<net::IpAddress>& ip);
bool PublicPeer(std::uint32_t ipv4);

// One open UDP socket of the host, bound to a relay port. Implemented over the
// event loop in production and by fakes in tests.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends without waiting; a datagram the system cannot take now is dropped.
  virtual void SendTo(const Endpoint& to, ByteView data) = 0;
  virtual Result<void> Close() = 0;
};

// Opens a UDP socket bound to the relay host and port, or fails (port busy).
using UdpSocketOpener = std::function<Result<std::unique_ptr<UdpSocket>>(std::uint16_t port)>;

class RelayPorts;

// One allocation's relay socket (`packet`): its port goes back to the range
// when it is closed, once, however many times Close is called.
class RelayPacket {
 public:
  RelayPacket(RelayPorts& ports, std::unique_ptr<UdpSocket> socket, std::uint16_t port)
      : ports_(ports), socket_(std::move(socket)), port_(port) {}
  ~RelayPacket() { (void)Close(); }
  RelayPacket(const RelayPacket&) = delete;
  RelayPacket& operator=(const RelayPacket&) = delete;

  std::uint16_t Port() const { return port_; }
  // Data from the client to a peer: refused with "TURN peer denied" unless
  // the peer test passes; a peer that is another allocation of this relay is
  // reached over the local address instead of out through the router.
  Result<void> WriteTo(const Endpoint& to, ByteView data);
  // Data from a peer: a datagram from the local address and one of our relay
  // ports is shown as coming from the public address, which is what the
  // receiving allocation holds its permission for.
  Endpoint ReadFrom(const Endpoint& from) const;
  Result<void> Close();

 private:
  RelayPorts& ports_;
  std::unique_ptr<UdpSocket> socket_;
  std::uint16_t port_;
  std::once_flag closed_;
};

// The relay address generator.
class RelayPorts {
 public:
  // cfg must have passed Validate.
  RelayPorts(const Config& cfg, UdpSocketOpener opener);

  // The lowest free port of the range that binds (an even one when asked),
  // or "TURN allocation capacity" / "no free TURN relay port".
  Result<std::unique_ptr<RelayPacket>> Allocate(bool evenPort = false);
  // The peer test: our own relay ports under the public address, otherwise
  // public Internet addresses only.
  bool Peer(const Endpoint& peer) const;
  // The permission test: the public address itself or a public peer.
  bool PermissionAllowed(std::uint32_t ip) const;

  std::uint32_t PublicIp() const { return publicIp_; }
  std::uint32_t LocalIp() const { return localIp_; }
  bool IsRelayPort(std::uint16_t port) const;
  std::size_t OpenCount() const;

 private:
  friend class RelayPacket;
  void Release(std::uint16_t port);

  mutable std::mutex mu_;
  Config cfg_;
  UdpSocketOpener opener_;
  std::uint32_t publicIp_ = 0;
  std::uint32_t localIp_ = 0;
  std::size_t count_ = 0;
  std::set<std::uint16_t> ports_;
};

// IPv4 of an address in host byte order; nullopt for IPv6.
std::optional<std::uint32_t> Ipv4Of(const net::IpAddress& ip);
std::string Ipv4Text(std::uint32_t ip);

}  // namespace vinu::home::relay
