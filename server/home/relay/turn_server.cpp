/*
 * Relays datagrams between TURN clients and their peers. Client input enters at OnClientMessage,
 * which separates ChannelData, requests and Send indications; peer input enters at OnPeerDatagram
 * and leaves through send_. Requests other than Binding must prove a credential before they can
 * create or change an allocation. allocations_ owns the allocations by client and byRelayPort_
 * points to the same objects by port, so both must change together. Expiry times are compared on
 * use, and Sweep erases what nobody touched. Nothing here takes a lock, so calls must not overlap.
 */
#include "home/relay/turn_server.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vinu::home::relay {

// One client's relay port with its permissions and channels. Permissions go by peer IP alone,
// channels by IP and port.
struct TurnServer::Allocation {
  ClientId client;
  std::string userName;  // the credential that created it; later requests must use the same
  LongTermKey key{};
  // Lets HandleAllocate tell a repeated Allocate from a new one.
  TransactionId allocateTransaction{};
  std::unique_ptr<RelayPacket> packet;
  TimePoint expires;
  struct Channel {
    Endpoint peer;
    TimePoint expires;
  };
  std::unordered_map<std::uint32_t, TimePoint> permissions;  // peer IPv4 -> expiry
  std::unordered_map<std::uint16_t, Channel> channels;       // number -> peer
  // The reverse of channels, from EndpointKey(peer) to number. An entry must be added and erased
  // in both maps, or a peer could stay tied to a channel that is gone.
  std::unordered_map<std::uint64_t, std::uint16_t> channelOfPeer;

  // An entry that expires exactly now no longer counts, in step with ExpireInside, which erases at
  // the same instant.
  bool Permitted(std::uint32_t ip, TimePoint now) const {
    auto it = permissions.find(ip);
    return it != permissions.end() && it->second > now;
  }
};

// State of one request while it is handled. msg is a reference, so a Request must not outlive the
// call. key stays empty until the credential is proven, and that decides whether the answer is
// signed.
struct TurnServer::Request {
  ClientId client;
  const StunMessage& msg;
  std::optional<LongTermKey> key;
  std::string userName;
};

namespace {

// The reason phrases of the error codes the relay uses.
constexpr std::string_view kBadRequest = "Bad Request";
constexpr std::string_view kUnauthenticated = "Unauthenticated";
constexpr std::string_view kUnknownAttribute = "Unknown Attribute";
constexpr std::string_view kAllocationMismatch = "Allocation Mismatch";
constexpr std::string_view kStaleNonce = "Stale Nonce";
constexpr std::string_view kAddressFamily = "Address Family not Supported";
constexpr std::string_view kWrongCredentials = "Wrong Credentials";
constexpr std::string_view kPeerFamilyMismatch = "Peer Address Family Mismatch";
constexpr std::string_view kPeerDenied = "TURN peer denied";
constexpr std::string_view kCapacity = "Insufficient Capacity";

constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolTcp = 6;

// An absent attribute and an empty one both give empty text, so presence has to be tested with
// Find. The text points into the message buffer.
std::string_view AttributeText(const StunMessage& msg, std::uint16_t type) {
  const Attribute* a = msg.Find(type);
  return a ? AsText(a->value) : std::string_view();
}

std::uint32_t Seconds(std::chrono::seconds s) { return static_cast<std::uint32_t>(s.count()); }

}  // namespace

TurnServer::TurnServer(std::string secret, RelayPorts& ports, const Clock& clock, ClientSender send)
    : secret_(std::move(secret)), ports_(ports), clock_(clock), send_(std::move(send)) {}

TurnServer::~TurnServer() { CloseAll(); }

// A second call finds no allocations and does nothing, so the destructor may follow an explicit
// call.
void TurnServer::CloseAll() {
  for (auto& [client, alloc] : allocations_) (void)alloc->packet->Close();
  allocations_.clear();
  byRelayPort_.clear();
}

// Removes an expired allocation on sight, so callers get a live one or null. The pointer holds
// until the allocation is removed.
TurnServer::Allocation* TurnServer::Find(const ClientId& client) {
  auto it = allocations_.find(client);
  if (it == allocations_.end()) return nullptr;
  if (it->second->expires <= clock_.Now()) {
    Remove(client);
    return nullptr;
  }
  return it->second.get();
}

