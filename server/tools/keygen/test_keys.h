// A fixed room key set for tests, built from published vectors so the expected
// texts below were computed outside this code (Python's hashlib, base64 and
// cryptography): the Ed25519 key of RFC 8032 section 7.1 test 1, the bytes
// 0..31 as invite root key, and the X25519 public key of Alice in RFC 7748
// section 6.1.
#pragma once

#include <string_view>

namespace vinu::keygen::testkeys {

inline constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRootHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr std::string_view kDhPrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";

inline constexpr std::string_view kRoomHash = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
inline constexpr std::string_view kAdminPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
inline constexpr std::string_view kAdminPriv =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg==";
inline constexpr std::string_view kRoot = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr std::string_view kDh = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

// The compact code of these keys in HEAVY mode without a discovery URL.
inline constexpr std::string_view kCompactHeavy =
    "VINU1.AUgh_jHfoVSiYWJr-FQEb9InG3vtS2q-RapYh370f5chuddamAGCsQq31Uv-08lkBzoO4XLz2qYjJa8CGmj3B1EaAAECAwQFBgcICQoLDA0"
    "ODxAREhMUFRYXGBkaGxwdHh-FIPAJiTCnVHSLfdy0PvdaDb86DSY4GvTrpKmOqptOag";
// The same keys in LIGHT mode without a discovery URL.
inline constexpr std::string_view kCompactLight =
    "VINU1.AUwh_jHfoVSiYWJr-FQEb9InG3vtS2q-RapYh370f5chuddamAGCsQq31Uv-08lkBzoO4XLz2qYjJa8CGmj3B1EaAAECAwQFBgcICQoLDA0"
    "ODxAREhMUFRYXGBkaGxwdHh-FIPAJiTCnVHSLfdy0PvdaDb86DSY4GvTrpKmOqptOag";
// The same keys in LIGHT mode with the discovery URL "https://room.example".
inline constexpr std::string_view kCompactLightWithUrl =
    "VINU1.AUwh_jHfoVSiYWJr-FQEb9InG3vtS2q-RapYh370f5chuddamAGCsQq31Uv-08lkBzoO4XLz2qYjJa8CGmj3B1EaAAECAwQFBgcICQoLDA0"
    "ODxAREhMUFRYXGBkaGxwdHh-FIPAJiTCnVHSLfdy0PvdaDb86DSY4GvTrpKmOqptOamh0dHBzOi8vcm9vbS5leGFtcGxl";
// The JSON invitation of these keys in LIGHT mode, discovery URL
// "https://room.example/" and the pin "ab" repeated 32 times.
inline constexpr std::string_view kJsonLightPin =
    "VINU3.eyJhZG1pbl9wdWJrZXkiOiIxMXFZQVlLeENyZlZTLzdUeVdRSE9nN2hjdlBhcGlNbHJ3SWFhUGNIVVJvPSIsImRoX3B1YmxpYyI6ImhTRHdD"
    "WWt3cDFSMGkzM2N0RDczV2cyL09nMG1PQnIwNjZTcGpxcWJUbW89IiwiZGlzY292ZXJ5X3VybCI6Imh0dHBzOi8vcm9vbS5leGFtcGxlLyIsInJv"
    "b21faGFzaCI6IjIxZmUzMWRmYTE1NGEyNjE2MjZiZjg1NDA0NmZkMjI3MWI3YmVkNGI2YWJlNDVhYTU4ODc3ZWY0N2Y5NzIxYjkiLCJyb290X2tl"
    "eSI6IkFBRUNBd1FGQmdjSUNRb0xEQTBPRHhBUkVoTVVGUllYR0JrYUd4d2RIaDg9Iiwic2VydmVyX21vZGUiOiJMSUdIVCIsInRsc19waW4iOiJh"
    "YmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiIiwidiI6M30";

}  // namespace vinu::keygen::testkeys
