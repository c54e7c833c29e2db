/*
 * Plays both sides of a TURN relay against the server: a Client builds signed STUN requests, and a
 * Relay feeds them in and records what the sender callback emits. Datagrams toward peers end up in
 * the fake host's list of sent ones, while datagrams from peers are handed in by calling
 * OnPeerDatagram directly. All of this happens inside the call, so a test reads its results right
 * after it. Time stands still until a test advances the clock, which lets the expiry tests hit a
 * limit to the second. Answers from the setup steps pile up in toClients, so tests that count
 * deliveries clear it first.
 */
#include "home/relay/turn_server.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto.h"
#include "home/relay/testing/fake_udp.h"

namespace vinu::home::relay {
namespace {

using namespace std::chrono_literals;
// Exactly 32 characters long; RefusedCredentials cuts off the last one and expects the relay to
// refuse every login it tries.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// Unix seconds at which each relay's clock starts. Credential expiries are computed from it, so
// the tests don't depend on the real date.
constexpr std::int64_t kStart = 1800000000;

// Dereferences both results unchecked, so the text must be a valid IPv4 literal.
std::uint32_t Ip(std::string_view text) { return *Ipv4Of(*net::IpAddress::Parse(text)); }
const std::uint32_t kPublicIp = Ip("203.0.113.7");

using AddAttributes = std::function<void(StunWriter&)>;

// One answer from the relay, parsed, with the bytes it points into.
struct Answer {
  // msg holds views into this buffer, so an Answer must stay alive for as long as its attributes
  // are read.
  Bytes bytes;
  std::optional<StunMessage> msg;
  int Code() const {  // 0 for success, the error code otherwise, -1 for no STUN answer
    if (!msg) return -1;
    if (msg->messageClass == MessageClass::Success) return 0;
    const Attribute* e = msg->Find(kAttrErrorCode);
    // The third byte holds the hundreds and the fourth the rest: 4 and 38 make 438. An error
    // attribute too short to hold both counts as no usable answer.
    return e && e->value.size() >= 4 ? e->value[2] * 100 + e->value[3] : -1;
  }
  // The phrase starts after the four bytes that carry the code.
  std::string Reason() const {
    const Attribute* e = msg ? msg->Find(kAttrErrorCode) : nullptr;
    return e ? std::string(AsText(e->value.subspan(4))) : std::string();
  }
  std::string Text(std::uint16_t type) const {
    const Attribute* a = msg ? msg->Find(type) : nullptr;
    return a ? std::string(AsText(a->value)) : std::string();
  }
  // The address is XORed on the wire, so it is decoded with the transaction id of the same
  // message. A missing or unreadable attribute gives a default Endpoint, which makes a comparison
  // with a real address fail instead of crashing.
  Endpoint Address(std::uint16_t type) const {
    const Attribute* a = msg ? msg->Find(type) : nullptr;
    auto peer = a ? ReadXorAddress(*a, msg->transactionId) : std::nullopt;
    return peer ? peer->endpoint : Endpoint{};
  }
};

// A complete relay for one test. The server holds references to ports and clock, and the callback
// captures this, so an instance must stay where it was built.
class Relay {
 public:
  // The relay ports are 50000 to 50009, more than the default four allocations, so the allocation
  // limit is reached before the ports run out.
  explicit Relay(std::int64_t maxAllocations = 4, std::string secret = std::string(kSecret))
      : cfg_{"127.0.0.1:3478", "203.0.113.7", 50000, 50009, maxAllocations},
        ports(cfg_, host.Opener()),
        server(std::move(secret), ports, clock, [this](const ClientId& c, ByteView d) {
          // The view does not own its bytes, so they are copied for reading after the call
          // returns.
          toClients.push_back({c, Bytes(d.begin(), d.end())});
        }) {}

  // Tells silence from an answer by comparing the size of toClients before and after the call.
  // With no new message it returns an empty Answer, whose Code() is -1.
  Answer Send(const ClientId& client, const Bytes& message) {
    const std::size_t before = toClients.size();
    server.OnClientMessage(client, message);
    Answer a;
    if (toClients.size() == before) return a;
    // Copy first, then parse the copy: msg then points into the Answer itself and survives a later
    // toClients.clear().
    a.bytes = toClients.back().second;
    if (auto m = ParseStun(a.bytes)) a.msg = *m;
    return a;
  }

  ManualClock clock = ManualClock::AtUnix(kStart);
  testing::FakeUdpHost host;