// Does nothing for an unknown client, so it can be called for one that never allocated.
void TurnServer::Remove(const ClientId& client) {
  auto it = allocations_.find(client);
  if (it == allocations_.end()) return;
  // The port is read from the packet, so this has to come before the allocation is destroyed;
  // otherwise byRelayPort_ would keep a dangling pointer.
  byRelayPort_.erase(it->second->packet->Port());
  (void)it->second->packet->Close();
  allocations_.erase(it);
}

void TurnServer::OnClientGone(const ClientId& client) { Remove(client); }

void TurnServer::OnClientMessage(const ClientId& client, ByteView data) {
  if (data.empty()) return;
  // The first two bits tell ChannelData (01) from STUN (00).
  if ((data[0] >> 6) == 1) return HandleChannelData(client, data);
  // Input that does not parse is dropped without an answer.
  auto msg = ParseStun(data);
  if (!msg) return;
  switch (msg->messageClass) {
    case MessageClass::Request:
      return HandleRequest(client, *msg);
    case MessageClass::Indication:
      if (msg->method == kMethodSend) HandleSend(client, *msg);
      return;
    default:
      return;  // a relay sends no requests, so it expects no responses
  }
}

// Tells the client to try again with the realm and a fresh nonce made for its IP and the current
// time. It goes out unsigned because no key has been proven at this point.
void TurnServer::SendChallenge(const ClientId& client, const StunMessage& msg, int code, std::string_view reason) {
  StunWriter w(msg.method, MessageClass::Error, msg.transactionId);
  w.AddErrorCode(code, reason);
  w.AddText(kAttrRealm, kRealm);
  w.AddText(kAttrNonce, nonces_.Make(client.remote.ip, clock_.UnixSeconds()));
  const Bytes out = w.FinishWithFingerprint();
  send_(client, out);
}

// Signed only once HandleRequest has set the key, so an early 400 goes out without integrity.
// Integrity comes before the fingerprint, which must be the last attribute.
void TurnServer::SendError(Request& req, int code, std::string_view reason) {
  StunWriter w(req.msg.method, MessageClass::Error, req.msg.transactionId);
  w.AddErrorCode(code, reason);
  if (req.key) w.AddIntegrity(*req.key);
  const Bytes out = w.FinishWithFingerprint();
  send_(req.client, out);
}

// Expects a writer that already holds all its attributes, because integrity covers only what was
// written before it.
void TurnServer::SendSuccess(Request& req, StunWriter& writer) {
  if (req.key) writer.AddIntegrity(*req.key);
  const Bytes out = writer.FinishWithFingerprint();
  send_(req.client, out);
}

