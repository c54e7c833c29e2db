/*
 * Checks the STUN parser, the writer and the ChannelData framing on bytes held in memory. Some
 * tests decode hex literals and compare what is read, or the exact error text, with the expected
 * result. Others build a message with StunWriter and read it back through ParseStun. Parsed values
 * point into their input, so a test that looks inside a message keeps its bytes in a named
 * variable.
 */
#include "home/relay/stun_message.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace vinu::home::relay {
namespace {

// The decode result is dereferenced unchecked, so every literal passed here must be valid hex of
// even length.
Bytes Hex(std::string_view text) { return *HexDecode(text); }

// RFC 5769 section 2.1: a Binding request with SOFTWARE, PRIORITY,
// ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRfc5769Request = Hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff"
    "80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249"
    "c1b571a280280004e57a3bcf");

// The sample was not produced by StunWriter, so it also catches a mistake that writer and parser
// would share and a round trip would hide.
TEST(StunMessage, ReadsTheRfc5769SampleRequestAndChecksItsIntegrity) {
  auto msg = ParseStun(kRfc5769Request);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->method, kMethodBinding);
  EXPECT_EQ(msg->messageClass, MessageClass::Request);
  ASSERT_NE(msg->Find(kAttrUsername), nullptr);
  EXPECT_EQ(AsText(msg->Find(kAttrUsername)->value), "evtj:h6vY");
  EXPECT_TRUE(CheckIntegrity(*msg, AsBytes("VOkJxbRl1RmTxUk/WvJxBt")));
  // Only the case of the last letter differs from the right key.
  EXPECT_FALSE(CheckIntegrity(*msg, AsBytes("VOkJxbRl1RmTxUk/WvJxBT")));
}

// SOFTWARE's value fills bytes 24 to 39, so flipping a bit in byte 30 leaves all lengths intact
// and only the checksum can notice. No key is needed for that.
TEST(StunMessage, AChangedByteFailsTheFingerprint) {
  Bytes changed = kRfc5769Request;
  changed[30] ^= 1;  // inside SOFTWARE
  auto msg = ParseStun(changed);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().text(), "STUN fingerprint mismatch");
}

TEST(StunMessage, WrittenMessagesReadBackWithIntegrityAndFingerprint) {
  TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  StunWriter w(kMethodAllocate, MessageClass::Error, tid);
  w.AddErrorCode(438, "Stale Nonce");
  w.AddText(kAttrRealm, "vinu-home");
  w.AddXorAddress(kAttrXorPeerAddress, Endpoint{0xC0000201, 40000});
  // Integrity goes in after the attributes it must cover; a reader would ignore them if they
  // followed it.
  w.AddIntegrity(AsBytes("key"));
  const Bytes out = w.FinishWithFingerprint();
  auto msg = ParseStun(out);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->method, kMethodAllocate);
  EXPECT_EQ(msg->messageClass, MessageClass::Error);
  EXPECT_EQ(msg->transactionId, tid);
  EXPECT_TRUE(CheckIntegrity(*msg, AsBytes("key")));
  auto peer = ReadXorAddress(*msg->Find(kAttrXorPeerAddress), tid);
  ASSERT_TRUE(peer && peer->ipv4);
  EXPECT_EQ(peer->endpoint, (Endpoint{0xC0000201, 40000}));
  const auto& code = msg->Find(kAttrErrorCode)->value;
  // The code is stored as hundreds and remainder in bytes 2 and 3, here 4 and 38.
  EXPECT_EQ(code[2] * 100 + code[3], 438);
}

