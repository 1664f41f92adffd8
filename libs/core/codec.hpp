#pragma once
// Strict text codecs: standard base64 (RFC 4648 section 4, canonical padding), base64url
// without padding (section 5) and hexadecimal. Decoders reject every non-canonical form
// and report what they rejected with a fixed message:
//   "Invalid symbol {byte}, offset {index}."      a byte outside the alphabet
//   "Invalid input length: {symbols}"             a symbol count that no encoding yields
//   "Invalid last symbol {byte}, offset {index}." non-zero unused bits in the last symbol
//   "Invalid padding"                             missing, extra or forbidden "="
//   "Invalid character '{c}' at position {index}" hex: a non-hex character
//   "Odd number of digits"                        hex: odd length (checked first)

#include <expected>
#include <string>
#include <string_view>

#include "libs/core/bytes.hpp"
#include "libs/core/secret.hpp"

namespace tarnvale::core {

std::string base64_encode(ByteView bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// hex_encode: lower-case digits.
std::string hex_encode(ByteView bytes);
// hex_decode: accepts upper- and lower-case digits; nothing is trimmed.
std::expected<Bytes, std::string> hex_decode(std::string_view text);
// hex_decode_secret: as hex_decode, straight into a wiping buffer.
std::expected<SecretBytes, std::string> hex_decode_secret(std::string_view text);

}  // namespace tarnvale::core