// The checks run in a fixed order: method, presence of integrity, the other credential attributes,
// nonce, key, and only then unknown attributes and the allocation. Each step relies on those
// before it, and a failed one ends the request with no change to any allocation.
void TurnServer::HandleRequest(const ClientId& client, const StunMessage& msg) {
  if (msg.method == kMethodBinding) {
    // Plain STUN: tell the client its address as seen here. No credential needed.
    StunWriter w(kMethodBinding, MessageClass::Success, msg.transactionId);
    w.AddXorAddress(kAttrXorMappedAddress, client.remote);
    const Bytes out = w.FinishWithFingerprint();
    return send_(client, out);
  }
  Request req{client, msg, std::nullopt, {}};
  const bool turnMethod = msg.method == kMethodAllocate || msg.method == kMethodRefresh ||
                          msg.method == kMethodCreatePermission || msg.method == kMethodChannelBind ||
                          msg.method == kMethodConnect;
  if (!turnMethod) return SendError(req, 400, kBadRequest);

  // Long-term credentials. Nothing is stored for a client that has not
  // proven its credential: the challenge's nonce carries its own time and MAC.
  if (!msg.integrityOffset) {
    ++counters_.unauthenticated;
    return SendChallenge(client, msg, 401, kUnauthenticated);
  }
  const std::string_view userName = AttributeText(msg, kAttrUsername);
  const std::string_view nonce = AttributeText(msg, kAttrNonce);
  if (!msg.Find(kAttrUsername) || !msg.Find(kAttrRealm) || !msg.Find(kAttrNonce))
    return SendError(req, 400, kBadRequest);
  // One reading of the time serves both the nonce and the credential.
  const std::int64_t now = clock_.UnixSeconds();
  // A client with a good credential also gets here once its nonce has run out, so this is not
  // counted as unauthenticated. The 438 carries the new nonce to retry with.
  if (nonces_.Verify(nonce, client.remote.ip, now) != NonceMinter::Check::Good)
    return SendChallenge(client, msg, 438, kStaleNonce);
  const auto key = CredentialKey(secret_, userName, now);
  // A name that yields no key, a foreign realm and a wrong integrity get the same 401, so the
  // answer does not tell which one failed.
  if (!key || AttributeText(msg, kAttrRealm) != kRealm || !CheckIntegrity(msg, *key)) {
    ++counters_.unauthenticated;
    return SendChallenge(client, msg, 401, kUnauthenticated);
  }
  // Set only after the integrity check has passed; from here on answers are signed.
  req.key = *key;
  req.userName = std::string(userName);

  if (auto unknown = UnknownRequiredAttributes(msg); !unknown.empty()) {
    StunWriter w(msg.method, MessageClass::Error, msg.transactionId);
    w.AddErrorCode(420, kUnknownAttribute);
    w.AddUnknownAttributes(unknown);
    return SendSuccess(req, w);  // an error response, signed like a success
  }

  if (msg.method == kMethodConnect) return SendError(req, 442, "TCP relay allocations unsupported");
  // Allocate branches off before the lookup below because it is the one method here that may find
  // no allocation.
  if (msg.method == kMethodAllocate) return HandleAllocate(req);

  Allocation* alloc = Find(client);
  if (!alloc) return SendError(req, 437, kAllocationMismatch);
  if (alloc->userName != req.userName) return SendError(req, 441, kWrongCredentials);
  switch (msg.method) {
    case kMethodRefresh:
      return HandleRefresh(req, *alloc);
    case kMethodCreatePermission:
      return HandleCreatePermission(req, *alloc);
    // Only ChannelBind can reach this: turnMethod let five methods through, two have returned
    // above and two have their own case.
    default:
      return HandleChannelBind(req, *alloc);
  }
}

void TurnServer::HandleAllocate(Request& req) {
  const StunMessage& msg = req.msg;
  if (Allocation* existing = Find(req.client)) {
    // A retransmission of the request that made the allocation gets the same
    // answer; anything else on this 5-tuple is a mismatch.
    if (existing->allocateTransaction != msg.transactionId || existing->userName != req.userName)
      return SendError(req, 437, kAllocationMismatch);
    StunWriter w(kMethodAllocate, MessageClass::Success, msg.transactionId);
    w.AddXorAddress(kAttrXorRelayedAddress, Endpoint{ports_.PublicIp(), existing->packet->Port()});
    w.AddU32(kAttrLifetime, Seconds(kAllocationLifetime));
    w.AddXorAddress(kAttrXorMappedAddress, req.client.remote);
    return SendSuccess(req, w);
  }

  const Attribute* transport = msg.Find(kAttrRequestedTransport);
  // A missing attribute and an unreadable one both end as no protocol, and so as 400.
  const auto protocol = transport ? ReadRequestedTransport(*transport) : std::nullopt;
  if (!protocol) return SendError(req, 400, kBadRequest);
  if (*protocol == kProtocolTcp) return SendError(req, 442, "TCP relay allocations unsupported; use UDP relay over TCP control");
  if (*protocol != kProtocolUdp) return SendError(req, 442, "Unsupported Transport Protocol");

  const Attribute* family = msg.Find(kAttrRequestedAddressFamily);
  // Without the attribute the client gets IPv4. When present it must be four bytes starting with
  // family 1.
  if (family && (family->value.size() != 4 || family->value[0] != 0x01)) return SendError(req, 440, kAddressFamily);

  const Attribute* evenPort = msg.Find(kAttrEvenPort);
  const bool wantsToken = msg.Find(kAttrReservationToken) != nullptr;
  // Asking for both contradicts itself and is a 400, so this test must precede the 508 that a
  // token alone receives.
  if (evenPort && wantsToken) return SendError(req, 400, kBadRequest);
  if (evenPort && evenPort->value.size() != 1) return SendError(req, 400, kBadRequest);
  // The relay reserves no ports for later, so no token it could be shown is valid.
  if (wantsToken) return SendError(req, 508, kCapacity);

  // Nothing has been stored yet, so a failure here needs no undoing.
  auto packet = ports_.Allocate(evenPort != nullptr);
  if (!packet) return SendError(req, 508, packet.error().text());

  auto alloc = std::make_unique<Allocation>();
  alloc->client = req.client;
  alloc->userName = req.userName;
  alloc->key = *req.key;
  alloc->allocateTransaction = msg.transactionId;
  alloc->packet = std::move(*packet);
  alloc->expires = clock_.Now() + kAllocationLifetime;
  // Read before the move below, which leaves alloc empty.
  const std::uint16_t port = alloc->packet->Port();
  // The raw pointer stays valid after the move, since moving a unique_ptr does not move the
  // object. Find has already cleared any expired allocation of this client, so the next line
  // replaces nothing.
  byRelayPort_[port] = alloc.get();
  allocations_[req.client] = std::move(alloc);

  StunWriter w(kMethodAllocate, MessageClass::Success, msg.transactionId);
  w.AddXorAddress(kAttrXorRelayedAddress, Endpoint{ports_.PublicIp(), port});
  w.AddU32(kAttrLifetime, Seconds(kAllocationLifetime));
  w.AddXorAddress(kAttrXorMappedAddress, req.client.remote);
  SendSuccess(req, w);
}

