/*
 * Reads and writes STUN messages and ChannelData frames. ParseStun checks a whole message and
 * splits it into attributes that are views into the caller's bytes; the Read functions then decode
 * single attributes, and CheckIntegrity verifies the HMAC from the offset that parsing noted.
 * StunWriter goes the other way: header first, attributes in call order, then optionally the
 * integrity, and last one of the two Finish calls. StreamFrameLength cuts a TCP stream into the
 * exact frames the parsers expect.
 */
#include "home/relay/stun_message.h"

#include <algorithm>

#include "core/crypto.h"

namespace vinu::home::relay {
namespace {

// Multi-byte fields are big-endian on the wire. None of these helpers checks bounds; the caller
// must have done so.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}
void Append16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Append32(Bytes& out, std::uint32_t v) {
  Append16(out, static_cast<std::uint16_t>(v >> 16));
  Append16(out, static_cast<std::uint16_t>(v));
}
// Rounds up to a multiple of four: 5 gives 8, while 8 and 0 stay as they are.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// The message type field interleaves the class bits with the method bits.
std::uint16_t EncodeType(std::uint16_t method, MessageClass cls) {
  // Method bits 0-3 stay, 4-6 move up by one and 7-11 by two, which frees bits 4 and 8 for the
  // class. Method 3 with class value 2 becomes 0x0103, with class value 3 it becomes 0x0113.
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The bit-reversed form of CRC-32: the low bit goes out first, so the shift is to the right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Attribute types below 0x8000 must be understood; these are the ones we do.
// DONT-FRAGMENT is not among them: the relay cannot set the flag on every
// platform, so a client that needs it is told so (420).
bool KnownRequired(std::uint16_t type) {
  switch (type) {
    case kAttrMappedAddress:
    case kAttrUsername:
    case kAttrMessageIntegrity:
    case kAttrErrorCode:
    case kAttrUnknownAttributes:
    case kAttrChannelNumber:
    case kAttrLifetime:
    case kAttrXorPeerAddress:
    case kAttrData:
    case kAttrRealm:
    case kAttrNonce:
    case kAttrXorRelayedAddress:
    case kAttrRequestedAddressFamily:
    case kAttrEvenPort:
    case kAttrRequestedTransport:
    case kAttrXorMappedAddress:
    case kAttrReservationToken:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t Crc32(ByteView data) {
  // Built on first use; initialisation of a local static is thread-safe.
  static const auto table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// With duplicates the first one wins. The pointer is valid as long as the attribute list is left
// unchanged.
const Attribute* StunMessage::Find(std::uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

// The result points into data, through raw and every attribute value, so those bytes must outlive
// it.
Result<StunMessage> ParseStun(ByteView data) {
  if (data.size() < kStunHeaderSize) return Fail("short STUN message");
  const std::uint8_t* p = data.data();
  const std::uint16_t type = Get16(p);
  // The top two bits of a STUN type are zero; ChannelData starts with 01 there.
  if (type & 0xC000) return Fail("not a STUN message");
  const std::size_t length = Get16(p + 2);
  // The size must match exactly, so trailing bytes are an error and a stream has to be cut into
  // frames beforehand.
  if (length % 4 != 0 || kStunHeaderSize + length != data.size()) return Fail("bad STUN length");
  if (Get32(p + 4) != kMagicCookie) return Fail("bad STUN magic cookie");

  StunMessage msg;
  msg.raw = data;
  // Undoes EncodeType: 0x0113 gives method 3 here and class value 3 on the next line.
  msg.method = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  msg.messageClass = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy(p + 8, p + 20, msg.transactionId.begin());

  bool afterIntegrity = false;
  std::size_t at = kStunHeaderSize;
  while (at < data.size()) {
    if (data.size() - at < 4) return Fail("truncated STUN attribute");
    const std::uint16_t attrType = Get16(p + at);
    const std::size_t attrLen = Get16(p + at + 2);
    if (attrLen > data.size() - at - 4) return Fail("STUN attribute longer than its message");
    // The message length is a multiple of four, so the padding fits too.
    const std::size_t next = at + 4 + Padded(attrLen);
    const ByteView value(p + at + 4, attrLen);
    if (attrType == kAttrFingerprint) {
      // The fingerprint has to be the last attribute. It is checked here and not added to the
      // list.
      if (attrLen != 4 || next != data.size()) return Fail("misplaced STUN fingerprint");
      if ((Crc32(data.first(at)) ^ kFingerprintXor) != Get32(value.data())) return Fail("STUN fingerprint mismatch");
    } else if (!afterIntegrity) {
      if (attrType == kAttrMessageIntegrity) {
        // CheckIntegrity later takes 20 bytes at this offset without checking again.
        if (attrLen != 20) return Fail("bad STUN message integrity size");
        msg.integrityOffset = at;
        // Attributes after this one are not covered by the HMAC, so apart from the fingerprint
        // they are skipped and Find cannot return them.
        afterIntegrity = true;
      }
      // A message may carry many attributes; cap them so that a hostile one
      // costs no more than its own size in bookkeeping.
      if (msg.attributes.size() >= 64) return Fail("too many STUN attributes");
      msg.attributes.push_back({attrType, value});
    }
    at = next;
  }
  return msg;
}

// Needs just the first four bytes. Empty means wait for more, 0 means the stream is neither STUN
// nor ChannelData. A STUN length of 8 gives 20 + 8 = 28; ChannelData with 5 bytes gives 4 + 8 =
// 12, padding included.
std::optional<std::size_t> StreamFrameLength(ByteView data) {
  if (data.size() < 4) return std::nullopt;
  const std::uint8_t top = data[0] >> 6;
  const std::size_t len = Get16(data.data() + 2);
  if (top == 0) return len % 4 == 0 ? kStunHeaderSize + len : 0;  // never a valid STUN length
  if (top == 1) return kChannelDataHeaderSize + Padded(len);
  return 0;
}

std::optional<ChannelData> ParseChannelData(ByteView data) {
  if (data.size() < kChannelDataHeaderSize) return std::nullopt;
  const std::uint16_t channel = Get16(data.data());
  if (channel < 0x4000 || channel > 0x7FFF) return std::nullopt;
  const std::size_t len = Get16(data.data() + 2);
  // Bytes beyond the stated length are tolerated, since a frame from a stream carries padding
  // there.
  if (len > data.size() - kChannelDataHeaderSize) return std::nullopt;
  return ChannelData{channel, data.subspan(kChannelDataHeaderSize, len)};
}

void AppendChannelData(Bytes& out, std::uint16_t channel, ByteView data, bool pad) {
  Append16(out, channel);
  // The field holds the length without padding, and data must fit in its 16 bits.
  Append16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad) out.resize(out.size() + (Padded(data.size()) - data.size()), 0);
}

std::optional<PeerAddress> ReadXorAddress(const Attribute& attr, const TransactionId& tid) {
  (void)tid;  // only IPv6 addresses are XORed with the transaction id
  if (attr.value.size() < 4 || attr.value[0] != 0) return std::nullopt;
  const std::uint8_t family = attr.value[1];
  PeerAddress out;
  if (family == 0x01) {
    if (attr.value.size() != 8) return std::nullopt;
    out.ipv4 = true;
    // The port is XORed with the upper half of the cookie, the address below with all of it.
    out.endpoint.port = static_cast<std::uint16_t>(Get16(attr.value.data() + 2) ^ (kMagicCookie >> 16));
    out.endpoint.ip = Get32(attr.value.data() + 4) ^ kMagicCookie;
    return out;
  }
  if (family == 0x02) {
    if (attr.value.size() != 20) return std::nullopt;
    return out;  // IPv6: understood, never relayed
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ReadU32(const Attribute& attr) {
  if (attr.value.size() != 4) return std::nullopt;
  return Get32(attr.value.data());
}

std::optional<std::uint16_t> ReadChannelNumber(const Attribute& attr) {
  // The number fills the first two of the four bytes; its range is not checked here.
  if (attr.value.size() != 4) return std::nullopt;
  return Get16(attr.value.data());
}

std::optional<std::uint8_t> ReadRequestedTransport(const Attribute& attr) {
  if (attr.value.size() != 4) return std::nullopt;
  return attr.value[0];
}

// Lists each unknown type once, in order of first appearance. Types from 0x8000 up may be ignored
// by the receiver and are left out.
std::vector<std::uint16_t> UnknownRequiredAttributes(const StunMessage& msg) {
  std::vector<std::uint16_t> unknown;
  for (const auto& a : msg.attributes)
    if (a.type < 0x8000 && !KnownRequired(a.type) &&
        std::find(unknown.begin(), unknown.end(), a.type) == unknown.end())
      unknown.push_back(a.type);
  return unknown;
}

bool CheckIntegrity(const StunMessage& msg, ByteView key) {
  if (!msg.integrityOffset) return false;
  const std::size_t at = *msg.integrityOffset;
  // The HMAC covers the message up to the attribute, with the header's length
  // field counting up to the end of MESSAGE-INTEGRITY.
  Bytes covered(msg.raw.begin(), msg.raw.begin() + static_cast<std::ptrdiff_t>(at));
  // 24 is the attribute's 4-byte header plus the 20-byte HMAC. With the attribute at offset 60 the
  // field becomes 60 + 24 - 20 = 64, whatever follows it in the message. The change is made on a
  // copy because raw belongs to the caller.
  Put16(covered.data() + 2, static_cast<std::uint16_t>(at + 24 - kStunHeaderSize));
  const auto mac = crypto::HmacSha1(key, covered);
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a forged HMAC was right.
  return crypto::ConstantTimeEqual(mac, msg.raw.subspan(at + 4, 20));
}

StunWriter::StunWriter(std::uint16_t method, MessageClass cls, const TransactionId& tid) {
  out_.reserve(128);
  Append16(out_, EncodeType(method, cls));
  // Placeholder for the length, filled in by AddIntegrity and the Finish calls.
  Append16(out_, 0);
  Append32(out_, kMagicCookie);
  out_.insert(out_.end(), tid.begin(), tid.end());
}

void StunWriter::AddBytes(std::uint16_t type, ByteView value) {
  Append16(out_, type);
  // States the length without padding, as ParseStun expects; the zero bytes added below keep the
  // next attribute aligned.
  Append16(out_, static_cast<std::uint16_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  out_.resize(out_.size() + (Padded(value.size()) - value.size()), 0);
}

void StunWriter::AddU32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4];
  Put32(v, value);
  AddBytes(type, v);
}

void StunWriter::AddXorAddress(std::uint16_t type, const Endpoint& endpoint) {
  std::uint8_t v[8] = {0, 0x01};
  Put16(v + 2, static_cast<std::uint16_t>(endpoint.port ^ (kMagicCookie >> 16)));
  Put32(v + 4, endpoint.ip ^ kMagicCookie);
  AddBytes(type, v);
}

void StunWriter::AddErrorCode(int code, std::string_view reason) {
  // The code is split into hundreds and remainder: 437 is stored as 4 and 37.
  Bytes v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  AddBytes(kAttrErrorCode, v);
}

void StunWriter::AddUnknownAttributes(const std::vector<std::uint16_t>& types) {
  Bytes v;
  for (auto t : types) Append16(v, t);
  AddBytes(kAttrUnknownAttributes, v);
}

void StunWriter::SetLength() { Put16(out_.data() + 2, static_cast<std::uint16_t>(out_.size() - kStunHeaderSize)); }

void StunWriter::AddIntegrity(ByteView key) {
  const std::size_t at = out_.size();
  // The length must already count the attribute about to be added, because CheckIntegrity computes
  // the HMAC over a header that does. Attributes to be protected have to be added before this
  // call.
  Put16(out_.data() + 2, static_cast<std::uint16_t>(at + 24 - kStunHeaderSize));
  const auto mac = crypto::HmacSha1(key, ByteView(out_.data(), at));
  AddBytes(kAttrMessageIntegrity, mac);
}

Bytes StunWriter::FinishWithFingerprint() {
  // Counts the 8 bytes of the fingerprint attribute before the CRC is taken, since the receiver
  // computes it over the final header. The length is then already right and needs no SetLength.
  Put16(out_.data() + 2, static_cast<std::uint16_t>(out_.size() + 8 - kStunHeaderSize));
  const std::uint32_t crc = Crc32(out_) ^ kFingerprintXor;
  AddU32(kAttrFingerprint, crc);
  // Moves the buffer out, so the writer cannot be used again.
  return std::move(out_);
}

Bytes StunWriter::Finish() {
  // Also corrects the length if attributes were added after the integrity.
  SetLength();
  return std::move(out_);
}

}  // namespace vinu::home::relay