 private:
  // Members are built in declaration order, so cfg_ has to stand after host and before ports, and
  // ports before server. Moving one would hand a constructor an object that does not exist yet.
  Config cfg_;

 public:
  RelayPorts ports;
  TurnServer server;
  std::vector<std::pair<ClientId, Bytes>> toClients;
};

// Expiry in Unix seconds, a colon, then the device id, for example "1800021600:0123456789abcdef".
// The rows of RefusedCredentials show that the id must be 16 characters long and its hex letters
// lower-case.
std::string UserName(std::int64_t expiry, std::string_view device = "0123456789abcdef") {
  return std::to_string(expiry) + ":" + std::string(device);
}

// One client address with its credential and the last nonce it took. The credential fields are
// public so that tests can spoil them between calls.
class Client {
 public:
  // A TCP client uses its port as connection number and a UDP client uses 0. The number is part of
  // ClientId equality, so it must stay the same across all messages of one client.
  Client(Relay& relay, std::uint16_t port, ClientTransport transport = ClientTransport::Udp)
      : relay_(relay), id{transport, Endpoint{Ip("198.51.100.20"), port}, transport == ClientTransport::Tcp ? port : 0u} {
    // Valid for six hours from the start of the clock, inside the limit that the "far future" row
    // oversteps at seven hours and one second.
    user = UserName(kStart + 21600);
    // Derived from the user name, so a test that changes user must also recompute password, unless
    // a mismatch is what it wants.
    password = Password(kSecret, user);
  }

  // Carries no credentials at all, which is how a test draws a 401 with a fresh nonce.
  Bytes Unsigned(std::uint16_t method, const AddAttributes& add = {}) {
    StunWriter w(method, MessageClass::Request, NextTid());
    if (add) add(w);
    return w.FinishWithFingerprint();
  }
  // Signs with STUN's long-term credential key, the MD5 of user:realm:password. Integrity covers
  // what precedes it, so the caller's attributes and the three credential texts go in first and
  // the fingerprint comes last.
  Bytes Signed(std::uint16_t method, const AddAttributes& add = {}) {
    StunWriter w(method, MessageClass::Request, NextTid());
    if (add) add(w);
    w.AddText(kAttrUsername, user);
    w.AddText(kAttrRealm, realm);
    w.AddText(kAttrNonce, nonce);
    const std::string material = user + ":" + realm + ":" + password;
    w.AddIntegrity(crypto::Md5(AsBytes(material)));
    return w.FinishWithFingerprint();
  }
  // Asks, and after a 401 or 438 takes the nonce and asks once more.
  Answer Call(std::uint16_t method, const AddAttributes& add = {}) {
    // A new Client starts with the nonce "none", so its first call normally takes two rounds.
    // There is just one retry, so a bad credential ends with its 401 instead of looping. The retry
    // is signed anew and gets its own transaction id.
    Answer a = relay_.Send(id, Signed(method, add));
    if (a.Code() == 401 || a.Code() == 438) {
      nonce = a.Text(kAttrNonce);
      a = relay_.Send(id, Signed(method, add));
    }
    return a;
  }
  Answer Allocate() {
    // The protocol number sits in the top byte of the 32-bit value; 17 is UDP.
    return Call(kMethodAllocate, [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 17u << 24); });
  }
  // The port hardly matters because permissions go by IP address: one asked for with port 1 also
  // lets data through to port 53.
  Answer Permit(std::uint32_t ip, std::uint16_t port = 1) {
    return Call(kMethodCreatePermission,
                [&](StunWriter& w) { w.AddXorAddress(kAttrXorPeerAddress, Endpoint{ip, port}); });
  }
  Answer Bind(std::uint16_t channel, Endpoint peer) {
    return Call(kMethodChannelBind, [&](StunWriter& w) {
      // The channel number fills the upper 16 bits and the lower ones stay zero: 0x4000 becomes
      // 0x40000000.
      w.AddU32(kAttrChannelNumber, std::uint32_t{channel} << 16);
      w.AddXorAddress(kAttrXorPeerAddress, peer);
    });
  }
  // Indications are unsigned and get no reply, so this bypasses Relay::Send; the effect shows in
  // the fake host's sent list or in the counters.
  void SendIndication(Endpoint peer, std::string_view data) {
    StunWriter w(kMethodSend, MessageClass::Indication, NextTid());
    w.AddXorAddress(kAttrXorPeerAddress, peer);
    w.AddText(kAttrData, data);
    relay_.server.OnClientMessage(id, w.Finish());
  }
  void SendChannel(std::uint16_t channel, std::string_view data) {
    Bytes out;
    AppendChannelData(out, channel, AsBytes(data), false);
    relay_.server.OnClientMessage(id, out);
  }

