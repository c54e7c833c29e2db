// The room's invitation codes. vinu-keygen creates them; the supervisor decodes
// and re-encodes them when an installation's public address or TLS trust
// changes, and shows them as QR codes. Both must agree on every byte.
//
// Compact code: "VINU1." + base64url (no fill) of a body laid out as
//   offset 0    1 byte   format version, 1
//          1    1 byte   server mode: 'H' (HEAVY) or 'L' (LIGHT)
//          2   32 bytes  room hash (SHA-256 of the administrator key)
//         34   32 bytes  administrator Ed25519 public key
//         66   32 bytes  invite root key
//         98   32 bytes  invite DH key (X25519 public key)
//        130   n bytes   discovery URL, running to the end of the body (n may be 0)
//
// JSON invitation: "VINU3." + base64url of a one-line JSON object with its
// members in byte order of their keys; unlike the compact code it also tells a
// client how to trust the installation's own TLS certificate.
//
// Join lines: JOIN_URL = discovery URL + "/i/#" + code (the code stays in the
// fragment, which browsers never send to the server); JOIN_APP = "vinu://join/"
// + code, the link the client application opens.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::keygen {

inline constexpr std::string_view kCompactPrefix = "VINU1.";
inline constexpr std::string_view kJsonPrefix = "VINU3.";
inline constexpr std::string_view kJoinAppPrefix = "vinu://join/";
inline constexpr std::uint8_t kCompactVersion = 1;
// Version, mode and the four keys; the discovery URL follows.
inline constexpr std::size_t kCompactFixedSize = 130;

using Key32 = std::array<std::uint8_t, 32>;

// What every invitation carries, whatever its form.
struct InviteKeys {
  std::uint8_t modeByte = 'H';  // 'H' or 'L'; a decoded code may hold any byte
  Key32 roomHash{};
  Key32 adminPublicKey{};
  Key32 inviteRootKey{};
  Key32 inviteDhKey{};
};

struct CompactInvite {
  InviteKeys keys;
  std::string discoveryUrl;  // empty when the room has none
};

// "VINU1." + base64url of the body. The discovery URL goes in byte for byte.
std::string EncodeCompact(const CompactInvite& invite);

// Reads a compact code, with or without its "VINU1." prefix. The body must be
// base64url without fill, at least 130 bytes long and begin with version 1;
// the mode byte is not checked (ServerModeName tells what it means).
Result<CompactInvite> DecodeCompact(std::string_view code);

// "LIGHT" for 'L', "HEAVY" for 'H', and "" for any other byte.
std::string_view ServerModeName(std::uint8_t modeByte);

// An invitation's values as an operator writes them (room.env lines and
// command-line options).
struct InviteTexts {
  std::string_view mode;          // LIGHT or HEAVY, any case
  std::string_view roomHash;      // 64 hex digits, either case
  std::string_view adminPubkey;   // standard base64 of 32 bytes
  std::string_view rootKey;       // standard base64 of 32 bytes
  std::string_view dhPublic;      // standard base64 of 32 bytes
  std::string_view discoveryUrl;  // may be empty
};

// Checks the texts (each with white space trimmed) in this order and names the
// first one that fails with a single word: "mode", "room_hash", "admin",
// "root", "dh". The discovery URL loses its white space and every trailing
// "/", so the body never ends in a slash.
Result<CompactInvite> CompactFromTexts(const InviteTexts& texts);

// A local TLS trust record ("trust.json"): exactly one of the two is set.
struct LocalTrust {
  std::string CA;   // standard base64 of the private authority's DER certificate
  std::string Pin;  // lower-case hex SHA-256 of the self-signed certificate's DER
};

// Reads a trust record: one JSON object (nothing after it) whose string members
// "tls_ca" and "tls_pin" are read and any others ignored. Anything else, or
// both or neither of the two set, is "invalid TLS trust file".
Result<LocalTrust> ParseTrustRecord(std::string_view json);

// "VINU3." + base64url of {"admin_pubkey", "dh_public", "discovery_url",
// "room_hash", "root_key", "server_mode", "tls_ca" or "tls_pin", "v": 3}.
// Keys are written in their canonical text forms (standard base64, lower-case
// hex). "tls_ca" is written when trust.CA is set, otherwise "tls_pin" when
// trust.Pin is set.
std::string EncodeJsonInvite(const InviteKeys& keys, std::string_view discoveryUrl, const LocalTrust& trust);

std::string JoinUrl(std::string_view discoveryUrl, std::string_view code);
std::string JoinApp(std::string_view code);

}  // namespace vinu::keygen
