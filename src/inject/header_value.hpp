#pragma once
// Byte-level rules for the header values injection reads and writes, and the request-head
// accessors it shares.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>

#include "libs/core/secret.hpp"

namespace tarnvale::inject {

using RequestHead = boost::beast::http::request_header<>;

// The text of a header value that breaks the header-value rules.
inline constexpr std::string_view kHeaderValueError = "failed to parse header value";

// The longest header name or value a Beast field store can hold: it keeps offsets in 16
// bits and throws std::length_error past this. Every message head the proxy parses or
// builds is bounded by it.
inline constexpr std::size_t kMaxHeaderValueSize = 65533;

inline std::string_view to_std(boost::beast::string_view text) noexcept {
  return {text.data(), text.size()};
}

// is_text_value: every byte is a horizontal tab or printable ASCII (0x20-0x7E).
constexpr bool is_text_value(std::string_view value) noexcept {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// is_valid_header_value: no control byte other than horizontal tab (bytes 0x80 and above
// are allowed) and no longer than the head can store.
constexpr bool is_valid_header_value(std::string_view value) noexcept {
  if (value.size() > kMaxHeaderValueSize) return false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// scrub: overwrites a text that held a credential before its memory is released.
inline void scrub(std::string& text) noexcept {
  core::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tarnvale::inject
