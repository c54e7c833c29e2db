// The TURN server's protocol state: allocations, permissions and channel
// bindings, driven by messages from clients and datagrams from peers. It owns
// no sockets: the event-loop side hands it what arrives and gives it a way to
// answer, so that every rule here can be tested with a manual clock and fake
// sockets. All calls come from one thread (the relay's event loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "home/relay/credentials.h"
#include "home/relay/relay_ports.h"
#include "home/relay/stun_message.h"

namespace vinu::home::relay {

inline constexpr std::chrono::seconds kAllocationLifetime{600};
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kChannelLifetime{600};
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x7FFE;
// Per-allocation bounds, so that one credential holder cannot grow the
// relay's memory without limit; past them the request gets 508.
inline constexpr std::size_t kMaxPermissionsPerAllocation = 128;
inline constexpr std::size_t kMaxChannelsPerAllocation = 128;

enum class ClientTransport : std::uint8_t { Udp, Tcp };

// Who sent a control message: the remote address and, over TCP, which
// connection (the connection's own number, unique for the relay's life).
struct ClientId {
  ClientTransport transport = ClientTransport::Udp;
  Endpoint remote;
  std::uint64_t connection = 0;
  friend bool operator==(const ClientId&, const ClientId&) = default;
};
struct ClientIdHash {
  std::size_t operator()(const ClientId& c) const {
    return std::hash<std::uint64_t>()(EndpointKey(c.remote) ^ (c.connection << 48) ^
                                      (static_cast<std::uint64_t>(c.transport) << 63));
  }
};

struct RelayStats {
  std::size_t allocations = 0;
  std::size_t permissions = 0;
  std::size_t channels = 0;
  std::uint64_t relayedToPeers = 0;
  std::uint64_t relayedToClients = 0;
  std::uint64_t peerDenied = 0;          // datagrams dropped by the peer test
  std::uint64_t withoutPermission = 0;   // datagrams dropped for lack of a permission
  std::uint64_t unboundChannel = 0;      // ChannelData for channels not bound
  std::uint64_t unauthenticated = 0;     // 401 answers
};

class TurnServer {
 public:
  // Sends a finished message (STUN or ChannelData) to a client.
  using ClientSender = std::function<void(const ClientId&, ByteView)>;

  TurnServer(std::string secret, RelayPorts& ports, const Clock& clock, ClientSender send);
  ~TurnServer();

  // A control message from a client (one datagram, or one frame of a TCP
  // stream). Anything malformed is dropped without an answer.
  void OnClientMessage(const ClientId& client, ByteView data);
  // A datagram that arrived at a relay port from a peer.
  void OnPeerDatagram(std::uint16_t relayPort, const Endpoint& from, ByteView data);
  // The TCP connection of an allocation ended: the allocation goes with it.
  void OnClientGone(const ClientId& client);
  // Removes expired allocations, permissions and channels; called about once
  // a second by the event loop (and by tests after moving the clock).
  void Sweep();

  // Closes every allocation (the relay is stopping).
  void CloseAll();
  bool HasAllocation(const ClientId& client) const { return allocations_.contains(client); }

  RelayStats Stats() const;

 private:
  struct Allocation;
  struct Request;

  void HandleRequest(const ClientId& client, const StunMessage& msg);
  void HandleSend(const ClientId& client, const StunMessage& msg);
  void HandleChannelData(const ClientId& client, ByteView data);
  void HandleAllocate(Request& req);
  void HandleRefresh(Request& req, Allocation& alloc);
  void HandleCreatePermission(Request& req, Allocation& alloc);
  void HandleChannelBind(Request& req, Allocation& alloc);

  void SendError(Request& req, int code, std::string_view reason);
  void SendSuccess(Request& req, StunWriter& writer);
  void SendChallenge(const ClientId& client, const StunMessage& msg, int code, std::string_view reason);
  Allocation* Find(const ClientId& client);
  void Remove(const ClientId& client);
  void ExpireInside(Allocation& alloc, TimePoint now);
  void SendToPeer(Allocation& alloc, const Endpoint& peer, ByteView data);

  std::string secret_;
  RelayPorts& ports_;
  const Clock& clock_;
  ClientSender send_;
  NonceMinter nonces_;
  std::unordered_map<ClientId, std::unique_ptr<Allocation>, ClientIdHash> allocations_;
  std::unordered_map<std::uint16_t, Allocation*> byRelayPort_;
  RelayStats counters_;
  Bytes scratch_;
};

}  // namespace vinu::home::relay
