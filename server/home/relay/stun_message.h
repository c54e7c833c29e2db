// STUN messages as TURN uses them (RFC 8489 format, RFC 8656 methods and
// attributes): reading a datagram or stream frame into a checked view, and
// writing responses and indications. No sockets and no state here, so the
// parser can be driven by tests and by the fuzzer directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::home::relay {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeaderSize = 20;
constexpr std::size_t kChannelDataHeaderSize = 4;

// Methods.
enum : std::uint16_t {
  kMethodBinding = 0x001,
  kMethodAllocate = 0x003,
  kMethodRefresh = 0x004,
  kMethodSend = 0x006,
  kMethodData = 0x007,
  kMethodCreatePermission = 0x008,
  kMethodChannelBind = 0x009,
  kMethodConnect = 0x00A,  // TCP relaying (RFC 6062), which this relay refuses
};

enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Attributes.
enum : std::uint16_t {
  kAttrMappedAddress = 0x0001,
  kAttrUsername = 0x0006,
  kAttrMessageIntegrity = 0x0008,
  kAttrErrorCode = 0x0009,
  kAttrUnknownAttributes = 0x000A,
  kAttrChannelNumber = 0x000C,
  kAttrLifetime = 0x000D,
  kAttrXorPeerAddress = 0x0012,
  kAttrData = 0x0013,
  kAttrRealm = 0x0014,
  kAttrNonce = 0x0015,
  kAttrXorRelayedAddress = 0x0016,
  kAttrRequestedAddressFamily = 0x0017,
  kAttrEvenPort = 0x0018,
  kAttrRequestedTransport = 0x0019,
  kAttrDontFragment = 0x001A,
  kAttrXorMappedAddress = 0x0020,
  kAttrReservationToken = 0x0022,
  kAttrSoftware = 0x8022,
  kAttrFingerprint = 0x8028,
};

// A transport address. Only IPv4 is relayed; an IPv6 address read from a
// message is kept as "not IPv4" so that the right refusal can be given.
struct Endpoint {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
inline std::uint64_t EndpointKey(const Endpoint& e) { return (std::uint64_t{e.ip} << 16) | e.port; }

struct PeerAddress {
  bool ipv4 = false;
  Endpoint endpoint;  // only meaningful when ipv4
};

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  ByteView value;
};

// A parsed message. The attribute values point into the input buffer, which
// must outlive the view.
struct StunMessage {
  std::uint16_t method = 0;
  MessageClass messageClass = MessageClass::Request;
  TransactionId transactionId{};
  std::vector<Attribute> attributes;  // in order, up to (not including) MESSAGE-INTEGRITY's followers
  ByteView raw;                       // the whole message
  // Offset of the MESSAGE-INTEGRITY attribute's header in raw, when present.
  std::optional<std::size_t> integrityOffset;

  const Attribute* Find(std::uint16_t type) const;
};

// Reads one STUN message. Refuses anything that is not exactly one well-formed
// message: first two bits not zero, wrong magic cookie, a length that is not a
// multiple of four or does not match the input, an attribute running past the
// end, a MESSAGE-INTEGRITY of the wrong size, a FINGERPRINT that is not last or
// does not match. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT
// are ignored, as the RFC requires.
Result<StunMessage> ParseStun(ByteView data);

// The length of the frame that starts data on a stream (TCP control
// connection): a STUN message or a ChannelData message padded to four bytes.
// Needs the first four bytes; nullopt when fewer are given. Zero means the
// first bytes are neither, or a STUN header whose length is no multiple of
// four (the connection is then dropped).
std::optional<std::size_t> StreamFrameLength(ByteView data);

// ChannelData: channel number and application data. Over UDP the length field
// must fit the datagram (padding is allowed and ignored).
struct ChannelData {
  std::uint16_t channel = 0;
  ByteView data;
};
std::optional<ChannelData> ParseChannelData(ByteView data);
// Appends a ChannelData message; pad makes it a multiple of four bytes (TCP).
void AppendChannelData(Bytes& out, std::uint16_t channel, ByteView data, bool pad);

// Attribute value readers; nullopt when the value is malformed.
std::optional<PeerAddress> ReadXorAddress(const Attribute& attr, const TransactionId& tid);
std::optional<std::uint32_t> ReadU32(const Attribute& attr);
std::optional<std::uint16_t> ReadChannelNumber(const Attribute& attr);
// REQUESTED-TRANSPORT: the protocol number.
std::optional<std::uint8_t> ReadRequestedTransport(const Attribute& attr);

// Comprehension-required attribute types this relay does not understand.
std::vector<std::uint16_t> UnknownRequiredAttributes(const StunMessage& msg);

// MESSAGE-INTEGRITY of msg checked with the long-term key.
bool CheckIntegrity(const StunMessage& msg, ByteView key);

// Builds a message attribute by attribute.
class StunWriter {
 public:
  StunWriter(std::uint16_t method, MessageClass cls, const TransactionId& tid);
  void AddBytes(std::uint16_t type, ByteView value);
  void AddText(std::uint16_t type, std::string_view value) { AddBytes(type, AsBytes(value)); }
  void AddU32(std::uint16_t type, std::uint32_t value);
  void AddXorAddress(std::uint16_t type, const Endpoint& endpoint);
  void AddErrorCode(int code, std::string_view reason);
  void AddUnknownAttributes(const std::vector<std::uint16_t>& types);
  // Appends MESSAGE-INTEGRITY computed with key.
  void AddIntegrity(ByteView key);
  // Appends FINGERPRINT and returns the finished message.
  Bytes FinishWithFingerprint();
  Bytes Finish();

 private:
  void SetLength();
  Bytes out_;
};

// CRC-32 (ISO-HDLC) as FINGERPRINT needs; a checksum, not a cryptographic hash.
std::uint32_t Crc32(ByteView data);

}  // namespace vinu::home::relay