// A missing lifetime renews, a malformed one is refused and zero deletes the allocation.
void TurnServer::HandleRefresh(Request& req, Allocation& alloc) {
  const Attribute* lifetime = req.msg.Find(kAttrLifetime);
  const auto asked = lifetime ? ReadU32(*lifetime) : std::nullopt;
  if (lifetime && !asked) return SendError(req, 400, kBadRequest);
  StunWriter w(kMethodRefresh, MessageClass::Success, req.msg.transactionId);
  if (asked && *asked == 0) {
    // This destroys alloc, so the rest of the branch may use only req and the writer.
    Remove(req.client);
    w.AddU32(kAttrLifetime, 0);
    return SendSuccess(req, w);
  }
  // The relay's longest lifetime is also its default, so every refresh
  // grants the same 600 s whatever the client asks for.
  alloc.expires = clock_.Now() + kAllocationLifetime;
  w.AddU32(kAttrLifetime, Seconds(kAllocationLifetime));
  SendSuccess(req, w);
}

// Works in two passes: every address is checked before any permission is written. If the third of
// three peers is denied, the client gets 403 and the first two are not installed either.
void TurnServer::HandleCreatePermission(Request& req, Allocation& alloc) {
  std::vector<std::uint32_t> peers;
  for (const auto& a : req.msg.attributes) {
    if (a.type != kAttrXorPeerAddress) continue;
    const auto peer = ReadXorAddress(a, req.msg.transactionId);
    if (!peer) return SendError(req, 400, kBadRequest);
    if (!peer->ipv4) return SendError(req, 443, kPeerFamilyMismatch);
    if (!ports_.PermissionAllowed(peer->endpoint.ip)) return SendError(req, 403, kPeerDenied);
    peers.push_back(peer->endpoint.ip);
  }
  if (peers.empty()) return SendError(req, 400, kBadRequest);
  const TimePoint now = clock_.Now();
  // Clears dead entries first, so that they take up no room under the limit and contains below
  // means a live permission.
  ExpireInside(alloc, now);
  std::size_t added = 0;
  // Addresses that are already permitted are merely renewed and need no new room.
  for (auto ip : peers) added += alloc.permissions.contains(ip) ? 0 : 1;
  if (alloc.permissions.size() + added > kMaxPermissionsPerAllocation) return SendError(req, 508, kCapacity);
  for (auto ip : peers) alloc.permissions[ip] = now + kPermissionLifetime;
  StunWriter w(kMethodCreatePermission, MessageClass::Success, req.msg.transactionId);
  SendSuccess(req, w);
}