  Relay& relay_;
  ClientId id;
  // The realm must match the server's, since it is part of the signing key. The nonce is a
  // placeholder that the first challenge replaces.
  std::string user, password, realm = "vinu-home", nonce = "none";

 private:
  // Gives each request its own id, because the server takes a repeated one for a retransmission.
  // The first byte is the low byte of the port and the last three are the counter, high byte
  // first: 258 gives 0, 1, 2. Three bytes leave ample room for the ten thousand requests of the
  // longest test.
  TransactionId NextTid() {
    TransactionId t{};
    t[0] = static_cast<std::uint8_t>(id.remote.port);
    // The increment belongs here, before the two higher bytes are taken from the same counter
    // value.
    t[11] = static_cast<std::uint8_t>(++sequence_);
    t[10] = static_cast<std::uint8_t>(sequence_ >> 8);
    t[9] = static_cast<std::uint8_t>(sequence_ >> 16);
    return t;
  }
  std::uint32_t sequence_ = 0;
};

TEST(TurnServer, ChallengeThenAllocate) {
  Relay relay;
  Client c(relay, 40000);
  Answer challenge = relay.Send(c.id, c.Unsigned(kMethodAllocate, [](StunWriter& w) {
    w.AddU32(kAttrRequestedTransport, 17u << 24);
  }));
  EXPECT_EQ(challenge.Code(), 401);
  EXPECT_EQ(challenge.Text(kAttrRealm), "vinu-home");
  EXPECT_EQ(challenge.Text(kAttrNonce).size(), 48u);
  // The challenge is unsigned, as no credential has been established that could provide a key.
  EXPECT_EQ(challenge.msg->Find(kAttrMessageIntegrity), nullptr);
  EXPECT_EQ(relay.server.Stats().allocations, 0u);

  Answer a = c.Allocate();
  ASSERT_EQ(a.Code(), 0) << a.Reason();
  EXPECT_EQ(a.Address(kAttrXorRelayedAddress), (Endpoint{kPublicIp, 50000}));
  EXPECT_EQ(a.Address(kAttrXorMappedAddress), c.id.remote);
  EXPECT_EQ(ReadU32(*a.msg->Find(kAttrLifetime)), 600u);
  // The success answer is signed with the client's own key, so the client can check that it comes
  // from a server that knows the password.
  const std::string material = c.user + ":vinu-home:" + c.password;
  EXPECT_TRUE(CheckIntegrity(*a.msg, crypto::Md5(AsBytes(material))));
  EXPECT_EQ(relay.server.Stats().allocations, 1u);
}

TEST(TurnServer, RefusedCredentials) {
  struct Row {
    const char* name;
    std::function<void(Client&)> spoil;
    int code;
  };
  // Apart from the first and last rows, each one recomputes the password for the spoiled user
  // name, so the signature is right and the name alone causes the refusal. "expires now" shows
  // that the expiry must lie strictly after the current second.
  const Row rows[] = {
      {"wrong password", [](Client& c) { c.password = Password("another secret of 32 bytes or more", c.user); }, 401},
      {"expired", [](Client& c) { c.user = UserName(kStart - 1); c.password = Password(kSecret, c.user); }, 401},
      {"expires now", [](Client& c) { c.user = UserName(kStart); c.password = Password(kSecret, c.user); }, 401},
      {"far future", [](Client& c) { c.user = UserName(kStart + 25201); c.password = Password(kSecret, c.user); }, 401},
      {"upper-case id", [](Client& c) { c.user = UserName(kStart + 3600, "0123456789ABCDEF"); c.password = Password(kSecret, c.user); }, 401},
      {"short id", [](Client& c) { c.user = UserName(kStart + 3600, "0123456789abcde"); c.password = Password(kSecret, c.user); }, 401},
      {"no expiry", [](Client& c) { c.user = "alice:0123456789abcdef"; c.password = Password(kSecret, c.user); }, 401},
      {"other realm", [](Client& c) { c.realm = "example.org"; }, 401},
  };
  for (const auto& row : rows) {
    // A fresh relay for each row keeps the zero counts from depending on earlier rows.
    Relay relay;
    Client c(relay, 40000);
    row.spoil(c);
    EXPECT_EQ(c.Allocate().Code(), row.code) << row.name;
    EXPECT_EQ(relay.server.Stats().allocations, 0u) << row.name;
    EXPECT_EQ(relay.ports.OpenCount(), 0u) << row.name;
  }
  // A relay with a short secret refuses even the right credential.
  Relay shortSecret(4, std::string(kSecret.substr(0, 31)));
  Client c(shortSecret, 40000);
  // The password comes from the same 31-byte secret, so both sides agree and the length alone is
  // the reason for refusal.
  c.password = Password(kSecret.substr(0, 31), c.user);
  EXPECT_EQ(c.Allocate().Code(), 401);
}

TEST(TurnServer, RequestsWithoutUserRealmOrNonceAreBad) {
  Relay relay;
  Client c(relay, 40000);
  // Has a user name and an integrity attribute but no realm or nonce. The key is junk too, yet 400
  // is expected and not 401, so missing attributes must be noticed before the signature is judged.
  StunWriter w(kMethodAllocate, MessageClass::Request, TransactionId{9});
  w.AddU32(kAttrRequestedTransport, 17u << 24);
  w.AddText(kAttrUsername, c.user);
  w.AddIntegrity(AsBytes("whatever"));
  EXPECT_EQ(relay.Send(c.id, w.FinishWithFingerprint()).Code(), 400);
}

TEST(TurnServer, NoncesGoStaleAfterTheirLife) {
  Relay relay;
  Client c(relay, 40000);
  ASSERT_EQ(c.Allocate().Code(), 0);
  // One second short of the limit the nonce still works; at exactly the limit it is stale. These
  // requests use Send, because Call would quietly retry after the 438 and hide it.
  relay.clock.Advance(std::chrono::seconds(kNonceLifetimeSeconds - 1));
  EXPECT_EQ(relay.Send(c.id, c.Signed(kMethodRefresh)).Code(), 0);
  relay.clock.Advance(1s);
  Answer stale = relay.Send(c.id, c.Signed(kMethodRefresh));
  EXPECT_EQ(stale.Code(), 438);
  EXPECT_NE(stale.Text(kAttrNonce), c.nonce);
  c.nonce = stale.Text(kAttrNonce);
  EXPECT_EQ(relay.Send(c.id, c.Signed(kMethodRefresh)).Code(), 0);
}

TEST(TurnServer, AllocateRefusals) {
  struct Row {
    const char* name;
    AddAttributes add;
    int code;
    const char* reason;
  };
  // Code and phrase are both compared exactly. A reservation token alone gets 508, but together
  // with an even-port request it is a contradiction and gets 400.
  const Row rows[] = {
      {"TCP relay", [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 6u << 24); }, 442,
       "TCP relay allocations unsupported; use UDP relay over TCP control"},
      {"other transport", [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 99u << 24); }, 442,
       "Unsupported Transport Protocol"},
      {"no transport", [](StunWriter&) {}, 400, "Bad Request"},
      {"IPv6 relay", [](StunWriter& w) {
         w.AddU32(kAttrRequestedTransport, 17u << 24);
         w.AddU32(kAttrRequestedAddressFamily, 2u << 24);
       }, 440, "Address Family not Supported"},
      {"reservation token", [](StunWriter& w) {
         w.AddU32(kAttrRequestedTransport, 17u << 24);
         w.AddBytes(kAttrReservationToken, Bytes(8, 1));
       }, 508, "Insufficient Capacity"},
      {"token and even port", [](StunWriter& w) {
         w.AddU32(kAttrRequestedTransport, 17u << 24);
         w.AddBytes(kAttrReservationToken, Bytes(8, 1));
         w.AddBytes(kAttrEvenPort, Bytes{0x80});
       }, 400, "Bad Request"},
      {"unknown required attribute", [](StunWriter& w) {
         w.AddU32(kAttrRequestedTransport, 17u << 24);
         // STUN types below 0x8000 must be understood by the receiver, so an unknown one here has
         // to be refused, not skipped.
         w.AddU32(0x0030, 0);
       }, 420, "Unknown Attribute"},
      {"don't fragment", [](StunWriter& w) {
         w.AddU32(kAttrRequestedTransport, 17u << 24);
         w.AddBytes(kAttrDontFragment, {});
       }, 420, "Unknown Attribute"},
  };
  for (const auto& row : rows) {
    Relay relay;
    Client c(relay, 40000);
    Answer a = c.Call(kMethodAllocate, row.add);
    EXPECT_EQ(a.Code(), row.code) << row.name;
    EXPECT_EQ(a.Reason(), row.reason) << row.name;
    EXPECT_EQ(relay.ports.OpenCount(), 0u) << row.name;
  }
  Relay relay;
  Client c(relay, 40000);
  // This client has no allocation, yet it gets 442 and not 437: the method is refused before any
  // allocation is looked up.
  Answer connect = c.Call(kMethodConnect, [](StunWriter& w) { w.AddXorAddress(kAttrXorPeerAddress, Endpoint{Ip("8.8.8.8"), 80}); });
  EXPECT_EQ(connect.Code(), 442);
  EXPECT_EQ(connect.Reason(), "TCP relay allocations unsupported");
}

