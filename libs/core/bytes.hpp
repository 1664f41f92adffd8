#pragma once
// Byte strings shared by every layer: owned buffers and read-only views.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// as_bytes: views the characters of a text as its bytes (no copy, no terminator).
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// as_text: views bytes as characters (no copy, no validation).
inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// to_bytes: an owned copy of a text's bytes.
inline Bytes to_bytes(std::string_view text) {
  auto view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

}  // namespace tarnvale::core