void TurnServer::HandleChannelBind(Request& req, Allocation& alloc) {
  const Attribute* number = req.msg.Find(kAttrChannelNumber);
  const Attribute* peerAttr = req.msg.Find(kAttrXorPeerAddress);
  const auto channel = number ? ReadChannelNumber(*number) : std::nullopt;
  const auto peer = peerAttr ? ReadXorAddress(*peerAttr, req.msg.transactionId) : std::nullopt;
  if (!channel || *channel < kFirstChannel || *channel > kLastChannel || !peer) return SendError(req, 400, kBadRequest);
  if (!peer->ipv4) return SendError(req, 443, kPeerFamilyMismatch);
  if (!ports_.PermissionAllowed(peer->endpoint.ip)) return SendError(req, 403, kPeerDenied);

  const TimePoint now = clock_.Now();
  // Frees expired bindings first; without this an old one could block its number or its peer in
  // the tests below.
  ExpireInside(alloc, now);
  // A channel stays with its peer and a peer with its channel while bound.
  auto bound = alloc.channels.find(*channel);
  if (bound != alloc.channels.end() && !(bound->second.peer == peer->endpoint)) return SendError(req, 400, kBadRequest);
  auto byPeer = alloc.channelOfPeer.find(EndpointKey(peer->endpoint));
  if (byPeer != alloc.channelOfPeer.end() && byPeer->second != *channel) return SendError(req, 400, kBadRequest);
  // Renewing a binding adds no entry, so it still works when the table is full.
  if (bound == alloc.channels.end() && alloc.channels.size() >= kMaxChannelsPerAllocation)
    return SendError(req, 508, kCapacity);
  if (!alloc.permissions.contains(peer->endpoint.ip) && alloc.permissions.size() >= kMaxPermissionsPerAllocation)
    return SendError(req, 508, kCapacity);

  // All checks have passed, so the three maps change together. The permission gets its own
  // lifetime and can end at a different time from the channel.
  alloc.channels[*channel] = {peer->endpoint, now + kChannelLifetime};
  alloc.channelOfPeer[EndpointKey(peer->endpoint)] = *channel;
  alloc.permissions[peer->endpoint.ip] = now + kPermissionLifetime;
  StunWriter w(kMethodChannelBind, MessageClass::Success, req.msg.transactionId);
  SendSuccess(req, w);
}

// A refused write drops the data and is counted, but the client is not told.
void TurnServer::SendToPeer(Allocation& alloc, const Endpoint& peer, ByteView data) {
  if (auto sent = alloc.packet->WriteTo(peer, data); !sent) {
    ++counters_.peerDenied;
    return;
  }
  ++counters_.relayedToPeers;
}

void TurnServer::HandleSend(const ClientId& client, const StunMessage& msg) {
  // Indications are not authenticated: the 5-tuple names the allocation.
  Allocation* alloc = Find(client);
  if (!alloc) return;
  const Attribute* peerAttr = msg.Find(kAttrXorPeerAddress);
  const Attribute* data = msg.Find(kAttrData);
  const auto peer = peerAttr ? ReadXorAddress(*peerAttr, msg.transactionId) : std::nullopt;
  // Indications have no error response, so a faulty one is dropped in silence, including one with
  // an attribute that must be understood but is not.
  if (!peer || !peer->ipv4 || !data || !UnknownRequiredAttributes(msg).empty()) return;
  if (!alloc->Permitted(peer->endpoint.ip, clock_.Now())) {
    ++counters_.withoutPermission;
    return;
  }
  SendToPeer(*alloc, peer->endpoint, data->value);
}

void TurnServer::HandleChannelData(const ClientId& client, ByteView data) {
  const auto message = ParseChannelData(data);
  if (!message) return;
  Allocation* alloc = Find(client);
  if (!alloc) return;
  const TimePoint now = clock_.Now();
  auto it = alloc->channels.find(message->channel);
  // An expired binding can still be in the map, since ExpireInside runs only on a sweep, a bind or
  // a permission request.
  if (it == alloc->channels.end() || it->second.expires <= now) {
    ++counters_.unboundChannel;
    return;
  }
  // The binding alone is not enough: ChannelData does not renew the permission, so it may have run
  // out while the channel is still bound.
  if (!alloc->Permitted(it->second.peer.ip, now)) {
    ++counters_.withoutPermission;
    return;
  }
  SendToPeer(*alloc, it->second.peer, message->data);
}