TEST(TurnServer, OneAllocationPerFiveTupleAndRetransmissions) {
  Relay relay;
  Client c(relay, 40000);
  ASSERT_EQ(c.Allocate().Code(), 0);
  // A new transaction id makes this a second request, not a repeat, hence the 437.
  const Bytes again = c.Signed(kMethodAllocate, [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 17u << 24); });
  EXPECT_EQ(relay.Send(c.id, again).Code(), 437);
  // The very request that made the allocation, sent again, gets the same relay address.
  Client d(relay, 40001);
  // Builds the bytes once so that both sends below are identical. Neither request inside
  // allocates: the first carries the nonce "none" and the second is unsigned and just fetches a
  // nonce.
  const Bytes first = [&] {
    relay.Send(d.id, d.Signed(kMethodAllocate, [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 17u << 24); }));
    d.nonce = relay.Send(d.id, d.Unsigned(kMethodAllocate)).Text(kAttrNonce);
    return d.Signed(kMethodAllocate, [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 17u << 24); });
  }();
  Answer one = relay.Send(d.id, first);
  Answer two = relay.Send(d.id, first);
  ASSERT_EQ(one.Code(), 0);
  ASSERT_EQ(two.Code(), 0);
  EXPECT_EQ(one.Address(kAttrXorRelayedAddress), two.Address(kAttrXorRelayedAddress));
  // One port each for c and d; the retransmission opened no third.
  EXPECT_EQ(relay.ports.OpenCount(), 2u);
  // Requests on a 5-tuple without allocation, and with another credential.
  Client e(relay, 40002);
  EXPECT_EQ(e.Call(kMethodRefresh).Code(), 437);
  EXPECT_EQ(e.Permit(Ip("8.8.8.8")).Code(), 437);
  // The new credential is valid in itself, so the answer is 441 for using another user's
  // allocation, not 401.
  c.user = UserName(kStart + 3600, "fedcba9876543210");
  c.password = Password(kSecret, c.user);
  EXPECT_EQ(c.Call(kMethodRefresh).Code(), 441);
}

