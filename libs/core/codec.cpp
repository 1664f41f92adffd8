/*
 * Turns bytes into base64, base64url or hex text and back, refusing malformed text with a message
 * that says what was wrong. The two base64 forms share one encoding loop and one decoding loop,
 * and differ in alphabet, table and padding rule. Their decoders strip trailing "=" first, decode
 * the symbols, and judge the padding last, so a bad symbol is reported ahead of bad padding. Hex
 * decoding is a template that fills a buffer its caller has already sized, so plain and wiping
 * buffers run the same code.
 */
#include "libs/core/codec.hpp"

#include <array>
#include <cstdio>

#include "libs/core/text.hpp"

namespace tarnvale::core {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Free to mean "not in the alphabet", because real table entries run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  // Without this fill, foreign bytes would keep the value 0 and decode as 'A'.
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // A plain char may be negative; the cast keeps the index within 0 to 255.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "abc" gives n = 0x616263, which splits into 24, 22, 9, 35 and so "YWJj".
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill two symbols, the low four bits of the second being zero: "a" becomes "YQ",
    // or "YQ==" when padded.
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// decode_symbols: decodes `symbols` (no "=" in it) whose count is not 1 modulo 4.
std::expected<Bytes, std::string> decode_symbols(std::string_view symbols,
                                                 const DecodeTable& table) {
  // Symbols are checked before the count, so a text wrong in both ways reports the symbol. An "="
  // in the middle fails here too, and the decoding loop can then use the table unchecked.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto byte = static_cast<unsigned char>(symbols[i]);
    if (table[byte] == kInvalid)
      return std::unexpected(concat("Invalid symbol ", int{byte}, ", offset ", i, "."));
  }
  // A lone last symbol carries six bits, too few for a byte.
  if (symbols.size() % 4 == 1) {
    return std::unexpected(concat("Invalid input length: ", symbols.size()));
  }
  Bytes out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    // Old bits drop off the top of the unsigned accumulator; at most the low 12 bits still matter.
    acc = (acc << 6) | table[static_cast<unsigned char>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The bits left over after the last whole byte must be zero, or two texts would
  // decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Leftover bits imply at least one symbol, so this cannot wrap. "YR" ends here, as R is 17 and
    // leaves 0001; "YQ" leaves 0000 and decodes to "a".
    auto last = symbols.size() - 1;
    return std::unexpected(concat("Invalid last symbol ",
                                  int{static_cast<unsigned char>(symbols[last])}, ", offset ", last,
                                  "."));
  }
  return out;
}

std::size_t trailing_padding(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == '=') ++n;
  return n;
}

std::string describe_hex_char(unsigned char c) {
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", c);
    return buf;
  }
  return concat('\'', static_cast<char>(c), '\'');
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `out` must already hold text.size() / 2 elements, since bytes are stored by index. After a
// failure it may be partly filled, and both callers drop it.
template <class Out>
std::expected<void, std::string> hex_decode_into(std::string_view text, Out& out) {
  // Must come first: an even length is what keeps text[i + 1] in range.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) {
      return std::unexpected(concat("Invalid character ",
                                    describe_hex_char(static_cast<unsigned char>(text[i])),
                                    " at position ", i));
    }
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      return std::unexpected(concat("Invalid character ",
                                    describe_hex_char(static_cast<unsigned char>(text[i + 1])),
                                    " at position ", i + 1));
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandardAlphabet, true); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  std::size_t padding = trailing_padding(text);
  std::string_view symbols = text.substr(0, text.size() - padding);
  auto decoded = decode_symbols(symbols, kStandardTable);
  if (!decoded) return decoded;
  // Symbol counts of 2, 3 and 4 expect 2, 1 and 0 "=". The outer modulo turns 4 into 0, so "YQ="
  // and "====" are both refused.
  std::size_t expected_padding = (4 - symbols.size() % 4) % 4;
  if (padding != expected_padding) return std::unexpected(std::string("Invalid padding"));
  return decoded;
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrlAlphabet, false); }

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  std::size_t padding = trailing_padding(text);
  auto decoded = decode_symbols(text.substr(0, text.size() - padding), kUrlTable);
  if (!decoded) return decoded;
  // The "=" was stripped only so that it is reported as padding and not as an invalid symbol.
  if (padding != 0) return std::unexpected(std::string("Invalid padding"));
  return decoded;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  Bytes out(text.size() / 2);
  if (auto ok = hex_decode_into(text, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<SecretBytes, std::string> hex_decode_secret(std::string_view text) {
  // Decoding straight into the wiping buffer avoids a plain Bytes copy of the secret.
  SecretBytes out(text.size() / 2);
  if (auto ok = hex_decode_into(text, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace tarnvale::core
