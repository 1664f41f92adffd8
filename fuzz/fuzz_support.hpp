#pragma once
// Small helpers shared by the fuzz targets: views of the input and a check that stops the
// run (libFuzzer reports it as a crash with the input saved) when a property fails.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "libs/core/bytes.hpp"

namespace tarnvale::fuzz {

// check: a violated property is a finding, whatever the build type.
inline void check(bool holds) {
  if (!holds) __builtin_trap();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline core::ByteView bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// split_at_newline: the text before the first '\n' and the text after it (the whole text and
// nothing when there is none). Lets one input carry two independent strings.
inline std::pair<std::string_view, std::string_view> split_at_newline(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// is_utf8: well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80             ? 1
                      : (b & 0xe0) == 0xc0 ? 2
                      : (b & 0xf0) == 0xe0 ? 3
                      : (b & 0xf8) == 0xf0 ? 4
                                           : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1fu) : len == 3 ? (b & 0x0fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

}  // namespace tarnvale::fuzz
