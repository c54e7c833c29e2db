// TURN control messages and relayed datagrams come from anyone who can reach
// the relay's address. Properties: nothing crashes; a parsed message written
// again attribute by attribute reads back the same; and whatever the input, no
// datagram ever leaves a relay port towards an address the peer test refuses.
//
// The first byte picks the road: 0 a raw datagram from a UDP client, 1 the same
// on a TCP connection, 2 a datagram from a peer, and 3 the rest as attributes
// of a request that the target signs with a valid credential (the method is
// the next byte), so that the fuzzer reaches what lies behind authentication.
#include <cstdint>
#include <cstdlib>

#include "fuzz_check.h"
#include "core/crypto.h"
#include "home/relay/testing/fake_udp.h"
#include "home/relay/turn_server.h"

namespace {

using namespace vinu;
using namespace vinu::home::relay;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1800000000;

void CheckRoundTrip(ByteView data) {
  auto msg = ParseStun(data);
  if (!msg || msg->integrityOffset) return;
  StunWriter w(msg->method, msg->messageClass, msg->transactionId);
  for (const auto& a : msg->attributes) w.AddBytes(a.type, a.value);
  const Bytes again = w.Finish();
  auto back = ParseStun(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->method == msg->method && back->messageClass == msg->messageClass);
  FUZZ_CHECK(back->transactionId == msg->transactionId);
  FUZZ_CHECK(back->attributes.size() == msg->attributes.size());
  for (std::size_t i = 0; i < msg->attributes.size(); ++i) {
    FUZZ_CHECK(back->attributes[i].type == msg->attributes[i].type);
    FUZZ_CHECK(std::equal(back->attributes[i].value.begin(), back->attributes[i].value.end(),
                          msg->attributes[i].value.begin(), msg->attributes[i].value.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const ByteView rest(data + 1, size - 1);
  CheckRoundTrip(rest);
  if (auto frame = StreamFrameLength(rest); frame && *frame > 0) FUZZ_CHECK(*frame >= 4 && *frame % 4 == 0);

  ManualClock clock = ManualClock::AtUnix(kNow);
  testing::FakeUdpHost host;
  const Config cfg{"127.0.0.1:3478", "203.0.113.7", 50000, 50003, 2};
  RelayPorts ports(cfg, host.Opener());
  std::vector<Bytes> answers;
  TurnServer server(std::string(kSecret), ports, clock,
                    [&](const ClientId&, ByteView out) { answers.emplace_back(out.begin(), out.end()); });
  const ClientId udp{ClientTransport::Udp, Endpoint{0xC6336414, 40000}, 0};
  const ClientId tcp{ClientTransport::Tcp, Endpoint{0xC6336414, 40001}, 7};

  // A client with an allocation, a permission and a channel, so that the
  // input meets live state whichever road it takes.
  const std::string user = std::to_string(kNow + 3600) + ":0123456789abcdef";
  const std::string material = user + ":vinu-home:" + Password(kSecret, user);
  const auto key = crypto::Md5(AsBytes(material));
  std::string nonce;
  std::uint8_t sequence = 0;
  auto request = [&](std::uint16_t method, auto&& add) {
    StunWriter w(method, MessageClass::Request, TransactionId{++sequence});
    add(w);
    w.AddText(kAttrUsername, user);
    w.AddText(kAttrRealm, "vinu-home");
    w.AddText(kAttrNonce, nonce);
    w.AddIntegrity(key);
    return w.FinishWithFingerprint();
  };
  server.OnClientMessage(udp, StunWriter(kMethodAllocate, MessageClass::Request, TransactionId{}).Finish());
  FUZZ_CHECK(!answers.empty());
  auto challenge = ParseStun(answers.back());
  FUZZ_CHECK(challenge && challenge->Find(kAttrNonce));
  nonce = std::string(AsText(challenge->Find(kAttrNonce)->value));
  server.OnClientMessage(udp, request(kMethodAllocate, [](StunWriter& w) { w.AddU32(kAttrRequestedTransport, 17u << 24); }));
  server.OnClientMessage(udp, request(kMethodChannelBind, [](StunWriter& w) {
    w.AddU32(kAttrChannelNumber, 0x40000000u);
    w.AddXorAddress(kAttrXorPeerAddress, Endpoint{0x08080808, 53});
  }));
  FUZZ_CHECK(server.Stats().channels == 1);

  switch (mode) {
    case 0:
      server.OnClientMessage(udp, rest);
      break;
    case 1:
      server.OnClientMessage(tcp, rest);
      break;
    case 2:
      server.OnPeerDatagram(50000, Endpoint{0x08080808, 53}, rest);
      break;
    default: {
      if (rest.empty()) break;
      const std::uint16_t method = rest[0] % 16;
      const ByteView body = rest.subspan(1, std::min<std::size_t>(rest.size() - 1, 60000) & ~std::size_t{3});
      StunWriter w(method, MessageClass::Request, TransactionId{0xEE});
      Bytes signedMessage = [&] {
        Bytes head = w.Finish();
        head.insert(head.end(), body.begin(), body.end());
        head[2] = static_cast<std::uint8_t>(body.size() >> 8);
        head[3] = static_cast<std::uint8_t>(body.size());
        return head;
      }();
      // Append MESSAGE-INTEGRITY over what the fuzzer wrote.
      if (auto parsed = ParseStun(signedMessage)) {
        StunWriter auth(method, MessageClass::Request, TransactionId{0xEE});
        for (const auto& a : parsed->attributes) auth.AddBytes(a.type, a.value);
        auth.AddText(kAttrUsername, user);
        auth.AddText(kAttrRealm, "vinu-home");
        auth.AddText(kAttrNonce, nonce);
        auth.AddIntegrity(key);
        signedMessage = auth.FinishWithFingerprint();
      }
      server.OnClientMessage(udp, signedMessage);
      break;
    }
  }
  clock.Advance(std::chrono::seconds(301));
  server.Sweep();

  for (const auto& sent : host.sent) FUZZ_CHECK(ports.Peer(sent.to) || sent.to.ip == ports.LocalIp());
  for (const auto& sent : host.sent)
    if (sent.to.ip != ports.LocalIp()) FUZZ_CHECK(PublicPeer(sent.to.ip));
  FUZZ_CHECK(server.Stats().permissions <= kMaxPermissionsPerAllocation);
  FUZZ_CHECK(ports.OpenCount() <= 2);
  return 0;
}