TEST(TurnServer, CapacityReleaseAndExpiry) {
  Relay relay(2);
  Client a(relay, 40000), b(relay, 40001), c(relay, 40002);
  ASSERT_EQ(a.Allocate().Code(), 0);
  ASSERT_EQ(b.Allocate().Code(), 0);
  Answer full = c.Allocate();
  EXPECT_EQ(full.Code(), 508);
  EXPECT_EQ(full.Reason(), "TURN allocation capacity");
  // Refresh with lifetime 0 ends the allocation and frees its port...
  Answer gone = a.Call(kMethodRefresh, [](StunWriter& w) { w.AddU32(kAttrLifetime, 0); });
  ASSERT_EQ(gone.Code(), 0);
  EXPECT_EQ(ReadU32(*gone.msg->Find(kAttrLifetime)), 0u);
  Answer reused = c.Allocate();
  ASSERT_EQ(reused.Code(), 0);
  EXPECT_EQ(reused.Address(kAttrXorRelayedAddress).port, 50000);
  // ...and so does the end of its lifetime, unless refreshed.
  relay.clock.Advance(599s);
  relay.server.Sweep();
  EXPECT_EQ(relay.ports.OpenCount(), 2u);
  ASSERT_EQ(c.Call(kMethodRefresh, [](StunWriter& w) { w.AddU32(kAttrLifetime, 3600); }).Code(), 0);
  relay.clock.Advance(1s);
  relay.server.Sweep();
  EXPECT_EQ(relay.ports.OpenCount(), 1u);  // b expired; c was refreshed
  // The ports of a, released by its refresh with lifetime 0, and of b.
  EXPECT_EQ(relay.host.closed, 2);
  // c asked for 3600 s at 599 s but is gone at 1200 s, because a grant is capped at 600 s.
  relay.clock.Advance(600s);
  relay.server.Sweep();
  EXPECT_EQ(relay.ports.OpenCount(), 0u);
  EXPECT_EQ(relay.server.Stats().allocations, 0u);
}

