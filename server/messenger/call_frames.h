// The call channel's frames: the admission proof a device adds to its
// handshake response, the hellos that announce a device's call key, the
// end-to-end-encrypted packets relayed between two devices, and what the
// server itself says. Pure text work, no connections.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::messenger {

// The fields of a handshake response that admit it to the call channel.
struct callAccess {
  std::string nonce;
  std::string clientPublicKey;
  std::int64_t timestamp = 0;
  std::string callProof;
  bool inboxUpdates = false;  // a value of another kind counts as false
};
// Needs "nonce", "client_public_key", an integer "timestamp" and "call_proof".
Result<callAccess> DecodeCallAccess(std::string_view raw);
// What the proof's HMAC covers.
std::string callProofText(std::string_view nonce, std::int64_t timestamp, std::string_view clientPublicKey);

// A JSON number with an integral value (1800000000 and 1800000000.0 alike)
// that fits 64 bits.
std::optional<std::int64_t> IntegralSeconds(const boost::json::value& v);

// What a hello's signature covers.
std::string callHelloText(std::string_view roomHash, std::string_view pub, std::string_view dh, std::int64_t timestamp);
// The hello as stored and forwarded: exactly its five keys, whatever else the
// device sent.
std::string EncodeCallHello(std::string_view dh, std::string_view pub, std::string_view signature,
                            std::int64_t timestamp);

// The ten lines a packet's signature covers, or nothing when one of its nine
// fields is missing, of the wrong kind or holds a line feed, or the timestamp
// is not integral.
std::optional<std::string> callPacketText(const boost::json::object& packet);

std::string EncodeCallOK(std::string_view serverMode, std::int64_t serverTime, std::string_view sessionToken);
std::string EncodeCallLeft(std::string_view pub);

}  // namespace vinu::messenger