// Passes a peer's datagram to the client that owns the port, as ChannelData when the peer has a
// live channel and as a Data indication otherwise. Unknown ports and peers without a permission
// are dropped.
void TurnServer::OnPeerDatagram(std::uint16_t relayPort, const Endpoint& source, ByteView data) {
  auto found = byRelayPort_.find(relayPort);
  if (found == byRelayPort_.end()) return;
  Allocation& alloc = *found->second;
  const TimePoint now = clock_.Now();
  if (alloc.expires <= now) return;  // the sweep removes it
  // The endpoint returned here, not source itself, is what permissions and channels are matched
  // against and what the client is shown.
  const Endpoint from = alloc.packet->ReadFrom(source);
  if (!alloc.Permitted(from.ip, now)) {
    ++counters_.withoutPermission;
    return;
  }
  // Raised before the message is built, because the transaction id below is taken from this count
  // and must differ each time.
  ++counters_.relayedToClients;
  auto channel = alloc.channelOfPeer.find(EndpointKey(from));
  if (channel != alloc.channelOfPeer.end()) {
    auto bound = alloc.channels.find(channel->second);
    // A binding that has expired but is not yet erased falls through to the indication.
    if (bound != alloc.channels.end() && bound->second.expires > now) {
      // The buffer is shared between calls and AppendChannelData only appends, so old content must
      // go first. Padding is added for TCP alone, where frames follow one another in a stream.
      scratch_.clear();
      AppendChannelData(scratch_, channel->second, data, alloc.client.transport == ClientTransport::Tcp);
      return send_(alloc.client, scratch_);
    }
  }
  // Indications need distinct transaction ids, not secret ones.
  TransactionId tid{};
  // Writes the count into the last eight bytes, lowest byte first: 258 is 0x0102, so tid[4]
  // becomes 2 and tid[5] becomes 1. The first four bytes stay zero.
  for (std::size_t i = 0; i < 8; ++i) tid[4 + i] = static_cast<std::uint8_t>(counters_.relayedToClients >> (8 * i));
  StunWriter w(kMethodData, MessageClass::Indication, tid);
  w.AddXorAddress(kAttrXorPeerAddress, from);
  w.AddBytes(kAttrData, data);
  const Bytes out = w.Finish();
  send_(alloc.client, out);
}

// Drops what has run out by now. The callers that enforce limits run it before counting entries.
void TurnServer::ExpireInside(Allocation& alloc, TimePoint now) {
  std::erase_if(alloc.permissions, [&](const auto& p) { return p.second <= now; });
  for (auto it = alloc.channels.begin(); it != alloc.channels.end();) {
    if (it->second.expires <= now) {
      // The peer is read from the channel entry, so the reverse entry has to go before the channel
      // itself is erased.
      alloc.channelOfPeer.erase(EndpointKey(it->second.peer));
      it = alloc.channels.erase(it);
    } else {
      ++it;
    }
  }
}

void TurnServer::Sweep() {
  const TimePoint now = clock_.Now();
  // Expired clients are collected as copies and removed after the loop, since Remove erases from
  // the map being walked and destroys the key stored there.
  std::vector<ClientId> expired;
  for (auto& [client, alloc] : allocations_) {
    if (alloc->expires <= now)
      expired.push_back(client);
    else
      ExpireInside(*alloc, now);
  }
  for (const auto& client : expired) Remove(client);
}

// Adds current sizes to a copy of the running counters. Entries that have expired but are not yet
// erased are still included.
RelayStats TurnServer::Stats() const {
  RelayStats s = counters_;
  s.allocations = allocations_.size();
  for (const auto& [client, alloc] : allocations_) {
    s.permissions += alloc->permissions.size();
    s.channels += alloc->channels.size();
  }
  return s;
}

}  // namespace vinu::home::relay