TEST(TurnServer, PeerFilterOnPermissionsChannelsAndData) {
  const char* denied[] = {"127.0.0.1",   "127.1.2.3",   "10.1.2.3",       "172.16.5.4",  "172.31.0.1",
                          "192.168.1.1", "169.254.0.1", "100.64.0.1",     "100.127.0.1", "192.0.0.1",
                          "192.0.2.1",   "198.18.0.1",  "198.51.100.9",   "203.0.113.9", "224.0.0.1",
                          "239.1.2.3",   "255.255.255.255", "240.0.0.1", "0.0.0.0"};
  Relay relay;
  Client c(relay, 40000);
  ASSERT_EQ(c.Allocate().Code(), 0);
  for (const char* ip : denied) {
    Answer p = c.Permit(Ip(ip), 5000);
    EXPECT_EQ(p.Code(), 403) << ip;
    EXPECT_EQ(p.Reason(), "TURN peer denied") << ip;
    EXPECT_EQ(c.Bind(0x4000, Endpoint{Ip(ip), 5000}).Code(), 403) << ip;
    c.SendIndication(Endpoint{Ip(ip), 5000}, "leak?");
  }
  EXPECT_TRUE(relay.host.sent.empty());
  EXPECT_EQ(relay.server.Stats().permissions, 0u);
  // A request naming one denied peer among allowed ones installs nothing.
  Answer mixed = c.Call(kMethodCreatePermission, [](StunWriter& w) {
    w.AddXorAddress(kAttrXorPeerAddress, Endpoint{Ip("8.8.8.8"), 1});
    w.AddXorAddress(kAttrXorPeerAddress, Endpoint{Ip("10.0.0.1"), 1});
  });
  EXPECT_EQ(mixed.Code(), 403);
  EXPECT_EQ(relay.server.Stats().permissions, 0u);

  // A public peer: allowed, and the datagram leaves through the relay port.
  ASSERT_EQ(c.Permit(Ip("8.8.8.8")).Code(), 0);
  c.SendIndication(Endpoint{Ip("8.8.8.8"), 53}, "hello");
  ASSERT_EQ(relay.host.sent.size(), 1u);
  EXPECT_EQ(relay.host.sent[0].from, 50000);
  EXPECT_EQ(relay.host.sent[0].to, (Endpoint{Ip("8.8.8.8"), 53}));
  EXPECT_EQ(AsText(relay.host.sent[0].data), "hello");
  // The relay's own public address: permitted, but only its open relay ports are peers.
  ASSERT_EQ(c.Permit(kPublicIp).Code(), 0);
  // Port 50005 is in the relay range but no allocation has it open, and 3478 is the relay's own
  // listening port. Both pass the permission check and fail the peer test.
  c.SendIndication(Endpoint{kPublicIp, 50005}, "x");
  c.SendIndication(Endpoint{kPublicIp, 3478}, "x");
  EXPECT_EQ(relay.host.sent.size(), 1u);
  // The indications of the loop above are not in this count: those peers had no permission either,
  // and that is tested first.
  EXPECT_EQ(relay.server.Stats().peerDenied, 2u);
  // IPv6 peers are refused as a family mismatch.
  Answer six = c.Call(kMethodCreatePermission, [](StunWriter& w) {
    // Family 2 and a port, then sixteen address bytes, 20 in all: a well-formed IPv6 address, so
    // the refusal is about the family.
    Bytes v6 = {0, 2, 0, 1};
    v6.resize(20, 1);
    w.AddBytes(kAttrXorPeerAddress, v6);
  });
  EXPECT_EQ(six.Code(), 443);
  EXPECT_EQ(c.Call(kMethodCreatePermission).Code(), 400);
}

