// Text encodings of byte strings: standard base64 (RFC 4648 section 4, "=" fill),
// base64url without fill (section 5) and hexadecimal. Encoders cannot fail;
// decoders refuse anything that is not exactly their alphabet and form, so every
// byte string has one text: a decoder accepts only what the encoder writes.
#pragma once

#include "core/bytes.h"
#include "core/error.h"

namespace vinu {

std::string Base64Encode(ByteView data);
inline std::string Base64Encode(std::string_view data) { return Base64Encode(AsBytes(data)); }
Result<Bytes> Base64Decode(std::string_view text);

std::string Base64UrlEncode(ByteView data);
inline std::string Base64UrlEncode(std::string_view data) { return Base64UrlEncode(AsBytes(data)); }
Result<Bytes> Base64UrlDecode(std::string_view text);

// Lower-case hexadecimal; decoding accepts either case.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }
Result<Bytes> HexDecode(std::string_view text);

// True for exactly n lower-case hexadecimal characters (room hashes, queue ids).
bool IsLowerHex(std::string_view text, std::size_t n);

}  // namespace vinu