TEST(StunMessage, RefusesMalformedMessages) {
  const Bytes header = Hex("000300002112a442000102030405060708090a0b");
  struct Row {
    const char* name;
    Bytes data;
    const char* error;
  };
  // Overwrites the length field with two given bytes and appends the body as it is, so that a row
  // can make the two disagree.
  auto with = [&](std::string_view lengthHex, std::string_view body) {
    Bytes b = header;
    auto len = Hex(lengthHex);
    b[2] = len[0];
    b[3] = len[1];
    auto more = Hex(body);
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  Bytes badCookie = header;
  badCookie[4] = 0x22;
  Bytes topBits = header;
  topBits[0] = 0x80;
  Bytes many = with("0100", "");
  many.resize(20);
  // 65 empty attributes of four bytes make a body of 260 bytes, 0x0104. The length field is set to
  // match, which leaves the count as the only reason to refuse.
  for (int i = 0; i < 65; ++i) {
    auto a = Hex("80220000");
    many.insert(many.end(), a.begin(), a.end());
  }
  many[2] = static_cast<std::uint8_t>((65 * 4) >> 8);
  many[3] = static_cast<std::uint8_t>(65 * 4);
  // The exact error text shows which check refused a row. A value of five bytes, for example,
  // takes eight with padding while only four are left.
  const Row rows[] = {
      {"short", Bytes(header.begin(), header.begin() + 19), "short STUN message"},
      {"top bits", topBits, "not a STUN message"},
      {"cookie", badCookie, "bad STUN magic cookie"},
      {"length not a multiple of four", with("0002", "0000"), "bad STUN length"},
      {"length beyond the datagram", with("0008", "00060004"), "bad STUN length"},
      {"attribute longer than the message", with("0008", "00060010aaaaaaaa"),
       "STUN attribute longer than its message"},
      {"attribute header cut", with("0004", "0006"), "bad STUN length"},
      {"length one past its padding", with("0008", "00060005aaaaaaaa"), "STUN attribute longer than its message"},
      {"integrity of the wrong size", with("0008", "00080004aaaaaaaa"), "bad STUN message integrity size"},
      {"fingerprint not last", with("0010", "8028000400000000" "8022000400000000"), "misplaced STUN fingerprint"},
      {"too many attributes", many, "too many STUN attributes"},
  };
  for (const auto& row : rows) {
    auto msg = ParseStun(row.data);
    ASSERT_FALSE(msg) << row.name;
    EXPECT_EQ(msg.error().text(), row.error) << row.name;
  }
}

// LIFETIME adds eight bytes to the message length after the integrity was computed, so
// CheckIntegrity must work with the length as it stood at that point.
TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  TransactionId tid{};
  StunWriter w(kMethodRefresh, MessageClass::Request, tid);
  w.AddIntegrity(AsBytes("k"));
  w.AddU32(kAttrLifetime, 0);
  const Bytes out = w.Finish();
  auto msg = ParseStun(out);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Find(kAttrLifetime), nullptr);
  EXPECT_TRUE(CheckIntegrity(*msg, AsBytes("k")));
}

// Types below 0x8000 must be understood. The result keeps the order of first appearance, and
// DONT-FRAGMENT is reported although it has a named constant.
TEST(StunMessage, UnknownComprehensionRequiredAttributesAreListedOnce) {
  TransactionId tid{};
  StunWriter w(kMethodAllocate, MessageClass::Request, tid);
  w.AddU32(0x7777, 1);
  w.AddU32(kAttrLifetime, 1);
  w.AddU32(0x7777, 2);
  w.AddU32(0x8888, 3);  // comprehension-optional: ignored
  w.AddU32(kAttrDontFragment, 0);
  const Bytes out = w.Finish();
  auto msg = ParseStun(out);
  ASSERT_TRUE(msg);
  EXPECT_EQ(UnknownRequiredAttributes(*msg), (std::vector<std::uint16_t>{0x7777, kAttrDontFragment}));
}

TEST(StunMessage, StreamFramesAndChannelData) {
  EXPECT_EQ(StreamFrameLength(Hex("000100")), std::nullopt);
  // 20 header bytes plus 8 of attributes.
  EXPECT_EQ(StreamFrameLength(Hex("00010008")), 28u);
  EXPECT_EQ(StreamFrameLength(Hex("00010006")), 0u);  // a STUN length is a multiple of four
  EXPECT_EQ(StreamFrameLength(Hex("40000005")), 12u);  // padded to four bytes on a stream
  EXPECT_EQ(StreamFrameLength(Hex("80000005")), 0u);
  EXPECT_EQ(StreamFrameLength(Hex("c0000005")), 0u);

  // Length three, then one padding byte that must not show up in the data.
  const Bytes frame = Hex("4001000361626300");
  auto cd = ParseChannelData(frame);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(AsText(cd->data), "abc");
  EXPECT_FALSE(ParseChannelData(Hex("400100056162")));  // length beyond the datagram
  EXPECT_FALSE(ParseChannelData(Hex("3fff0000")));
  EXPECT_FALSE(ParseChannelData(Hex("4001")));

  Bytes out;
  // Four header bytes and five of data make 9, so padding adds three zero bytes to reach 12.
  AppendChannelData(out, 0x7FFE, AsBytes("abcde"), true);
  EXPECT_EQ(HexEncode(out), "7ffe00056162636465000000");
  out.clear();
  AppendChannelData(out, 0x4000, AsBytes("abcde"), false);
  EXPECT_EQ(HexEncode(out), "400000056162636465");
}

// The second byte is the family. IPv6 (2) still yields a result, so that callers can refuse it
// with a different error from a malformed value, such as family 3 or an IPv4 value of seven bytes.
TEST(StunMessage, AddressesOfOtherFamiliesAndSizes) {
  TransactionId tid{};
  const Bytes v6 = Hex("0002" "1234" "00000000000000000000000000000001");
  const Bytes bad = Hex("0003123400000000");
  const Bytes shortV4 = Hex("00011234000000");
  auto six = ReadXorAddress(Attribute{kAttrXorPeerAddress, v6}, tid);
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->ipv4);
  EXPECT_FALSE(ReadXorAddress(Attribute{kAttrXorPeerAddress, bad}, tid));
  EXPECT_FALSE(ReadXorAddress(Attribute{kAttrXorPeerAddress, shortV4}, tid));
}

}  // namespace
}  // namespace vinu::home::relay