TEST(TurnServer, ChannelBindingRules) {
  Relay relay;
  Client c(relay, 40000);
  ASSERT_EQ(c.Allocate().Code(), 0);
  const Endpoint peer{Ip("8.8.8.8"), 5000}, other{Ip("8.8.4.4"), 5000};
  // The two values just outside kFirstChannel and kLastChannel.
  EXPECT_EQ(c.Bind(0x3FFF, peer).Code(), 400);
  EXPECT_EQ(c.Bind(0x7FFF, peer).Code(), 400);
  EXPECT_EQ(c.Bind(0x4000, peer).Code(), 0);
  EXPECT_EQ(c.Bind(0x7FFE, other).Code(), 0);  // above 0x4FFF, as deployed clients use
  EXPECT_EQ(c.Bind(0x4000, other).Code(), 400);  // channel taken by another peer
  EXPECT_EQ(c.Bind(0x4001, peer).Code(), 400);   // peer already on another channel
  EXPECT_EQ(c.Bind(0x4000, peer).Code(), 0);     // refresh

  c.SendChannel(0x4000, "media");
  ASSERT_EQ(relay.host.sent.size(), 1u);
  EXPECT_EQ(relay.host.sent[0].to, peer);
  c.SendChannel(0x4123, "nobody");
  EXPECT_EQ(relay.host.sent.size(), 1u);
  EXPECT_EQ(relay.server.Stats().unboundChannel, 1u);

  // The binding's permission lasts 300 s; the binding itself 600 s.
  relay.clock.Advance(300s);
  c.SendChannel(0x4000, "late");
  EXPECT_EQ(relay.host.sent.size(), 1u);
  ASSERT_EQ(c.Permit(peer.ip).Code(), 0);
  // Keeps the allocation itself alive past 600 s; otherwise the last step would fail for the wrong
  // reason.
  ASSERT_EQ(c.Call(kMethodRefresh).Code(), 0);
  c.SendChannel(0x4000, "again");
  EXPECT_EQ(relay.host.sent.size(), 2u);
  relay.clock.Advance(300s);
  // Renews the permission at 600 s so that the expired binding alone stops the data. A permission
  // does not extend a binding.
  ASSERT_EQ(c.Permit(peer.ip).Code(), 0);
  c.SendChannel(0x4000, "expired binding");
  EXPECT_EQ(relay.host.sent.size(), 2u);
  EXPECT_EQ(relay.server.Stats().unboundChannel, 2u);
}

TEST(TurnServer, PeerDataReachesTheClientOnlyWithPermission) {
  Relay relay;
  Client udp(relay, 40000);
  Client tcp(relay, 40001, ClientTransport::Tcp);
  ASSERT_EQ(udp.Allocate().Code(), 0);
  ASSERT_EQ(tcp.Allocate().Code(), 0);
  const Endpoint peer{Ip("8.8.8.8"), 5000};
  relay.toClients.clear();
  // udp allocated first and so has port 50000; tcp has 50001.
  relay.server.OnPeerDatagram(50000, peer, AsBytes("no permission"));
  EXPECT_TRUE(relay.toClients.empty());
  EXPECT_EQ(relay.server.Stats().withoutPermission, 1u);

  ASSERT_EQ(udp.Permit(peer.ip).Code(), 0);
  relay.toClients.clear();
  relay.server.OnPeerDatagram(50000, peer, AsBytes("data"));
  ASSERT_EQ(relay.toClients.size(), 1u);
  auto indication = ParseStun(relay.toClients[0].second);
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->method, kMethodData);
  EXPECT_EQ(indication->messageClass, MessageClass::Indication);
  EXPECT_EQ(ReadXorAddress(*indication->Find(kAttrXorPeerAddress), indication->transactionId)->endpoint, peer);
  EXPECT_EQ(AsText(indication->Find(kAttrData)->value), "data");

  // Once a channel is bound, the peer's data arrives as ChannelData in place of a Data indication.
  ASSERT_EQ(udp.Bind(0x4001, peer).Code(), 0);
  ASSERT_EQ(tcp.Bind(0x4002, peer).Code(), 0);
  relay.toClients.clear();
  relay.server.OnPeerDatagram(50000, peer, AsBytes("abcde"));
  relay.server.OnPeerDatagram(50001, peer, AsBytes("abcde"));
  ASSERT_EQ(relay.toClients.size(), 2u);
  // Two bytes of channel, two of length, then the data: nine bytes. On TCP the same frame is
  // padded to twelve, a multiple of four, while the length field still says 5.
  EXPECT_EQ(relay.toClients[0].second, (Bytes{0x40, 0x01, 0, 5, 'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(relay.toClients[1].first, tcp.id);
  EXPECT_EQ(relay.toClients[1].second, (Bytes{0x40, 0x02, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));  // padded on TCP

  // The TCP connection ends: its allocation and port go with it.
  relay.server.OnClientGone(tcp.id);
  EXPECT_EQ(relay.ports.OpenCount(), 1u);
}

TEST(TurnServer, TwoAllocationsReachEachOtherThroughThePublicAddress) {
  Relay relay;
  Client a(relay, 40000), b(relay, 40001);
  const Endpoint relayA = a.Allocate().Address(kAttrXorRelayedAddress);
  const Endpoint relayB = b.Allocate().Address(kAttrXorRelayedAddress);
  ASSERT_EQ(relayA, (Endpoint{kPublicIp, 50000}));
  ASSERT_EQ(relayB, (Endpoint{kPublicIp, 50001}));
  // Both directions are needed: A's permission lets its datagram out, and B's lets it in.
  ASSERT_EQ(a.Permit(relayB.ip, relayB.port).Code(), 0);
  ASSERT_EQ(b.Permit(relayA.ip, relayA.port).Code(), 0);
  a.SendIndication(relayB, "hi b");
  ASSERT_EQ(relay.host.sent.size(), 1u);
  EXPECT_EQ(relay.host.sent[0].to, (Endpoint{Ip("127.0.0.1"), 50001}));  // over the local interface
  // What arrives at B's port from A's port over loopback shows A's public address.
  relay.toClients.clear();
  // The fake host delivers nothing by itself, so the test carries the datagram over. The loopback
  // source has to be turned back into the public address before the permission check, since B
  // permitted that one.
  relay.server.OnPeerDatagram(50001, Endpoint{Ip("127.0.0.1"), 50000}, relay.host.sent[0].data);
  ASSERT_EQ(relay.toClients.size(), 1u);
  EXPECT_EQ(relay.toClients[0].first, b.id);
  auto data = ParseStun(relay.toClients[0].second);
  ASSERT_TRUE(data);
  EXPECT_EQ(ReadXorAddress(*data->Find(kAttrXorPeerAddress), data->transactionId)->endpoint, relayA);
}

TEST(TurnServer, TenThousandPermissionRequestsStayBounded) {
  Relay relay;
  Client c(relay, 40000);
  ASSERT_EQ(c.Allocate().Code(), 0);
  int granted = 0, refused = 0;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    const int code = c.Permit(Ip("8.0.0.0") + i).Code();
    granted += code == 0;
    refused += code == 508;
  }
  EXPECT_EQ(granted, static_cast<int>(kMaxPermissionsPerAllocation));
  EXPECT_EQ(refused, 10000 - static_cast<int>(kMaxPermissionsPerAllocation));
  EXPECT_EQ(relay.server.Stats().permissions, kMaxPermissionsPerAllocation);
  // Refreshing a granted one still works, and data still flows.
  EXPECT_EQ(c.Permit(Ip("8.0.0.0")).Code(), 0);
  c.SendIndication(Endpoint{Ip("8.0.0.5"), 9}, "still relaying");
  EXPECT_EQ(relay.host.sent.size(), 1u);
}

TEST(TurnServer, StrangersCostNoState) {
  Relay relay;
  for (std::uint16_t port = 1; port <= 10000; ++port) {
    Client stranger(relay, port);
    EXPECT_EQ(relay.Send(stranger.id, stranger.Unsigned(kMethodAllocate, [](StunWriter& w) {
                w.AddU32(kAttrRequestedTransport, 17u << 24);
              })).Code(), 401);
  }
  // Each stranger had its own address, so state kept per unauthenticated client would have shown
  // up here.
  const RelayStats s = relay.server.Stats();
  EXPECT_EQ(s.unauthenticated, 10000u);
  EXPECT_EQ(s.allocations, 0u);
  EXPECT_EQ(relay.ports.OpenCount(), 0u);
  // Malformed input and responses get no answer at all.
  relay.toClients.clear();
  Client c(relay, 40000);
  // Four bytes are too few for a STUN header of twenty. The next message is ChannelData that
  // claims 65535 bytes but brings one.
  relay.server.OnClientMessage(c.id, Bytes{0x00, 0x03, 0x00, 0x04});
  relay.server.OnClientMessage(c.id, Bytes{0x40, 0x00, 0xFF, 0xFF, 1});
  // Well-formed, but a response. Answering one could set two servers replying to each other
  // without end.
  StunWriter response(kMethodAllocate, MessageClass::Success, TransactionId{});
  relay.server.OnClientMessage(c.id, response.Finish());
  EXPECT_TRUE(relay.toClients.empty());
}

}  // namespace
}  // namespace vinu::home::relay
